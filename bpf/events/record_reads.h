#pragma once
// Reading a ring record's fixed part and its TLV area: fields may sit
// unaligned, so they are copied out; the TLV area is never taken past what
// the record holds.

#include <cstring>

#include "runtime/base/types.h"

namespace BpfRecord {

// The value at offset of a body the caller has checked holds it.
template <typename T>
T At(const UCHAR *body, size_t offset)
{
    T value;
    memcpy(&value, body + offset, sizeof(value));
    return value;
}

// The TLV area: tlv_size bytes, never more than the record holds behind its
// fixed part.
inline ULONG64 TlvArea(ULONG tlvSize, ULONG64 payloadSize, ULONG64 fixed)
{
    const ULONG64 held = payloadSize > fixed ? payloadSize - fixed : 0;
    return tlvSize < held ? tlvSize : held;
}

} // namespace BpfRecord
