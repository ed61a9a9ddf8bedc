// String storage and type signatures.

#include <gtest/gtest.h>

#include <string>

#include "dbus/dbus_types.h"
#include "runtime/testing/pool_counters.h"

namespace {

std::string TextOf(const DbusTypeList &types)
{
    DbusStringStorage text;
    for (const DbusTypeNode &node : types) {
        EXPECT_EQ(node.AppendSignatureText(text), STATUS_SUCCESS);
    }
    return text.CStr();
}

TEST(DbusStringStorage, StaysInlineUpTo31ThenMovesToAnExactBlock)
{
    DbusStringStorage s;
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_STREQ(s.CStr(), "");
    std::string expected;
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(s.AppendChar(static_cast<char>('a' + i % 26)), STATUS_SUCCESS);
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_FALSE(s.IsOnHeap());
    ASSERT_EQ(s.AppendChar('!'), STATUS_SUCCESS);
    expected += '!';
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(s.HeapCapacity(), 33u);
    EXPECT_EQ(s.CStr(), expected);
    EXPECT_EQ(s.Length(), 32u);

    // Clear keeps the block; a 40-byte text needs 41 and gets a new one,
    // then a shorter one after the next Clear reuses it.
    s.Clear();
    EXPECT_STREQ(s.CStr(), "");
    EXPECT_EQ(s.HeapCapacity(), 33u);
    std::string forty(40, 'x');
    ASSERT_EQ(s.AppendCStr(forty.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.HeapCapacity(), 41u);
    const char *block = s.HeapData();
    s.Clear();
    ASSERT_EQ(s.AppendCStr(std::string(35, 'y').c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.HeapData(), block);
    EXPECT_EQ(s.CStr(), std::string(35, 'y'));
}

TEST(DbusStringStorage, EdgeOperations)
{
    DbusStringStorage s;
    ASSERT_EQ(s.AppendCStr("hello"), STATUS_SUCCESS);
    EXPECT_EQ(s.AppendString(s), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(s.CStr(), "hello");
    EXPECT_EQ(s.AppendChar(0), STATUS_SUCCESS);
    EXPECT_EQ(s.Length(), 5u);
    EXPECT_EQ(s.Append("x", ~ULONG64{0}), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(s.Find("zz"), -1);
    EXPECT_EQ(s.Find("llo"), 2);
    DbusStringStorage empty;
    EXPECT_EQ(s.AppendString(empty), STATUS_SUCCESS);
    EXPECT_STREQ(s.CStr(), "hello");

    // A NUL appended by count is counted; comparisons stop at it.
    DbusStringStorage a;
    DbusStringStorage b;
    ASSERT_EQ(a.Append("ab\0c", 4), STATUS_SUCCESS);
    ASSERT_EQ(b.Append("ab\0d", 4), STATUS_SUCCESS);
    EXPECT_EQ(a.Length(), 4u);
    EXPECT_TRUE(a == b);

    // Moving takes the block and leaves the source empty.
    DbusStringStorage big;
    ASSERT_EQ(big.AppendCStr(std::string(50, 'q').c_str()), STATUS_SUCCESS);
    DbusStringStorage moved(std::move(big));
    EXPECT_EQ(moved.Length(), 50u);
    EXPECT_EQ(big.Length(), 0u);
    EXPECT_FALSE(big.IsOnHeap());
    moved.MoveAssign(moved);
    EXPECT_EQ(moved.Length(), 50u);
}

TEST(DbusSignature, ParsesTheAcceptedLanguage)
{
    struct Case {
        const char *Signature;
        size_t Count;
    };
    const Case cases[] = {
        {"", 0},        {"a{sv}", 1},         {"a(yv)", 1},           {"sa{sv}as", 3},  {"aaaaaaaaaay", 1},
        {"(i(ii))", 1}, {"a{oa{sa{sv}}}", 1}, {"ybnqiuxtdhsogv", 14}, {"a{ya(bb)}", 1},
    };
    for (const Case &c : cases) {
        DbusSignatureParseResult r = ParseDbusSignature(c.Signature, 10);
        EXPECT_EQ(r.m_Status, STATUS_SUCCESS) << c.Signature;
        EXPECT_EQ(r.m_Types.Count(), c.Count) << c.Signature;
        EXPECT_EQ(TextOf(r.m_Types), c.Signature);
    }
    DbusSignatureParseResult dict = ParseDbusSignature("a{sv}", 10);
    ASSERT_EQ(dict.m_Types.Count(), 1u);
    const DbusTypeNode &entry = dict.m_Types[0].GetChildren()[0];
    EXPECT_EQ(entry.GetTypeCode(), 'e');
    ASSERT_EQ(entry.GetChildren().Count(), 2u);
    EXPECT_EQ(entry.GetChildren()[0].GetTypeCode(), 's');
    EXPECT_EQ(entry.GetChildren()[1].GetTypeCode(), 'v');
}

TEST(DbusSignature, RefusesMalformedSignatures)
{
    struct Case {
        std::string Signature;
        ULONG Depth;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"()", 10, STATUS_INVALID_SIGNATURE},
        {"{sv}", 10, STATUS_INVALID_SIGNATURE},
        {"a{vs}", 10, STATUS_INVALID_SIGNATURE},
        {"a{s}", 10, STATUS_INVALID_SIGNATURE},
        {"a{svv}", 10, STATUS_INVALID_SIGNATURE},
        {"a{sv(i)}", 10, STATUS_INVALID_SIGNATURE},
        {"a{sai}i", 10, STATUS_SUCCESS},
        {"a", 10, STATUS_INVALID_SIGNATURE},
        {"(i, i)", 10, STATUS_INVALID_SIGNATURE},
        {"z", 10, STATUS_INVALID_SIGNATURE},
        {"(ii", 10, STATUS_INVALID_SIGNATURE},
        {"ii)", 10, STATUS_INVALID_SIGNATURE},
        {"a}", 10, STATUS_INVALID_SIGNATURE},
        {"r", 10, STATUS_INVALID_SIGNATURE},
        {"e", 10, STATUS_INVALID_SIGNATURE},
        {std::string(10, 'a') + "y", 10, STATUS_SUCCESS},
        {std::string(11, 'a') + "y", 10, STATUS_INVALID_SIGNATURE},
        // The protocol's own bounds hold whatever depth the caller allows.
        {std::string(32, 'a') + "y", 64, STATUS_SUCCESS},
        {std::string(33, 'a') + "y", 64, STATUS_INVALID_SIGNATURE},
        {std::string(32, '(') + "y" + std::string(32, ')'), 64, STATUS_SUCCESS},
        {std::string(33, '(') + "y" + std::string(33, ')'), 64, STATUS_INVALID_SIGNATURE},
        {std::string(255, 'y'), 10, STATUS_SUCCESS},
        {std::string(256, 'y'), 10, STATUS_NAME_TOO_LONG},
        {std::string(255, '('), 10, STATUS_INVALID_SIGNATURE},
    };
    for (const Case &c : cases) {
        DbusSignatureParseResult r = ParseDbusSignature(c.Signature.c_str(), c.Depth);
        EXPECT_EQ(r.m_Status, c.Status) << c.Signature;
        if (c.Status != STATUS_SUCCESS) {
            EXPECT_EQ(r.m_Types.Count(), 0u) << c.Signature;
        }
    }
    // A NUL inside counted bytes is a malformed character.
    EXPECT_EQ(ParseDbusSignatureBytes("i\0i", 3, 10).m_Status, STATUS_INVALID_SIGNATURE);
}

TEST(DbusTypeNode, CopyIsDeepAndEqual)
{
    qv::testing::PoolCounters counters;
    {
        DbusSignatureParseResult r = ParseDbusSignature("a(sa{sv})", 10);
        ASSERT_EQ(r.m_Status, STATUS_SUCCESS);
        DbusTypeNode copy;
        ASSERT_EQ(copy.CopyFrom(r.m_Types[0]), STATUS_SUCCESS);
        EXPECT_TRUE(copy.Equals(r.m_Types[0]));
        EXPECT_NE(&copy.GetChildren()[0], &r.m_Types[0].GetChildren()[0]);
        DbusTypeNode::ClearChildren(r.m_Types);
        DbusTypeList list;
        ASSERT_EQ(list.Append(std::move(copy)), STATUS_SUCCESS);
        EXPECT_EQ(TextOf(list), "a(sa{sv})");
        DbusSignatureParseResult other = ParseDbusSignature("a(sa{sx})", 10);
        EXPECT_FALSE(list[0].Equals(other.m_Types[0]));
        EXPECT_EQ(DbusTypeNode('z').GetTypeCode(), 0);
        DbusStringStorage text;
        EXPECT_EQ(DbusTypeNode('z').AppendSignatureText(text), STATUS_INTERNAL_ERROR);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

TEST(DbusVector, InsertPastTheEndIsRefused)
{
    DbusVector<int> v;
    EXPECT_EQ(v.Insert(1, 5), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(v.Append(1), STATUS_SUCCESS);
    ASSERT_EQ(v.Append(3), STATUS_SUCCESS);
    ASSERT_EQ(v.Insert(1, 2), STATUS_SUCCESS);
    ASSERT_EQ(v.Count(), 3u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(v.Capacity(), 4u);
}

} // namespace
