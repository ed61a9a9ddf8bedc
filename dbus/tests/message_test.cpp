// Messages: building, encoding in both orders, parsing and the limits the
// parser holds received bytes to.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbus/dbus_message.h"
#include "runtime/testing/pool_counters.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Composes little-endian messages field by field, so tests can write what
// the builder never would.
class RawMessage {
public:
    RawMessage(UCHAR type, ULONG serial) : m_Type(type), m_Serial(serial) {}

    RawMessage &Text(UCHAR code, char sig, const std::string &text)
    {
        Align(m_Fields, 8);
        m_Fields.insert(m_Fields.end(), {code, 1, UCHAR(sig), 0});
        if (sig == 'g') {
            m_Fields.push_back(UCHAR(text.size()));
        } else {
            Put32(m_Fields, ULONG(text.size()));
        }
        m_Fields.insert(m_Fields.end(), text.begin(), text.end());
        m_Fields.push_back(0);
        return *this;
    }
    RawMessage &U32(UCHAR code, ULONG value)
    {
        Align(m_Fields, 8);
        m_Fields.insert(m_Fields.end(), {code, 1, 'u', 0});
        Put32(m_Fields, value);
        return *this;
    }
    RawMessage &Body(const std::string &signature, Bytes body)
    {
        Text(8, 'g', signature);
        m_Body = std::move(body);
        return *this;
    }
    RawMessage &Version(UCHAR version)
    {
        m_Version = version;
        return *this;
    }
    RawMessage &BodyLength(ULONG length)
    {
        m_BodyLength = length;
        m_BodyLengthSet = true;
        return *this;
    }
    Bytes Build() const
    {
        Bytes out = {'l', m_Type, 0, m_Version};
        Put32(out, m_BodyLengthSet ? m_BodyLength : ULONG(m_Body.size()));
        Put32(out, m_Serial);
        Bytes fields = m_Fields;
        // Field offsets were counted from 0; the elements start at 16.
        Put32(out, ULONG(fields.size()));
        out.insert(out.end(), fields.begin(), fields.end());
        Align(out, 8);
        out.insert(out.end(), m_Body.begin(), m_Body.end());
        return out;
    }

    static void Put32(Bytes &b, ULONG v)
    {
        Align(b, 4);
        for (int i = 0; i < 4; ++i) {
            b.push_back(UCHAR(v >> (8 * i)));
        }
    }
    static void Align(Bytes &b, size_t a)
    {
        while (b.size() % a != 0) {
            b.push_back(0);
        }
    }

private:
    UCHAR m_Type;
    ULONG m_Serial;
    UCHAR m_Version = 1;
    ULONG m_BodyLength = 0;
    bool m_BodyLengthSet = false;
    Bytes m_Fields;
    Bytes m_Body;
};

RawMessage Call(ULONG serial = 1)
{
    RawMessage m(DbusMessageMethodCall, serial);
    m.Text(DbusFieldPath, 'o', "/a").Text(DbusFieldMember, 's', "M");
    return m;
}

NTSTATUS ParseBytes(const Bytes &bytes, DbusMessage &message, ULONG *consumed = nullptr)
{
    // An exact-size copy, so a read past the end is caught by ASan.
    std::unique_ptr<UCHAR[]> copy(new UCHAR[bytes.size()]);
    if (!bytes.empty()) {
        memcpy(copy.get(), bytes.data(), bytes.size());
    }
    DbusReader reader = DbusReader::Over(copy.get(), ULONG(bytes.size()));
    NTSTATUS status = message.Parse(reader);
    EXPECT_LE(reader.m_Position, bytes.size());
    if (consumed != nullptr) {
        *consumed = reader.m_Position;
    }
    return status;
}

