// Output bytes through the line splitter: the first byte picks the chunk
// size, lines are checked against a plain reference cut (never longer than
// the maximum, complete lines only, in order).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/collectors/line_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t chunk = 1 + (data[0] % 64) * 97;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t count = size - 1;
    std::vector<std::string> lines;
    size_t held = 0;
    NTSTATUS status = STATUS_SUCCESS;
    {
        VCI::OutputLineSplitter splitter([&](size_t length, const char *line) {
            if (length > VCI::OUTPUT_LINE_MAXIMUM || memchr(line, '\n', length) != nullptr) {
                abort();
            }
            lines.emplace_back(line, length);
            return lines.size() % 251 == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        });
        for (size_t at = 0; at < count && NT_SUCCESS(status); at += chunk) {
            status = splitter(std::min(chunk, count - at), bytes + at);
        }
        held = splitter.PendingBytes();
    }
    if (held > VCI::OUTPUT_LINE_MAXIMUM) {
        abort();
    }
    // The lines are a prefix of the reference cut.
    size_t at = 0;
    for (const std::string &line : lines) {
        if (at + line.size() >= count || memcmp(bytes + at, line.data(), line.size()) != 0 ||
            bytes[at + line.size()] != '\n') {
            abort();
        }
        at += line.size() + 1;
    }
    VCI::VciVector<VCI::VciString> kept{VCI::PoolTagAllocator<VCI::VciString>(VCI::QV_TAG_VCI_VECTOR)};
    for (const std::string &line : lines) {
        kept.emplace_back(line.data(), line.size(), VCI::PoolTagAllocator<char>(VCI::QV_TAG_VCI_NARROW));
    }
    if (VCI::JoinLines(kept, '|', VCI::JOINED_LINES_MAXIMUM).size() > VCI::JOINED_LINES_MAXIMUM) {
        abort();
    }
    return 0;
}
