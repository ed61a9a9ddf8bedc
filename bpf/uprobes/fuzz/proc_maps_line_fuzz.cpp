// The /proc/<pid>/maps line parser over arbitrary bytes: a parsed line's path
// lies inside the input and holds no line feed.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpf/uprobes/proc_maps_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
    ProcMapsLine parsed;
    if (ParseProcMapsLine(line.c_str(), &parsed)) {
        const char *begin = line.c_str();
        const size_t length = strlen(begin);
        if (parsed.Path < begin || parsed.Path + parsed.PathLength > begin + length ||
            memchr(parsed.Path, '\n', parsed.PathLength) != nullptr) {
            abort();
        }
    }
    return 0;
}
