// The login record reader, the record sets and their comparison.

#include "visibility/users/logon_records.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "visibility/users/testing/logon_record_writer.h"

namespace {

using qv::testing::LogonRecordValues;
using qv::testing::MakeLogonRecord;
using qv::testing::RecordBytes;

// A memory file holding the bytes, positioned at 0.
int MemoryFile(const std::string &bytes)
{
    const int fd = memfd_create("records", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

NTSTATUS CollectPids(const LogonRecord *record, void *context)
{
    static_cast<std::vector<LONG> *>(context)->push_back(LogonRecordPid(record));
    return STATUS_SUCCESS;
}

std::vector<LogonRecordValues> Numbered(int count)
{
    std::vector<LogonRecordValues> values;
    for (int index = 0; index < count; ++index) {
        values.push_back({LOGON_USER_PROCESS, 100 + index, "user" + std::to_string(index), 1000 + index, 0, {}});
    }
    return values;
}

TEST(LogonRecordReader, WholeRecordsAcrossChunkSizesAndLimits)
{
    struct Case {
        int Records;
        ULONG TrailingBytes; // an incomplete record after the whole ones
        ULONG Chunk;
        ULONG Limit;
        ULONG Expected;
    };
    const Case cases[] = {
        {0, 0, 8192, 1000, 0},       {1, 0, 384, 1000, 1},      {21, 0, 8192, 1000, 21}, {21, 200, 8192, 1000, 21},
        {21, 383, 1000, 1000, 21},   {30, 100, 4096, 1000, 30}, {30, 0, 4096, 10, 10},   {0, 383, 4096, 1000, 0},
        {1200, 0, 8192, 1000, 1000}, {50, 1, 385, 1000, 50},
    };
    for (const Case &c : cases) {
        std::string bytes = RecordBytes(Numbered(c.Records));
        bytes.append(c.TrailingBytes, '\x07');
        const int fd = MemoryFile(bytes);
        std::vector<LONG> pids;
        ULONG count = 0;
        EXPECT_EQ(ReadLogonRecords(fd, c.Chunk, c.Limit, CollectPids, &pids, &count), STATUS_SUCCESS);
        close(fd);
        ASSERT_EQ(count, c.Expected) << c.Records << " records, chunk " << c.Chunk;
        ASSERT_EQ(pids.size(), c.Expected);
        for (ULONG index = 0; index < c.Expected; ++index) {
            EXPECT_EQ(pids[index], static_cast<LONG>(100 + index));
        }
    }
}

TEST(LogonRecordReader, RoutineFailureEndsTheRead)
{
    const int fd = MemoryFile(RecordBytes(Numbered(5)));
    ULONG count = 0;
    auto fail = [](const LogonRecord *, void *) -> NTSTATUS { return STATUS_INSUFFICIENT_RESOURCES; };
    EXPECT_EQ(ReadLogonRecords(fd, 4096, 1000, fail, nullptr, &count), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(count, 1u);
    close(fd);
}

TEST(LogonRecordReader, TailPositioning)
{
    struct Case {
        int Records;
        ULONG Limit;
        LONG FirstPid;
        ULONG Count;
    };
    const Case cases[] = {{250, 100, 250, 100}, {99, 100, 100, 99}, {100, 100, 100, 100}, {0, 100, 0, 0}};
    for (const Case &c : cases) {
        const int fd = MemoryFile(RecordBytes(Numbered(c.Records)) + std::string(100, 'x'));
        ULONG64 size = 0;
        ASSERT_EQ(OpenRecordFileAtTail(fd, LOGON_RECORD_SIZE, c.Limit, &size), STATUS_SUCCESS);
        std::vector<LONG> pids;
        ULONG count = 0;
        ASSERT_EQ(ReadLogonRecords(fd, 4096, c.Limit, CollectPids, &pids, &count), STATUS_SUCCESS);
        close(fd);
        EXPECT_EQ(count, c.Count);
        if (c.Count != 0) {
            EXPECT_EQ(pids.front(), c.FirstPid);
        }
    }
}

TEST(LogonRecordFields, RemoteAddressAndTime)
{
    struct Case {
        ULONG Address[4];
        LogonAddressKind Kind;
        ULONG Host4;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, LogonAddressKind::None, 0},
        {{htonl(0x7F000001), 0, 0, 0}, LogonAddressKind::Ip4, 0x7F000001},
        {{0, 0, 0, htonl(1)}, LogonAddressKind::Ip6, 0},
        {{htonl(0x20010db8), htonl(1), 0, 0}, LogonAddressKind::Ip6, 0},
    };
    for (const Case &c : cases) {
        LogonRecordValues values{};
        std::memcpy(values.Address, c.Address, sizeof(values.Address));
        const LogonRecord record = MakeLogonRecord(values);
        ULONG host4 = 0;
        UCHAR ip6[16] = {};
        EXPECT_EQ(GetRecordRemoteAddress(&record, &host4, ip6), c.Kind);
        if (c.Kind == LogonAddressKind::Ip4) {
            EXPECT_EQ(host4, c.Host4);
        }
        if (c.Kind == LogonAddressKind::Ip6) {
            EXPECT_EQ(std::memcmp(ip6, c.Address, 16), 0);
        }
    }
}

// ut_tv's 32-bit fields read unsigned: every record has a time, and the
// seconds go on past 2038-01-19 03:14:07 up to 2106.
TEST(LogonRecordFields, TimesPastTwentyThirtyEight)
{
    constexpr ULONG64 kEpoch = 116444736000000000ull; // 1970 in 100-ns units since 1601
    struct Case {
        ULONG Seconds;
        ULONG Microseconds;
        ULONG64 Expected;
    };
    const Case cases[] = {
        {1700000000, 250000, 1700000000ull * 10000000 + 2500000 + kEpoch},
        {0, 0, kEpoch},
        {0x7FFFFFFF, 999999, 0x7FFFFFFFull * 10000000 + 9999990 + kEpoch}, // the last second of signed time
        {0x80000000, 0, 0x80000000ull * 10000000 + kEpoch},                // 2038-01-19 03:14:08
        {0xFFFFFFFF, 1, 0xFFFFFFFFull * 10000000 + 10 + kEpoch},           // 2106-02-07 06:28:15
        {5, 1000000, 5 * 10000000ull + kEpoch},                            // not a fraction: left out
        {5, 0xFFFFFFFF, 5 * 10000000ull + kEpoch},
    };
    for (const Case &c : cases) {
        const LogonRecord record = MakeLogonRecord(
            {LOGON_USER_PROCESS, 1, "u", static_cast<LONG>(c.Seconds), static_cast<LONG>(c.Microseconds), {}});
        EXPECT_EQ(GetRecordLogonTime(&record), c.Expected) << c.Seconds << "." << c.Microseconds;
        EXPECT_EQ(LogonRecordSeconds(&record), c.Seconds);
    }
}

// Names are the client's bytes in btmp: every one converts, malformed bytes
// to U+FFFD as the runtime's replacing decoder gives them.
TEST(LogonRecordFields, NamesThatAreNotUtf8)
{
    struct Case {
        const char *What;
        std::string Bytes;
        std::u16string Expected;
    };
    const Case cases[] = {
        {"ascii", "alice", u"alice"},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
        {"one byte 0xFF", "\xFF", u"\uFFFD"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"surrogate half", "\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", std::u16string(6, u'\uFFFD')},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut off at the end", "root\xE2\x82", u"root\uFFFD"},
        {"32 invalid bytes", std::string(32, '\xFE'), std::u16string(32, u'\uFFFD')},
    };
    for (const Case &c : cases) {
        const LogonRecord record = MakeLogonRecord({LOGON_LOGIN_PROCESS, 1, c.Bytes, 1, 0, {}});
        UNICODE_STRING name{};
        ASSERT_EQ(LogonRecordUserName(&record, &name), STATUS_SUCCESS) << c.What;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name.Buffer), name.Length / sizeof(WCHAR)),
                  c.Expected)
            << c.What;
        EXPECT_EQ(name.Buffer[name.Length / sizeof(WCHAR)], 0) << c.What;
        RtlFreeUnicodeString(&name);
    }
}

