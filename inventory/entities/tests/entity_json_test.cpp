// The JSON-like text: its exact layout, and every kind's output over a table
// of hard values read back by Python's json module and compared with what
// the collection holds.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "inventory/entities/environment_variable_entities.h"
#include "inventory/entities/module_entities.h"
#include "inventory/entities/partition_entities.h"
#include "inventory/entities/pstore_entities.h"
#include "inventory/entities/sysctl_entities.h"
#include "inventory/entities/tests/entity_test_support.h"
#include "inventory/entities/text_entities.h"
#include "inventory/entities/uname_entities.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "inventory/entities/unknown_entities.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;

std::string Json(const IEntityCollection &collection)
{
    std::ostringstream out;
    collection.WriteJson(out);
    return out.str();
}

TEST(EntityJson, Layout)
{
    EXPECT_EQ(Json(UnknownEntities(MakeEntityRecords<UnknownEntitiesKind>())), "[\n]");

    TextEntitiesBuilder builder;
    builder.Begin(0, 1);
    const std::string fields[] = {
        "ErrorCode",  "FilePath", "Path", "FileName", "MatchCondition", "ExtractText", "ExtractSubExpression",
        "WindowsView"};
    std::string expected = "[\n   {\n      \"State\": { \"value\": \"NOT_EXISTS\" },\n"
                           "      \"ErrorField\": { \"value\": 0 },\n";
    for (const std::string &name : fields) {
        expected += "      \"" + name + "\": null,\n";
    }
    expected += "      \"InstanceIndex\": null\n   }\n]";
    EXPECT_EQ(Json(*builder.Finish()), expected);

    // Two records, an error, escapes, a Boolean byte of 2 and an empty list.
    TextEntitiesBuilder two;
    two.Begin(2, 1);
    Variable path = StringColumn({u"a\tb", u"\x1f"});
    Variable match = BooleanColumn(2);
    match.AppendBoolean(0);
    Variable view;
    view.SetType(VARIABLE_TYPE_INTEGER);
    view.AppendInteger(IntegerValue{0, 0x100000000ull});
    view.AppendInteger(IntegerValue{1, 7});
    Variable lists;
    lists.SetType(VARIABLE_TYPE_STRING_LIST);
    lists.AppendStringList(StringList{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)});
    lists.AppendNotSet();
    two.SetField(0, &path, 0);
    two.SetField(3, &match, 0);
    two.SetField(6, &view, 0);
    two.SetField(4, &lists, 0);
    const std::string text = Json(*two.Finish());
    EXPECT_NE(text.find("\"FilePath\": { \"value\": \"a\\tb\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"FilePath\": { \"value\": \"\\u001f\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"MatchCondition\": { \"value\": true }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"MatchCondition\": { \"value\": false }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"WindowsView\": { \"error\": \"TRANSFORM_ERROR\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"WindowsView\": { \"value\": 7 }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ExtractText\": { \"value\": [] }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ErrorCode\": { \"value\": \"7\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   },\n   {\n"), std::string::npos) << text;
}

// ---- read back by Python ----

std::string Utf16Hex(const VciWString &text)
{
    std::string out;
    for (char16_t unit : text) {
        const UCHAR bytes[2] = {static_cast<UCHAR>(unit), static_cast<UCHAR>(unit >> 8)};
        out += Hex(bytes, 2);
    }
    return out;
}

bool Converts(const VciWString &text)
{
    if (text.size() >= 32768) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            return false;
        }
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

std::string StringForm(const VciWString &text)
{
    return Utf16Hex(Converts(text) ? text : VciWString(u"[utf8 conversion error]"));
}

// What Python should find in each field, in the script's notation.
std::string ExpectedForm(const EntityFieldDescriptor &d)
{
    auto wide = [](const char *text) { return VciWString(std::u16string(text, text + strlen(text))); };
    auto form = [&](const auto *field, auto show) -> std::string {
        if (field->Error) {
            return "e:" + Utf16Hex(wide(EntityErrorName(*field->Error)));
        }
        return field->Value ? show(*field->Value) : std::string("null");
    };
    switch (d.ValueKind) {
    case ENTITY_VALUE_STATE:
        return form(static_cast<const StateField *>(d.Field),
                    [&](ULONG v) { return "s:" + Utf16Hex(wide(EntityStateName(v))); });
    case ENTITY_VALUE_U32:
        return form(static_cast<const U32Field *>(d.Field), [](ULONG v) { return "i:" + std::to_string(v); });
    case ENTITY_VALUE_U64:
        return form(static_cast<const U64Field *>(d.Field), [](ULONG64 v) { return "i:" + std::to_string(v); });
    case ENTITY_VALUE_I64:
        return form(static_cast<const I64Field *>(d.Field), [](LONG64 v) { return "i:" + std::to_string(v); });
    case ENTITY_VALUE_BOOLEAN:
        return form(static_cast<const BooleanField *>(d.Field),
                    [](UCHAR v) { return std::string(v != 0 ? "b:true" : "b:false"); });
    case ENTITY_VALUE_STRING:
        return form(static_cast<const StringField *>(d.Field),
                    [](const VciWString &v) { return "s:" + StringForm(v); });
    case ENTITY_VALUE_STRING_LIST:
        return form(static_cast<const StringListField *>(d.Field), [](const StringList &v) {
            std::string out = "l:";
            for (size_t i = 0; i < v.size(); ++i) {
                out += (i == 0 ? "" : ",") + StringForm(v[i]);
            }
            return out;
        });
    case ENTITY_VALUE_BYTES:
        return form(static_cast<const BytesField *>(d.Field), [](const ByteVector &v) {
            std::string out = "l:";
            for (size_t i = 0; i < v.size(); ++i) {
                out += (i == 0 ? "" : ",") + std::to_string(v[i]);
            }
            return out;
        });
    default:
        return "?";
    }
}

