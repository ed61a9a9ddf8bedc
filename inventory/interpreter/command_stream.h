#pragma once
// The cursor over a ruleset's instruction bytes (owned by the reader) and
// the record of one executing instruction.

#include <cstring>

#include "runtime/base/ntstatus.h"

namespace VCI {

class CommandStream {
public:
    void Initialize(const UCHAR *bytes, ULONG size)
    {
        m_Bytes = bytes;
        m_Offset = 0;
        m_Remaining = size;
        m_Total = size;
    }

    // count 1..255; nothing is copied when fewer bytes remain.
    NTSTATUS Read(void *destination, ULONG count)
    {
        if (count > m_Remaining) {
            return STATUS_END_OF_FILE;
        }
        memcpy(destination, m_Bytes + m_Offset, count);
        m_Offset += count;
        m_Remaining -= count;
        return STATUS_SUCCESS;
    }
    template <class T>
    NTSTATUS ReadValue(T *value)
    {
        return Read(value, sizeof(T));
    }

    NTSTATUS Skip(ULONG count)
    {
        if (count > m_Remaining) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Offset += count;
        m_Remaining -= count;
        return STATUS_SUCCESS;
    }

    ULONG Offset() const { return m_Offset; }
    ULONG Remaining() const { return m_Remaining; }
    ULONG Total() const { return m_Total; }

private:
    const UCHAR *m_Bytes = nullptr;
    ULONG m_Offset = 0;
    ULONG m_Remaining = 0;
    ULONG m_Total = 0;
};

struct InstructionRecord {
    ULONG Offset;
    USHORT Opcode;
    ULONG64 Flags;
    CommandStream *Stream;
    ULONG SourceId;
    ULONG64 StartTime;
    ULONG64 ElapsedTime;
    ULONG64 EntityId;
};

} // namespace VCI
