// The write descriptor: where its value copies go (the object's own room or
// pool blocks), overwritten cells, cells other code refills with pool blocks,
// and descriptors too large for the object or for memory.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/tag_set.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_write_descriptor.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "sensor/stores/partition_locker.h"
#include "sensor/stores/record_descriptor.h"

namespace {

using qv::testing::PoolCounters;

constexpr ULONG kCount = 11;

std::vector<UCHAR> Pattern(ULONG length, UCHAR seed)
{
    std::vector<UCHAR> bytes(length);
    for (ULONG i = 0; i < length; ++i) {
        bytes[i] = static_cast<UCHAR>(seed + i * 7);
    }
    return bytes;
}

std::vector<UCHAR> CellBytes(const ValueBuffer &cell)
{
    const auto *data = static_cast<const UCHAR *>(cell.Data);
    return std::vector<UCHAR>(data, data + cell.Length);
}

TEST(SmWriteDescriptorTest, CopiesFillTheObjectsRoomThenTakePoolBlocks)
{
    constexpr ULONG kRoom = SmWriteDescriptor::kInlineDataBytes;
    struct Case {
        const char *Label;
        std::vector<ULONG> Lengths; // set at positions 0, 1, ...
        ULONG PoolCells;            // how many of them take a pool block
    };
    const Case cases[] = {
        {"a key, integers and a path", {8, 4, 8, 8, 70}, 0},
        {"an empty value", {8, 0}, 0},
        {"one value of the whole room", {kRoom}, 0},
        {"one value a byte over the room", {kRoom + 1}, 1},
        {"a large value between small ones", {8, 4096, 8}, 1},
        {"the room's last bytes after a long value", {kRoom - 12, 8}, 0},
        {"a value that would cross the room's end", {kRoom - 12, 16}, 1},
        {"many values, the later ones past the room", {100, 100, 100, 100, 100, 100, 100}, 3},
        {"every position", std::vector<ULONG>(kCount, 64), 3},
    };
    for (const Case &c : cases) {
        PoolCounters pool;
        {
            SmWriteDescriptor write(kCount);
            ASSERT_NE(write.Get(), nullptr) << c.Label;
            ULONG pooled = 0;
            for (ULONG i = 0; i < c.Lengths.size(); ++i) {
                const std::vector<UCHAR> value = Pattern(c.Lengths[i], static_cast<UCHAR>(i));
                ASSERT_EQ(write.Set(i, value.data(), c.Lengths[i]), STATUS_SUCCESS) << c.Label << " " << i;
                pooled += write.IsInline(write.Cell(i).Data) ? 0 : 1;
            }
            for (ULONG i = 0; i < c.Lengths.size(); ++i) {
                const ValueBuffer &cell = write.Cell(i);
                // A zero-length copy keeps a buffer: the store writes it empty.
                ASSERT_NE(cell.Data, nullptr) << c.Label << " " << i;
                EXPECT_EQ(CellBytes(cell), Pattern(c.Lengths[i], static_cast<UCHAR>(i))) << c.Label << " " << i;
                EXPECT_EQ(cell.ReturnedLength, 0u);
                EXPECT_EQ(cell.Status, STATUS_SUCCESS);
            }
            for (ULONG i = static_cast<ULONG>(c.Lengths.size()); i < kCount; ++i) {
                EXPECT_EQ(write.Cell(i).Data, nullptr) << c.Label << " " << i;
                EXPECT_EQ(write.Cell(i).Length, 0u) << c.Label << " " << i;
            }
            EXPECT_EQ(pooled, c.PoolCells) << c.Label;
            EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), c.PoolCells) << c.Label;
        }
        EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0) << c.Label;
        EXPECT_EQ(pool.Objects(QV_TAG_STORAGE_MANAGER), 0) << c.Label;
    }
}

TEST(SmWriteDescriptorTest, AnOverwrittenCellHoldsOnlyTheLastValue)
{
    constexpr ULONG kLong = SmWriteDescriptor::kInlineDataBytes + 100;
    struct Case {
        const char *Label;
        std::vector<ULONG> Lengths; // set in turn at position 2
        bool ZerosLast;             // the last set is a zero fill (no source)
    };
    const Case cases[] = {
        {"small, then as small", {8, 8}, false},   {"small, then shorter", {8, 4}, false},
        {"small, then longer", {4, 60}, false},    {"small, then past the room", {8, kLong}, false},
        {"long, then small", {kLong, 8}, false},   {"long, then longer", {kLong, kLong + 50}, false},
        {"three times", {8, kLong, 16}, false},    {"a value, then zeros", {8, 8}, true},
        {"long, then emptied", {kLong, 0}, false},
    };
    for (const Case &c : cases) {
        PoolCounters pool;
        {
            SmWriteDescriptor write(kCount);
            ASSERT_NE(write.Get(), nullptr);
            const std::vector<UCHAR> neighbour = Pattern(8, 0xA0);
            ASSERT_EQ(write.Set(1, neighbour.data(), 8), STATUS_SUCCESS);
            for (size_t step = 0; step < c.Lengths.size(); ++step) {
                const bool zeros = c.ZerosLast && step + 1 == c.Lengths.size();
                const std::vector<UCHAR> value = Pattern(c.Lengths[step], static_cast<UCHAR>(step + 1));
                ASSERT_EQ(write.Set(2, zeros ? nullptr : value.data(), c.Lengths[step]), STATUS_SUCCESS) << c.Label;
            }
            const ULONG last = c.Lengths.back();
            const std::vector<UCHAR> expected = c.ZerosLast ? std::vector<UCHAR>(last, 0)
                                                            : Pattern(last, static_cast<UCHAR>(c.Lengths.size()));
            ASSERT_NE(write.Cell(2).Data, nullptr) << c.Label;
            EXPECT_EQ(CellBytes(write.Cell(2)), expected) << c.Label;
            EXPECT_EQ(CellBytes(write.Cell(1)), neighbour) << c.Label;
            // The values set before are freed as they are replaced, not at the end.
            EXPECT_LE(pool.Objects(QV_TAG_SM_DESCRIPTOR), 1) << c.Label;
        }
        EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0) << c.Label;
    }
}