Bytes Encode(const DbusMessage &message, DbusByteOrder order)
{
    DbusByteBuffer buffer;
    EXPECT_EQ(message.Marshal(order, buffer), STATUS_SUCCESS);
    return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

std::string FieldText(const DbusMessage &m, ULONG code)
{
    const DbusValue *v = m.GetHeaderField(code);
    if (v == nullptr) {
        return "<none>";
    }
    if (v->GetTypeCode() == 's') {
        return static_cast<const DbusString *>(v)->Text().CStr();
    }
    if (v->GetTypeCode() == 'o') {
        return static_cast<const DbusObjectPath *>(v)->Text().CStr();
    }
    DbusStringStorage text;
    v->ToText(text);
    return text.CStr();
}

DbusMessage Hello()
{
    DbusMessageResult r = DbusMessage::BuildMethodCall(0, 1, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                       "org.freedesktop.DBus", "Hello");
    EXPECT_EQ(r.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(r.m_Message.SetEmptyBody(), STATUS_SUCCESS);
    return std::move(r.m_Message);
}

TEST(DbusMessage, HelloIsTheDocumented136Bytes)
{
    auto field = [](Bytes &out, UCHAR code, char sig, const std::string &text) {
        RawMessage::Align(out, 8);
        out.insert(out.end(), {code, 1, UCHAR(sig), 0});
        RawMessage::Put32(out, ULONG(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    };
    Bytes expected = {0x6C, 0x01, 0x00, 0x01, 0, 0, 0, 0, 1, 0, 0, 0, 0x76, 0, 0, 0};
    field(expected, 1, 'o', "/org/freedesktop/DBus");
    EXPECT_EQ(expected.size(), 46u);
    field(expected, 2, 's', "org.freedesktop.DBus");
    field(expected, 3, 's', "Hello");
    field(expected, 6, 's', "org.freedesktop.DBus");
    RawMessage::Align(expected, 8);
    EXPECT_EQ(expected.size(), 128u);
    expected.insert(expected.end(), {8, 1, 'g', 0, 0, 0, 0, 0});
    ASSERT_EQ(expected.size(), 136u);

    DbusMessage hello = Hello();
    Bytes little = Encode(hello, DbusLittleEndian);
    EXPECT_EQ(little, expected);

    Bytes big = Encode(hello, DbusBigEndian);
    ASSERT_EQ(big.size(), 136u);
    EXPECT_EQ(big[0], 'B');
    EXPECT_EQ(Bytes(big.begin() + 8, big.begin() + 16), (Bytes{0, 0, 0, 1, 0, 0, 0, 0x76}));

    for (const Bytes *wire : {&little, &big}) {
        DbusMessage parsed;
        ULONG consumed = 0;
        ASSERT_EQ(ParseBytes(*wire, parsed, &consumed), STATUS_SUCCESS);
        EXPECT_EQ(consumed, 136u);
        EXPECT_EQ(parsed.GetType(), DbusMessageMethodCall);
        EXPECT_EQ(parsed.GetFlags(), 0);
        EXPECT_EQ(parsed.GetSerial(), 1u);
        EXPECT_EQ(FieldText(parsed, DbusFieldPath), "/org/freedesktop/DBus");
        EXPECT_EQ(FieldText(parsed, DbusFieldInterface), "org.freedesktop.DBus");
        EXPECT_EQ(FieldText(parsed, DbusFieldMember), "Hello");
        EXPECT_EQ(FieldText(parsed, DbusFieldDestination), "org.freedesktop.DBus");
        EXPECT_EQ(FieldText(parsed, DbusFieldSignature), "\"\"");
        EXPECT_EQ(parsed.Body().Count(), 0u);
        // Re-encoded in the order it came in, it is the same bytes.
        EXPECT_EQ(Encode(parsed, wire == &little ? DbusLittleEndian : DbusBigEndian), *wire);
    }
}

// A parsed message writes back the bytes it came from only while nothing
// has changed it; a setter or a new serial sends it through its values.
TEST(DbusMessage, ReceivedBytesAreReusedOnlyWhileUnchanged)
{
    Bytes little = Encode(Hello(), DbusLittleEndian);
    DbusMessage parsed;
    ASSERT_EQ(ParseBytes(little, parsed), STATUS_SUCCESS);
    EXPECT_EQ(Encode(parsed, DbusLittleEndian), little);
    DbusByteBuffer values;
    ASSERT_EQ(parsed.MarshalValues(DbusLittleEndian, values), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(values.Data(), values.Data() + values.Length()), little);

    parsed.m_Serial = 9;
    DbusMessage reread;
    ASSERT_EQ(ParseBytes(Encode(parsed, DbusLittleEndian), reread), STATUS_SUCCESS);
    EXPECT_EQ(reread.GetSerial(), 9u);

    ASSERT_EQ(parsed.SetStringField(DbusFieldMember, "Goodbye"), STATUS_SUCCESS);
    ASSERT_EQ(ParseBytes(Encode(parsed, DbusLittleEndian), reread), STATUS_SUCCESS);
    EXPECT_EQ(FieldText(reread, DbusFieldMember), "Goodbye");
    DbusValue *flag = new DbusBoolean(false);
    ASSERT_EQ(parsed.SetBody1(flag), STATUS_SUCCESS);
    ASSERT_EQ(ParseBytes(Encode(parsed, DbusLittleEndian), reread), STATUS_SUCCESS);
    ASSERT_EQ(reread.Body().Count(), 1u);
    EXPECT_EQ(FieldText(reread, DbusFieldSignature), "\"b\"");

    // Moved, the bytes go with the message.
    DbusMessage moved = std::move(reread);
    EXPECT_EQ(Encode(moved, DbusBigEndian)[0], 'B');
    DbusMessage twice;
    ASSERT_EQ(ParseBytes(Encode(moved, DbusLittleEndian), twice), STATUS_SUCCESS);
    EXPECT_EQ(FieldText(twice, DbusFieldMember), "Goodbye");
}

TEST(DbusMessage, BodiesRoundTripInBothOrders)
{
    qv::testing::PoolCounters counters;
    {
        DbusMessageResult r = DbusMessage::BuildMethodCall(3, 77, "/org/freedesktop/systemd1",
                                                           "org.freedesktop.systemd1", nullptr, "DisableUnitFiles");
        ASSERT_EQ(r.m_Status, STATUS_SUCCESS);
        DbusSignatureParseResult as = ParseDbusSignature("as", 10);
        DbusArray *units = CreateDbusArray(as.m_Types[0], 0);
        for (const char *name : {"a.service", "b.timer"}) {
            DbusValue *s = CreateDbusString(name);
            ASSERT_EQ(units->Append(s), STATUS_SUCCESS);
        }
        DbusValue *array = units;
        DbusValue *flag = new DbusBoolean(true);
        ASSERT_EQ(r.m_Message.SetBodyArrayBool(array, flag), STATUS_SUCCESS);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(FieldText(r.m_Message, DbusFieldSignature), "\"asb\"");
        for (DbusByteOrder order : {DbusLittleEndian, DbusBigEndian}) {
            Bytes wire = Encode(r.m_Message, order);
            DbusMessage parsed;
            ASSERT_EQ(ParseBytes(wire, parsed), STATUS_SUCCESS);
            EXPECT_EQ(parsed.GetFlags(), 3);
            EXPECT_EQ(parsed.GetSerial(), 77u);
            ASSERT_EQ(parsed.Body().Count(), 2u);
            EXPECT_TRUE(parsed.Body()[0]->Equals(*r.m_Message.Body()[0]));
            EXPECT_TRUE(parsed.Body()[1]->Equals(*r.m_Message.Body()[1]));
            EXPECT_EQ(Encode(parsed, order), wire);
        }
        // A second parse into the same message replaces what it held.
        DbusMessage reused;
        ASSERT_EQ(ParseBytes(Encode(r.m_Message, DbusLittleEndian), reused), STATUS_SUCCESS);
        ASSERT_EQ(ParseBytes(Encode(Hello(), DbusLittleEndian), reused), STATUS_SUCCESS);
        EXPECT_EQ(reused.Body().Count(), 0u);
        // A failed parse leaves it as it was.
        EXPECT_EQ(ParseBytes(Bytes{'l', 1, 0}, reused), STATUS_NO_DATA_DETECTED);
        EXPECT_EQ(FieldText(reused, DbusFieldMember), "Hello");
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

TEST(DbusMessage, BuilderAndSetterRefusals)
{
    qv::testing::PoolCounters counters;
    {
        EXPECT_EQ(DbusMessage::BuildMethodCall(4, 1, "/", "d", nullptr, "M").m_Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(DbusMessage::BuildMethodCall(3, 1, "/", "d", nullptr, "M").m_Status, STATUS_SUCCESS);
        EXPECT_EQ(DbusMessage::BuildMethodCall(0, 1, "/bad/", "d", nullptr, "M").m_Status, STATUS_UNSUCCESSFUL);
        DbusMessage m = std::move(DbusMessage::BuildMethodCall(0, 1, "/", "d", nullptr, "M").m_Message);
        EXPECT_EQ(m.SetObjectPathField(DbusFieldMember, "/x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.SetStringField(DbusFieldPath, "x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.SetStringField(0, "x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.SetStringField(10, "x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.SetSignatureField(DbusFieldSignature, "a{"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(FieldText(m, DbusFieldMember), "M");
        std::string cap(60000, 'm');
        EXPECT_EQ(m.SetStringField(DbusFieldMember, cap.c_str()), STATUS_SUCCESS);
        cap += 'm';
        EXPECT_EQ(m.SetStringField(DbusFieldMember, cap.c_str()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(FieldText(m, DbusFieldMember).size(), 60000u);
        // Setting again replaces the field; the array still holds one per code.
        EXPECT_EQ(m.SetStringField(DbusFieldMember, "Again"), STATUS_SUCCESS);
        EXPECT_EQ(FieldText(m, DbusFieldMember), "Again");
        DbusValue *none = nullptr;
        EXPECT_EQ(m.SetBody1(none), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

TEST(DbusMessage, ParseRefusals)
{
    Bytes hello;
    {
        DbusMessage h = Hello();
        hello = Encode(h, DbusLittleEndian);
    }
    Bytes badOrder = hello;
    badOrder[0] = 'L';
    Bytes version2 = hello;
    version2[3] = 2;
    Bytes type0 = hello;
    type0[1] = 0;
    Bytes type5 = hello;
    type5[1] = 5;
    Bytes serial0 = hello;
    serial0[8] = 0;
    Bytes trailing = Call().Body("y", {7, 8}).Build();
    struct Case {
        const char *Name;
        Bytes Data;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"first byte L", badOrder, STATUS_INVALID_LOCAL_PORT},
        {"version 2", version2, STATUS_LFO_BAD_MESSAGE},
        {"type 0", type0, STATUS_INVALID_LOCAL_PORT},
        {"type 5", type5, STATUS_INVALID_LOCAL_PORT},
        {"serial 0", serial0, STATUS_INVALID_LOCAL_PORT},
        {"nothing", {}, STATUS_NO_DATA_DETECTED},
        {"three bytes", {'l', 1, 0}, STATUS_NO_DATA_DETECTED},
        {"header code 0", Call().Text(0, 's', "x").Build(), STATUS_INVALID_LOCAL_PORT},
        {"header code 10 is ignored", Call().Text(10, 's', "x").Build(), STATUS_SUCCESS},
        {"header code 255 is ignored", Call().U32(255, 1).Build(), STATUS_SUCCESS},
        {"a repeated code", Call().Text(DbusFieldMember, 's', "N").Build(), STATUS_INVALID_LOCAL_PORT},
        {"PATH as a string", RawMessage(1, 1).Text(1, 's', "/a").Text(3, 's', "M").Build(), STATUS_INVALID_LOCAL_PORT},
        {"REPLY_SERIAL as a string", RawMessage(2, 1).Text(5, 's', "1").Build(), STATUS_INVALID_LOCAL_PORT},
        {"call without MEMBER", RawMessage(1, 1).Text(1, 'o', "/a").Build(), STATUS_INVALID_LOCAL_PORT},
        {"call without PATH", RawMessage(1, 1).Text(3, 's', "M").Build(), STATUS_INVALID_LOCAL_PORT},
        {"return without REPLY_SERIAL", RawMessage(2, 1).Build(), STATUS_INVALID_LOCAL_PORT},
        {"return", RawMessage(2, 1).U32(5, 9).Build(), STATUS_SUCCESS},
        {"error without ERROR_NAME", RawMessage(3, 1).U32(5, 9).Build(), STATUS_INVALID_LOCAL_PORT},
        {"error", RawMessage(3, 1).Text(4, 's', "e.E").U32(5, 9).Build(), STATUS_SUCCESS},
        {"signal without INTERFACE", RawMessage(4, 1).Text(1, 'o', "/a").Text(3, 's', "S").Build(),
         STATUS_INVALID_LOCAL_PORT},
        {"signal", RawMessage(4, 1).Text(1, 'o', "/a").Text(2, 's', "i.I").Text(3, 's', "S").Build(), STATUS_SUCCESS},
        {"body bytes left over", trailing, STATUS_INVALID_LOCAL_PORT},
        {"body without a signature", Call().BodyLength(8).Build(), STATUS_NO_DATA_DETECTED},
        {"body length past the end", Call().Body("y", {7}).BodyLength(9).Build(), STATUS_NO_DATA_DETECTED},
        {"body length past the message cap", Call().Body("y", {7}).BodyLength(0x8000000).Build(),
         STATUS_BUFFER_OVERFLOW},
        {"value past the body length", Call().Body("u", {1, 0, 0, 0}).BodyLength(2).Build(), STATUS_NO_DATA_DETECTED},
        {"empty signature, empty body", Call().Body("", {}).Build(), STATUS_SUCCESS},
        {"signature field not a signature", Call().Text(8, 's', "y").Build(), STATUS_INVALID_LOCAL_PORT},
        {"field array length past the end",
         [] {
             Bytes b = Call().Build();
             b[12] = 0xF0;
             return b;
         }(),
         STATUS_NO_DATA_DETECTED},
    };
    qv::testing::PoolCounters counters;
    for (const Case &c : cases) {
        DbusMessage m;
        EXPECT_EQ(ParseBytes(c.Data, m), c.Status) << c.Name;
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
}

// Any prefix of a valid message is incomplete, never malformed: the
// transport waits for the rest.
TEST(DbusMessage, EveryPrefixIsShort)
{
    Bytes whole = Call().Text(DbusFieldInterface, 's', "org.example.I").Body("a{sv}", {}).Build();
    DbusMessageResult r = DbusMessage::BuildMethodCall(0, 5, "/o", "d.D", "i.I", "M");
    DbusSignatureParseResult t = ParseDbusSignature("a(sv)", 10);
    DbusArray *array = CreateDbusArray(t.m_Types[0], 0);
    DbusValue *raw = array;
    ASSERT_EQ(r.m_Message.SetBody1(raw), STATUS_SUCCESS);
    for (DbusByteOrder order : {DbusLittleEndian, DbusBigEndian}) {
        Bytes wire = Encode(r.m_Message, order);
        for (size_t n = 0; n < wire.size(); ++n) {
            DbusMessage m;
            EXPECT_EQ(ParseBytes(Bytes(wire.begin(), wire.begin() + n), m), STATUS_NO_DATA_DETECTED) << n;
        }
    }
    (void)whole;
}

// The protocol's limits: nesting, sizes and the memory a parse may hold.
TEST(DbusMessageLimits, NestingDepths)
{
    auto nestedArrays = [](int depth) {
        // depth arrays around a byte, each holding one element.
        Bytes body;
        std::vector<size_t> lengths;
        for (int i = 0; i < depth; ++i) {
            RawMessage::Align(body, 4);
            lengths.push_back(body.size());
            body.insert(body.end(), {0, 0, 0, 0});
        }
        body.push_back(9);
        for (int i = depth - 1; i >= 0; --i) {
            ULONG length = ULONG(body.size() - lengths[i] - 4);
            memcpy(&body[lengths[i]], &length, 4);
        }
        return Call().Body(std::string(depth, 'a') + "y", body).Build();
    };
    auto nestedStructs = [](int depth) {
        return Call().Body(std::string(depth, '(') + "y" + std::string(depth, ')'), {9}).Build();
    };
    // Variants inside variants: each level a one-type signature "v".
    auto nestedVariants = [](int depth, const std::string &innermostSig = "y") {
        Bytes body;
        for (int i = 0; i + 1 < depth; ++i) {
            body.insert(body.end(), {1, 'v', 0});
        }
        body.insert(body.end(), {UCHAR(innermostSig.size())});
        body.insert(body.end(), innermostSig.begin(), innermostSig.end());
        body.push_back(0);
        if (innermostSig == "ay") {
            RawMessage::Align(body, 4);
            body.insert(body.end(), {0, 0, 0, 0});
        } else {
            body.push_back(9);
        }
        return Call().Body("v", body).Build();
    };
    // Structs inside arrays, each array holding the next and the innermost
    // one empty: the signature's depth is checked even where no value is.
    auto mixed = [](int arrays, int structs) {
        std::string sig = std::string(arrays, 'a') + std::string(structs, '(') + "y" + std::string(structs, ')');
        Bytes body;
        std::vector<size_t> lengths;
        for (int i = 0; i < arrays; ++i) {
            RawMessage::Align(body, 4);
            lengths.push_back(body.size());
            body.insert(body.end(), {0, 0, 0, 0});
        }
        RawMessage::Align(body, 8);
        for (int i = 0; i + 1 < arrays; ++i) {
            ULONG length = ULONG(body.size() - lengths[i] - 4);
            memcpy(&body[lengths[i]], &length, 4);
        }
        return std::make_pair(sig, body);
    };
    // structs around arrays of dict entries from bytes, the outermost
    // array empty.
    auto dicts = [](int structs, int entries) {
        std::string sig = std::string(structs, '(');
        for (int i = 0; i < entries; ++i) {
            sig += "a{y";
        }
        sig += "y" + std::string(entries, '}') + std::string(structs, ')');
        return Call().Body(sig, {0, 0, 0, 0, 0, 0, 0, 0}).Build();
    };
    // outer structs around a variant holding inner structs around a byte.
    auto structsInVariant = [](int outer, int inner) {
        std::string innerSig = std::string(inner, '(') + "y" + std::string(inner, ')');
        Bytes body = {UCHAR(innerSig.size())};
        body.insert(body.end(), innerSig.begin(), innerSig.end());
        body.push_back(0);
        RawMessage::Align(body, 8);
        body.push_back(9);
        return Call().Body(std::string(outer, '(') + "v" + std::string(outer, ')'), body).Build();
    };
    struct Case {
        const char *Name;
        Bytes Data;
        NTSTATUS Status;
    };
    auto [sig64, body64] = mixed(32, 32);
    std::vector<Case> cases = {
        {"32 arrays", nestedArrays(32), STATUS_SUCCESS},
        {"33 arrays", nestedArrays(33), STATUS_INVALID_SIGNATURE},
        {"32 structs", nestedStructs(32), STATUS_SUCCESS},
        {"33 structs", nestedStructs(33), STATUS_INVALID_SIGNATURE},
        {"64 variants", nestedVariants(64), STATUS_SUCCESS},
        {"65 variants", nestedVariants(65), STATUS_INVALID_SIGNATURE},
        {"63 variants around an array", nestedVariants(63, "ay"), STATUS_SUCCESS},
        {"64 variants around an array", nestedVariants(64, "ay"), STATUS_INVALID_SIGNATURE},
        {"32 arrays of 32 structs", Call().Body(sig64, body64).Build(), STATUS_SUCCESS},
        {"32 arrays of 33 structs", Call().Body(mixed(32, 33).first, mixed(32, 33).second).Build(),
         STATUS_INVALID_SIGNATURE},
        // Dict entries nest 32 deep apart from structs, as the reference
        // library counts them; the total stays at 64.
        {"20 structs around 13 dict entries", dicts(20, 13), STATUS_SUCCESS},
        {"16 structs around 24 dict entries", dicts(16, 24), STATUS_SUCCESS},
        {"32 dict entries", dicts(0, 32), STATUS_SUCCESS},
        {"17 structs around 24 dict entries: 65 in all", dicts(17, 24), STATUS_INVALID_SIGNATURE},
        // Across variants only the total counts.
        {"20 structs in a variant in 20 structs", structsInVariant(20, 20), STATUS_SUCCESS},
        {"32 structs in a variant in 31 structs", structsInVariant(31, 32), STATUS_SUCCESS},
        {"33 structs in a variant", structsInVariant(1, 33), STATUS_INVALID_SIGNATURE},
    };
    for (const Case &c : cases) {
        DbusMessage m;
        EXPECT_EQ(ParseBytes(c.Data, m), c.Status) << c.Name;
    }
}

TEST(DbusMessageLimits, VariantBombIsRefusedWithoutDeepRecursion)
{
    // 4 KiB of "v inside v": refused at the 65th level, however deep the
    // bytes go, so the stack never sees more than 64 levels.
    Bytes body;
    while (body.size() < 4096) {
        body.insert(body.end(), {1, 'v', 0});
    }
    body.insert(body.end(), {1, 'y', 0, 1});
    DbusMessage m;
    EXPECT_EQ(ParseBytes(Call().Body("v", body).Build(), m), STATUS_INVALID_SIGNATURE);
}

TEST(DbusMessageLimits, A64MiBByteArrayParsesWithinTheMemoryBound)
{
    const ULONG length = 0x4000000;
    Bytes body(4 + length, 0);
    memcpy(body.data(), &length, 4);
    body[4 + length - 1] = 0x5A;
    Bytes wire = Call().Body("ay", std::move(body)).Build();
    qv::testing::PoolCounters counters;
    {
        DbusMessage m;
        ASSERT_EQ(ParseBytes(wire, m), STATUS_SUCCESS);
        const DbusArray *array = static_cast<const DbusArray *>(m.Body()[0]);
        EXPECT_TRUE(array->IsPacked());
        EXPECT_EQ(array->ElementCount(), length);
        EXPECT_EQ(array->PackedData()[length - 1], 0x5A);
        EXPECT_LT(counters.MaxBytes(QV_TAG_DBUS), LONG64(wire.size()) + (1 << 20));
        // One byte more of data is past the protocol's array limit.
    }
    EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0);
    ULONG more = length + 1;
    memcpy(&wire[wire.size() - length - 4], &more, 4);
    DbusMessage m;
    EXPECT_EQ(ParseBytes(wire, m), STATUS_BUFFER_OVERFLOW);
}

TEST(DbusMessageLimits, ParsedMemoryStaysWithinTheStatedMultiple)
{
    // Shapes that cost the most memory per wire byte; each stays within
    // the bound the reader enforces, or is refused by it.
    struct Shape {
        const char *Signature;
        Bytes Element;
        size_t Alignment;
    };
    // Elements are given whole; the padding that follows the last one is no
    // part of the array.
    const Shape shapes[] = {
        {"aay", {0, 0, 0, 0}, 4}, {"a(y)", {7}, 8},           {"av", {1, 'y', 0, 5}, 1},
        {"ag", {0, 0}, 1},        {"as", {0, 0, 0, 0, 0}, 4}, {"a{yv}", {1, 1, 'y', 0, 2}, 8},
    };
    for (const Shape &shape : shapes) {
        Bytes body = {0, 0, 0, 0};
        RawMessage::Align(body, shape.Alignment);
        size_t start = body.size();
        while (body.size() < start + 400000) {
            RawMessage::Align(body, shape.Alignment);
            body.insert(body.end(), shape.Element.begin(), shape.Element.end());
        }
        ULONG length = ULONG(body.size() - start);
        memcpy(body.data(), &length, 4);
        Bytes wire = Call().Body(shape.Signature, body).Build();
        qv::testing::PoolCounters counters;
        DbusMessage m;
        NTSTATUS status = ParseBytes(wire, m);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_QUOTA_EXCEEDED)
            << shape.Signature << " " << std::hex << status;
        LONG64 bound = LONG64(wire.size() * DbusReader::kMemoryFactor + DbusReader::kMemoryAllowance);
        EXPECT_LE(counters.MaxBytes(QV_TAG_DBUS), bound) << shape.Signature;
    }
}

// Arrays of 30,000 small containers, as the bus relays them: the memory
// bound counts what the parse holds, so each parses.
TEST(DbusMessageLimits, ThirtyThousandSmallContainersParse)
{
    struct Shape {
        const char *Signature;
        Bytes Element; // without the padding that follows it
        size_t Alignment;
    };
    const Shape shapes[] = {
        {"av", {1, 'y', 0, 5}, 1},       {"aay", {0, 0, 0, 0}, 4}, {"aav", {0, 0, 0, 0}, 4}, {"a(y)", {7}, 8},
        {"a{yv}", {1, 1, 'y', 0, 2}, 8}, {"aas", {0, 0, 0, 0}, 4}, {"a(yy)", {1, 2}, 8},     {"ag", {1, 'y', 0}, 1},
    };
    for (const Shape &shape : shapes) {
        Bytes body = {0, 0, 0, 0};
        RawMessage::Align(body, shape.Alignment);
        size_t start = body.size();
        for (int i = 0; i < 30000; ++i) {
            RawMessage::Align(body, shape.Alignment);
            body.insert(body.end(), shape.Element.begin(), shape.Element.end());
        }
        ULONG length = ULONG(body.size() - start);
        memcpy(body.data(), &length, 4);
        qv::testing::PoolCounters counters;
        {
            DbusMessage m;
            ASSERT_EQ(ParseBytes(Call().Body(shape.Signature, body).Build(), m), STATUS_SUCCESS) << shape.Signature;
            EXPECT_EQ(static_cast<const DbusArray *>(m.Body()[0])->ElementCount(), 30000u) << shape.Signature;
        }
        EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0) << shape.Signature;
    }
}

// Padding is zero bytes wherever it stands: between values, after an
// array's length, inside header fields and before the body.
TEST(DbusMessageLimits, PaddingThatIsNotZeroIsRefused)
{
    struct Case {
        const char *Name;
        const char *Signature;
        Bytes Body;
        size_t Pad; // the body offset of a padding byte
    };
    const Case cases[] = {
        {"before an int64", "yt", {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 3},
        {"before a uint32", "yu", {1, 0, 0, 0, 2, 0, 0, 0}, 1},
        {"before a uint16", "yq", {1, 0, 2, 0}, 1},
        {"before a struct", "y(y)", {1, 0, 0, 0, 0, 0, 0, 0, 2}, 7},
        {"after an empty int64 array's length", "ax", {0, 0, 0, 0, 0, 0, 0, 0}, 5},
        {"between dict entries", "a{yy}", {10, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3, 4}, 12},
        {"inside a variant", "v", {1, 'u', 0, 0, 7, 0, 0, 0}, 3},
    };
    for (const Case &c : cases) {
        DbusMessage good;
        EXPECT_EQ(ParseBytes(Call().Body(c.Signature, c.Body).Build(), good), STATUS_SUCCESS) << c.Name;
        Bytes body = c.Body;
        body[c.Pad] = 0x80;
        DbusMessage m;
        EXPECT_EQ(ParseBytes(Call().Body(c.Signature, body).Build(), m), STATUS_INVALID_LOCAL_PORT) << c.Name;
    }
    // The header: PATH "/a" ends at 27 and MEMBER "M" at 42 (each field
    // starts at a multiple of 8), SIGNATURE "y" at 55 before the body at 56.
    Bytes wire = Call().Body("y", {7}).Build();
    ASSERT_EQ(wire.size(), 57u);
    DbusMessage good;
    ASSERT_EQ(ParseBytes(wire, good), STATUS_SUCCESS);
    for (size_t at : {size_t{27}, size_t{31}, size_t{45}, size_t{55}}) {
        ASSERT_EQ(wire[at], 0) << at;
        Bytes bad = wire;
        bad[at] = 1;
        DbusMessage m;
        EXPECT_EQ(ParseBytes(bad, m), STATUS_INVALID_LOCAL_PORT) << at;
    }
}

TEST(DbusMessageLimits, ContainerArraysKeepTheElementCap)
{
    // 500001 empty strings: past the per-array object cap.
    Bytes body = {0, 0, 0, 0};
    for (int i = 0; i < 500001; ++i) {
        RawMessage::Align(body, 4);
        body.insert(body.end(), {0, 0, 0, 0, 0});
    }
    ULONG length = ULONG(body.size() - 4);
    memcpy(body.data(), &length, 4);
    DbusMessage m;
    EXPECT_EQ(ParseBytes(Call().Body("as", body).Build(), m), STATUS_JSON_ARRAY_LIMIT);
}

TEST(DbusMessage, AllocationFailuresLeakNothing)
{
    DbusMessage source = Hello();
    DbusSignatureParseResult t = ParseDbusSignature("a{sv}", 10);
    DbusValue *dict = CreateDbusArray(t.m_Types[0], 0);
    ASSERT_EQ(source.SetBody1(dict), STATUS_SUCCESS);
    Bytes wire = Encode(source, DbusBigEndian);
    qv::testing::PoolCounters counters;
    for (LONG64 failAfter = 0; failAfter < 100; ++failAfter) {
        DbusMessage m;
        DbusFailAllocationsAfterForTest(failAfter);
        NTSTATUS status = ParseBytes(wire, m);
        DbusFailAllocationsAfterForTest(-1);
        if (NT_SUCCESS(status)) {
            break;
        }
        m.Destroy();
        EXPECT_EQ(counters.Objects(QV_TAG_DBUS), 0) << failAfter;
    }
}

} // namespace
