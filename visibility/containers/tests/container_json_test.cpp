// The string forms and path getters over engine JSON.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "visibility/containers/container_json.h"
#include "visibility/containers/tests/test_strings.h"

namespace {

class ContainerJsonTest : public ::testing::Test {
protected:
    void Parse(const std::string &json, const char *const *paths)
    {
        m_Json = json;
        m_Search.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
        ASSERT_EQ(m_Search.AddPaths(paths), STATUS_SUCCESS);
        ASSERT_EQ(m_Search.Parse(m_Json.data(), static_cast<ULONG>(m_Json.size())), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Search.Reset();
        RtlFreeUnicodeString(&m_Out);
        FreeContainerInfo(m_Info);
    }

    std::string m_Json;
    JsonSearch m_Search;
    UNICODE_STRING m_Out = {};
    ContainerInfo *m_Info = AllocateContainerInfo();
};

TEST_F(ContainerJsonTest, StringListsJoinWithBarAndAnEmptyItemFailsTheList)
{
    const char *paths[] = {"/Config/Env", "/Config/Bad", nullptr};
    Parse(R"({"Config":{"Env":["A=1","B=2"],"Bad":["x",""]}})", paths);
    ASSERT_EQ(GetStringListByPath(&m_Search, m_Json.data(), "/Config/Env", &m_Out), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(m_Out), "A=1|B=2");
    EXPECT_EQ(GetStringListByPath(&m_Search, m_Json.data(), "/Config/Bad", &m_Out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Narrow(m_Out), "A=1|B=2"); // left as it was
}

TEST_F(ContainerJsonTest, ObjectListsTakeTheMembersInTableOrder)
{
    const char *paths[] = {"/Spec/linux/devices", "/Spec/mounts", nullptr};
    Parse(R"({"Spec":{"linux":{"devices":[{"path":"/dev/fuse","type":"c","major":10,"minor":229,)"
          R"("fileMode":8630,"uid":0,"gid":0}]},"mounts":[{"destination":"/proc","type":"proc","source":"proc",)"
          R"("options":["nosuid","noexec"]},{"destination":"/dev","type":"tmpfs","source":"tmpfs"}]}})",
          paths);
    JsonSearch members;
    members.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    ASSERT_EQ(AddSearchPaths(&members, DeviceMemberPaths, 7), STATUS_SUCCESS);
    ASSERT_EQ(
        GetObjectListByPath(&m_Search, m_Json.data(), &members, "/Spec/linux/devices", DeviceMemberPaths, 7, &m_Out),
        STATUS_SUCCESS);
    EXPECT_EQ(Narrow(m_Out), "/dev/fuse,c,10,229,8630,0,0");
    members.Reset();
    members.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    ASSERT_EQ(AddSearchPaths(&members, MountMemberPaths, 4), STATUS_SUCCESS);
    ASSERT_EQ(GetObjectListByPath(&m_Search, m_Json.data(), &members, "/Spec/mounts", MountMemberPaths, 4, &m_Out),
              STATUS_SUCCESS);
    EXPECT_EQ(Narrow(m_Out), "/proc,proc,proc,[nosuid,noexec]|/dev,tmpfs,tmpfs");
    members.Reset();
}

TEST_F(ContainerJsonTest, KeyValueListsLeaveNumbersOutAndUserJoinsTheIds)
{
    const char *paths[] = {"/Labels", "/user/uid", "/user/gid", nullptr};
    Parse(R"({"Labels":{"x":"1","n":5,"y":"2"},"user":{"uid":1000,"gid":100}})", paths);
    ASSERT_EQ(GetKeyValueListByPath(&m_Search, m_Json.data(), "/Labels", &m_Out), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(m_Out), "x:1|y:2");
    ASSERT_EQ(GetUserByPath(&m_Search, "/user/uid", "/user/gid", m_Info), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(m_Info->User), "1000:100");
}

TEST_F(ContainerJsonTest, Ipv4TextsUpToFifteenCharactersAreTaken)
{
    struct Case {
        const char *Text;
        NTSTATUS Status;
        ULONG Address;
    };
    const Case cases[] = {
        {"172.17.0.2", STATUS_SUCCESS, 0xAC110002},
        {"255.255.255.255", STATUS_SUCCESS, 0xFFFFFFFF},
        {"fe80::1", STATUS_UNSUCCESSFUL, 0},
        {"1.2.3.4 ", STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case &c : cases) {
        const char *paths[] = {"/ip", nullptr};
        m_Search.Reset();
        Parse(std::string(R"({"ip":")") + c.Text + "\"}", paths);
        m_Info->IPv4 = 0;
        EXPECT_EQ(GetIPv4ByPath(&m_Search, m_Json.data(), "/ip", m_Info), c.Status) << c.Text;
        EXPECT_EQ(m_Info->IPv4, c.Address) << c.Text;
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(Narrow(m_Info->IPAddress), c.Text);
        }
    }
}

// Appended after a separator, each text gives what the full conversion of
// the runtime gives, plain ASCII or not: the same status and units.
TEST(ContainerStringsTest, AppendsConvertAsTheRuntimeConverts)
{
    qv::testing::PoolCounters pool;
    const std::string texts[] = {
        "nginx:1.25", std::string("\x7F~ ", 3), "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", std::string("a\0b", 3),
        "a\xFF",      "\xF0\x9F\x90\xB3 whale"};
    for (const std::string &text : texts) {
        UNICODE_STRING reference = {};
        const NTSTATUS expected = Utf8ToUnicodeStringBuffer(&reference, text.data(), static_cast<ULONG>(text.size()));
        UNICODE_STRING list = {};
        ASSERT_EQ(AppendWithSeparator(&list, "x", 1, 0), STATUS_SUCCESS);
        const NTSTATUS status = AppendWithSeparator(&list, text.data(), static_cast<ULONG>(text.size()), L'|');
        EXPECT_EQ(NT_SUCCESS(status), NT_SUCCESS(expected)) << text;
        if (NT_SUCCESS(status) && NT_SUCCESS(expected)) {
            ASSERT_EQ(list.Length, sizeof(WCHAR) * 2 + reference.Length) << text;
            EXPECT_EQ(list.Buffer[1], L'|');
            EXPECT_EQ(memcmp(list.Buffer + 2, reference.Buffer, reference.Length), 0) << text;
            EXPECT_EQ(list.Buffer[list.Length / sizeof(WCHAR)], 0) << text;
        }
        RtlFreeUnicodeString(&reference);
        RtlFreeUnicodeString(&list);
    }
}

// A text refused on its last byte after its plain part was widened into the
// list's room leaves nothing of itself behind the list's terminator, when
// the conversion then refuses it as well.
TEST(ContainerStringsTest, ARefusedTextLeavesNoUnitsBehindTheString)
{
    qv::testing::PoolCounters pool;
    for (ULONG plain : {3u, 8u, 17u, 40u}) {
        SCOPED_TRACE(plain);
        UNICODE_STRING list = {};
        ASSERT_EQ(AppendWithSeparator(&list, "x", 1, L'|'), STATUS_SUCCESS);
        ASSERT_GE(list.MaximumLength, (plain + 4) * sizeof(WCHAR));
        memset(list.Buffer + 1, 0, list.MaximumLength - sizeof(WCHAR)); // the room as a fresh buffer's
        const std::string text = std::string(plain, 'p') + "\xFF";
        EXPECT_FALSE(NT_SUCCESS(AppendWithSeparator(&list, text.data(), static_cast<ULONG>(text.size()), L'|')));
        ASSERT_EQ(list.Length, sizeof(WCHAR));
        EXPECT_EQ(list.Buffer[1], 0);
        for (ULONG i = 1; i < list.MaximumLength / sizeof(WCHAR); ++i) {
            ASSERT_NE(list.Buffer[i], L'p') << i;
        }
        RtlFreeUnicodeString(&list);
    }
}

// Texts of every length up to 40 bytes, plain or with one byte that is not
// plain ASCII at each offset (a NUL, DEL's neighbour 0x80, 0xFF, the lead of
// a valid two-byte sequence), across the 4-, 8- and 16-byte blocks of the
// ASCII test and widening: each append gives the runtime conversion's status
// and units, and the bytes around the text are never taken in. Each text
// sits at the end of its own allocation so that a read past it is seen by
// the sanitizer.
TEST(ContainerStringsTest, AppendsOfEveryLengthAndOffsetConvertAsTheRuntimeConverts)
{
    qv::testing::PoolCounters pool;
    const std::string odd[] = {std::string(1, '\0'), "\x80", "\xFF", "\xC3\xA9", "\x7F"};
    for (size_t length = 0; length <= 40; ++length) {
        std::vector<std::string> texts;
        std::string plain;
        for (size_t i = 0; i < length; ++i) {
            plain += static_cast<char>('!' + (i * 7) % 94);
        }
        texts.push_back(plain);
        for (const std::string &byte : odd) {
            for (size_t at = 0; at + byte.size() <= length; ++at) {
                texts.push_back(plain.substr(0, at) + byte + plain.substr(at + byte.size()));
            }
        }
        for (const std::string &text : texts) {
            const auto size = static_cast<ULONG>(text.size());
            const std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
            memcpy(exact.get(), text.data(), size);
            UNICODE_STRING reference = {};
            const NTSTATUS expected = Utf8ToUnicodeStringBuffer(&reference, exact.get(), size);
            // Empty, holding an entry in a buffer of its size (the text
            // grows it), or one with room (the text goes in place).
            for (const int held : {0, 1, 2}) {
                UNICODE_STRING list = {};
                if (held != 0) {
                    ASSERT_EQ(AppendWithSeparator(&list, "x", 1, held == 2 ? L'|' : 0), STATUS_SUCCESS);
                    ASSERT_EQ(list.MaximumLength >= 64, held == 2);
                }
                const NTSTATUS status = AppendWithSeparator(&list, exact.get(), size, L'|');
                ASSERT_EQ(NT_SUCCESS(status), NT_SUCCESS(expected)) << length << " " << text;
                if (!NT_SUCCESS(status)) {
                    // Refused, the list is as it was, terminated.
                    ASSERT_EQ(list.Length, held != 0 ? sizeof(WCHAR) : 0u) << text;
                    if (held != 0) {
                        EXPECT_EQ(list.Buffer[0], L'x') << text;
                        EXPECT_EQ(list.Buffer[1], 0) << text;
                    }
                }
                if (NT_SUCCESS(status)) {
                    const ULONG prefix = held ? 2 : 0;
                    ASSERT_EQ(list.Length, sizeof(WCHAR) * prefix + reference.Length) << text;
                    EXPECT_EQ(memcmp(list.Buffer + prefix, reference.Buffer, reference.Length), 0) << text;
                    EXPECT_EQ(list.Buffer[list.Length / sizeof(WCHAR)], 0) << text;
                    EXPECT_GE(list.MaximumLength, list.Length + sizeof(WCHAR));
                }
                RtlFreeUnicodeString(&list);
            }
            RtlFreeUnicodeString(&reference);
        }
    }
}

// A key-value pair, plain ASCII or not, appended to an empty list and to one
// holding an entry: "key:value" in the units the runtime's conversion gives,
// after a separator only when the list held something.
TEST(ContainerStringsTest, KeyValuePairsConvertAsTheRuntimeConverts)
{
    qv::testing::PoolCounters pool;
    const struct {
        std::string Key;
        std::string Value;
    } pairs[] = {
        {"maintainer", "NGINX Docker Maintainers"},
        {"", "v"},
        {"k", ""},
        {"", ""},
        {"caf\xC3\xA9", "web"},
        {"tier", "\xE6\x97\xA5"},
        {std::string("a\0b", 3), "x"},
        {"a\xFF", "x"},
    };
    for (const auto &pair : pairs) {
        const std::string text = pair.Key + ":" + pair.Value;
        UNICODE_STRING reference = {};
        const NTSTATUS converted = Utf8ToUnicodeStringBuffer(&reference, text.data(), static_cast<ULONG>(text.size()));
        for (const bool held : {false, true}) {
            UNICODE_STRING list = {};
            if (held) {
                ASSERT_EQ(AppendWithSeparator(&list, "x", 1, 0), STATUS_SUCCESS);
            }
            const NTSTATUS status = AppendKeyValue(&list, pair.Key.data(), static_cast<ULONG>(pair.Key.size()),
                                                   pair.Value.data(), static_cast<ULONG>(pair.Value.size()));
            EXPECT_EQ(NT_SUCCESS(status), NT_SUCCESS(converted)) << text;
            if (NT_SUCCESS(status) && NT_SUCCESS(converted)) {
                const ULONG prefix = held ? 2 : 0;
                ASSERT_EQ(list.Length, sizeof(WCHAR) * prefix + reference.Length) << text;
                if (held) {
                    EXPECT_EQ(list.Buffer[1], L'|');
                }
                EXPECT_EQ(memcmp(list.Buffer + prefix, reference.Buffer, reference.Length), 0) << text;
                EXPECT_EQ(list.Buffer[list.Length / sizeof(WCHAR)], 0) << text;
            }
            RtlFreeUnicodeString(&list);
        }
        RtlFreeUnicodeString(&reference);
    }
}

// A list that grows entry by entry, in place or into a larger buffer, holds
// every entry once and in order, terminated, up to the length limit; the
// pool's counters see every buffer given back.
TEST(ContainerStringsTest, AListGrownEntryByEntryKeepsEveryEntry)
{
    qv::testing::PoolCounters pool;
    for (const size_t entryLength : {1, 7, 300}) {
        UNICODE_STRING list = {};
        std::u16string expected;
        const std::string entry(entryLength, 'e');
        for (ULONG i = 0;; ++i) {
            const std::string text = entry + std::to_string(i % 10);
            const NTSTATUS status = AppendWithSeparator(&list, text.data(), static_cast<ULONG>(text.size()), L'|');
            const size_t wanted = (expected.empty() ? 0 : 1) + text.size();
            if ((expected.size() + wanted) * sizeof(WCHAR) > OCI_MAX_STRING_BYTES) {
                EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW) << entryLength;
                break;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << entryLength << " entry " << i;
            expected += expected.empty() ? u"" : u"|";
            expected += std::u16string(text.begin(), text.end());
            ASSERT_EQ(list.Length, expected.size() * sizeof(WCHAR));
            ASSERT_GE(list.MaximumLength, list.Length);
        }
        EXPECT_EQ(memcmp(list.Buffer, expected.data(), list.Length), 0) << entryLength;
        EXPECT_EQ(list.Buffer[list.Length / sizeof(WCHAR)], 0) << entryLength;
        RtlFreeUnicodeString(&list);
    }
}

TEST(ContainerStringsTest, AppendsStopBelowTheLengthLimit)
{
    qv::testing::PoolCounters pool;
    UNICODE_STRING s = {};
    const std::string big(OCI_MAX_STRING_BYTES / 2 - 1, 'a');
    ASSERT_EQ(AppendWithSeparator(&s, big.data(), static_cast<ULONG>(big.size()), 0), STATUS_SUCCESS);
    EXPECT_EQ(AppendWithSeparator(&s, "bc", 2, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(AppendWithSeparator(&s, "b", 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, OCI_MAX_STRING_BYTES);
    EXPECT_EQ(AppendKeyValue(&s, "k", 1, "v", 1), STATUS_BUFFER_OVERFLOW);
    RtlFreeUnicodeString(&s);
}

} // namespace
