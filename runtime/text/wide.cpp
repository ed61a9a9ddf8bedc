#include "runtime/text/wide.h"

namespace qv {

size_t wcslen(const WCHAR *s)
{
    if (s == nullptr) {
        return 0;
    }
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

size_t wcsnlen(const WCHAR *s, size_t maximum)
{
    if (s == nullptr) {
        return 0;
    }
    size_t n = 0;
    while (n < maximum && s[n] != 0) {
        ++n;
    }
    return n;
}

const WCHAR *wcschr(const WCHAR *s, WCHAR unit)
{
    for (;; ++s) {
        if (*s == unit) {
            return s;
        }
        if (*s == 0) {
            return nullptr;
        }
    }
}

WCHAR *wcschr(WCHAR *s, WCHAR unit) { return const_cast<WCHAR *>(wcschr(static_cast<const WCHAR *>(s), unit)); }

int wcscmp(const WCHAR *a, const WCHAR *b)
{
    for (;; ++a, ++b) {
        auto left = static_cast<uint16_t>(*a);
        auto right = static_cast<uint16_t>(*b);
        if (left != right) {
            return left > right ? 1 : -1;
        }
        if (left == 0) {
            return 0;
        }
    }
}

} // namespace qv
