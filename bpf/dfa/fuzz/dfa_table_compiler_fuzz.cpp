// Automaton blobs through DfaTableCompiler::Compile: the first two bytes pick
// the state capacity, the rest is the blob. A compiled table must keep every
// state below the capacity, the dead state dead, and the unused states empty.
// ASan reports any read outside the blob.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/dfa/dfa_table_compiler.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    // Up to 1024 states: larger tables only cost time.
    const ULONG64 capacity = (data[0] | data[1] << 8) % 1025;
    // An exact-size copy, so a read past the blob's end is caught.
    std::vector<UCHAR> blob(data + 2, data + size);
    DfaTableCompiler compiler;
    const NTSTATUS status = compiler.Compile(blob.empty() ? nullptr : blob.data(), blob.size(), capacity);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(compiler.Accept() == nullptr && compiler.Next() == nullptr);
        return 0;
    }
    QV_FUZZ_CHECK(compiler.StateCount() >= 1 && compiler.StateCount() <= (capacity != 0 ? capacity : 1));
    const USHORT *next = compiler.Next();
    const UCHAR *accept = compiler.Accept();
    QV_FUZZ_CHECK(capacity == 0 || accept[0] == 0);
    for (ULONG64 s = 0; s < capacity; ++s) {
        for (ULONG b = 0; b < 256; ++b) {
            const USHORT to = next[s * 256 + b];
            QV_FUZZ_CHECK(to < capacity);
            QV_FUZZ_CHECK(to < compiler.StateCount());
            QV_FUZZ_CHECK(s != 0 || to == 0);
            QV_FUZZ_CHECK(s < compiler.StateCount() || to == 0);
        }
        QV_FUZZ_CHECK(s < compiler.StateCount() || accept[s] == 0);
    }
    return 0;
}
