#include "sensor/stores/record_descriptor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/partition_locker.h"

namespace {

const GUID kIndexId{0x10000001, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}};
const GUID kGuidId{0x10000002, 0, 0, {2, 0, 0, 0, 0, 0, 0, 0}};
const GUID kFixedId{0x10000003, 0, 0, {3, 0, 0, 0, 0, 0, 0, 0}};
const GUID kVariableId{0x10000004, 0, 0, {4, 0, 0, 0, 0, 0, 0, 0}};
const GUID kBoundedId{0x10000005, 0, 0, {5, 0, 0, 0, 0, 0, 0, 0}};
const GUID kOpenId{0x10000006, 0, 0, {6, 0, 0, 0, 0, 0, 0, 0}};

// One attribute of each value type, a 4-byte fixed index first, and an
// unbounded variable attribute last.
const AttributeDefinition kAttributes[] = {
    {1, ATTRIBUTE_TYPE_FIXED, &kIndexId, 0x01, 4},
    {1, ATTRIBUTE_TYPE_GUID, &kGuidId, 0, 16},
    {1, ATTRIBUTE_TYPE_FIXED, &kFixedId, 0, 64},
    {1, ATTRIBUTE_TYPE_VARIABLE, &kVariableId, 0x20, 32},
    {1, ATTRIBUTE_TYPE_BOUNDED, &kBoundedId, 0, 10},
    {1, ATTRIBUTE_TYPE_VARIABLE, &kOpenId, 0x20, ATTRIBUTE_VARIABLE_LENGTH},
};
const RecordDefinition kRecord{6, TRUE, 0, nullptr, kAttributes};
const RecordDefinition kNoAttributes{0, FALSE, 0, nullptr, kAttributes};

enum Index : size_t { INDEX, GUID_ATTR, FIXED, VARIABLE, BOUNDED, OPEN };

// An entry as a caller leaves it: a buffer or none, its length (write) or
// capacity (read), and the returned length.
struct Entry {
    bool HasData;
    ULONG Length;
    ULONG Returned;
};
constexpr Entry kNone{false, 0, 0};
constexpr Entry Buf(ULONG length) { return {true, length, 0}; }

using Entries = std::vector<Entry>;

Entries With(Entries entries, size_t index, Entry entry)
{
    entries[index] = entry;
    return entries;
}

const Entries kFullWrite{Buf(4), Buf(16), Buf(64), Buf(32), Buf(10), Buf(ATTRIBUTE_VARIABLE_LENGTH)};
const Entries kIndexOnly{Buf(4), kNone, kNone, kNone, kNone, kNone};
const Entries kFullRead{Buf(4), Buf(16), Buf(64), Buf(1), Buf(1), Buf(1)};
const Entries kNoBuffers(6, kNone);

struct DescriptorCase {
    const char *Name;
    const RecordDefinition *Definition;
    Entries Values; // the descriptor's count is their number
    ULONG FailedCheck; // 0: the check passes
};

void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.Name; }

// The checks never touch the data, so every buffer may point at the same
// bytes whatever length it claims.
UCHAR g_Bytes[64];

struct DescriptorDeleter {
    void operator()(RecordDescriptor *descriptor) const { FreeRecordDescriptor(descriptor); }
};
using DescriptorPtr = std::unique_ptr<RecordDescriptor, DescriptorDeleter>;

DescriptorPtr Build(const Entries &entries)
{
    DescriptorPtr descriptor(AllocateRecordDescriptor(static_cast<ULONG>(entries.size())));
    if (descriptor == nullptr) {
        return nullptr;
    }
    descriptor->Count = static_cast<ULONG>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        ValueBuffer &value = descriptor->Values[i];
        value.Data = entries[i].HasData ? g_Bytes : nullptr;
        value.Length = entries[i].Length;
        value.ReturnedLength = entries[i].Returned;
        // Left by an earlier read; neither check looks at them.
        value.Status = static_cast<NTSTATUS>(0xC0000023);
        value.Reserved = 0x5A5A5A5A;
    }
    return descriptor;
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

