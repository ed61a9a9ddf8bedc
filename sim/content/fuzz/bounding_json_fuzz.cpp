// libFuzzer program of the bounding description reader: any text either is
// refused with a message or gives a description whose written channel file
// links (its fix-up chain applies from offset 20).

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/formats/fixup.h"
#include "runtime/testing/fuzz_support.h"
#include "sim/content/bounding_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    qv::content::BmConfigSpec config;
    std::string error;
    if (!qv::content::ParseBoundingJson(text, &config, &error)) {
        QV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::vector<uint8_t> file = qv::content::WriteBoundingChannelFile(config);
    QV_FUZZ_CHECK(ValidateFixupObject(file.data(), file.size(), 20) == STATUS_SUCCESS);
    return 0;
}