class ExpectingVisitor final : public IEntityFieldVisitor {
public:
    void VisitRecord(const std::vector<EntityFieldDescriptor> &fields) override
    {
        for (const EntityFieldDescriptor &d : fields) {
            Lines += std::to_string(m_Record) + "\t" + d.Name + "\t" + ExpectedForm(d) + "\n";
        }
        ++m_Record;
    }
    std::string Lines;

private:
    int m_Record = 0;
};

// One line per field: record, name, form (s: UTF-16LE hex, l: items, i:, b:,
// e: error name as hex, null).
constexpr const char *kScript = R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
def item(v):
    return v.encode("utf-16-le", "surrogatepass").hex() if isinstance(v, str) else str(v)
def form(f):
    if f is None:
        return "null"
    if "error" in f:
        return "e:" + item(f["error"])
    v = f["value"]
    if isinstance(v, bool):
        return "b:" + ("true" if v else "false")
    if isinstance(v, int):
        return "i:" + str(v)
    if isinstance(v, str):
        return "s:" + item(v)
    return "l:" + ",".join(item(x) for x in v)
for r, record in enumerate(doc):
    for name, f in record.items():
        print("%d\t%s\t%s" % (r, name, form(f)))
)";

std::string ReadBackWithPython(const std::string &path)
{
    const std::string command = "python3 -c '" + std::string(kScript) + "' " + path;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    const int status = pclose(pipe);
    return status == 0 ? out : "python3 failed:\n" + out;
}

VciWString Units(std::initializer_list<char16_t> units) { return VciWString(std::u16string(units)); }

// The hard texts, one per record.
std::vector<VciWString> HardTexts()
{
    std::vector<VciWString> texts;
    VciWString control;
    for (char16_t unit = 0; unit < 0x20; ++unit) {
        control.push_back(unit);
    }
    texts.push_back(control);
    texts.push_back(VciWString(u"\"\\\x7f/'"));
    texts.push_back(VciWString(u"\u00e9\u4e2d\U0001F600 \u0800\uffff"));
    texts.push_back(VciWString(std::u16string(32767, u'a')));
    texts.push_back(VciWString(std::u16string(32768, u'b')));
    texts.push_back(Units({u'x', 0xD800, u'y'}));
    texts.push_back(Units({0xDC00}));
    texts.push_back(Units({u'z', 0xD83D}));
    texts.push_back(VciWString(u""));
    return texts;
}

Variable Column(const std::vector<VciWString> &texts)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING);
    for (const VciWString &text : texts) {
        column.AppendString(text);
    }
    return column;
}

Variable ListColumn(const std::vector<VciWString> &texts)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING_LIST);
    for (size_t i = 0; i < texts.size(); ++i) {
        StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        list.push_back(texts[i]);
        list.push_back(texts[(i + 1) % texts.size()]);
        column.AppendStringList(std::move(list));
    }
    return column;
}

