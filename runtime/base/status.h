#pragma once
// errno mapping, bounded formatting, key comparators, range checks and
// cache-line arithmetic shared by every component.

#include <cstdarg>

#include "runtime/base/ntstatus.h"

NTSTATUS QvErrnoToStatus(int error);

// vsnprintf that reports truncation: the count is the number of characters
// stored (without the terminator); size must be at least 1.
NTSTATUS QvSnprintf(ULONG *count, char *buffer, ULONG size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
NTSTATUS QvVSnprintf(ULONG *count, char *buffer, ULONG size, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Generic-table comparators over keys read through pointers.
RTL_GENERIC_COMPARE_RESULTS CompareUInt16Keys(const void *a, const void *b);
RTL_GENERIC_COMPARE_RESULTS CompareUInt32Keys(const void *a, const void *b);

void IncrementCounter(ULONG *counter);

// Both answer true when the range does NOT lie wholly inside [start, end).
bool CheckBufferRange(const void *bufferStart, const void *bufferEnd, const void *p, size_t length);
bool CheckArrayInBuffer(const void *bufferStart, const void *bufferEnd, const void *p, size_t elementSize,
                        size_t count);

inline constexpr ULONG QV_CACHE_LINE = 64;

NTSTATUS QvGetCacheAlignedElementLength(ULONG length, ULONG *out);
NTSTATUS QvGetCacheAlignedArrayLength(ULONG elementLength, ULONG count, ULONG *out);
void *QvGetCacheAlignedElementAddress(void *base, ULONG elementLength, ULONG index);
void *QvGetElementAddress(void *base, ULONG elementLength, ULONG index);

// A {length, text} pair whose text is a temporary UTF-8 copy (tag 424).
struct OWNED_BUFFER {
    ULONG Length;
    char *Text;
};
void FreeOwnedBuffer(OWNED_BUFFER *buffer);

// Holds a registration made on an interface whose Unregister(cookie) undoes
// it; releases its reference to the interface when destroyed.
template <typename TInterface, typename TCookie = ULONG64>
class RegistrationHolder {
public:
    RegistrationHolder() = default;
    RegistrationHolder(TInterface *iface, TCookie cookie) : m_Interface(iface), m_Cookie(cookie) {}
    RegistrationHolder(const RegistrationHolder &) = delete;
    RegistrationHolder &operator=(const RegistrationHolder &) = delete;
    ~RegistrationHolder()
    {
        Unregister();
        if (m_Interface != nullptr) {
            m_Interface->Release();
        }
    }

    void Unregister()
    {
        if (m_Cookie != TCookie{}) {
            m_Interface->Unregister(m_Cookie);
            m_Cookie = TCookie{};
        }
    }

    TInterface *m_Interface = nullptr;
    TCookie m_Cookie{};
};
