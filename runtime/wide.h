#pragma once
// The C library's wide-string functions for the system's 16-bit WCHAR. They
// live in the qv namespace so the C library's 32-bit ones stay intact.

#include "runtime/types.h"

namespace qv {

size_t wcslen(const WCHAR *s);
size_t wcsnlen(const WCHAR *s, size_t maximum);
const WCHAR *wcschr(const WCHAR *s, WCHAR unit);
WCHAR *wcschr(WCHAR *s, WCHAR unit);
int wcscmp(const WCHAR *a, const WCHAR *b);

} // namespace qv
