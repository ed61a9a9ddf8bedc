// The mapped file's name over arbitrary bytes: a candidate has one of the
// registry's types, and the registry has entries for it; as a main
// executable with the Go TLS feature on every name is a candidate, and one
// that names no other type is Go TLS.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bpf/uprobes/uprobe_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
    ULONG type = 0xFFFFFFFF;
    if (ClassifyUprobeCandidate(path.c_str(), &type) && type != UPROBE_TYPE_LIBC_ENV && type != UPROBE_TYPE_OPENSSL &&
        type != UPROBE_TYPE_PHP) {
        abort();
    }
    const bool named = type != 0xFFFFFFFF;
    ULONG mapped = 0xFFFFFFFF;
    if (!ClassifyUprobeMapping(path.c_str(), MMAP_BINARY, true, &mapped) ||
        mapped != (named ? type : UPROBE_TYPE_GO_TLS)) {
        abort();
    }
    return 0;
}
