#pragma once
// Turns a pattern automaton blob into the two dense tables the eBPF path
// filters read: accept[C] (1 for an accepting state) and next[C][256] (u16
// state reached on each byte). State 0 is the dead state, state 1 the state of
// the blob's first instruction.

#include "runtime/base/ntstatus.h"

// Pool tag of the compiler's tables ("DfaB").
inline constexpr ULONG QV_TAG_DFA_TABLES = 1482;

// Largest state capacity: states are stored as u16.
inline constexpr ULONG64 DFA_TABLE_MAX_CAPACITY = 0x10000;

// Bytes of one row of the transition table.
inline constexpr ULONG64 DFA_TABLE_ROW_BYTES = 256 * sizeof(USHORT);

class DfaTableCompiler {
public:
    DfaTableCompiler() = default;
    ~DfaTableCompiler() { Free(); }
    DfaTableCompiler(const DfaTableCompiler &) = delete;
    DfaTableCompiler &operator=(const DfaTableCompiler &) = delete;

    // On success the compiler holds both tables for `capacity` states.
    // 0xC000090B: malformed or truncated blob; 0xC00000BB: unsupported
    // version, flag or op; 0xC0000040: more states than the capacity;
    // 0xC000000D: a capacity beyond what a u16 state can name; 0xC0000017: no
    // memory. Earlier tables are dropped in every case.
    NTSTATUS Compile(const void *blob, ULONG64 blobSize, ULONG64 capacity);

    // Null until a compile succeeded.
    const UCHAR *Accept() const { return m_Accept; }
    const USHORT *Next() const { return m_Next; }
    ULONG64 Capacity() const { return m_Capacity; }
    // States opened by the last successful compile, the dead state included.
    ULONG StateCount() const { return m_StateCount; }

    // Releases both tables.
    void Free();

private:
    UCHAR *m_Accept = nullptr;
    USHORT *m_Next = nullptr;
    ULONG64 m_Capacity = 0;
    ULONG m_StateCount = 0;
};
