// Log collector channel files as they arrive: the bytes through the header
// checks, the fix-up, the value-provider checks and the configuration
// record. Whatever the bytes, nothing is read outside the copy (the
// sanitizers watch), a file the sink receives has consistent strings, and
// every block goes back to the pool.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "companions/logcollector/logcollector_channel.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct Sink : ILogCollectorConfigurationSink {
    void TakeConfiguration(LogCollectorConfiguration *configuration) override
    {
        for (const ANSI_STRING *text : {configuration->Url, configuration->Token, configuration->BearerToken}) {
            if (text != nullptr) {
                QV_FUZZ_CHECK(text->Length != 0 && text->Buffer[text->Length] == 0);
                QV_FUZZ_CHECK(strlen(text->Buffer) == text->Length);
            }
        }
        if (configuration->Enabled) {
            QV_FUZZ_CHECK(configuration->Url != nullptr && configuration->Token != nullptr &&
                          configuration->BearerToken != nullptr);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)ready;
    // The reader writes into its own copy only: the input stays as given.
    Sink sink;
    ProcessLogCollectorChannelFile(&sink, data, size);
    return 0;
}
