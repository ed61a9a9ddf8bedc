#pragma once
// A 64-bit integer with a signed flag; comparisons and conversions work on
// the mathematical value.

#include "runtime/base/ntstatus.h"

namespace VCI {

struct IntegerValue {
    UCHAR Signed = 0;
    ULONG64 Value = 0;

    bool IsNegative() const { return Signed != 0 && static_cast<LONG64>(Value) < 0; }

    bool LessThan(const IntegerValue &b) const
    {
        if (Signed != 0 && b.Signed != 0) {
            return static_cast<LONG64>(Value) < static_cast<LONG64>(b.Value);
        }
        if (IsNegative()) {
            return true;
        }
        if (b.IsNegative()) {
            return false;
        }
        return Value < b.Value;
    }
    bool Equals(const IntegerValue &b) const { return IsNegative() == b.IsNegative() && Value == b.Value; }
    bool NotEquals(const IntegerValue &b) const { return !Equals(b); }
    bool GreaterOrEqual(const IntegerValue &b) const { return !LessThan(b); }
    bool LessThanReversed(const IntegerValue &b) const { return b.LessThan(*this); }
    bool GreaterOrEqualReversed(const IntegerValue &b) const { return !b.LessThan(*this); }

    NTSTATUS ToUnsigned(ULONG64 *out) const
    {
        if (IsNegative()) {
            *out = ~0ull;
            return STATUS_INTEGER_OVERFLOW;
        }
        *out = Value;
        return STATUS_SUCCESS;
    }
    NTSTATUS ToSigned(LONG64 *out) const
    {
        if (Signed == 0 && Value >= (1ull << 63)) {
            *out = -1;
            return STATUS_INTEGER_OVERFLOW;
        }
        *out = static_cast<LONG64>(Value);
        return STATUS_SUCCESS;
    }
    NTSTATUS ToUnsigned32(ULONG *out) const
    {
        ULONG64 wide = 0;
        NTSTATUS status = ToUnsigned(&wide);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (wide > 0xFFFFFFFFull) {
            *out = 0xFFFFFFFF;
            return STATUS_INTEGER_OVERFLOW;
        }
        *out = static_cast<ULONG>(wide);
        return STATUS_SUCCESS;
    }
};

} // namespace VCI
