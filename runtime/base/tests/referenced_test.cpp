#include "runtime/base/referenced.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/testing/trace_capture.h"
#include "runtime/testing/pool_counters.h"

namespace {

constexpr ULONG kTag = QV_TAG_STRING_LIST; // 933

// Installs pool counters so a test can see how many blocks of a tag are alive.
class ReferencedTest : public ::testing::Test {
protected:
    LONG64 Alive(ULONG tag) const { return m_Counters.Objects(tag); }

    static size_t BlockSize(const void *block) { return QvGetPoolHeader(block)->SizeWord >> 16; }

    qv::testing::PoolCounters m_Counters;
};

TEST_F(ReferencedTest, UnicodeCreateCapacity)
{
    struct Case {
        ULONG characters;
        NTSTATUS status;
        USHORT maximumLength;
    };
    const std::vector<Case> cases = {
        {0, STATUS_SUCCESS, 2},
        {5, STATUS_SUCCESS, 12},
        {0x7FFE, STATUS_SUCCESS, 0xFFFE},
        {0x7FFF, STATUS_SUCCESS, 0xFFFE},
        {0x8000, STATUS_INVALID_PARAMETER, 0},
        {0xFFFF, STATUS_INVALID_PARAMETER, 0},
        {0x10000, STATUS_INVALID_PARAMETER, 0}, // bit 15 clear, still too long
    };
    for (const Case &c : cases) {
        auto *block = reinterpret_cast<ReferencedUnicodeString *>(0x1);
        ASSERT_EQ(ReferencedUnicodeString::Create(c.characters, PagedPool, kTag, &block), c.status) << c.characters;
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->m_TagIndex, kTag);
        EXPECT_EQ(block->m_RefCount, 1u);
        PUNICODE_STRING s = ReferencedUnicodeString::GetString(block);
        EXPECT_EQ(s, &block->m_String);
        EXPECT_EQ(s->Length, 0);
        EXPECT_EQ(s->MaximumLength, c.maximumLength) << c.characters;
        EXPECT_EQ(reinterpret_cast<UCHAR *>(s->Buffer), reinterpret_cast<UCHAR *>(block) + 24);
        EXPECT_EQ(s->Buffer[c.characters], u'\0');
        EXPECT_EQ(QvGetPoolHeader(block)->TagIndex, kTag);
        EXPECT_GE(BlockSize(block), 24 + 2 * static_cast<size_t>(c.characters) + 2);
        EXPECT_EQ(ReferencedUnicodeString::GetBlock(block), block);
        ReferencedUnicodeString::Destroy(block);
    }
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, UnicodeCreateVariantCopiesAndTerminates)
{
    WCHAR text[] = {u'h', u'e', u'l', u'l', u'o', u'!'}; // no terminator of its own
    UNICODE_STRING source{10, 12, text};
    ReferencedUnicodeString *block = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&source, NonPagedPool, QV_TAG_STRING, &block), STATUS_SUCCESS);
    PCUNICODE_STRING s = ReferencedUnicodeString::GetString(static_cast<const ReferencedUnicodeString *>(block));
    EXPECT_EQ(s->Length, 10);
    EXPECT_EQ(s->MaximumLength, 12);
    EXPECT_NE(s->Buffer, text);
    EXPECT_EQ(memcmp(s->Buffer, u"hello", 12), 0); // terminator included
    EXPECT_EQ(QvGetPoolHeader(block)->TagIndex, static_cast<ULONG>(QV_TAG_STRING));
    EXPECT_EQ(ReferencedUnicodeString::Release(block), 0u);

    UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&empty, PagedPool, kTag, &block), STATUS_SUCCESS);
    EXPECT_EQ(block->m_String.Length, 0);
    EXPECT_EQ(block->m_String.MaximumLength, 2);
    EXPECT_EQ(block->m_String.Buffer[0], u'\0');
    EXPECT_EQ(ReferencedUnicodeString::Release(block), 0u);
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, ReleaseFreesUnderTheStoredTagOnlyAtZero)
{
    ReferencedUnicodeString *block = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::Create(3, PagedPool, kTag, &block), STATUS_SUCCESS);
    EXPECT_EQ(ReferencedUnicodeString::AddRef(block), 2u);
    EXPECT_EQ(ReferencedUnicodeString::AddRef(block), 3u);
    EXPECT_EQ(ReferencedUnicodeString::Release(block), 2u);
    EXPECT_EQ(ReferencedUnicodeString::Release(block), 1u);
    EXPECT_EQ(Alive(kTag), 1);
    EXPECT_EQ(QvGetPoolHeader(block)->TagIndex, kTag);

    qv::testing::TraceCapture cap;
    EXPECT_EQ(ReferencedUnicodeString::Release(block), 0u);
    EXPECT_EQ(Alive(kTag), 0);
    EXPECT_FALSE(cap.Contains("freed with tag")) << cap.Text();
}

