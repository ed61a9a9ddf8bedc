// Feeds arbitrary bytes to the ELF reader as a file and looks functions up
// in both modes; every result must be one of the lookup's statuses.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bpf/uprobes/elf_file.h"
#include "runtime/testing/fuzz_support.h"

namespace {

bool IsLookupStatus(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_FILE_INVALID || status == STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)once;
    int fd = memfd_create("elf", MFD_CLOEXEC);
    QV_FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        QV_FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    ElfFile file("fuzz.so", fd);
    if (NT_SUCCESS(file.Open())) {
        static const struct {
            const char *Symbol;
            bool Prefix;
        } kLookups[] = {{"plain_func", false}, {"alias_", true}, {"versioned_func", false}, {"import_only", false},
                        {"crypto/tls.(*Conn).Read.dwrap.", true}, {"", true}};
        for (const auto &lookup : kLookups) {
            uint64_t offset = 0;
            NTSTATUS status = file.FindFunctionOffset(lookup.Symbol, lookup.Prefix, &offset);
            QV_FUZZ_CHECK(IsLookupStatus(status));
            QV_FUZZ_CHECK(NT_SUCCESS(status) == (offset > 0));
        }
    }
    return 0;
}
