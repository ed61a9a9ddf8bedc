#include <gtest/gtest.h>

#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/object.h"
#include "inventory/interpreter/value_helpers.h"
#include "inventory/interpreter/vci_exception.h"

namespace {

using VCI::IntegerValue;

constexpr ULONG64 kTop = ~0ull;
constexpr ULONG64 kHalf = 1ull << 63;

IntegerValue S(LONG64 value) { return {1, static_cast<ULONG64>(value)}; }
IntegerValue U(ULONG64 value) { return {0, value}; }

TEST(InventoryValues, IntegerComparisons)
{
    struct Row {
        IntegerValue A, B;
        bool Less, Equal;
    };
    const Row rows[] = {
        {S(-1), U(0), true, false},    {U(0), S(-1), false, false},
        {S(-1), U(kTop), true, false}, {U(kHalf), S(0x7FFFFFFFFFFFFFFF), false, false},
        {S(5), U(5), false, true},     {U(kTop), U(kTop), false, true},
        {S(-2), S(-1), true, false},   {U(0), U(kTop), true, false},
        {S(0), U(0), false, true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.A.LessThan(row.B), row.Less);
        EXPECT_EQ(row.A.Equals(row.B), row.Equal);
        EXPECT_EQ(row.A.NotEquals(row.B), !row.Equal);
        EXPECT_EQ(row.A.GreaterOrEqual(row.B), !row.Less);
        EXPECT_EQ(row.A.LessThanReversed(row.B), !row.Less && !row.Equal);
        EXPECT_EQ(row.A.GreaterOrEqualReversed(row.B), row.Less || row.Equal);
    }
}

TEST(InventoryValues, IntegerConversions)
{
    ULONG64 u = 0;
    LONG64 s = 0;
    ULONG u32 = 77;
    EXPECT_EQ(U(0x7FFFFFFFFFFFFFFF).ToSigned(&s), STATUS_SUCCESS);
    EXPECT_EQ(U(kHalf).ToSigned(&s), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(S(-1).ToUnsigned(&u), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(u, kTop);
    EXPECT_EQ(S(0).ToUnsigned(&u), STATUS_SUCCESS);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(U(0x100000000).ToUnsigned32(&u32), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    u32 = 77;
    EXPECT_EQ(S(-5).ToUnsigned32(&u32), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(u32, 77u);
    EXPECT_EQ(U(kTop).ToUnsigned(&u), STATUS_SUCCESS);
}

VCI::Version V(std::initializer_list<ULONG> parts)
{
    VCI::Version version{VCI::PoolTagAllocator<ULONG>(VCI::QV_TAG_VCI_VECTOR)};
    version.assign(parts);
    return version;
}

TEST(InventoryValues, CellOrderAcrossKinds)
{
    VCI::VariableValue cells[] = {
        VCI::NotSet{}, VCI::ErrorCell{0},     VCI::ErrorCell{7},      UCHAR{0}, UCHAR{1},  S(-1),
        U(3),          VCI::VciWString(u"a"), VCI::VciWString(u"ab"), V({1}),   V({1, 0}), VCI::MakeByteVector(),
    };
    for (size_t i = 0; i + 1 < std::size(cells); ++i) {
        EXPECT_TRUE(VCI::CellLess(cells[i], cells[i + 1])) << i;
        EXPECT_FALSE(VCI::CellLess(cells[i + 1], cells[i])) << i;
    }
    EXPECT_FALSE(VCI::CellLess(S(7), U(7)));
    EXPECT_FALSE(VCI::CellLess(U(7), S(7)));
    EXPECT_TRUE(VCI::CellLess(VCI::VciWString(u"B"), VCI::VciWString(u"a")));
}

TEST(InventoryValues, CombineSetsWithDuplicates)
{
    VCI::Variable a;
    a.SetType(VCI::VARIABLE_TYPE_VERSION);
    a.AppendVersion(V({1, 0}));
    a.AppendVersion(V({1}));
    a.AppendVersion(V({1}));
    VCI::Variable b;
    b.SetType(VCI::VARIABLE_TYPE_VERSION);
    b.AppendVersion(V({1}));
    b.AppendVersion(V({2}));
    struct Row {
        UCHAR Op;
        std::vector<VCI::Version> Cells;
    };
    const Row rows[] = {{0, {V({1}), V({1, 0}), V({2})}}, {1, {V({1})}}, {2, {V({1, 0})}}};
    for (const Row &row : rows) {
        VCI::Variable result = VCI::Variable::CombineSets(a, b, row.Op);
        ASSERT_EQ(result.GetCount(), row.Cells.size());
        for (size_t i = 0; i < row.Cells.size(); ++i) {
            EXPECT_EQ(*result.GetVersion(i), row.Cells[i]);
        }
        EXPECT_EQ(result.GetFlag(), 1);
    }
    EXPECT_THROW(VCI::Variable::CombineSets(a, b, 3), VCI::Exception);
}

TEST(InventoryValues, VariableTypeAndIndexChecks)
{
    VCI::Variable variable;
    variable.SetType(VCI::VARIABLE_TYPE_BOOLEAN);
    variable.AppendNotSet();
    variable.AppendError(4);
    EXPECT_EQ(variable.GetBoolean(0), nullptr);
    EXPECT_EQ(variable.GetBoolean(1), nullptr);
    EXPECT_EQ(variable.GetError(1), 4u);
    EXPECT_FALSE(variable.GetError(0).has_value());
    try {
        variable.GetString(9); // type checked before the index
        FAIL();
    } catch (const VCI::Exception &exception) {
        EXPECT_EQ(exception.GetCode(), 9);
    }
    try {
        variable.GetBoolean(9);
        FAIL();
    } catch (const VCI::Exception &exception) {
        EXPECT_EQ(exception.GetCode(), 16);
    }
    EXPECT_THROW(variable.AppendString(VCI::VciWString(u"x")), VCI::Exception);
    variable.AppendBoolean(1);
    variable.SetType(VCI::VARIABLE_TYPE_BOOLEAN);
    EXPECT_EQ(*variable.GetBoolean(2), 1);
    variable.SetType(VCI::VARIABLE_TYPE_STRING);
    EXPECT_EQ(variable.GetCount(), 3u);
    EXPECT_TRUE(variable.IsNotSet(2));
    variable.SetType(9);
    EXPECT_EQ(variable.GetType(), VCI::VARIABLE_TYPE_NONE);
    EXPECT_EQ(variable.GetCount(), 0u);
    variable.Resize(4);
    EXPECT_EQ(variable.GetCount(), 0u);
}

TEST(InventoryValues, VersionTexts)
{
    struct Row {
        std::u16string Text;
        bool Ok;
        std::vector<ULONG> Parts;
    };
    const Row rows[] = {
        {u"1.2.3", true, {1, 2, 3}},
        {u" 10-0_4 ", true, {10, 0, 4}},
        {u"1.0.0", true, {1}},
        {u"0", true, {}},
        {u"0.0", true, {}},
        {u"007", true, {7}},
        {u"4294967295", true, {4294967295u}},
        {u"4294967296", false, {}},
        {u"1..2", false, {}},
        {u".1", false, {}},
        {u"1.", false, {}},
        {u"", false, {}},
        {std::u16string(257, u'1'), false, {}},
        {u" " + std::u16string(256, u'0') + u" ", true, {}},
    };
    for (const Row &row : rows) {
        VCI::Version version{VCI::PoolTagAllocator<ULONG>(VCI::QV_TAG_VCI_VECTOR)};
        version.push_back(99);
        EXPECT_EQ(VCI::ParseVersionText(VCI::VciWString(row.Text), &version), row.Ok);
        EXPECT_EQ(std::vector<ULONG>(version.begin(), version.end()), row.Parts);
    }
    EXPECT_EQ(VCI::CompareVersions(V({1, 2}), V({1, 2, 0})), 0);
    EXPECT_EQ(VCI::CompareVersions(V({1, 10}), V({1, 9})), 1);
    EXPECT_EQ(VCI::CompareVersions(V({}), V({0, 0, 0})), 0);
    EXPECT_EQ(VCI::CompareVersions(V({1}), V({1, 1})), -1);
}

TEST(InventoryValues, ByteDecoding)
{
    auto bytes = [](std::initializer_list<UCHAR> list) {
        VCI::ByteVector data = VCI::MakeByteVector();
        data.assign(list);
        return data;
    };
    EXPECT_EQ(VCI::DecodeLatin1(bytes({0x41, 0xE9})), VCI::VciWString(u"A\u00e9"));
    EXPECT_EQ(VCI::DecodeUtf16Le(bytes({0x41, 0x00, 0x42})), VCI::VciWString(u"A"));
    EXPECT_EQ(VCI::DecodeUtf8(bytes({})), VCI::VciWString());
    EXPECT_EQ(VCI::DecodeUtf8(bytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})), VCI::VciWString(u"\u00e9\U0001F600"));
    EXPECT_FALSE(VCI::DecodeUtf8(bytes({0xC3})).has_value());
    EXPECT_FALSE(VCI::DecodeUtf8(bytes({0xC0, 0x80})).has_value());
    EXPECT_FALSE(VCI::DecodeUtf8(bytes({0xED, 0xA0, 0x80})).has_value());
}

TEST(InventoryExceptions, Texts)
{
    EXPECT_STREQ(VCI::Exception(0).what(), "VCI Exception: Unknown");
    EXPECT_STREQ(VCI::Exception(49).what(), "VCI Exception: Unknown");
    EXPECT_STREQ(VCI::Exception(0x7FFFFFFF).what(), "VCI Exception: Unknown");
    EXPECT_STREQ(VCI::Exception(1).what(), "VCI Exception: Search stack depth limit exceeded");
    EXPECT_STREQ(VCI::Exception(48).what(), "VCI Exception: Zip file open failed");
    EXPECT_STREQ(VCI::Exception(17).what(), "VCI Exception: Invalid table index");
}

std::string Narrow(const VCI::VciWString &text) { return std::string(text.begin(), text.end()); }

TEST(InventoryExceptions, RecordTextForms)
{
    struct Row {
        ULONG64 Entity;
        USHORT Type;
        LONG64 Value;
        LONG Offset;
        USHORT Code;
        std::u16string Path;
        std::vector<std::pair<std::u16string, std::u16string>> Details;
        const char *Text;
    };
    const Row rows[] = {
        {0, 1, 0xC0000001, -1, 0xFFFF, u"", {}, "ErrorType=1,ErrorValue=3221225473,VCIFunc=30,PathDetails=;"},
        {0,
         5,
         17,
         1234,
         6,
         u"",
         {},
         "ErrorType=5,ErrorValue=17,InstructionOffset=1234,CommandCode=6,VCIFunc=30,PathDetails=;"},
        {9,
         1,
         2,
         0,
         0,
         u"/a,b",
         {},
         "EntityId=9,ErrorType=1,ErrorValue=2,InstructionOffset=0,CommandCode=0,VCIFunc=30,PathDetails=/a,b;"},
        {0,
         6,
         2,
         -1,
         0xFFFF,
         u"",
         {{u"a,b", u"1,2"}, {u"B", u"x"}},
         "ErrorType=6,ErrorValue=2,Error(B)=x,Error(a_b)=1_2,VCIFunc=30,PathDetails=;"},
    };
    VCI::VciWString log;
    std::string expected;
    for (const Row &row : rows) {
        VCI::ErrorDetails details = VCI::MakeErrorDetails();
        for (const auto &[key, value] : row.Details) {
            details.emplace(VCI::VciWString(key), VCI::VciWString(value));
        }
        VCI::VciWString path(row.Path);
        VCI::VciErrorRecord record(row.Entity, row.Type, row.Value, row.Offset, row.Code, path, 30, details);
        EXPECT_TRUE(path.empty());
        VCI::VciWString one;
        VCI::FormatVciErrorRecord(one, record);
        EXPECT_EQ(Narrow(one), row.Text);
        VCI::FormatVciErrorRecord(log, record);
        expected += row.Text;
    }
    EXPECT_EQ(Narrow(log), expected);
}

TEST(InventoryExceptions, LogStreamCap)
{
    VCI::LogStream log;
    size_t records = 0;
    while (!log.IsFull()) {
        log.AppendError(0, 1, 0xC0000001, 30, nullptr);
        ++records;
    }
    EXPECT_GT(log.Text().size() * 2, VCI::LogStream::kFullBytes);
    size_t length = log.Text().size();
    log.AppendError(0, 1, 0xC0000001, 30, nullptr);
    EXPECT_EQ(log.Text().size(), length);
    EXPECT_GT(records, 500u); // about 58 units a record
}

} // namespace

namespace {

VCI::Object Processes(std::initializer_list<LONG> pids, USHORT type = 21)
{
    VCI::Object object;
    object.SetType(type);
    object.Resize(pids.size());
    size_t i = 0;
    for (LONG pid : pids) {
        std::get<VCI::ProcessItem>(object.Item(i++)).Pid = pid;
    }
    return object;
}

std::vector<LONG> Pids(const VCI::Object &object)
{
    std::vector<LONG> pids;
    for (size_t i = 0; i < object.GetCount(); ++i) {
        pids.push_back(*std::get<VCI::ProcessItem>(object.Item(i)).Pid);
    }
    return pids;
}

TEST(InventoryObjects, SetTypeKeepsTheCount)
{
    VCI::Object object;
    object.SetType(8);
    object.Resize(3);
    std::get<VCI::SysctlItem>(object.Item(0)).Query = VCI::VciWString(u"a");
    object.SetType(8);
    EXPECT_TRUE(std::get<VCI::SysctlItem>(object.Item(0)).Query.has_value());
    object.SetType(2);
    EXPECT_EQ(object.GetType(), VCI::OBJECT_TYPE_NONE);
    ASSERT_EQ(object.GetCount(), 3u);
    EXPECT_EQ(object.Item(0).index(), 0u);
    object.SetType(3);
    EXPECT_EQ(std::get<VCI::ValueItem>(object.Item(2)).Leading, 0xFFFF);
}

TEST(InventoryObjects, CombineWithItsStatusRule)
{
    struct Row {
        std::initializer_list<LONG> A, B;
        UCHAR Op;
        std::vector<LONG> Result;
    };
    const Row rows[] = {
        {{1, 2, 3}, {2}, 2, {1, 3}}, {{1, 3}, {2}, 0, {1, 2, 3}}, {{1}, {}, 1, {}},
        {{1, 2}, {2, 3}, 1, {2}},    {{1, 2}, {1, 2}, 0, {1, 2}},
    };
    for (const Row &row : rows) {
        VCI::Object a = Processes(row.A);
        VCI::Object b = Processes(row.B);
        EXPECT_TRUE(a.IsSortedUnique());
        VCI::Object result = VCI::Object::Combine(a, b, row.Op);
        EXPECT_EQ(Pids(result), row.Result);
        EXPECT_EQ(result.GetType(), 21);
        EXPECT_TRUE(result.IsSortedUnique());
    }
    VCI::Object failed = Processes({1});
    failed.SetStatus(0);
    EXPECT_EQ(VCI::Object::Combine(failed, Processes({2}), 0).GetStatus(), 0);
    EXPECT_EQ(VCI::Object::Combine(Processes({1}), Processes({2}), 0).GetStatus(), 1);
    EXPECT_THROW(VCI::Object::Combine(failed, failed, 3), VCI::Exception);
    EXPECT_FALSE(Processes({2, 1}).IsSortedUnique());
    EXPECT_FALSE(Processes({1, 1}).IsSortedUnique());
}

TEST(InventoryObjects, AppendItemFrom)
{
    VCI::Object target = Processes({});
    target.AppendItemFrom(Processes({4, 5}), 1);
    EXPECT_EQ(Pids(target), std::vector<LONG>{5});
    auto code = [](auto call) {
        try {
            call();
        } catch (const VCI::Exception &exception) {
            return exception.GetCode();
        }
        return 0;
    };
    EXPECT_EQ(code([&] { target.AppendItemFrom(Processes({4}, 9), 0); }), 8);
    EXPECT_EQ(code([&] { target.AppendItemFrom(Processes({4}), 1); }), 15);
    VCI::Object none;
    none.Resize(1);
    EXPECT_EQ(code([&] {
                  VCI::Object other;
                  other.AppendItemFrom(none, 0);
              }),
              18);
}

TEST(InventoryObjects, CaseBlindFieldsAndOrder)
{
    VCI::FileSystemItem a{1, {VCI::VciWString(u"/Etc")}, {}};
    VCI::FileSystemItem b{1, {VCI::VciWString(u"/etc")}, {}};
    EXPECT_TRUE(a == b);
    b.Ext[1] = 2;
    EXPECT_TRUE(a < b);
    VCI::ProcessItem p;
    VCI::ProcessItem q;
    q.ExecTime = 0; // second in the order, absent first
    p.Pid = 9;
    EXPECT_TRUE(p < q);
    EXPECT_EQ(VCI::CompareWStringsNoCase(VCI::VciWString(u"Name"), VCI::VciWString(u"NAME")), 0);
    EXPECT_EQ(VCI::CompareWStringsNoCase(VCI::VciWString(u"ab"), VCI::VciWString(u"B")), -1);
}

} // namespace
