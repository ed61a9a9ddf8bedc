#include "runtime/text/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"
#include "runtime/text/strings.h"

namespace {

using qv::testing::Narrow;
using qv::testing::Wide;

// Every test checks that the copies went back under the tags they came from.
class MarshalTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
        EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text();
    }
    qv::testing::TraceCapture m_Trace;
    qv::testing::PoolCounters m_Counters;
};

// ---- Marshal --------------------------------------------------------------

TEST_F(MarshalTest, CaptureCopiesOnceUnderTag19)
{
    std::vector<UCHAR> source = {1, 2, 3, 4, 5};
    {
        Marshal m(source.data(), static_cast<ULONG>(source.size()));
        EXPECT_EQ(m.m_Current, source.data());
        EXPECT_FALSE(m.OwnsCopy());

        ASSERT_EQ(m.Capture(), STATUS_SUCCESS);
        const void *copy = m.m_Current;
        ASSERT_NE(copy, source.data());
        EXPECT_EQ(QvGetPoolHeader(copy)->TagIndex, QV_TAG_SIZED_DATA);
        EXPECT_EQ(memcmp(copy, source.data(), source.size()), 0);

        source[0] = 99; // the copy no longer depends on the lender
        ASSERT_EQ(m.Capture(), STATUS_SUCCESS);
        EXPECT_EQ(m.m_Current, copy);
        EXPECT_EQ(static_cast<const UCHAR *>(copy)[0], 1);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), 1);
        EXPECT_EQ(m_Counters.Bytes(QV_TAG_SIZED_DATA), 5);
    }
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_SIZED_DATA), 0);
}

TEST_F(MarshalTest, EmptyAndNullSources)
{
    struct Case {
        const char *Name;
        bool NullSource;
        ULONG Size;
        NTSTATUS Status;
        bool Logs;
    };
    const Case cases[] = {
        {"size 0 over a buffer", false, 0, STATUS_SUCCESS, false},
        {"size 0 over null", true, 0, STATUS_SUCCESS, false},
        {"size 4 over null", true, 4, STATUS_INVALID_PARAMETER, true},
    };
    UCHAR bytes[4] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Trace.Clear();
        Marshal m(c.NullSource ? nullptr : bytes, c.Size);
        EXPECT_EQ(m.Capture(), c.Status);
        EXPECT_EQ(m_Trace.Contains("Invalid buffer passed to Marshal"), c.Logs);
        EXPECT_EQ(m.m_Current, nullptr);
        EXPECT_EQ(m.m_Status, c.Status);
        // The status sticks; a second capture neither retries nor logs again.
        m_Trace.Clear();
        EXPECT_EQ(m.Capture(), c.Status);
        EXPECT_FALSE(m_Trace.Contains("Invalid buffer passed to Marshal"));
        EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_SIZED_DATA), 0);
    }
}

TEST_F(MarshalTest, StickyFailureIsReturnedWithoutCopying)
{
    UCHAR bytes[3] = {7, 8, 9};
    Marshal m(bytes, 3);
    m.m_Status = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(m.Capture(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m.m_Current, bytes);
    EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_SIZED_DATA), 0);
}

TEST_F(MarshalTest, DetachHandsOverTheCopy)
{
    UCHAR bytes[3] = {7, 8, 9};
    SIZED_BUFFER taken{};
    {
        Marshal m(bytes, 3);
        EXPECT_EQ(m.Detach().Data, nullptr); // nothing owned before the capture
        EXPECT_EQ(m.m_Current, bytes);
        ASSERT_EQ(m.Capture(), STATUS_SUCCESS);
        taken = m.Detach();
        EXPECT_FALSE(m.OwnsCopy());
        EXPECT_EQ(m.Capture(), STATUS_SUCCESS); // an emptied object captures nothing
        EXPECT_EQ(m.m_Current, nullptr);
    }
    ASSERT_NE(taken.Data, nullptr);
    EXPECT_EQ(taken.Size, 3u);
    EXPECT_EQ(taken.Data[2], 9);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_SIZED_DATA), 1);
    FreeSizedBufferData(&taken);
}

// ---- MarshalString --------------------------------------------------------

TEST_F(MarshalTest, StringStartsAtTheSourceOrTheEmptyString)
{
    Wide text("abc");
    MarshalString m;
    EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
    m.Initialize(&text.String);
    EXPECT_EQ(m.Current(), &text.String);
    m.SetSource(nullptr);
    EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
    m.m_Status = STATUS_NO_MEMORY;
    m.SetSource(&text.String); // keeps the status
    EXPECT_EQ(m.Capture(), STATUS_NO_MEMORY);
    m.InitializeEmpty(); // clears it
    EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
    EXPECT_EQ(m.Capture(), STATUS_SUCCESS);
}