TEST(LogonRecordFields, ThirtyTwoByteNameHasNoTerminator)
{
    const std::string name(32, 'n');
    const LogonRecord record = MakeLogonRecord({LOGON_USER_PROCESS, 1, name + "tail", 0, 0, {}});
    ULONG length = 0;
    const char *user = LogonRecordUser(&record, &length);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::string(user, length), name);
}

TEST(LogonRecordSets, UtmpKeyIsPidAndUser)
{
    UtmpxAvlSet old;
    UtmpxAvlSet fresh;
    const LogonRecord alice = MakeLogonRecord({LOGON_USER_PROCESS, 10, "alice", 100, 0, {}});
    const LogonRecord aliceRetimed = MakeLogonRecord({LOGON_USER_PROCESS, 10, "alice", 999, 5, {}});
    const LogonRecord bob = MakeLogonRecord({LOGON_USER_PROCESS, 11, "bob", 100, 0, {}});
    const LogonRecord carol = MakeLogonRecord({LOGON_USER_PROCESS, 10, "carol", 100, 0, {}});
    ASSERT_EQ(old.Insert(&alice), STATUS_SUCCESS);
    ASSERT_EQ(old.Insert(&bob), STATUS_SUCCESS);
    ASSERT_EQ(fresh.Insert(&aliceRetimed), STATUS_SUCCESS);
    ASSERT_EQ(fresh.Insert(&carol), STATUS_SUCCESS);
    ASSERT_EQ(fresh.Insert(&aliceRetimed), STATUS_SUCCESS);
    EXPECT_EQ(fresh.Count(), 2u);

    RecordList added(QV_TAG_UTMP_SET);
    RecordList removed(QV_TAG_UTMP_SET);
    ASSERT_EQ(AvlSet::Difference(&fresh, &old, &added), STATUS_SUCCESS);
    ASSERT_EQ(AvlSet::Difference(&old, &fresh, &removed), STATUS_SUCCESS);
    ASSERT_EQ(added.Count(), 1u);
    ASSERT_EQ(removed.Count(), 1u);
    ULONG length = 0;
    EXPECT_EQ(std::string(LogonRecordUser(added.At(0), &length)), "carol");
    EXPECT_EQ(std::string(LogonRecordUser(removed.At(0), &length)), "bob");
}

