// The blob is outside input: every field is read by offset against the blob
// size, in 64-bit arithmetic, so no offset can wrap or point past the end.

#include "bpf/dfa/dfa_table_compiler.h"

#include <cstring>

#include "runtime/base/pool.h"

namespace {

constexpr USHORT kFlagTargetTable = 0x4;
constexpr USHORT kFlagByteAlphabet = 0x80;
constexpr USHORT kFlagBigEndian = 0x100;
constexpr USHORT kKnownFlags = kFlagTargetTable | kFlagByteAlphabet | kFlagBigEndian;

constexpr UCHAR kOpLast = 1;
constexpr UCHAR kOpAccept = 2;
constexpr UCHAR kOpDefault = 4;
constexpr UCHAR kOpHighest = 7;

constexpr ULONG64 kRangeBytes = 6;
constexpr ULONG64 kInstructionBytes = 4;

class BlobReader {
public:
    BlobReader(const UCHAR *data, ULONG64 size) : m_Data(data), m_Size(size) {}

    void SetBigEndian(bool bigEndian) { m_BigEndian = bigEndian; }
    ULONG64 Size() const { return m_Size; }
    bool Fits(ULONG64 offset, ULONG64 length) const { return offset <= m_Size && length <= m_Size - offset; }

    bool Byte(ULONG64 offset, UCHAR *value) const
    {
        if (!Fits(offset, 1)) {
            return false;
        }
        *value = m_Data[offset];
        return true;
    }
    // Fields after the flags word, in the blob's byte order.
    bool U16(ULONG64 offset, ULONG *value) const
    {
        if (!Fits(offset, 2)) {
            return false;
        }
        const UCHAR *p = m_Data + offset;
        *value = m_BigEndian ? (ULONG{p[0]} << 8 | p[1]) : (ULONG{p[1]} << 8 | p[0]);
        return true;
    }
    bool U32(ULONG64 offset, ULONG64 *value) const
    {
        if (!Fits(offset, 4)) {
            return false;
        }
        const UCHAR *p = m_Data + offset;
        ULONG v = m_BigEndian ? (ULONG{p[0]} << 24 | ULONG{p[1]} << 16 | ULONG{p[2]} << 8 | p[3])
                              : (ULONG{p[3]} << 24 | ULONG{p[2]} << 16 | ULONG{p[1]} << 8 | p[0]);
        *value = v;
        return true;
    }
    bool U16Field(ULONG64 offset, ULONG64 *value) const
    {
        ULONG v = 0;
        if (!U16(offset, &v)) {
            return false;
        }
        *value = v;
        return true;
    }

private:
    const UCHAR *m_Data;
    ULONG64 m_Size;
    bool m_BigEndian = false;
};

struct BlobHeader {
    USHORT Flags = 0;
    ULONG64 RangeCount = 0;
    ULONG64 Ranges = 0;
    ULONG64 ClassData = 0;
    ULONG64 TargetTable = 0;
    ULONG64 FirstInstruction = 0;
    ULONG64 InstructionEnd = 0;
};

NTSTATUS ReadHeader(const UCHAR *blob, BlobReader *reader, BlobHeader *header)
{
    if (reader->Size() < 4) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    // The version and flags words are little-endian whatever the flags say.
    const USHORT version = static_cast<USHORT>(blob[0] | blob[1] << 8);
    header->Flags = static_cast<USHORT>(blob[2] | blob[3] << 8);
    if (version == 0 || version > 6 || (header->Flags & ~kKnownFlags) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    reader->SetBigEndian((header->Flags & kFlagBigEndian) != 0);
    bool ok = false;
    switch (version) {
    case 1:
        ok = reader->U16Field(4, &header->RangeCount) && reader->U16Field(6, &header->Ranges) &&
             reader->U16Field(8, &header->ClassData) && reader->U16Field(10, &header->FirstInstruction);
        header->InstructionEnd = reader->Size();
        break;
    case 2:
        ok = reader->U16Field(4, &header->RangeCount) && reader->U32(8, &header->Ranges) &&
             reader->U32(12, &header->ClassData) && reader->U32(16, &header->FirstInstruction) &&
             reader->U32(20, &header->InstructionEnd);
        break;
    case 6:
        ok = reader->Fits(4, 4) && reader->U16Field(8, &header->RangeCount) && reader->U32(12, &header->Ranges) &&
             reader->U32(16, &header->ClassData) && reader->U32(20, &header->TargetTable) &&
             reader->U32(24, &header->FirstInstruction) && reader->U32(28, &header->InstructionEnd);
        break;
    default: // 3, 4, 5
        ok = reader->U16Field(4, &header->RangeCount) && reader->U32(8, &header->Ranges) &&
             reader->U32(12, &header->ClassData) && reader->U32(16, &header->TargetTable) &&
             reader->U32(20, &header->FirstInstruction) && reader->U32(24, &header->InstructionEnd);
        break;
    }
    if (!ok || header->InstructionEnd < header->FirstInstruction) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadByteClasses(const BlobReader &reader, const BlobHeader &header, UCHAR classes[256])
{
    for (ULONG b = 0; b < 256; ++b) {
        classes[b] = static_cast<UCHAR>(b);
    }
    if (header.Ranges > reader.Size()) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    for (ULONG64 i = 0; i < header.RangeCount; ++i) {
        const ULONG64 entry = header.Ranges + i * kRangeBytes;
        ULONG first = 0;
        ULONG end = 0;
        ULONG source = 0;
        if (!reader.U16(entry, &first) || !reader.U16(entry + 2, &end) || !reader.U16(entry + 4, &source)) {
            return STATUS_INVALID_LOCAL_PORT;
        }
        ULONG last = 255;
        if (end != 0) {
            if (end > 256 || (end < 255 ? end : 255) < first) {
                return STATUS_INVALID_LOCAL_PORT;
            }
            last = end - 1;
        } else if (first > 255) {
            return STATUS_INVALID_LOCAL_PORT;
        }
        // An empty range (first == end) touches nothing.
        for (ULONG b = first; b <= last && b < 256; ++b) {
            if ((source >> 8) == 0xFF) {
                classes[b] = static_cast<UCHAR>(source & 0xFF);
            } else if (!reader.Byte(header.ClassData + source + (b - first), &classes[b])) {
                return STATUS_INVALID_LOCAL_PORT;
            }
        }
    }
    return STATUS_SUCCESS;
}

struct Instruction {
    UCHAR Op;
    UCHAR Byte;
    ULONG RawTarget;
};

bool ReadInstruction(const BlobReader &reader, const BlobHeader &header, ULONG64 index, Instruction *instruction)
{
    const ULONG64 offset = header.FirstInstruction + index * kInstructionBytes;
    if (!reader.Fits(offset, kInstructionBytes)) {
        return false;
    }
    reader.Byte(offset, &instruction->Op);
    reader.Byte(offset + 1, &instruction->Byte);
    reader.U16(offset + 2, &instruction->RawTarget);
    return true;
}

bool SetsTransition(UCHAR op) { return (op & kOpDefault) != 0 || (op & kOpAccept) == 0; }

bool EffectiveTarget(const BlobReader &reader, const BlobHeader &header, const Instruction &instruction,
                     ULONG64 *target)
{
    if ((header.Flags & kFlagTargetTable) == 0) {
        *target = instruction.RawTarget;
        return true;
    }
    return reader.U32(header.TargetTable + ULONG64{instruction.RawTarget} * 4, target);
}

} // namespace

void DfaTableCompiler::Free()
{
    if (m_Accept != nullptr) {
        ExFreePoolWithTag(m_Accept, QV_TAG_DFA_TABLES);
        m_Accept = nullptr;
    }
    if (m_Next != nullptr) {
        ExFreePoolWithTag(m_Next, QV_TAG_DFA_TABLES);
        m_Next = nullptr;
    }
    m_Capacity = 0;
    m_StateCount = 0;
}

NTSTATUS DfaTableCompiler::Compile(const void *blob, ULONG64 blobSize, ULONG64 capacity)
{
    Free();
    if (capacity > DFA_TABLE_MAX_CAPACITY || (blob == nullptr && blobSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // One byte at least, so a capacity of 0 still yields tables to hand on.
    const size_t acceptBytes = capacity != 0 ? capacity : 1;
    const size_t nextBytes = acceptBytes * DFA_TABLE_ROW_BYTES;
    auto *accept = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, acceptBytes, QV_TAG_DFA_TABLES));
    auto *next = static_cast<USHORT *>(ExAllocatePoolWithTag(NonPagedPool, nextBytes, QV_TAG_DFA_TABLES));
    ULONG64 instructionCount = 0;
    USHORT *stateOf = nullptr;
    ULONG stateCount = 1; // the dead state
    BlobHeader header;
    BlobReader reader(static_cast<const UCHAR *>(blob), blobSize);
    UCHAR classes[256];
    NTSTATUS status = STATUS_SUCCESS;
    if (accept == nullptr || next == nullptr) {
        status = STATUS_NO_MEMORY;
    } else {
        memset(accept, 0, acceptBytes);
        memset(next, 0, nextBytes);
        status = ReadHeader(static_cast<const UCHAR *>(blob), &reader, &header);
    }
    if (NT_SUCCESS(status)) {
        status = ReadByteClasses(reader, header, classes);
    }
    ULONG64 inBlob = 0;
    if (NT_SUCCESS(status)) {
        const ULONG64 area = header.InstructionEnd - header.FirstInstruction;
        if (area % kInstructionBytes != 0) {
            status = STATUS_INVALID_LOCAL_PORT;
        } else {
            instructionCount = area / kInstructionBytes;
            if (header.FirstInstruction <= blobSize) {
                inBlob = (blobSize - header.FirstInstruction) / kInstructionBytes;
            }
            if (inBlob > instructionCount) {
                inBlob = instructionCount;
            }
            if (inBlob != 0) {
                stateOf = static_cast<USHORT *>(
                    ExAllocatePoolWithTag(NonPagedPool, inBlob * sizeof(USHORT), QV_TAG_DFA_TABLES));
                if (stateOf == nullptr) {
                    status = STATUS_NO_MEMORY;
                }
            }
        }
    }
    // First pass: the states (runs of instructions up to a last one), their
    // acceptance and every check that belongs to reading the instructions,
    // in instruction order.
    bool open = false;
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < instructionCount; ++i) {
        Instruction instruction;
        if (i >= inBlob || !ReadInstruction(reader, header, i, &instruction)) {
            status = STATUS_INVALID_LOCAL_PORT;
            break;
        }
        if (instruction.Op > kOpHighest) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        if (!open) {
            if (stateCount >= capacity) {
                status = STATUS_SECTION_NOT_EXTENDED;
                break;
            }
            ++stateCount;
            open = true;
        }
        const ULONG state = stateCount - 1;
        stateOf[i] = static_cast<USHORT>(state);
        if ((instruction.Op & kOpAccept) != 0 && instruction.RawTarget != 0) {
            accept[state] = 1;
        }
        ULONG64 target = 0;
        if (SetsTransition(instruction.Op) && !EffectiveTarget(reader, header, instruction, &target)) {
            status = STATUS_INVALID_LOCAL_PORT;
            break;
        }
        if ((instruction.Op & kOpLast) != 0) {
            open = false;
        }
    }
    // Second pass: each state's row. Targets name instructions; they become
    // the states those instructions belong to, unset entries the dead state,
    // and the byte classes then copy rows entries in ascending byte order.
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < instructionCount;) {
        const ULONG state = stateOf[i];
        LONG64 entries[256];
        for (LONG64 &entry : entries) {
            entry = -1;
        }
        for (; i < instructionCount; ++i) {
            Instruction instruction;
            ReadInstruction(reader, header, i, &instruction);
            ULONG64 target = 0;
            if (SetsTransition(instruction.Op)) {
                EffectiveTarget(reader, header, instruction, &target);
                if ((instruction.Op & kOpDefault) != 0) {
                    for (LONG64 &entry : entries) {
                        if (entry < 0) {
                            entry = static_cast<LONG64>(target);
                        }
                    }
                } else {
                    entries[instruction.Byte] = static_cast<LONG64>(target);
                }
            }
            if ((instruction.Op & kOpLast) != 0) {
                ++i;
                break;
            }
        }
        USHORT *row = next + ULONG64{state} * 256;
        for (ULONG b = 0; b < 256; ++b) {
            if (entries[b] < 0) {
                row[b] = 0;
            } else if (static_cast<ULONG64>(entries[b]) >= instructionCount) {
                status = STATUS_INVALID_LOCAL_PORT;
                break;
            } else {
                row[b] = stateOf[entries[b]];
            }
        }
        for (ULONG b = 0; NT_SUCCESS(status) && b < 256; ++b) {
            row[b] = row[classes[b]];
        }
    }
    if (stateOf != nullptr) {
        ExFreePoolWithTag(stateOf, QV_TAG_DFA_TABLES);
    }
    if (!NT_SUCCESS(status)) {
        if (accept != nullptr) {
            ExFreePoolWithTag(accept, QV_TAG_DFA_TABLES);
        }
        if (next != nullptr) {
            ExFreePoolWithTag(next, QV_TAG_DFA_TABLES);
        }
        return status;
    }
    m_Accept = accept;
    m_Next = next;
    m_Capacity = capacity;
    m_StateCount = stateCount;
    return STATUS_SUCCESS;
}