// WriteTags is handed the cells and frees one that is too small to put a
// bigger pool block in its place; the descriptor frees whatever it finds.
TEST(SmWriteDescriptorTest, CellsKeptInThePoolMayBeFreedAndRefilledByOthers)
{
    PoolCounters pool;
    {
        SmWriteDescriptor write(kCount);
        ASSERT_NE(write.Get(), nullptr);
        write.KeepInPool(5);
        write.KeepInPool(6);
        const std::vector<UCHAR> small = Pattern(8, 1);
        ASSERT_EQ(write.Set(0, small.data(), 8), STATUS_SUCCESS);
        ASSERT_EQ(write.Set(5, small.data(), 8), STATUS_SUCCESS);
        ASSERT_EQ(write.Set(6, nullptr, 64), STATUS_SUCCESS);
        EXPECT_TRUE(write.IsInline(write.Cell(0).Data));
        for (const ULONG position : {5u, 6u}) {
            ASSERT_NE(QvGetPoolHeader(write.Cell(position).Data), nullptr) << position;
            EXPECT_FALSE(write.IsInline(write.Cell(position).Data)) << position;
        }
        // Refilled as WriteTags does: the old block freed, a bigger one of
        // the tag set's tag in its place.
        ValueBuffer &refilled = write.Cell(5);
        ExFreePoolWithTag(refilled.Data, 0);
        refilled.Data = ExAllocatePoolWithTag(NonPagedPool, 32, QV_TAG_SM_ATTRIBUTE);
        ASSERT_NE(refilled.Data, nullptr);
        refilled.Length = 32;
        // A cell never set that another fills.
        ValueBuffer &filled = write.Cell(7);
        filled.Data = ExAllocatePoolWithTag(NonPagedPool, 16, QV_TAG_SM_ATTRIBUTE);
        ASSERT_NE(filled.Data, nullptr);
        filled.Length = 16;
        // A later set of a refilled cell replaces the other's block.
        ASSERT_EQ(write.Set(7, nullptr, 64), STATUS_SUCCESS);
        EXPECT_EQ(CellBytes(write.Cell(7)), std::vector<UCHAR>(64, 0));
        EXPECT_EQ(pool.Objects(QV_TAG_SM_ATTRIBUTE), 1);
    }
    EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_SM_ATTRIBUTE), 0);
    EXPECT_EQ(pool.InvalidFrees(), 0);
}

TEST(SmWriteDescriptorTest, DescriptorsOfEverySize)
{
    struct Case {
        ULONG Count;
        bool Made;
        LONG64 PoolBlocks; // of the storage manager's tag while it is held
    };
    const Case cases[] = {
        {0, true, 0},
        {1, true, 0},
        {SmWriteDescriptor::kInlineEntries, true, 0},
        {SmWriteDescriptor::kInlineEntries + 1, true, 1},
        {200, true, 1},
        {RECORD_DESCRIPTOR_MAX_COUNT + 1, false, 0}, // its size overflows 32 bits
    };
    for (const Case &c : cases) {
        PoolCounters pool;
        {
            SmWriteDescriptor write(c.Count);
            ASSERT_EQ(write.Get() != nullptr, c.Made) << c.Count;
            EXPECT_EQ(pool.Objects(QV_TAG_STORAGE_MANAGER), c.PoolBlocks) << c.Count;
            if (!c.Made) {
                continue;
            }
            EXPECT_EQ(write.Get()->Count, c.Count);
            for (ULONG i = 0; i < c.Count; ++i) {
                EXPECT_EQ(write.Cell(i).Data, nullptr) << c.Count << " " << i;
                EXPECT_EQ(write.Cell(i).Length, 0u) << c.Count << " " << i;
                EXPECT_EQ(write.Cell(i).Status, STATUS_SUCCESS) << c.Count << " " << i;
            }
            if (c.Count != 0) {
                const std::vector<UCHAR> last = Pattern(12, 3);
                ASSERT_EQ(write.Set(c.Count - 1, last.data(), 12), STATUS_SUCCESS);
                EXPECT_EQ(CellBytes(write.Cell(c.Count - 1)), last);
            }
        }
        EXPECT_EQ(pool.Objects(QV_TAG_STORAGE_MANAGER), 0) << c.Count;
        EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0) << c.Count;
    }
}

} // namespace