std::string CaseName(const ::testing::TestParamInfo<DescriptorCase> &param) { return param.param.Name; }

using Check = NTSTATUS (*)(const RecordDescriptor *, const RecordDefinition *);

// Runs one check: the status, exactly the numbered line of a failure (none on
// success), and the descriptor left byte for byte as it was.
void RunCase(const DescriptorCase &c, Check check)
{
    DescriptorPtr descriptor = Build(c.Values);
    ASSERT_NE(descriptor, nullptr);
    const size_t size = RECORD_DESCRIPTOR_HEADER_BYTES + c.Values.size() * sizeof(ValueBuffer);
    std::vector<UCHAR> before(size);
    std::memcpy(before.data(), descriptor.get(), size);

    qv::testing::TraceCapture trace;
    const NTSTATUS status = check(descriptor.get(), c.Definition);

    const std::string text = trace.Text();
    if (c.FailedCheck == 0) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Occurrences(text, "Consistency check("), 0u) << text;
    } else {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        const std::string line =
            "Consistency check(" + std::to_string(c.FailedCheck) + ") failed:STATUS=0xC000000D";
        EXPECT_EQ(Occurrences(text, line), 1u) << text;
        EXPECT_EQ(Occurrences(text, "Consistency check("), 1u) << text;
    }
    EXPECT_EQ(std::memcmp(before.data(), descriptor.get(), size), 0);
}

class WriteCheckTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(WriteCheckTest, FailsWithTheNumberedLine) { RunCase(GetParam(), ValidateRecordDescriptorForWrite); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, WriteCheckTest,
    ::testing::Values(
        // Passing shapes.
        DescriptorCase{"IndexOnly", &kRecord, kIndexOnly, 0},
        DescriptorCase{"EveryAttributeAtItsLimit", &kRecord, kFullWrite, 0},
        DescriptorCase{"ShortValuesWithinLimits", &kRecord, {Buf(4), Buf(16), Buf(64), Buf(1), Buf(1), Buf(1)}, 0},
        DescriptorCase{"EmptyLaterBufferIsSkipped", &kRecord, With(kIndexOnly, FIXED, {true, 0, 0}), 0},
        DescriptorCase{"StaleReturnedLengthsIgnored", &kRecord, With(kFullWrite, GUID_ATTR, {true, 16, 16}), 0},
        // 1: count against the definition.
        DescriptorCase{"CountBelowDefinition", &kRecord, Entries(kFullWrite.begin(), kFullWrite.end() - 1), 1},
        DescriptorCase{"CountAboveDefinition", &kRecord, [] {
                           Entries e = kFullWrite;
                           e.push_back(Buf(1));
                           return e;
                       }(),
                       1},
        DescriptorCase{"NoEntriesAgainstAttributes", &kRecord, {}, 1},
        // 2: nothing to write.
        DescriptorCase{"NoEntriesNoAttributes", &kNoAttributes, {}, 2},
        // 3: a length without data.
        DescriptorCase{"IndexLengthWithoutData", &kRecord, With(kIndexOnly, INDEX, {false, 4, 0}), 3},
        DescriptorCase{"LaterLengthWithoutData", &kRecord, With(kFullWrite, VARIABLE, {false, 5, 0}), 3},
        // 5: the index is always written.
        DescriptorCase{"IndexEmpty", &kRecord, With(kFullWrite, INDEX, kNone), 5},
        DescriptorCase{"IndexEmptyWithBuffer", &kRecord, With(kFullWrite, INDEX, {true, 0, 0}), 5},
        // 6: fixed.
        DescriptorCase{"IndexFixedShort", &kRecord, With(kIndexOnly, INDEX, Buf(3)), 6},
        DescriptorCase{"FixedShort", &kRecord, With(kFullWrite, FIXED, Buf(63)), 6},
        DescriptorCase{"FixedLong", &kRecord, With(kFullWrite, FIXED, Buf(65)), 6},
        // 7: variable.
        DescriptorCase{"VariableOverMaximum", &kRecord, With(kFullWrite, VARIABLE, Buf(33)), 7},
        DescriptorCase{"UnboundedVariableOverMaximum", &kRecord, With(kFullWrite, OPEN, Buf(0x80000000u)), 7},
        // 8: GUID.
        DescriptorCase{"GuidShort", &kRecord, With(kFullWrite, GUID_ATTR, Buf(15)), 8},
        DescriptorCase{"GuidLong", &kRecord, With(kFullWrite, GUID_ATTR, Buf(17)), 8},
        // 9: bounded.
        DescriptorCase{"BoundedOverMaximum", &kRecord, With(kFullWrite, BOUNDED, Buf(11)), 9},
        DescriptorCase{"BoundedHuge", &kRecord, With(kFullWrite, BOUNDED, Buf(0xFFFFFFFFu)), 9},
        // The first failing entry ends the check.
        DescriptorCase{"FirstFailingEntryWins", &kRecord,
                       With(With(kFullWrite, GUID_ATTR, Buf(15)), BOUNDED, Buf(11)), 8},
        DescriptorCase{"EarlierEntryBeforeLaterNumber", &kRecord,
                       With(With(kFullWrite, GUID_ATTR, Buf(15)), FIXED, {false, 64, 0}), 8}),
    CaseName);

class ReadCheckTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReadCheckTest, FailsWithTheNumberedLine) { RunCase(GetParam(), ValidateRecordDescriptorForRead); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadCheckTest,
    ::testing::Values(
        // Passing shapes.
        DescriptorCase{"NoBuffers", &kRecord, kNoBuffers, 0},
        DescriptorCase{"IndexWithoutBuffer", &kRecord, With(kFullRead, INDEX, kNone), 0},
        DescriptorCase{"MinimumCapacities", &kRecord, kFullRead, 0},
        DescriptorCase{"LargeCapacities", &kRecord,
                       {Buf(5), Buf(17), Buf(65), Buf(4096), Buf(4096), Buf(0xFFFFFFFFu)}, 0},
        DescriptorCase{"OneAttributeWanted", &kRecord, With(kNoBuffers, BOUNDED, Buf(1)), 0},
        // 1 and 2: counts.
        DescriptorCase{"CountBelowDefinition", &kRecord, Entries(kFullRead.begin(), kFullRead.end() - 1), 1},
        DescriptorCase{"CountAboveDefinition", &kRecord, Entries(7, kNone), 1},
        DescriptorCase{"NoEntriesNoAttributes", &kNoAttributes, {}, 2},
        // 3: data and capacity come together.
        DescriptorCase{"DataWithoutCapacity", &kRecord, With(kFullRead, FIXED, {true, 0, 0}), 3},
        DescriptorCase{"CapacityWithoutData", &kRecord, With(kFullRead, FIXED, {false, 64, 0}), 3},
        DescriptorCase{"DataWithoutCapacityBeforeStaleLength", &kRecord, With(kFullRead, VARIABLE, {true, 0, 7}), 3},
        // 4: returned lengths left from an earlier read.
        DescriptorCase{"ReusedWithoutClearing", &kRecord, With(kFullRead, GUID_ATTR, {true, 16, 16}), 4},
        DescriptorCase{"StaleLengthWithoutBuffer", &kRecord, With(kFullRead, OPEN, {false, 0, 8}), 4},
        // 5: fixed capacity.
        DescriptorCase{"IndexCapacityShort", &kRecord, With(kFullRead, INDEX, Buf(3)), 5},
        DescriptorCase{"FixedCapacityShort", &kRecord, With(kFullRead, FIXED, Buf(63)), 5},
        // 6: GUID capacity.
        DescriptorCase{"GuidCapacityShort", &kRecord, With(kFullRead, GUID_ATTR, Buf(15)), 6},
        // The first failing entry ends the check, whatever its number.
        DescriptorCase{"FirstFailingEntryWins", &kRecord,
                       With(With(kFullRead, GUID_ATTR, Buf(15)), FIXED, Buf(63)), 6}),
    CaseName);

