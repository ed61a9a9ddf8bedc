#include "runtime/formats/fixup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace {

// A blob at an odd address (fields are never aligned in practice) that ends
// exactly where its allocation ends, so that an over-read is a fault under
// ASan.
class Blob {
public:
    explicit Blob(size_t size) : m_Storage(size + 1, 0xCC) {}

    UCHAR *Data() { return m_Storage.data() + 1; }
    size_t Size() const { return m_Storage.size() - 1; }
    ULONG64 Address(size_t offset) { return reinterpret_cast<uintptr_t>(Data()) + offset; }

    template <typename T>
    void Put(size_t at, T value)
    {
        memcpy(Data() + at, &value, sizeof(value));
    }
    template <typename T>
    T Get(size_t at)
    {
        T value;
        memcpy(&value, Data() + at, sizeof(value));
        return value;
    }
    void Slot(size_t at, ULONG rva, ULONG next) { Put(at, FIXUP_SLOT{rva, next}); }
    // A pointer field after the chain was applied.
    void Pointer(size_t at, ULONG64 address) { Put(at, address); }

private:
    std::vector<UCHAR> m_Storage;
};

// Offsets of the one-list, one-entry, one-item object the tests start from.
constexpr size_t kListA = 20, kListB = 28, kList = 36, kEntries = 48, kEntryItems = 50, kEntryDataSize = 58,
                 kEntryData = 60, kItem = 68, kItemLength = 70, kItemPointer = 72, kData = 80;
constexpr size_t kFirstSlot = kListA;

// The object as its producer stores it: every pointer a slot of the chain
// that starts at offset 20.
Blob MakeObjectBlob(USHORT dataSize)
{
    const size_t target = kData + dataSize;
    Blob blob(target + 8);
    memset(blob.Data(), 0, blob.Size());
    blob.Slot(kListA, kList, kListB - kListA);
    blob.Slot(kListB, 0, 40 - kListB); // list B null
    blob.Put<ULONG>(kList, 1);
    blob.Slot(kList + 4, kEntries, kEntryItems - (kList + 4));
    blob.Put<USHORT>(kEntries, 1);
    blob.Slot(kEntryItems, kItem, kEntryData - kEntryItems);
    blob.Put<USHORT>(kEntryDataSize, dataSize);
    blob.Slot(kEntryData, kData, kItemPointer - kEntryData);
    blob.Put<USHORT>(kItem, FIXED_UP_ITEM_KIND);
    blob.Put<USHORT>(kItemLength, FIXED_UP_ITEM_LENGTH);
    blob.Slot(kItemPointer, static_cast<ULONG>(target), 0);
    return blob;
}

Blob MakeFixedUpObject(USHORT dataSize)
{
    Blob blob = MakeObjectBlob(dataSize);
    EXPECT_EQ(ValidateFixupObject(blob.Data(), blob.Size(), kFirstSlot), STATUS_SUCCESS);
    return blob;
}

class FixupTest : public ::testing::Test {
protected:
    qv::testing::TraceCapture m_Trace;
};

// ---- The chain --------------------------------------------------------------

TEST_F(FixupTest, ObjectChainBecomesPointers)
{
    Blob blob = MakeObjectBlob(16);
    ASSERT_EQ(ValidateFixupObject(blob.Data(), blob.Size(), kFirstSlot), STATUS_SUCCESS);
    EXPECT_EQ(blob.Get<ULONG64>(kListA), blob.Address(kList));
    EXPECT_EQ(blob.Get<ULONG64>(kListB), 0u);
    EXPECT_EQ(blob.Get<ULONG64>(kList + 4), blob.Address(kEntries));
    EXPECT_EQ(blob.Get<ULONG64>(kEntryItems), blob.Address(kItem));
    EXPECT_EQ(blob.Get<ULONG64>(kEntryData), blob.Address(kData));
    EXPECT_EQ(blob.Get<ULONG64>(kItemPointer), blob.Address(kData + 16));
    // Bytes outside the slots are left alone.
    EXPECT_EQ(blob.Get<ULONG>(kList), 1u);
    EXPECT_EQ(blob.Get<USHORT>(kEntryDataSize), 16);
    EXPECT_TRUE(ValidateFixedUpObject(blob.Data(), blob.Size(), FALSE));
}

