#pragma once
// Storage sizes of event field types and message-filter elements, stream
// opening through the close-on-exec interposers, and small process hooks.

#include <cstdio>

#include "runtime/base/types.h"

// Bytes a field of the given type takes in an event: 16 for UTF-16 strings and
// byte buffers, 8 for (context) collections, else the base type's size. An
// unknown type is logged and gives 0.
ULONG GetBaseFieldTypeSize(ULONG fieldType);
// Element size for message-filter element index 1..23, else 0.
ULONG GetFieldTypeSizeByIndex(ULONG index);

// The C library's stream openers as this process exports them (close-on-exec).
FILE *QvFopen(const char *path, const char *mode);
FILE *QvFopen64(const char *path, const char *mode);
FILE *QvFreopen(const char *path, const char *mode, FILE *stream);
FILE *QvFreopen64(const char *path, const char *mode, FILE *stream);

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

// Called by the sensor's main routine before the optional services start and
// after the shutdown sequence; nothing to do yet.
void StartupHook();
void ShutdownHook();

int ReturnZero();
