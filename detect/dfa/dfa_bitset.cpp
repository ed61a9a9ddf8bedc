#include <cstring>

#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/ntstatus.h"

NTSTATUS DfaBitSetCopy(DfaBitSet *dst, const DfaBitSet *src)
{
    if (dst == src) {
        return STATUS_SUCCESS;
    }
    if (dst->HighestBit != src->HighestBit) {
        return STATUS_INVALID_PARAMETER_1;
    }
    memcpy(DfaBitSetBytes(dst), DfaBitSetBytes(src), src->ByteLength);
    return STATUS_SUCCESS;
}

NTSTATUS DfaBitSetTestAndSet(DfaBitSet *set, ULONG bit, UCHAR *wasClear)
{
    *wasClear = 0;
    if (bit > set->HighestBit) {
        return STATUS_INVALID_PARAMETER_1;
    }
    UCHAR *byte = &DfaBitSetBytes(set)[bit / 8];
    UCHAR mask = static_cast<UCHAR>(1u << (bit % 8));
    if ((*byte & mask) == 0) {
        *byte |= mask;
        *wasClear = 1;
    }
    return STATUS_SUCCESS;
}

void DfaBitSetShiftDown(DfaBitSet *set)
{
    UCHAR *bytes = DfaBitSetBytes(set);
    for (ULONG i = 0; i < set->ByteLength; ++i) {
        UCHAR carry = i + 1 < set->ByteLength ? static_cast<UCHAR>(bytes[i + 1] << 7) : 0;
        bytes[i] = static_cast<UCHAR>((bytes[i] >> 1) | carry);
    }
}

void DfaBitSetClear(DfaBitSet *set) { memset(DfaBitSetBytes(set), 0, set->ByteLength); }

namespace {

template <typename Combine>
NTSTATUS Combine2(const DfaBitSet *a, const DfaBitSet *b, DfaBitSet *dst, Combine combine)
{
    if (a->HighestBit != b->HighestBit) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (dst->HighestBit != a->HighestBit) {
        return STATUS_INVALID_PARAMETER_3;
    }
    if (dst != a && dst != b) {
        DfaBitSetClear(dst);
    }
    const UCHAR *left = DfaBitSetBytes(a);
    const UCHAR *right = DfaBitSetBytes(b);
    UCHAR *out = DfaBitSetBytes(dst);
    for (ULONG i = a->ByteLength; i-- > 0;) {
        out[i] = combine(left[i], right[i]);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DfaBitSetOr(const DfaBitSet *a, const DfaBitSet *b, DfaBitSet *dst)
{
    return Combine2(a, b, dst, [](UCHAR x, UCHAR y) { return static_cast<UCHAR>(x | y); });
}

NTSTATUS DfaBitSetAnd(const DfaBitSet *a, const DfaBitSet *b, DfaBitSet *dst)
{
    return Combine2(a, b, dst, [](UCHAR x, UCHAR y) { return static_cast<UCHAR>(x & y); });
}

NTSTATUS DfaBitSetNot(const DfaBitSet *src, DfaBitSet *dst)
{
    if (src->HighestBit != dst->HighestBit) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const UCHAR *in = DfaBitSetBytes(src);
    UCHAR *out = DfaBitSetBytes(dst);
    for (ULONG i = 0; i < src->ByteLength; ++i) {
        out[i] = static_cast<UCHAR>(~in[i]);
    }
    ULONG remainder = (static_cast<ULONG>(src->HighestBit) + 1) % 8;
    UCHAR lastMask = remainder == 0 ? 0xFF : static_cast<UCHAR>(0xFF >> (8 - remainder));
    out[src->ByteLength - 1] &= lastMask;
    return STATUS_SUCCESS;
}

void DfaSetFlagBit(UCHAR *flags, ULONG n, ULONG value)
{
    UCHAR mask = static_cast<UCHAR>(1u << (n % 8));
    if (value != 0) {
        flags[n / 8] |= mask;
    } else {
        flags[n / 8] &= static_cast<UCHAR>(~mask);
    }
}
