#pragma once
// SmWriteDescriptor: the record descriptor of one write and its own copies of
// the values written. A definition of up to kInlineEntries attributes keeps
// its descriptor in the object, and the first kInlineDataBytes of copies are
// carved from the object too: the usual write (a key, a few integers and a
// path) takes no pool block. A longer descriptor, a copy that does not fit,
// and every copy of a position kept in the pool take pool blocks (tag
// QV_TAG_SM_DESCRIPTOR); the destructor frees every cell's pool block,
// whoever put it there.

#include <cstddef>
#include <cstdint>

#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"

class SmWriteDescriptor {
public:
    static constexpr ULONG kInlineEntries = 16;
    static constexpr size_t kInlineDataBytes = 512;

    // Count zeroed entries; Get() is null when a descriptor that large cannot
    // be had.
    explicit SmWriteDescriptor(ULONG count);
    ~SmWriteDescriptor();
    SmWriteDescriptor(const SmWriteDescriptor &) = delete;
    SmWriteDescriptor &operator=(const SmWriteDescriptor &) = delete;

    RecordDescriptor *Get() { return m_Descriptor; }
    ValueBuffer &Cell(ULONG position) { return m_Descriptor->Values[position]; }
    static bool Holds(const ValueBuffer &cell) { return cell.Data != nullptr && cell.Length != 0; }

    // The cell gets its own copy of length bytes (zeros when data is null);
    // a zero-length copy still has a buffer, so the store writes it as empty
    // rather than skipping it. On failure the cell is as it was.
    NTSTATUS Set(ULONG position, const void *data, ULONG length);

    // The position's copies are pool blocks from here on, for code that is
    // handed the cells and may free one to put a bigger block in its place
    // (the tag set's WriteTags). Call it before the position is first set.
    void KeepInPool(ULONG position) { m_PoolPositions |= PositionBit(position); }

    // Whether the cell's buffer is carved from the object (not a pool block).
    bool IsInline(const void *data) const
    {
        const auto at = reinterpret_cast<uintptr_t>(data);
        const auto start = reinterpret_cast<uintptr_t>(m_Data);
        return at >= start && at < start + sizeof(m_Data);
    }

private:
    // Positions 64 apart share a bit: at worst a copy goes to the pool that
    // need not.
    static ULONG64 PositionBit(ULONG position) { return ULONG64{1} << (position % 64); }
    // Room for length bytes (at least one) in the object, or null.
    void *Carve(ULONG length);
    void FreeData(void *data);

    RecordDescriptor *m_Descriptor = nullptr;
    size_t m_DataUsed = 0;
    ULONG64 m_PoolPositions = 0;
    alignas(RecordDescriptor) UCHAR
        m_InlineDescriptor[RECORD_DESCRIPTOR_HEADER_BYTES + kInlineEntries * sizeof(ValueBuffer)];
    alignas(16) UCHAR m_Data[kInlineDataBytes];
};