TEST(LogonRecordSets, BtmpKeyIncludesTimeAndDifferenceKeepsKeyOrder)
{
    BtmpxAvlSet old;
    BtmpxAvlSet fresh;
    for (int second = 0; second < 50; ++second) {
        const LogonRecord record = MakeLogonRecord({LOGON_LOGIN_PROCESS, 1, "mallory", second, 0, {}});
        ASSERT_EQ(fresh.Insert(&record), STATUS_SUCCESS);
        if (second % 2 == 0) {
            ASSERT_EQ(old.Insert(&record), STATUS_SUCCESS);
        }
    }
    const LogonRecord later = MakeLogonRecord({LOGON_LOGIN_PROCESS, 1, "mallory", 3, 1, {}});
    ASSERT_EQ(fresh.Insert(&later), STATUS_SUCCESS);
    RecordList added(QV_TAG_BTMP_SET);
    ASSERT_EQ(AvlSet::Difference(&fresh, &old, &added), STATUS_SUCCESS);
    ASSERT_EQ(added.Count(), 26u);
    for (ULONG index = 1; index < added.Count(); ++index) {
        const ULONG previous = LogonRecordSeconds(added.At(index - 1));
        const ULONG current = LogonRecordSeconds(added.At(index));
        EXPECT_TRUE(previous < current || (previous == current && LogonRecordMicroseconds(added.At(index)) > 0));
    }
}

} // namespace
