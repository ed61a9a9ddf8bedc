#include "runtime/base/status.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/wide.h"

namespace {

TEST(StatusTest, ErrnoTable)
{
    const struct {
        int Errno;
        NTSTATUS Status;
    } rows[] = {
        {0, STATUS_SUCCESS},
        {EPERM, STATUS_ACCESS_DENIED},
        {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {EBADF, STATUS_FILE_INVALID},
        {ENOMEM, STATUS_UNSUCCESSFUL},
        {EACCES, STATUS_ACCESS_DENIED},
        {ENOTDIR, STATUS_NOT_A_DIRECTORY},
        {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
        {EMFILE, STATUS_TOO_MANY_OPENED_FILES},
        {ENAMETOOLONG, STATUS_NAME_TOO_LONG},
        {ELOOP, STATUS_NAME_TOO_LONG},
        {EINVAL, STATUS_UNSUCCESSFUL},
        {41, STATUS_UNSUCCESSFUL},
        {-1, STATUS_UNSUCCESSFUL},
        {1 << 30, STATUS_UNSUCCESSFUL},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(QvErrnoToStatus(row.Errno), row.Status) << row.Errno;
    }
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
    EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
    EXPECT_FALSE(NT_SUCCESS(STATUS_NO_MORE_FILES));
}

TEST(StatusTest, SnprintfReportsTruncation)
{
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    ULONG count = 99;
    EXPECT_EQ(QvSnprintf(&count, buffer, sizeof(buffer), "%s", "twelve chars"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 7u);
    EXPECT_STREQ(buffer, "twelve ");

    EXPECT_EQ(QvSnprintf(&count, buffer, sizeof(buffer), "%d", 1234567), STATUS_SUCCESS);
    EXPECT_EQ(count, 7u);
    EXPECT_STREQ(buffer, "1234567");

    EXPECT_EQ(QvSnprintf(&count, buffer, 1, "abc"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(StatusTest, KeyComparators)
{
    uint16_t a16 = 1, b16 = 2;
    uint32_t a32 = 0xFFFFFFFF, b32 = 1;
    EXPECT_EQ(CompareUInt16Keys(&a16, &b16), GenericLessThan);
    EXPECT_EQ(CompareUInt16Keys(&b16, &a16), GenericGreaterThan);
    EXPECT_EQ(CompareUInt16Keys(&a16, &a16), GenericEqual);
    EXPECT_EQ(CompareUInt32Keys(&a32, &b32), GenericGreaterThan); // unsigned
    ULONG counter = 41;
    IncrementCounter(&counter);
    EXPECT_EQ(counter, 42u);
}

TEST(StatusTest, RangeChecks)
{
    // The checked buffer sits inside a larger one so that pointers around it stay valid.
    char storage[48] = {};
    char *buffer = storage + 16;
    char *end = buffer + 16;
    EXPECT_FALSE(CheckBufferRange(buffer, end, buffer, 16));
    EXPECT_TRUE(CheckBufferRange(buffer, end, buffer, 17));
    EXPECT_FALSE(CheckBufferRange(buffer, end, end, 0));
    EXPECT_TRUE(CheckBufferRange(buffer, end, end, 1));
    EXPECT_TRUE(CheckBufferRange(buffer, end, buffer - 1, 1));
    EXPECT_TRUE(CheckBufferRange(buffer, end, end + 1, 0));
    EXPECT_FALSE(CheckBufferRange(nullptr, end, buffer, 1000)); // no buffer: nothing to check against

    EXPECT_FALSE(CheckArrayInBuffer(buffer, end, buffer, 4, 4));
    EXPECT_TRUE(CheckArrayInBuffer(buffer, end, buffer, 4, 5));
    EXPECT_TRUE(CheckArrayInBuffer(buffer, end, buffer, size_t{1} << 33, size_t{1} << 33)); // product overflows
}

TEST(StatusTest, CacheLineArithmetic)
{
    const struct {
        ULONG In;
        ULONG Out;
    } rows[] = {{88, 128}, {64, 64}, {0, 0}, {1, 64}, {0xFFFFFFC0, 0xFFFFFFC0}};
    for (const auto &row : rows) {
        ULONG out = 7;
        EXPECT_EQ(QvGetCacheAlignedElementLength(row.In, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, row.Out) << row.In;
    }

    qv::testing::TraceCapture cap;
    ULONG out = 7;
    EXPECT_EQ(QvGetCacheAlignedElementLength(0xFFFFFFC1, &out), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(cap.Contains("RtlULongULongAdd failed:STATUS=0xC0000095"));

    EXPECT_EQ(QvGetCacheAlignedArrayLength(100, 3, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, 384u);
    cap.Clear();
    EXPECT_EQ(QvGetCacheAlignedArrayLength(64, 0x4000000, &out), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(cap.Contains("RtlULongMult failed:STATUS=0xC0000095"));
    cap.Clear();
    EXPECT_EQ(QvGetCacheAlignedArrayLength(0xFFFFFFF0, 1, &out), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(cap.Contains("QvGetCacheAlignedElementLength failed:STATUS=0xC0000095"));

    static char base[256];
    EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 10, 3), base + 192);
    EXPECT_EQ(QvGetElementAddress(base, 10, 3), base + 30);
    EXPECT_EQ(QvGetElementAddress(base, 0x10000, 0x10000), nullptr);
    EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 0x10000, 0x10000), nullptr);
}

TEST(StatusTest, FreeOwnedBuffer)
{
    OWNED_BUFFER buffer{5, static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 6, QV_TAG_UTF8_TEMP))};
    qv::testing::TraceCapture cap;
    FreeOwnedBuffer(&buffer);
    EXPECT_EQ(buffer.Text, nullptr);
    EXPECT_EQ(buffer.Length, 0u);
    FreeOwnedBuffer(&buffer);
    EXPECT_EQ(cap.Text(), ""); // freed under its own tag
}

struct FakeRegistrar {
    void Unregister(ULONG64 cookie) { m_Unregistered += cookie; }
    void Release() { ++m_Released; }
    ULONG64 m_Unregistered = 0;
    int m_Released = 0;
};

TEST(StatusTest, RegistrationHolderUndoesOnce)
{
    FakeRegistrar registrar;
    {
        RegistrationHolder<FakeRegistrar> holder(&registrar, 7);
        holder.Unregister();
        holder.Unregister();
        EXPECT_EQ(registrar.m_Unregistered, 7u);
    }
    EXPECT_EQ(registrar.m_Unregistered, 7u);
    EXPECT_EQ(registrar.m_Released, 1);
    {
        RegistrationHolder<FakeRegistrar> holder(&registrar, 5);
    }
    EXPECT_EQ(registrar.m_Unregistered, 12u);
    EXPECT_EQ(registrar.m_Released, 2);
    {
        RegistrationHolder<FakeRegistrar> empty;
    }
    EXPECT_EQ(registrar.m_Released, 2);
}

TEST(WideTest, SixteenBitFunctions)
{
    const WCHAR empty[] = u"";
    const WCHAR text[] = u"ab\u00e9c";
    EXPECT_EQ(qv::wcslen(nullptr), 0u);
    EXPECT_EQ(qv::wcslen(empty), 0u);
    EXPECT_EQ(qv::wcslen(text), 4u);
    EXPECT_EQ(qv::wcsnlen(text, 2), 2u);
    EXPECT_EQ(qv::wcsnlen(text, 10), 4u);
    EXPECT_EQ(qv::wcsnlen(nullptr, 10), 0u);
    EXPECT_EQ(qv::wcschr(empty, 0), empty);
    EXPECT_EQ(qv::wcschr(text, u'\u00e9'), text + 2);
    EXPECT_EQ(qv::wcschr(text, 0), text + 4);
    EXPECT_EQ(qv::wcschr(text, u'z'), nullptr);
    EXPECT_EQ(qv::wcscmp(u"abc", u"abc"), 0);
    EXPECT_EQ(qv::wcscmp(u"abc", u"abd"), -1);
    EXPECT_EQ(qv::wcscmp(u"abd", u"abc"), 1);
    EXPECT_EQ(qv::wcscmp(u"ab", u"abc"), -1);
    EXPECT_EQ(qv::wcscmp(u"\uffff", u"a"), 1); // unsigned units
}

} // namespace
