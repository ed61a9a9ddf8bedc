#pragma once
// The C library's wide-string functions for the system's 16-bit WCHAR. They
// live in the qv namespace so the C library's 32-bit ones stay intact.

#include <cstring>

#include "runtime/base/types.h"

namespace qv {

// Code units may sit at any byte address (wire buffers, packed records).
inline WCHAR LoadUnit(PCWSTR p, size_t index)
{
    WCHAR unit;
    memcpy(&unit, reinterpret_cast<const unsigned char *>(p) + index * sizeof(WCHAR), sizeof(unit));
    return unit;
}

inline void StoreUnit(PWSTR p, size_t index, WCHAR unit)
{
    memcpy(reinterpret_cast<unsigned char *>(p) + index * sizeof(WCHAR), &unit, sizeof(unit));
}

size_t wcslen(const WCHAR *s);
size_t wcsnlen(const WCHAR *s, size_t maximum);
const WCHAR *wcschr(const WCHAR *s, WCHAR unit);
WCHAR *wcschr(WCHAR *s, WCHAR unit);
int wcscmp(const WCHAR *a, const WCHAR *b);

} // namespace qv