TEST_F(MarshalTest, StringCaptureAllocations)
{
    struct Case {
        const char *Text;
        LONG64 Bytes; // allocated under tag 2
        USHORT MaximumLength;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 8, 8}, // text and terminator
        {"x", 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        Wide text(std::string(c.Text));
        {
            MarshalString m;
            m.Initialize(&text.String);
            ASSERT_EQ(m.Capture(), STATUS_SUCCESS);
            ASSERT_TRUE(m.OwnsCopy());
            EXPECT_EQ(m.Current()->Length, text.String.Length);
            EXPECT_EQ(m.Current()->MaximumLength, c.MaximumLength);
            EXPECT_EQ(m_Counters.Bytes(QV_TAG_STRING), c.Bytes);
            if (c.Bytes != 0) {
                EXPECT_NE(m.Current()->Buffer, text.String.Buffer);
                EXPECT_EQ(Narrow(*m.Current()), c.Text);
                EXPECT_EQ(m.Current()->Buffer[m.Current()->Length / 2], 0);
            } else {
                EXPECT_EQ(m.Current()->Buffer, nullptr);
            }
            const UNICODE_STRING *current = m.Current();
            EXPECT_EQ(m.Capture(), STATUS_SUCCESS); // already captured
            EXPECT_EQ(m.Current(), current);
            EXPECT_EQ(m_Counters.Bytes(QV_TAG_STRING), c.Bytes);
        }
        EXPECT_EQ(m_Counters.Bytes(QV_TAG_STRING), 0);
    }
}

TEST_F(MarshalTest, StringCaptureFailureSticks)
{
    // An odd length is refused by the duplicate.
    WCHAR units[2] = {u'a', u'b'};
    UNICODE_STRING odd = {3, 4, units};
    Wide good("ok");

    MarshalString m;
    m.Initialize(&odd);
    EXPECT_EQ(m.Capture(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.Current(), nullptr);
    EXPECT_TRUE(m_Trace.Contains("Failed marshaling string: ")) << m_Trace.Text();
    EXPECT_EQ(m.Capture(), STATUS_INVALID_PARAMETER);

    // Later set-and-captures keep returning it with the empty string current.
    EXPECT_EQ(m.SetAndCapture(&good.String), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
    EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_STRING), 0);
}

TEST_F(MarshalTest, SetAndCaptureChecked)
{
    Wide text("name");
    WCHAR unit = u'a';
    const UNICODE_STRING nullBuffer = {2, 2, nullptr};
    const UNICODE_STRING emptyText = {0, 2, &unit};
    struct Case {
        const char *Name;
        const UNICODE_STRING *String;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"null string", nullptr, STATUS_INVALID_ADDRESS},
        {"null buffer", &nullBuffer, STATUS_INVALID_ADDRESS},
        {"length 0", &emptyText, STATUS_INVALID_ADDRESS},
        {"text", &text.String, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        MarshalString m;
        EXPECT_EQ(m.SetAndCaptureChecked(c.String), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(m.OwnsCopy());
            EXPECT_EQ(Narrow(*m.Current()), "name");
        } else {
            EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
            EXPECT_EQ(m.m_Status, STATUS_SUCCESS); // refused, not failed
        }
    }
}

TEST_F(MarshalTest, DetachedStringOutlivesTheObject)
{
    Wide text("kept");
    UNICODE_STRING taken{};
    {
        MarshalString m;
        EXPECT_EQ(m.Detach().Buffer, nullptr); // nothing owned yet
        ASSERT_EQ(m.SetAndCapture(&text.String), STATUS_SUCCESS);
        taken = m.Detach();
        EXPECT_EQ(m.Current(), &MarshalString::EmptyString);
        EXPECT_EQ(m.m_Copy.Buffer, nullptr);
    }
    EXPECT_EQ(Narrow(taken), "kept");
    EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 1);
    RtlFreeUnicodeString(&taken);
}

// A reused object frees the copy it made before taking the next source:
// nothing else holds it once the current string moves on.
TEST_F(MarshalTest, ReusedObjectFreesItsEarlierCopy)
{
    Wide first("first");
    Wide second("second");
    {
        MarshalString m;
        ASSERT_EQ(m.SetAndCapture(&first.String), STATUS_SUCCESS);
        ASSERT_EQ(m.SetAndCapture(&second.String), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(*m.Current()), "second");
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 1);
        m.Initialize(&first.String);
        EXPECT_EQ(m.Current(), &first.String);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
        ASSERT_EQ(m.Capture(), STATUS_SUCCESS);
        m.SetSource(nullptr);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
    }
}

} // namespace
