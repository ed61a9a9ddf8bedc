// The SSH daemon's two streams through the sshd probe's line handlers and
// its exit handler: the first byte is the exit code, the rest standard
// output up to the first 0x1E byte and standard error after it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "inventory/collectors/command_probes.h"
#include "inventory/collectors/line_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = rest.find('\x1e');
    const std::string output = rest.substr(0, split);
    const std::string error = split == std::string::npos ? std::string() : rest.substr(split + 1);
    VCI::SshdCollector collector;
    VCI::OutputLineSplitter out([&](size_t count, const char *bytes) { return collector.OnOutputLine(count, bytes); });
    VCI::OutputLineSplitter err([&](size_t count, const char *bytes) { return collector.OnErrorLine(count, bytes); });
    size_t lines = 0;
    for (char c : output) {
        lines += c == '\n' ? 1 : 0;
    }
    if (NT_SUCCESS(out(output.size(), output.data())) && NT_SUCCESS(err(error.size(), error.data()))) {
        const NTSTATUS status = collector.OnCommandExit(data[0] % 3);
        const NTSTATUS expected = data[0] % 3 != 0 ? STATUS_UNSUCCESSFUL
                                  : lines > 1000   ? VCI::STATUS_VCI_OUTPUT_DROPPED
                                                   : STATUS_SUCCESS;
        if (status != expected) {
            abort();
        }
        // Every complete line is an item, up to the limit; standard error
        // never counts.
        if (collector.m_Items.size() != (lines > 1000 ? 1000 : lines)) {
            abort();
        }
    }
    return 0;
}
