#pragma once
// A fixed table of pool-allocated string buffers.

#include "runtime/base/types.h"

struct STRING_TABLE_ENTRY {
    ULONG Length;
    PVOID Buffer; // pool tag QV_TAG_STRING_TABLE
};

inline constexpr ULONG QV_STRING_TABLE_ENTRIES = 10;

struct StringTable {
    STRING_TABLE_ENTRY m_Entries[QV_STRING_TABLE_ENTRIES];

    // Frees every buffer held and clears its entry.
    static void Release(StringTable *table);
};
