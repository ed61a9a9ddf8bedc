#pragma once
// The component's exception: a code from a fixed table of 48, whose texts
// are part of the scan's error log.

#include <exception>
#include <new>

#include "runtime/base/ntstatus.h"

namespace VCI {

class Exception : public std::exception {
public:
    explicit Exception(LONG code) noexcept : m_Code(code) {}
    const char *what() const noexcept override;
    LONG GetCode() const noexcept { return m_Code; }

private:
    LONG m_Code;
};

// The text of a code; "VCI Exception: Unknown" for 0 and above 48.
const char *ExceptionText(LONG code) noexcept;

[[noreturn]] void ThrowVciException(LONG code);

// Inside a catch-all handler: the status of the exception being handled.
NTSTATUS CurrentExceptionToStatus() noexcept;

} // namespace VCI