// A descriptor gathered for a write and then reused for a read: the store's
// returned lengths have to be cleared first.
TEST(RecordDescriptorTest, ReadAfterClearingReturnedLengthsPasses)
{
    DescriptorPtr descriptor = Build({Buf(4), Buf(16), Buf(64), Buf(3), Buf(3), Buf(3)});
    ASSERT_NE(descriptor, nullptr);
    for (ULONG i = 0; i < descriptor->Count; ++i) {
        descriptor->Values[i].ReturnedLength = descriptor->Values[i].Length;
    }
    EXPECT_EQ(ValidateRecordDescriptorForWrite(descriptor.get(), &kRecord), STATUS_SUCCESS);
    EXPECT_EQ(ValidateRecordDescriptorForRead(descriptor.get(), &kRecord), STATUS_INVALID_PARAMETER);
    for (ULONG i = 0; i < descriptor->Count; ++i) {
        descriptor->Values[i].ReturnedLength = 0;
    }
    EXPECT_EQ(ValidateRecordDescriptorForRead(descriptor.get(), &kRecord), STATUS_SUCCESS);
}

TEST(RecordDescriptorAllocationTest, ZeroedWithRoomForEveryEntry)
{
    qv::testing::PoolCounters counters;
    for (ULONG count : {0u, 1u, 6u, 1000u}) {
        SCOPED_TRACE(count);
        RecordDescriptor *descriptor = AllocateRecordDescriptor(count);
        ASSERT_NE(descriptor, nullptr);
        const size_t size = RECORD_DESCRIPTOR_HEADER_BYTES + size_t{count} * sizeof(ValueBuffer);
        EXPECT_EQ(counters.Objects(QV_TAG_STORAGE_MANAGER), 1);
        EXPECT_EQ(counters.Bytes(QV_TAG_STORAGE_MANAGER), static_cast<LONG64>(size));
        const auto *bytes = reinterpret_cast<const UCHAR *>(descriptor);
        EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size));
        FreeRecordDescriptor(descriptor);
        EXPECT_EQ(counters.Objects(QV_TAG_STORAGE_MANAGER), 0);
        EXPECT_EQ(counters.Bytes(QV_TAG_STORAGE_MANAGER), 0);
    }
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

TEST(RecordDescriptorAllocationTest, CountWhoseEntriesOverflowIsRefused)
{
    qv::testing::PoolCounters counters;
    for (ULONG count : {RECORD_DESCRIPTOR_MAX_COUNT + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(AllocateRecordDescriptor(count), nullptr);
        EXPECT_TRUE(trace.Contains("RtlULongMult failed:STATUS=0xC0000095")) << trace.Text();
        EXPECT_EQ(counters.MaxObjects(QV_TAG_STORAGE_MANAGER), 0);
    }
}

// gcc names a sanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Exits 0 when the largest accepted count, under an address-space limit,
// fails with none and its line.
[[noreturn]] void AllocateUnderAddressLimit()
{
    qv::testing::TraceCapture trace;
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit tight{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &tight) != 0) {
        _exit(2);
    }
    RecordDescriptor *descriptor = AllocateRecordDescriptor(RECORD_DESCRIPTOR_MAX_COUNT);
    _exit(descriptor == nullptr && trace.Contains("Record descriptor allocation failed") ? 0 : 1);
}

// The largest accepted count asks for about 4 GiB; under an address-space
// limit that allocation fails, and the failure is logged and answered with
// none.
TEST(RecordDescriptorAllocationDeathTest, FailedAllocationGivesNone)
{
    if (kSanitized) {
        GTEST_SKIP() << "sanitizer runtimes reserve address space that an address-space limit would break";
    }
    EXPECT_EXIT(AllocateUnderAddressLimit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