TEST_F(FixupTest, ChainCases)
{
    struct Case {
        const char *Name;
        size_t Size;
        size_t Offset;
        std::vector<FIXUP_SLOT> Slots; // placed from Offset, each at the previous one's distance
        NTSTATUS Status;
        const char *Message;            // expected in the trace; null for none
        size_t Converted;               // leading slots holding pointers afterwards
    };
    const Case cases[] = {
        {"one slot", 16, 0, {{8, 0}}, STATUS_SUCCESS, nullptr, 1},
        {"rva 0 is null", 16, 0, {{0, 0}}, STATUS_SUCCESS, nullptr, 1},
        {"adjacent slots", 24, 0, {{16, 8}, {4, 8}, {0, 0}}, STATUS_SUCCESS, nullptr, 3},
        {"slot not at the start", 24, 5, {{1, 0}}, STATUS_SUCCESS, nullptr, 1},
        {"last slot ends at the end", 16, 8, {{15, 0}}, STATUS_SUCCESS, nullptr, 1},
        {"distance 4", 24, 0, {{8, 4}}, STATUS_UNSUCCESSFUL, "FIXUP underrun (offset: 4)", 0},
        {"distance 1 after a good slot", 32, 0, {{8, 8}, {8, 1}}, STATUS_UNSUCCESSFUL, "FIXUP underrun (offset: 1)", 1},
        {"rva equal to the size", 16, 0, {{16, 0}}, STATUS_UNSUCCESSFUL, "RVA is not valid (size: 16, offset: 0, rva: 16)",
         0},
        {"second rva out of range", 32, 0, {{8, 16}, {0xFFFFFFFF, 0}}, STATUS_UNSUCCESSFUL,
         "RVA is not valid (size: 32, offset: 16, rva: 4294967295)", 1},
        {"slot past the end", 16, 12, {}, STATUS_UNSUCCESSFUL, "FIXUP object is not valid", 0},
        {"next slot past the end", 24, 0, {{8, 20}}, STATUS_UNSUCCESSFUL, "FIXUP object is not valid", 1},
        {"next slot far away", 24, 0, {{8, 0xFFFFFFF0}}, STATUS_UNSUCCESSFUL, "FIXUP object is not valid", 1},
        {"offset at the size", 16, 16, {}, STATUS_UNSUCCESSFUL, "Invalid buffer (buffer: ", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Trace.Clear();
        Blob blob(c.Size);
        std::vector<size_t> positions;
        size_t at = c.Offset;
        for (const FIXUP_SLOT &slot : c.Slots) {
            positions.push_back(at);
            if (at + sizeof(slot) <= blob.Size()) {
                blob.Slot(at, slot.Rva, slot.NextDistance);
            }
            at += slot.NextDistance;
        }
        EXPECT_EQ(ValidateFixupObject(blob.Data(), blob.Size(), c.Offset), c.Status);
        if (c.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(c.Message)) << m_Trace.Text();
        } else {
            EXPECT_EQ(m_Trace.Text(), "");
        }
        for (size_t i = 0; i < c.Slots.size(); ++i) {
            if (positions[i] + sizeof(FIXUP_SLOT) > blob.Size()) {
                continue;
            }
            const ULONG64 expected = c.Slots[i].Rva == 0 ? 0 : blob.Address(c.Slots[i].Rva);
            const ULONG64 stored = blob.Get<ULONG64>(positions[i]);
            if (i < c.Converted) {
                EXPECT_EQ(stored, expected) << "slot " << i;
            } else {
                EXPECT_EQ(blob.Get<FIXUP_SLOT>(positions[i]).Rva, c.Slots[i].Rva) << "slot " << i << " converted";
            }
        }
    }
}