TEST_F(ReferencedTest, ConcurrentAddRefReleaseReachesZeroExactlyOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    ReferencedSizedBuffer *block = nullptr;
    ASSERT_EQ(ReferencedSizedBuffer::Create(16, PagedPool, kTag, &block), STATUS_SUCCESS);
    for (int i = 0; i < kThreads; i++) {
        ReferencedSizedBuffer::AddRef(block); // one reference handed to each thread
    }
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; round++) {
                ReferencedSizedBuffer::AddRef(block);
                if (ReferencedSizedBuffer::Release(block) == 0) {
                    zeros++;
                }
            }
            if (ReferencedSizedBuffer::Release(block) == 0) {
                zeros++;
            }
        });
    }
    if (ReferencedSizedBuffer::Release(block) == 0) {
        zeros++;
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(zeros.load(), 1);
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, SizedBufferCreateVariantAndStatic)
{
    ReferencedSizedBuffer *block = nullptr;
    ASSERT_EQ(ReferencedSizedBuffer::Create(100, NonPagedPool, kTag, &block), STATUS_SUCCESS);
    PSIZED_BUFFER b = ReferencedSizedBuffer::GetBuffer(block);
    EXPECT_EQ(b->Size, 100u);
    EXPECT_EQ(b->Data, reinterpret_cast<UCHAR *>(block) + 24);
    EXPECT_GE(BlockSize(block), 124u);
    memset(b->Data, 0x5A, b->Size);
    EXPECT_EQ(ReferencedSizedBuffer::GetBlock(block), block);
    ReferencedSizedBuffer::Destroy(block);

    UCHAR bytes[] = {1, 2, 3, 0, 5};
    SIZED_BUFFER source{sizeof(bytes), bytes};
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&source, PagedPool, kTag, &block), STATUS_SUCCESS);
    EXPECT_EQ(block->m_Buffer.Size, 5u);
    EXPECT_NE(block->m_Buffer.Data, bytes);
    EXPECT_EQ(memcmp(block->m_Buffer.Data, bytes, 5), 0);
    EXPECT_EQ(ReferencedSizedBuffer::Release(block), 0u);

    SIZED_BUFFER none{0, nullptr};
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&none, PagedPool, kTag, &block), STATUS_SUCCESS);
    EXPECT_EQ(block->m_Buffer.Size, 0u);
    EXPECT_EQ(ReferencedSizedBuffer::Release(block), 0u);
    EXPECT_EQ(Alive(kTag), 0);

    ReferencedSizedBuffer header;
    ReferencedSizedBuffer::InitializeStatic(&header, bytes, sizeof(bytes), 77);
    EXPECT_EQ(header.m_TagIndex, 77u);
    EXPECT_EQ(header.m_RefCount, 1u);
    EXPECT_EQ(header.m_Buffer.Size, 5u);
    EXPECT_EQ(header.m_Buffer.Data, bytes);
    EXPECT_EQ(ReferencedSizedBuffer::AddRef(&header), 2u);
}

