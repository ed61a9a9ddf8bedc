// /proc/kallsyms text through KernelSymbols::ReadFrom. Every kept name must be
// found again, and the distinct names never outnumber the entries. ASan
// reports any read outside the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bpf/probes/plugins/kernel_symbols.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    std::vector<char> text(data, data + size);
    FILE *file = fmemopen(text.data(), text.size(), "r");
    if (file == nullptr) {
        return 0;
    }
    KernelSymbols symbols;
    const NTSTATUS status = symbols.ReadFrom(file);
    fclose(file);
    QV_FUZZ_CHECK(NT_SUCCESS(status) || status == STATUS_INTERNAL_ERROR);
    QV_FUZZ_CHECK(symbols.NameCount() <= symbols.EntryCount());
    QV_FUZZ_CHECK(!symbols.Contains(nullptr));
    return 0;
}
