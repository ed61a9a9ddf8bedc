// Values: creation, containers, comparison, wire form and text form.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbus/dbus_value.h"
#include "runtime/testing/pool_counters.h"

namespace {

using Bytes = std::vector<UCHAR>;

struct ValueDeleter {
    void operator()(DbusValue *v) const { DeleteDbusValue(v); }
};
using ValuePtr = std::unique_ptr<DbusValue, ValueDeleter>;

DbusTypeNode NodeOf(const char *signature)
{
    DbusSignatureParseResult r = ParseDbusSignature(signature, 64);
    EXPECT_EQ(r.m_Status, STATUS_SUCCESS) << signature;
    EXPECT_EQ(r.m_Types.Count(), 1u) << signature;
    DbusTypeNode node;
    EXPECT_EQ(node.CopyFrom(r.m_Types[0]), STATUS_SUCCESS);
    return node;
}

ValuePtr Empty(const char *signature) { return ValuePtr(CreateDbusValueForType(NodeOf(signature))); }

std::string Text(const DbusValue &value)
{
    DbusStringStorage text;
    EXPECT_EQ(value.ToText(text), STATUS_SUCCESS);
    return std::string(text.CStr(), text.Length());
}

Bytes Wire(const DbusValue &value, DbusByteOrder order, size_t offset = 0)
{
    DbusByteBuffer buffer;
    for (size_t i = 0; i < offset; ++i) {
        EXPECT_EQ(buffer.AppendByte(0xEE), STATUS_SUCCESS);
    }
    EXPECT_EQ(value.Marshal(order, buffer), STATUS_SUCCESS);
    return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// Reads a value of the signature from bytes; the status and the value.
std::pair<NTSTATUS, ValuePtr> Read(const char *signature, const Bytes &bytes, DbusByteOrder order = DbusLittleEndian,
                                   ULONG start = 0, ULONG *end = nullptr)
{
    ValuePtr value = Empty(signature);
    DbusReader reader = DbusReader::Over(bytes.data(), static_cast<ULONG>(bytes.size()));
    reader.m_Position = start;
    NTSTATUS status = value->Unmarshal(order, reader);
    EXPECT_LE(reader.m_Position, reader.m_Size);
    if (end != nullptr) {
        *end = reader.m_Position;
    }
    return {status, std::move(value)};
}

template <typename T, typename V>
ValuePtr Make(V v)
{
    return ValuePtr(new T(v));
}

ValuePtr Str(const char *s) { return ValuePtr(CreateDbusString(s)); }

ValuePtr Variant(ValuePtr inner)
{
    DbusValue *raw = inner.release();
    return ValuePtr(CreateDbusVariant(raw));
}

ValuePtr ArrayOf(const char *signature, std::vector<ValuePtr> elements)
{
    DbusArray *array = CreateDbusArray(NodeOf(signature), 0);
    for (ValuePtr &e : elements) {
        DbusValue *raw = e.release();
        EXPECT_EQ(array->Append(raw), STATUS_SUCCESS);
    }
    return ValuePtr(array);
}

TEST(DbusValues, CreationForEveryType)
{
    qv::testing::PoolCounters counters;
    {
        ValuePtr path = Empty("o");
        EXPECT_STREQ(static_cast<DbusObjectPath *>(path.get())->Text().CStr(), "/");
        ValuePtr dict = Empty("a{sv}");
        DbusStringStorage sig;
        ASSERT_EQ(dict->GetSignature().AppendSignatureText(sig), STATUS_SUCCESS);
        EXPECT_STREQ(sig.CStr(), "a{sv}");
        ValuePtr record = Empty("(ia{sv})");
        auto *s = static_cast<DbusStruct *>(record.get());
        ASSERT_EQ(s->m_Members.Count(), 2u);
        EXPECT_EQ(s->m_Members[0]->GetTypeCode(), 'i');
        EXPECT_EQ(s->m_Members[1]->GetTypeCode(), 'a');
        for (const char *code : {"y", "b", "n", "q", "i", "u", "x", "t", "d", "h", "s", "o", "g", "v"}) {
            ValuePtr v = Empty(code);
            ASSERT_NE(v, nullptr) << code;
            EXPECT_EQ(v->GetTypeCode(), code[0]);
            EXPECT_EQ(v->GetSignature().GetTypeCode(), code[0]);
        }
        // An 'e' node with three children makes nothing.
        DbusTypeNode entry('e');
        for (char c : {'s', 'v', 'i'}) {
            ASSERT_EQ(entry.GetChildren().Append(DbusTypeNode(c)), STATUS_SUCCESS);
        }
        EXPECT_EQ(CreateDbusValueForType(entry), nullptr);
        EXPECT_EQ(CreateDbusValueForType(DbusTypeNode('z')), nullptr);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

TEST(DbusValues, ObjectPathRuleAndStringCap)
{
    for (const char *good : {"/", "/org/freedesktop/systemd1", "/a_1/B2"}) {
        ValuePtr v(CreateDbusObjectPath(good));
        EXPECT_NE(v, nullptr) << good;
    }
    for (const char *bad : {"", "org", "/a/", "//", "/a//b", "/a-b", "/a.b", "/ä"}) {
        ValuePtr v(CreateDbusObjectPath(bad));
        EXPECT_EQ(v, nullptr) << bad;
    }
    std::string cap(60000, 'x');
    EXPECT_NE(ValuePtr(CreateDbusString(cap.c_str())), nullptr);
    cap += 'x';
    EXPECT_EQ(ValuePtr(CreateDbusString(cap.c_str())), nullptr);
}

TEST(DbusValues, ContainerOperations)
{
    qv::testing::PoolCounters counters;
    {
        EXPECT_NE(ValuePtr(CreateDbusArray(NodeOf("as"), 500000)), nullptr);
        EXPECT_EQ(ValuePtr(CreateDbusArray(NodeOf("as"), 500001)), nullptr);

        ValuePtr variants(CreateDbusArray(NodeOf("av"), 0));
        auto *av = static_cast<DbusArray *>(variants.get());
        DbusValue *s = CreateDbusString("x");
        ASSERT_EQ(av->Append(s), STATUS_SUCCESS);
        EXPECT_EQ(s, nullptr);
        ASSERT_EQ(av->m_Elements.Count(), 1u);
        EXPECT_EQ(av->m_Elements[0]->GetTypeCode(), 'v');

        ValuePtr numbers(CreateDbusArray(NodeOf("au"), 0));
        DbusValue *wrong = CreateDbusString("x");
        EXPECT_EQ(static_cast<DbusArray *>(numbers.get())->Append(wrong), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(wrong, nullptr);

        ValuePtr full(CreateDbusArray(NodeOf("as"), 500000));
        DbusValue *more = CreateDbusString("x");
        EXPECT_EQ(static_cast<DbusArray *>(full.get())->Append(more), STATUS_JSON_ARRAY_LIMIT);

        ValuePtr record = Empty("(iv)");
        auto *st = static_cast<DbusStruct *>(record.get());
        DbusValue *member = new DbusInt32(3);
        EXPECT_EQ(st->SetMember(2, member), STATUS_INDEX_OUT_OF_BOUNDS);
        ASSERT_EQ(st->SetMember(0, member), STATUS_SUCCESS);
        DbusValue *none = nullptr;
        EXPECT_EQ(st->SetMember(0, none), STATUS_OBJECT_TYPE_MISMATCH);
        DbusValue *toWrap = new DbusUInt64(9);
        ASSERT_EQ(st->SetMember(1, toWrap), STATUS_SUCCESS);
        EXPECT_EQ(st->m_Members[1]->GetTypeCode(), 'v');
        DbusValue *mismatch = new DbusUInt64(9);
        EXPECT_EQ(st->SetMember(0, mismatch), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(static_cast<DbusInt32 *>(st->m_Members[0])->m_Value, 3);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

TEST(DbusValues, Equality)
{
    struct Case {
        const char *Name;
        std::function<ValuePtr()> A;
        std::function<ValuePtr()> B;
        bool Equal;
    };
    const Case cases[] = {
        {"same u32", [] { return Make<DbusUInt32>(7u); }, [] { return Make<DbusUInt32>(7u); }, true},
        {"u32 vs i32", [] { return Make<DbusUInt32>(7u); }, [] { return Make<DbusInt32>(7); }, false},
        {"nan", [] { return Make<DbusDouble>(NAN); }, [] { return Make<DbusDouble>(NAN); }, false},
        {"signed zeros", [] { return Make<DbusDouble>(0.0); }, [] { return Make<DbusDouble>(-0.0); }, true},
        {"strings", [] { return Str("ab"); }, [] { return Str("ab"); }, true},
        {"strings differ", [] { return Str("ab"); }, [] { return Str("ac"); }, false},
        {"empty variants", [] { return Empty("v"); }, [] { return Empty("v"); }, true},
        {"variant vs empty", [] { return Variant(Make<DbusByte>(1)); }, [] { return Empty("v"); }, false},
        {"empty arrays of other types", [] { return Empty("as"); }, [] { return Empty("ai"); }, true},
        {"arrays", [] { return ArrayOf("ai", {}); },
         [] {
             std::vector<ValuePtr> e;
             e.push_back(Make<DbusInt32>(1));
             return ArrayOf("ai", std::move(e));
         },
         false},
        {"signatures", [] { return Empty("g"); }, [] { return Empty("g"); }, true},
    };
    for (const Case &c : cases) {
        ValuePtr a = c.A();
        ValuePtr b = c.B();
        EXPECT_EQ(a->Equals(*b), c.Equal) << c.Name;
        EXPECT_EQ(b->Equals(*a), c.Equal) << c.Name;
    }
    // A packed array read from the wire equals the same numbers as objects.
    std::vector<ValuePtr> e;
    e.push_back(Make<DbusInt32>(1));
    e.push_back(Make<DbusInt32>(-2));
    ValuePtr built = ArrayOf("ai", std::move(e));
    auto [status, read] = Read("ai", Wire(*built, DbusBigEndian), DbusBigEndian);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(static_cast<DbusArray *>(read.get())->IsPacked());
    EXPECT_TRUE(read->Equals(*built));
    EXPECT_TRUE(built->Equals(*read));
}

// The wire form, byte for byte, in both orders.
TEST(DbusWire, MarshalsTheDocumentedBytes)
{
    struct Case {
        const char *Name;
        std::function<ValuePtr()> Value;
        size_t Offset;
        Bytes Little;
        Bytes Big;
    };
    auto arrayOfInt64 = [] { return Empty("ax"); };
    const Case cases[] = {
        {"u32 after one byte",
         [] { return Make<DbusUInt32>(1u); },
         1,
         {0xEE, 0, 0, 0, 1, 0, 0, 0},
         {0xEE, 0, 0, 0, 0, 0, 0, 1}},
        {"string ab", [] { return Str("ab"); }, 0, {2, 0, 0, 0, 'a', 'b', 0}, {0, 0, 0, 2, 'a', 'b', 0}},
        {"empty string", [] { return Str(""); }, 0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"empty signature", [] { return Empty("g"); }, 0, {0, 0}, {0, 0}},
        {"variant of int32 5",
         [] { return Variant(Make<DbusInt32>(5)); },
         0,
         {1, 'i', 0, 0, 5, 0, 0, 0},
         {1, 'i', 0, 0, 0, 0, 0, 5}},
        {"empty int64 array at 0", arrayOfInt64, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty int64 array at 4",
         arrayOfInt64,
         4,
         {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0},
         {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0}},
        {"boolean", [] { return Make<DbusBoolean>(true); }, 0, {1, 0, 0, 0}, {0, 0, 0, 1}},
        {"int16", [] { return Make<DbusInt16>(int16_t{-2}); }, 1, {0xEE, 0, 0xFE, 0xFF}, {0xEE, 0, 0xFF, 0xFE}},
        {"double 1.0",
         [] { return Make<DbusDouble>(1.0); },
         0,
         {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"path",
         [] { return ValuePtr(CreateDbusObjectPath("/a")); },
         0,
         {2, 0, 0, 0, '/', 'a', 0},
         {0, 0, 0, 2, '/', 'a', 0}},
        {"struct (yu)",
         [] {
             ValuePtr r = Empty("(yu)");
             DbusValue *y = new DbusByte(7);
             DbusValue *u = new DbusUInt32(0x01020304u);
             static_cast<DbusStruct *>(r.get())->SetMember(0, y);
             static_cast<DbusStruct *>(r.get())->SetMember(1, u);
             return r;
         },
         1,
         {0xEE, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 4, 3, 2, 1},
         {0xEE, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        ValuePtr v = c.Value();
        EXPECT_EQ(Wire(*v, DbusLittleEndian, c.Offset), c.Little) << c.Name;
        EXPECT_EQ(Wire(*v, DbusBigEndian, c.Offset), c.Big) << c.Name;
        // And back: the same value from either order.
        for (DbusByteOrder order : {DbusLittleEndian, DbusBigEndian}) {
            DbusStringStorage sig;
            ASSERT_EQ(v->GetSignature().AppendSignatureText(sig), STATUS_SUCCESS);
            ULONG end = 0;
            auto [status, back] = Read(sig.CStr(), order == DbusLittleEndian ? c.Little : c.Big, order,
                                       static_cast<ULONG>(c.Offset), &end);
            EXPECT_EQ(status, STATUS_SUCCESS) << c.Name;
            EXPECT_EQ(end, c.Little.size()) << c.Name;
            EXPECT_TRUE(back->Equals(*v)) << c.Name;
        }
    }
}

TEST(DbusWire, VariantsOfInt64StayAlignedFromTheOrigin)
{
    std::vector<ValuePtr> e;
    for (int i = 0; i < 3; ++i) {
        e.push_back(Variant(Make<DbusInt64>(int64_t{0x1122334455667788} + i)));
    }
    ValuePtr array = ArrayOf("av", std::move(e));
    for (size_t offset : {0, 1, 4, 7}) {
        Bytes wire = Wire(*array, DbusLittleEndian, offset);
        // Each int64 starts at a multiple of 8 from the buffer's start.
        size_t found = 0;
        for (size_t i = 0; i + 8 <= wire.size(); ++i) {
            if (wire[i + 6] == 0x22 && wire[i + 7] == 0x11) {
                EXPECT_EQ(i % 8, 0u) << offset;
                ++found;
            }
        }
        EXPECT_EQ(found, 3u);
        ULONG end = 0;
        auto [status, back] = Read("av", wire, DbusLittleEndian, static_cast<ULONG>(offset), &end);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(end, wire.size());
        EXPECT_TRUE(back->Equals(*array));
    }
}

TEST(DbusWire, MarshalRefusals)
{
    ValuePtr entry = Empty("a{su}");
    DbusTypeNode entryType;
    ASSERT_EQ(entryType.CopyFrom(static_cast<DbusArray *>(entry.get())->ElementType()), STATUS_SUCCESS);
    ValuePtr dictEntry(CreateDbusValueForType(entryType));
    static_cast<DbusDictEntry *>(dictEntry.get())->m_Key = CreateDbusString("k");
    DbusByteBuffer buffer;
    EXPECT_EQ(dictEntry->Marshal(DbusLittleEndian, buffer), STATUS_INVALID_MEMBER);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(Empty("v")->Marshal(DbusLittleEndian, buffer), STATUS_MEMORY_NOT_ALLOCATED);
    ValuePtr holes(CreateDbusArray(NodeOf("a(i)"), 0));
    ValuePtr record = Empty("(i)");
    DbusStruct *st = static_cast<DbusStruct *>(record.get());
    delete st->m_Members[0];
    st->m_Members[0] = nullptr;
    EXPECT_EQ(record->Marshal(DbusLittleEndian, buffer), STATUS_INVALID_MEMBER);
}

TEST(DbusWire, UnmarshalRefusals)
{
    auto le32 = [](uint32_t v) { return Bytes{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Case {
        const char *Name;
        const char *Signature;
        Bytes Data;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"boolean 2", "b", le32(2), STATUS_INVALID_FRAME_LENGTH},
        {"boolean short", "b", {1, 0, 0}, STATUS_NO_DATA_DETECTED},
        {"byte at the end", "y", {}, STATUS_NO_DATA_DETECTED},
        {"int64 short", "x", {1, 2, 3, 4, 5, 6, 7}, STATUS_NO_DATA_DETECTED},
        {"string past the end", "s", cat({le32(5), {'a', 'b'}}), STATUS_NO_DATA_DETECTED},
        {"string without room for its NUL", "s", cat({le32(2), {'a', 'b'}}), STATUS_NO_DATA_DETECTED},
        {"string not NUL-terminated", "s", cat({le32(2), {'a', 'b', 'c'}}), STATUS_INVALID_LOCAL_PORT},
        {"string holding a NUL", "s", cat({le32(3), {'a', 0, 'b', 0}}), STATUS_INVALID_LOCAL_PORT},
        {"string of bad UTF-8", "s", cat({le32(2), {0xC0, 0x80, 0}}), STATUS_INVALID_LOCAL_PORT},
        {"string with a surrogate", "s", cat({le32(3), {0xED, 0xA0, 0x80, 0}}), STATUS_INVALID_LOCAL_PORT},
        {"long string holding a NUL", "s", cat({le32(17), Bytes(12, 'a'), {0}, Bytes(4, 'b'), {0}}),
         STATUS_INVALID_LOCAL_PORT},
        {"long string with a stray continuation byte", "s", cat({le32(17), Bytes(9, 'a'), {0x80}, Bytes(7, 'b'), {0}}),
         STATUS_INVALID_LOCAL_PORT},
        {"string length past the message cap", "s", le32(0x8000001), STATUS_NAME_TOO_LONG},
        {"path ending in /", "o", cat({le32(3), {'/', 'a', '/', 0}}), STATUS_OBJECT_NAME_INVALID},
        {"array length 67108865", "ay", le32(0x4000001), STATUS_BUFFER_OVERFLOW},
        {"array past the end", "ay", cat({le32(4), {1, 2}}), STATUS_NO_DATA_DETECTED},
        {"array of u32 cut in the last element", "au", cat({le32(6), le32(1), {1, 0}}), STATUS_NO_DATA_DETECTED},
        {"array of booleans holding 3", "ab", cat({le32(4), le32(3)}), STATUS_INVALID_FRAME_LENGTH},
        {"empty int64 array without its padding", "ax", le32(0), STATUS_NO_DATA_DETECTED},
        {"variant of two types", "v", {2, 'i', 'i', 0, 1, 0, 0, 0, 2, 0, 0, 0}, STATUS_INVALID_FRAME_LENGTH},
        {"variant of a bad signature", "v", {1, 'z', 0}, STATUS_INVALID_SIGNATURE},
        {"variant signature not NUL-terminated", "v", {1, 'y', 'y', 0}, STATUS_INVALID_LOCAL_PORT},
        {"signature short", "g", {3, 'i', 'i'}, STATUS_NO_DATA_DETECTED},
        {"signature malformed", "g", {2, '(', ')', 0}, STATUS_INVALID_SIGNATURE},
        {"dict element cut", "a{yy}", cat({le32(8), {0, 0, 0, 0}, {1}}), STATUS_NO_DATA_DETECTED},
    };
    for (const Case &c : cases) {
        auto [status, value] = Read(c.Signature, c.Data);
        EXPECT_EQ(status, c.Status) << c.Name;
    }
}

// Every prefix of valid wire data fails short, never reading past it.
TEST(DbusWire, EveryTruncationIsShort)
{
    DbusSignatureParseResult sig = ParseDbusSignature("a{sv}", 10);
    ValuePtr dict(CreateDbusArray(sig.m_Types[0], 0));
    DbusTypeNode entryType;
    ASSERT_EQ(entryType.CopyFrom(sig.m_Types[0].GetChildren()[0]), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        auto *entry = static_cast<DbusDictEntry *>(CreateDbusValueForType(entryType));
        entry->m_Key = CreateDbusString(("key" + std::to_string(i)).c_str());
        DbusValue *inner = new DbusUInt64(i);
        entry->m_Value = CreateDbusVariant(inner);
        DbusValue *raw = entry;
        ASSERT_EQ(static_cast<DbusArray *>(dict.get())->Append(raw), STATUS_SUCCESS);
    }
    for (DbusByteOrder order : {DbusLittleEndian, DbusBigEndian}) {
        Bytes wire = Wire(*dict, order);
        for (size_t n = 0; n < wire.size(); ++n) {
            // A copy of exactly n bytes, so a read past it is caught by ASan.
            std::unique_ptr<UCHAR[]> copy(new UCHAR[n == 0 ? 1 : n]);
            memcpy(copy.get(), wire.data(), n);
            ValuePtr value = Empty("a{sv}");
            DbusReader reader = DbusReader::Over(copy.get(), static_cast<ULONG>(n));
            EXPECT_EQ(value->Unmarshal(order, reader), STATUS_NO_DATA_DETECTED) << n;
            EXPECT_LE(reader.m_Position, n);
        }
    }
}

TEST(DbusText, EveryClass)
{
    struct Case {
        const char *Name;
        std::function<ValuePtr()> Value;
        std::string Text;
    };
    auto entry = [](DbusValue *key, DbusValue *value) {
        DbusTypeNode node('e');
        node.GetChildren().Append(DbusTypeNode(key != nullptr ? static_cast<char>(key->GetTypeCode()) : 's'));
        node.GetChildren().Append(DbusTypeNode('v'));
        auto *e = static_cast<DbusDictEntry *>(CreateDbusValueForType(node));
        e->m_Key = key;
        e->m_Value = value;
        return ValuePtr(e);
    };
    const Case cases[] = {
        {"boolean", [] { return Make<DbusBoolean>(true); }, "true"},
        {"false", [] { return Make<DbusBoolean>(false); }, "false"},
        {"byte", [] { return Make<DbusByte>(255); }, "255"},
        {"int16", [] { return Make<DbusInt16>(int16_t{-1}); }, "-1"},
        {"uint16", [] { return Make<DbusUInt16>(uint16_t{65535}); }, "65535"},
        {"int32", [] { return Make<DbusInt32>(INT32_MIN); }, "-2147483648"},
        {"uint32", [] { return Make<DbusUInt32>(4294967295u); }, "4294967295"},
        {"int64", [] { return Make<DbusInt64>(INT64_MIN); }, "-9223372036854775808"},
        {"uint64", [] { return Make<DbusUInt64>(UINT64_MAX); }, "18446744073709551615"},
        {"double", [] { return Make<DbusDouble>(0.0); }, "0.000000e+00"},
        {"double 1.5", [] { return Make<DbusDouble>(1.5); }, "1.500000e+00"},
        {"nan", [] { return Make<DbusDouble>(NAN); }, "null"},
        {"infinity", [] { return Make<DbusDouble>(-INFINITY); }, "null"},
        {"fd", [] { return Make<DbusUnixFd>(3u); }, "3"},
        {"escapes", [] { return Str("\"\\\n"); }, "\"\\\"\\\\\\n\""},
        {"named controls", [] { return Str("\b\t\f\r"); }, "\"\\b\\t\\f\\r\""},
        {"other controls", [] { return Str("a\x1b[31m\x01\x7f"); }, "\"a\\u001b[31m\\u0001\x7f\""},
        {"utf-8 kept", [] { return Str("Grüße"); }, "\"Grüße\""},
        {"embedded NUL dropped", [] { return ValuePtr(CreateDbusStringBytes("a\0b", 3)); }, "\"ab\""},
        {"path", [] { return ValuePtr(CreateDbusObjectPath("/org/x")); }, "\"/org/x\""},
        {"signature",
         [] {
             ValuePtr g = Empty("g");
             static_cast<DbusSignature *>(g.get())->m_Types = ParseDbusSignature("a{sv}i", 10).m_Types;
             return g;
         },
         "\"a{sv}i\""},
        {"empty variant", [] { return Empty("v"); }, "null"},
        {"variant of x", [] { return Variant(Str("x")); }, "\"x\""},
        {"empty array", [] { return Empty("ai"); }, "[ ]"},
        {"array 1 2 3",
         [] {
             std::vector<ValuePtr> e;
             for (int i = 1; i <= 3; ++i) {
                 e.push_back(Make<DbusInt32>(i));
             }
             return ArrayOf("ai", std::move(e));
         },
         "[ 1, 2, 3 ]"},
        {"array with a hole",
         [] {
             ValuePtr a(CreateDbusArray(NodeOf("ai"), 3));
             auto *array = static_cast<DbusArray *>(a.get());
             array->m_Elements[0] = new DbusInt32(1);
             array->m_Elements[2] = new DbusInt32(3);
             return a;
         },
         "[ 1, null, 3 ]"},
        {"struct", [] { return Empty("(sb)"); }, "[ \"\", false ]"},
        {"entry with string key", [=] { return entry(CreateDbusString("k"), nullptr); }, "{ \"k\": null }"},
        {"entry with u32 key",
         [=] {
             DbusValue *inner = new DbusByte(1);
             return entry(new DbusUInt32(1), CreateDbusVariant(inner));
         },
         "{ \"null\": 1 }"},
    };
    for (const Case &c : cases) {
        ValuePtr v = c.Value();
        DbusStringStorage text;
        ASSERT_EQ(text.AppendCStr("> "), STATUS_SUCCESS);
        ASSERT_EQ(v->ToText(text), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(std::string(text.CStr(), text.Length()), "> " + c.Text) << c.Name;
    }
}

TEST(DbusText, PackedArraysRenderLikeBuiltOnes)
{
    Bytes wire = {8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto [status, value] = Read("ax", wire);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Text(*value), "[ -1 ]");
    auto [status2, bools] = Read("ab", Bytes{8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(status2, STATUS_SUCCESS);
    EXPECT_EQ(Text(*bools), "[ true, false ]");
}

TEST(DbusText, AFailedAppendLeavesTheTargetUnchanged)
{
    qv::testing::PoolCounters counters;
    {
        // Nested containers and a string long enough to need heap blocks.
        std::vector<ValuePtr> e;
        e.push_back(Variant(Str("a string long enough to leave the inline buffer \"quoted\"")));
        e.push_back(Variant(Make<DbusInt32>(5)));
        e.push_back(Variant(Empty("(sd)")));
        ValuePtr list = ArrayOf("av", std::move(e));
        const std::string full = "[ \"a string long enough to leave the inline buffer \\\"quoted\\\"\", 5, [ \"\", "
                                 "0.000000e+00 ] ]";
        bool sawFailure = false;
        for (LONG64 failAfter = 0; failAfter < 200; ++failAfter) {
            DbusStringStorage target;
            ASSERT_EQ(target.AppendCStr("kept text"), STATUS_SUCCESS);
            DbusFailAllocationsAfterForTest(failAfter);
            NTSTATUS status = list->ToText(target);
            DbusFailAllocationsAfterForTest(-1);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(target.CStr(), "kept text" + full);
                break;
            }
            sawFailure = true;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_STREQ(target.CStr(), "kept text") << failAfter;
        }
        EXPECT_TRUE(sawFailure);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

} // namespace