TEST_F(ReferencedTest, AnsiCreateAndVariant)
{
    ReferencedAnsiString *block = nullptr;
    ASSERT_EQ(ReferencedAnsiString::Create(7, PagedPool, kTag, &block), STATUS_SUCCESS);
    PANSI_STRING s = ReferencedAnsiString::GetString(block);
    EXPECT_EQ(s->Length, 0);
    EXPECT_EQ(s->MaximumLength, 8);
    EXPECT_EQ(s->Buffer, reinterpret_cast<char *>(block) + 24);
    EXPECT_EQ(s->Buffer[7], '\0');
    EXPECT_EQ(ReferencedAnsiString::GetBlock(block), block);
    EXPECT_EQ(ReferencedAnsiString::Release(block), 0u);

    ASSERT_EQ(ReferencedAnsiString::Create(0xFFFE, PagedPool, kTag, &block), STATUS_SUCCESS);
    EXPECT_EQ(block->m_String.MaximumLength, 0xFFFF);
    ReferencedAnsiString::Destroy(block);
    block = reinterpret_cast<ReferencedAnsiString *>(0x1);
    EXPECT_EQ(ReferencedAnsiString::Create(0xFFFF, PagedPool, kTag, &block), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(block, nullptr);

    char text[] = {'a', 'b', 'c', 'X'};
    ANSI_STRING source{3, 4, text};
    ASSERT_EQ(ReferencedAnsiString::CreateVariant(&source, NonPagedPool, kTag, &block), STATUS_SUCCESS);
    PCANSI_STRING c = ReferencedAnsiString::GetString(static_cast<const ReferencedAnsiString *>(block));
    EXPECT_EQ(c->Length, 3);
    EXPECT_EQ(c->MaximumLength, 4);
    EXPECT_STREQ(c->Buffer, "abc");
    EXPECT_EQ(ReferencedAnsiString::AddRef(block), 2u);
    EXPECT_EQ(ReferencedAnsiString::Release(block), 1u);
    EXPECT_EQ(ReferencedAnsiString::Release(block), 0u);
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, InitializeStaticHeaders)
{
    struct Case {
        ULONG characters;
        USHORT maximumLength;
    };
    for (const Case &c : {Case{0, 2}, Case{5, 12}, Case{0x7FFE, 0xFFFE}, Case{0x7FFF, 0xFFFE}, Case{0x9000, 0xFFFE}}) {
        std::vector<WCHAR> buffer(c.characters + 1, u'x');
        ReferencedUnicodeString header;
        ReferencedUnicodeString::InitializeStatic(&header, buffer.data(), c.characters, 12);
        EXPECT_EQ(header.m_TagIndex, 12u);
        EXPECT_EQ(header.m_RefCount, 1u);
        EXPECT_EQ(header.m_String.Length, 0);
        EXPECT_EQ(header.m_String.MaximumLength, c.maximumLength) << c.characters;
        EXPECT_EQ(header.m_String.Buffer, buffer.data());
        EXPECT_EQ(buffer[c.characters], u'\0');
        if (c.characters > 0) {
            EXPECT_EQ(buffer[c.characters - 1], u'x');
        }
    }

    char bytes[6];
    memset(bytes, 'x', sizeof(bytes));
    ReferencedAnsiString ansi;
    ReferencedAnsiString::InitializeStatic(&ansi, bytes, 5, 13);
    EXPECT_EQ(ansi.m_TagIndex, 13u);
    EXPECT_EQ(ansi.m_RefCount, 1u);
    EXPECT_EQ(ansi.m_String.Length, 0);
    EXPECT_EQ(ansi.m_String.MaximumLength, 6);
    EXPECT_EQ(ansi.m_String.Buffer, bytes);
    EXPECT_EQ(bytes[5], '\0');
    EXPECT_EQ(bytes[4], 'x');
}

TEST_F(ReferencedTest, UnicodeBuilderAppendLimits)
{
    ReferencedUnicodeBuilder builder;
    EXPECT_FALSE(builder.IsAllocated());
    EXPECT_EQ(builder.Remaining(), 0u);
    EXPECT_EQ(builder.GetString(), nullptr);
    EXPECT_EQ(builder.AppendChars(u"a", 1), STATUS_BUFFER_TOO_SMALL);

    ASSERT_EQ(builder.Allocate(4, PagedPool, kTag), STATUS_SUCCESS);
    EXPECT_TRUE(builder.IsAllocated());
    EXPECT_EQ(builder.Remaining(), 4u);
    EXPECT_EQ(builder.GetString()->Buffer[0], u'\0');
    EXPECT_EQ(builder.GetString()->MaximumLength, 10);

    EXPECT_EQ(builder.AppendChars(u"ab", 2), STATUS_SUCCESS);
    EXPECT_EQ(builder.GetString()->Length, 4);
    EXPECT_EQ(builder.Remaining(), 2u);
    EXPECT_EQ(builder.AppendChars(u"cdX", 3), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.GetString()->Length, 4);
    EXPECT_EQ(memcmp(builder.GetString()->Buffer, u"ab", 6), 0);

    EXPECT_EQ(builder.AppendChars(u"cd", 2), STATUS_SUCCESS); // exactly what remains
    EXPECT_EQ(builder.Remaining(), 0u);
    EXPECT_EQ(builder.GetString()->Length, 8);
    EXPECT_EQ(memcmp(builder.GetString()->Buffer, u"abcd", 10), 0);
    EXPECT_EQ(builder.AppendChars(u"e", 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.AppendChars(u"", 0), STATUS_SUCCESS);
    EXPECT_EQ(builder.GetString()->Length, 8);

    // A second Allocate discards the first block.
    ASSERT_EQ(builder.Allocate(2, PagedPool, kTag), STATUS_SUCCESS);
    EXPECT_EQ(Alive(kTag), 1);
    EXPECT_EQ(builder.GetString()->Length, 0);
    EXPECT_EQ(builder.Remaining(), 2u);

    EXPECT_EQ(builder.Allocate(0x8000, PagedPool, kTag), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(builder.IsAllocated());
    EXPECT_EQ(builder.Remaining(), 0u);
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, UnicodeBuilderDetachFreeAndDestructor)
{
    ReferencedUnicodeString *detached = nullptr;
    {
        ReferencedUnicodeBuilder builder;
        ASSERT_EQ(builder.Allocate(8, PagedPool, kTag), STATUS_SUCCESS);
        ASSERT_EQ(builder.AppendChars(u"name", 4), STATUS_SUCCESS);
        detached = builder.Detach();
        EXPECT_FALSE(builder.IsAllocated());
        builder.Free(); // frees nothing
        EXPECT_EQ(Alive(kTag), 1);
    }
    EXPECT_EQ(Alive(kTag), 1);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->m_RefCount, 1u);
    EXPECT_EQ(detached->m_String.Length, 8);
    EXPECT_EQ(memcmp(detached->m_String.Buffer, u"name", 10), 0);
    EXPECT_EQ(ReferencedUnicodeString::Release(detached), 0u);

    {
        ReferencedUnicodeBuilder builder;
        ASSERT_EQ(builder.Allocate(8, PagedPool, kTag), STATUS_SUCCESS);
        EXPECT_EQ(Alive(kTag), 1);
    }
    EXPECT_EQ(Alive(kTag), 0);

    ReferencedUnicodeBuilder builder;
    ASSERT_EQ(builder.Allocate(8, PagedPool, kTag), STATUS_SUCCESS);
    builder.Free();
    EXPECT_FALSE(builder.IsAllocated());
    EXPECT_EQ(Alive(kTag), 0);
}

TEST_F(ReferencedTest, BufferBuilderAppendFillAdvance)
{
    ReferencedBufferBuilder builder;
    EXPECT_FALSE(builder.IsAllocated());
    EXPECT_EQ(builder.GetBuffer(), nullptr);
    EXPECT_EQ(builder.Append("x", 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.Advance(1), STATUS_BUFFER_TOO_SMALL);

    ASSERT_EQ(builder.Allocate(8, PagedPool, kTag), STATUS_SUCCESS);
    EXPECT_EQ(builder.GetBuffer()->Size, 0u);
    EXPECT_EQ(builder.Remaining(), 8u);

    EXPECT_EQ(builder.Append("\x01\x02\x03", 3), STATUS_SUCCESS);
    EXPECT_EQ(builder.AppendFill(0xAB, 2), STATUS_SUCCESS);
    EXPECT_EQ(builder.Remaining(), 3u);
    PSIZED_BUFFER b = builder.GetBuffer();
    memcpy(b->Data + b->Size, "\x07\x08\x09", 3);
    EXPECT_EQ(builder.Advance(4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.Append("1234", 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.AppendFill(0, 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(b->Size, 5u);
    EXPECT_EQ(builder.Advance(3), STATUS_SUCCESS);
    EXPECT_EQ(builder.Remaining(), 0u);
    EXPECT_EQ(builder.Append("x", 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.AppendFill(0, 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.Advance(1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(builder.Append(nullptr, 0), STATUS_SUCCESS);

    ReferencedSizedBuffer *block = builder.Detach();
    EXPECT_FALSE(builder.IsAllocated());
    builder.Free();
    EXPECT_EQ(Alive(kTag), 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->m_RefCount, 1u);
    EXPECT_EQ(block->m_Buffer.Size, 8u);
    EXPECT_EQ(memcmp(block->m_Buffer.Data, "\x01\x02\x03\xAB\xAB\x07\x08\x09", 8), 0);
    EXPECT_EQ(ReferencedSizedBuffer::Release(block), 0u);

    ASSERT_EQ(builder.Allocate(4, PagedPool, kTag), STATUS_SUCCESS);
    ASSERT_EQ(builder.Allocate(2, PagedPool, kTag), STATUS_SUCCESS);
    EXPECT_EQ(builder.Remaining(), 2u);
    EXPECT_EQ(Alive(kTag), 1);
    builder.Free();
    EXPECT_EQ(Alive(kTag), 0);
}

} // namespace