TEST(EntityJson, EveryKindReadsBackThroughPython)
{
    const std::vector<VciWString> texts = HardTexts();
    const size_t n = texts.size();
    const Variable strings = Column(texts);
    const Variable lists = ListColumn(texts);

    std::vector<std::pair<std::string, std::unique_ptr<IEntityCollection>>> collections;
    {
        TextEntitiesBuilder b;
        b.Begin(n, 0);
        b.SetField(0, &strings, 0);
        b.SetField(1, nullptr, 0);
        b.SetField(4, &lists, 0);
        b.SetField(5, &strings, 0);
        Variable bytes;
        bytes.SetType(VARIABLE_TYPE_BINARY);
        Variable views;
        views.SetType(VARIABLE_TYPE_INTEGER);
        Variable matches;
        matches.SetType(VARIABLE_TYPE_BOOLEAN);
        for (size_t i = 0; i < n; ++i) {
            ByteVector value = MakeByteVector();
            for (size_t k = 0; k < i; ++k) {
                value.push_back(static_cast<UCHAR>(k * 37));
            }
            bytes.AppendBinary(std::move(value));
            views.AppendInteger(IntegerValue{0, i == 0 ? 0xFFFFFFFFull : i});
            matches.AppendBoolean(static_cast<UCHAR>(i % 3));
        }
        b.SetField(7, &bytes, 0);
        b.SetField(6, &views, 0);
        b.SetField(3, &matches, 0);
        collections.emplace_back("text", b.Finish());
    }
    {
        UnameEntitiesBuilder b;
        b.Begin(n, 1);
        for (USHORT ordinal = 0; ordinal < 6; ++ordinal) {
            b.SetField(ordinal, &strings, 0);
        }
        collections.emplace_back("uname", b.Finish());
    }
    {
        SysctlEntitiesBuilder b;
        b.Begin(n, 1);
        b.SetField(0, &strings, 0);
        b.SetField(1, &lists, 0);
        collections.emplace_back("sysctl", b.Finish());
    }
    {
        UnixFileSystemEntityBuilder b;
        b.Begin(4, 1);
        b.SetField(0, &strings, 0); // a short column: error 0 in every record
        Variable numbers;
        numbers.SetType(VARIABLE_TYPE_INTEGER);
        numbers.AppendInteger(IntegerValue{1, static_cast<ULONG64>(INT64_MIN)});
        numbers.AppendInteger(IntegerValue{0, UINT64_MAX});
        numbers.AppendInteger(IntegerValue{1, static_cast<ULONG64>(-1)});
        numbers.AppendNotSet();
        Variable flags;
        flags.SetType(VARIABLE_TYPE_BOOLEAN);
        for (UCHAR byte : {0, 1, 2, 255}) {
            flags.AppendBoolean(byte);
        }
        for (USHORT ordinal : {4, 5, 6, 7, 19, 20, 34}) {
            b.SetField(ordinal, &numbers, 0);
        }
        for (USHORT ordinal = 21; ordinal <= 33; ++ordinal) {
            b.SetField(ordinal, &flags, 0);
        }
        collections.emplace_back("unixfs", b.Finish());
    }
    collections.emplace_back("unknown", std::make_unique<UnknownEntities>(MakeEntityRecords<UnknownEntitiesKind>()));
    // Numbers at their edges, one per record of the kinds below (the rest
    // of the column not set).
    Variable wide;
    wide.SetType(VARIABLE_TYPE_INTEGER);
    const IntegerValue edges[] = {{0, 0},
                                  {0, 0xFFFFFFFFull},
                                  {0, UINT64_MAX},
                                  {1, static_cast<ULONG64>(INT64_MIN)},
                                  {1, static_cast<ULONG64>(-1)},
                                  {0, 1ull << 63}};
    for (size_t i = 0; i < n; ++i) {
        if (i < std::size(edges)) {
            wide.AppendInteger(edges[i]);
        } else {
            wide.AppendNotSet();
        }
    }
    {
        ModuleEntitiesBuilder b;
        b.Begin(n, 1);
        b.SetField(0, &wide, 0);
        for (USHORT ordinal = 1; ordinal < 4; ++ordinal) {
            b.SetField(ordinal, &strings, 0);
        }
        collections.emplace_back("module", b.Finish());
    }
    {
        PStoreEntitiesBuilder b;
        b.Begin(n, 0);
        b.SetField(0, &strings, 0);
        b.SetField(1, nullptr, 0);
        b.SetField(2, &wide, 0);
        collections.emplace_back("pstore", b.Finish());
    }
    {
        PartitionEntitiesBuilder b;
        b.Begin(n, 1);
        for (USHORT ordinal = 0; ordinal < 4; ++ordinal) {
            b.SetField(ordinal, &strings, 0);
        }
        b.SetField(4, &lists, 0);
        for (USHORT ordinal = 5; ordinal < 10; ++ordinal) {
            b.SetField(ordinal, &wide, ordinal % 2);
        }
        collections.emplace_back("partition", b.Finish());
    }
    {
        EnvironmentVariableEntitiesBuilder b;
        b.Begin(n, 1);
        b.SetField(0, &wide, 0);
        b.SetField(1, &strings, 0);
        b.SetField(2, &strings, 0);
        collections.emplace_back("environment", b.Finish());
    }

    qv::testing::TempRoot temp;
    for (const auto &[name, collection] : collections) {
        SCOPED_TRACE(name);
        const std::string path = (temp.Path() / (name + ".json")).string();
        {
            std::ofstream file(path, std::ios::binary);
            collection->WriteJson(file);
        }
        ExpectingVisitor expected;
        collection->VisitFields(expected);
        EXPECT_EQ(ReadBackWithPython(path), expected.Lines);
    }
}

} // namespace
