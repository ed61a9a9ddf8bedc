// Feeds arbitrary bytes to the module ELF reader as a memory image (this
// process's own) and as a file, and asks every tag; each answer must be a
// status of the reader and a tag a terminated string.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bpf/protocols/module_elf.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"

namespace {

void AskAll(KernelModuleElf &elf)
{
    NTSTATUS (KernelModuleElf::*const getters[])(UNICODE_STRING *) = {
        &KernelModuleElf::GetName, &KernelModuleElf::GetAuthor, &KernelModuleElf::GetDescription,
        &KernelModuleElf::GetLicense, &KernelModuleElf::GetVersion};
    for (auto get : getters) {
        UNICODE_STRING text{};
        if (NT_SUCCESS((elf.*get)(&text))) {
            QV_FUZZ_CHECK(text.Buffer != nullptr && text.Length <= text.MaximumLength);
            RtlFreeUnicodeString(&text);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)once;
    {
        ModuleMemorySource source(getpid(), reinterpret_cast<ULONG64>(data), size);
        KernelModuleElf elf(&source);
        (void)elf.Open();
        AskAll(elf);
    }
    int fd = memfd_create("ko", MFD_CLOEXEC);
    QV_FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        QV_FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    ModuleFileSource source(fd, "fuzz.ko", 7);
    KernelModuleElf elf(&source);
    (void)elf.Open();
    AskAll(elf);
    return 0;
}