TEST_F(FixupTest, UnusableBlobs)
{
    UCHAR bytes[16] = {};
    EXPECT_EQ(ValidateFixupObject(nullptr, 16, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Invalid buffer (buffer: ")) << m_Trace.Text();
    m_Trace.Clear();
    EXPECT_EQ(ValidateFixupObject(bytes, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("offset: 0, size: 0)")) << m_Trace.Text();
    m_Trace.Clear();
    // An end beyond the address space is refused before anything is read.
    auto *top = reinterpret_cast<void *>(UINTPTR_MAX - 7);
    EXPECT_EQ(ValidateFixupObject(top, 16, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Buffer size overflow (start: ")) << m_Trace.Text();
}

// ---- The fixed-up object ----------------------------------------------------

TEST_F(FixupTest, DataSizeFollowsTheWideFlag)
{
    struct Case {
        USHORT DataSize;
        BOOLEAN Wide;
        BOOLEAN Valid;
    };
    const Case cases[] = {{16, FALSE, TRUE}, {16, TRUE, FALSE}, {32, TRUE, TRUE}, {32, FALSE, FALSE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "data size " << c.DataSize << " wide " << int{c.Wide});
        Blob blob = MakeFixedUpObject(c.DataSize);
        EXPECT_EQ(ValidateFixedUpObject(blob.Data(), blob.Size(), c.Wide), c.Valid);
    }
}

TEST_F(FixupTest, MinimumObjectSize)
{
    for (size_t size : {size_t{0}, size_t{35}, size_t{36}, size_t{37}}) {
        SCOPED_TRACE(size);
        Blob blob(size);
        memset(blob.Data(), 0, size); // both lists null
        EXPECT_EQ(ValidateFixedUpObject(blob.Data(), size, FALSE), size >= 36 ? TRUE : FALSE);
    }
}

TEST_F(FixupTest, ShapeCases)
{
    struct Case {
        const char *Name;
        std::function<void(Blob &)> Change;
        BOOLEAN Valid;
    };
    const auto end = [](Blob &b) { return b.Address(b.Size()); };
    const Case cases[] = {
        {"unchanged", [](Blob &) {}, TRUE},
        {"list B the same list", [](Blob &b) { b.Pointer(kListB, b.Address(kList)); }, TRUE},
        {"both lists null", [](Blob &b) { b.Pointer(kListA, 0); }, TRUE},
        {"list before the start", [](Blob &b) { b.Pointer(kListA, b.Address(0) - 1); }, FALSE},
        {"list B bad", [](Blob &b) { b.Pointer(kListB, b.Address(0) - 12); }, FALSE},
        {"list count reaching outside", [&](Blob &b) { b.Pointer(kListA, end(b) - 2); }, FALSE},
        {"empty list at the end", [&](Blob &b) {
             b.Put<ULONG>(b.Size() - 4, 0);
             b.Pointer(kListA, end(b) - 4);
         }, TRUE},
        {"list header reaching outside", [&](Blob &b) {
             b.Put<ULONG>(b.Size() - 8, 1);
             b.Pointer(kListA, end(b) - 8);
         }, FALSE},
        {"count whose size wraps 32 bits", [](Blob &b) { b.Put<ULONG>(kList, 0x33333334); }, FALSE},
        {"count past the entries", [](Blob &b) { b.Put<ULONG>(kList, 3); }, FALSE},
        {"null entries", [](Blob &b) { b.Pointer(kList + 4, 0); }, FALSE},
        {"entries reaching outside", [&](Blob &b) { b.Pointer(kList + 4, end(b) - 19); }, FALSE},
        {"entries before the start", [](Blob &b) { b.Pointer(kList + 4, b.Address(0) - 20); }, FALSE},
        {"no items and a null pointer", [](Blob &b) {
             b.Put<USHORT>(kEntries, 0);
             b.Pointer(kEntryItems, 0);
         }, TRUE},
        {"items counted but null", [](Blob &b) { b.Pointer(kEntryItems, 0); }, FALSE},
        {"items reaching outside", [&](Blob &b) { b.Pointer(kEntryItems, end(b) - 11); }, FALSE},
        {"item count past the array", [](Blob &b) { b.Put<USHORT>(kEntries, 0xFFFF); }, FALSE},
        {"item kind 4", [](Blob &b) { b.Put<USHORT>(kItem, 4); }, FALSE},
        {"item length 7", [](Blob &b) { b.Put<USHORT>(kItemLength, 7); }, FALSE},
        {"item pointer null", [](Blob &b) { b.Pointer(kItemPointer, 0); }, FALSE},
        {"item pointer at the last 8 bytes", [&](Blob &b) { b.Pointer(kItemPointer, end(b) - 8); }, TRUE},
        {"item target reaching outside", [&](Blob &b) { b.Pointer(kItemPointer, end(b) - 7); }, FALSE},
        {"item target before the start", [](Blob &b) { b.Pointer(kItemPointer, b.Address(0) - 1); }, FALSE},
        {"data null", [](Blob &b) { b.Pointer(kEntryData, 0); }, FALSE},
        {"data reaching outside", [&](Blob &b) { b.Pointer(kEntryData, end(b) - 15); }, FALSE},
        {"data at the end", [&](Blob &b) { b.Pointer(kEntryData, end(b) - 16); }, TRUE},
        {"data size 17", [](Blob &b) { b.Put<USHORT>(kEntryDataSize, 17); }, FALSE},
        {"data size 0 and null", [](Blob &b) {
             b.Put<USHORT>(kEntryDataSize, 0);
             b.Pointer(kEntryData, 0);
         }, FALSE},
        {"pointer near the top of the address space", [](Blob &b) { b.Pointer(kEntryData, UINT64_MAX - 7); }, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Blob blob = MakeFixedUpObject(16);
        c.Change(blob);
        EXPECT_EQ(ValidateFixedUpObject(blob.Data(), blob.Size(), FALSE), c.Valid);
    }
}

// A second entry that itself is sound is still checked in full.
TEST_F(FixupTest, EveryEntryIsChecked)
{
    Blob blob(200);
    memset(blob.Data(), 0, blob.Size());
    blob.Pointer(kListA, blob.Address(40));
    blob.Put<ULONG>(40, 2);
    blob.Pointer(44, blob.Address(60));
    for (size_t entry : {size_t{60}, size_t{80}}) {
        blob.Put<USHORT>(entry + 10, 16);
        blob.Pointer(entry + 12, blob.Address(120));
    }
    EXPECT_TRUE(ValidateFixedUpObject(blob.Data(), blob.Size(), FALSE));
    blob.Put<USHORT>(80 + 10, 32);
    EXPECT_FALSE(ValidateFixedUpObject(blob.Data(), blob.Size(), FALSE));
}

TEST_F(FixupTest, PointerRanges)
{
    UCHAR bytes[64];
    const auto start = reinterpret_cast<uintptr_t>(bytes);
    const FIXED_UP_VALIDATOR v = {start, start + sizeof(bytes), sizeof(bytes), 16};
    const FIXED_UP_VALIDATOR wrapped = {start, 0, sizeof(bytes), 16};
    struct Case {
        const char *Name;
        const FIXED_UP_VALIDATOR *Validator;
        uintptr_t Pointer;
        SIZE_T Length;
        BOOLEAN Inside;
    };
    const Case cases[] = {
        {"null and empty", &v, 0, 0, TRUE},
        {"null with a length", &v, 0, 1, FALSE},
        {"whole object", &v, start, 64, TRUE},
        {"one byte more", &v, start, 65, FALSE},
        {"empty at the end", &v, start + 64, 0, TRUE},
        {"one byte before", &v, start - 1, 1, FALSE},
        {"past the end", &v, start + 65, 0, FALSE},
        {"length that wraps", &v, start + 8, SIZE_MAX - 4, FALSE},
        {"wrapped end", &wrapped, start, 1, FALSE},
        {"null on a wrapped end", &wrapped, 0, 0, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(CheckPointerRange(c.Validator, reinterpret_cast<const void *>(c.Pointer), c.Length), c.Inside);
        if (c.Length <= 0xFFFF) {
            const FIXED_UP_COUNTED_POINTER pair = {static_cast<USHORT>(c.Length), c.Pointer};
            EXPECT_EQ(CheckCountedPointerRange(c.Validator, &pair), c.Inside);
        }
    }
}

// Bounds that cannot describe an object in memory are refused before the
// object header is read.
TEST_F(FixupTest, UnusableBoundsAreRefused)
{
    EXPECT_FALSE(ValidateFixedUpObject(nullptr, 64, FALSE));
    EXPECT_FALSE(ValidateFixedUpObject(reinterpret_cast<const void *>(UINTPTR_MAX - 15), 64, FALSE));

    UCHAR bytes[64] = {};
    const auto start = reinterpret_cast<uintptr_t>(bytes);
    const FIXED_UP_VALIDATOR sizeBeyondEnd = {start, start + 16, 64, 16};
    EXPECT_FALSE(ValidateFixedUpObjectWithValidator(&sizeBeyondEnd));
    const FIXED_UP_VALIDATOR consistent = {start, start + 64, 64, 16};
    EXPECT_TRUE(ValidateFixedUpObjectWithValidator(&consistent));
}

} // namespace
