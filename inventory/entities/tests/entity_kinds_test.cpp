// The kind template through the four kinds: builder columns and Finish, the
// change hash (its bytes, its goldens and its near misses), equality and
// copies, the field descriptors, the writer walk and the table of kinds.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "inventory/entities/entity_kinds.h"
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

namespace {

using namespace qv::testing;

template <class Kind>
std::unique_ptr<IEntityCollection> Build(ULONG64 count, UCHAR status,
                                         const std::function<void(IEntityBuilder &)> &fill = nullptr)
{
    EntityBuilder<Kind> builder;
    builder.Begin(count, status);
    if (fill) {
        fill(builder);
    }
    return builder.Finish();
}

template <class Kind>
std::string SerializedHex(const IEntityCollection &collection)
{
    HashWriter out;
    EXPECT_EQ(static_cast<const EntityCollection<Kind> &>(collection).Serialize(out), STATUS_SUCCESS);
    return Hex(out.Data(), out.Size());
}

std::string HashHex(const IEntityCollection &collection)
{
    ByteVector hash = MakeByteVector();
    EXPECT_EQ(collection.ComputeHash(hash), STATUS_SUCCESS);
    return Hex(hash);
}

LONG ExceptionCode(const std::function<void()> &call)
{
    try {
        call();
    } catch (const VCI::Exception &e) {
        return e.GetCode();
    }
    return 0;
}

TEST(EntityHash, NotExistsTextEntitiesIsTheWorkedExample)
{
    const auto collection = Build<TextEntitiesKind>(0, 1);
    const std::string expected = "0003"
                                 "0000000100000001"
                                 "000000010000000000000000" +
                                 std::string(9 * 8, '0');
    EXPECT_EQ(SerializedHex<TextEntitiesKind>(*collection), expected);
    EXPECT_EQ(expected.size(), 58u * 2);
    EXPECT_EQ(HashHex(*collection), "376c52a7e668ff4235970359830c1c55");

    // A buffer that held a hash is emptied first, and refilled.
    ByteVector hash = MakeByteVector();
    hash.assign(3, 0xEE);
    EXPECT_EQ(collection->ComputeHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(Hex(hash), "376c52a7e668ff4235970359830c1c55");
}

// The collections whose hashes are pinned: equal on every run, build and
// host, since the serialisation is made of values alone.
std::vector<std::pair<std::string, std::unique_ptr<IEntityCollection>>> GoldenCollections()
{
    std::vector<std::pair<std::string, std::unique_ptr<IEntityCollection>>> made;
    made.emplace_back("unknown", Build<UnknownEntitiesKind>(0, 1));
    made.emplace_back("uname", Build<UnameEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                          Variable machine = StringColumn({u"x86_64"});
                          Variable node = StringColumn({u"h\u00e9te"});
                          b.SetField(0, &machine, 0);
                          b.SetField(1, &node, 0);
                          b.SetField(2, nullptr, 0);
                      }));
    made.emplace_back("sysctl", Build<SysctlEntitiesKind>(1, 0, [](IEntityBuilder &b) {
                          Variable name = StringColumn({u"kernel.printk"});
                          Variable value = StringListColumn({u"4", u"4", u"1", u"7"});
                          b.SetField(0, &name, 0);
                          b.SetField(1, &value, 0);
                      }));
    made.emplace_back("text", Build<TextEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                          Variable match = BooleanColumn(1);
                          Variable view = IntegerColumn(false, 7);
                          Variable index = BinaryColumn({1, 2});
                          Variable extract = StringColumn({u"x"});
                          b.SetField(3, &match, 0);
                          b.SetField(4, &extract, 0);
                          b.SetField(6, &view, 0);
                          b.SetField(7, &index, 0);
                      }));
    made.emplace_back("unixfs", Build<UnixFileSystemEntityKind>(1, 1, [](IEntityBuilder &b) {
                          Variable size = IntegerColumn(true, static_cast<ULONG64>(-1));
                          Variable atime = IntegerColumn(true, static_cast<ULONG64>(-1));
                          Variable suid = BooleanColumn(0);
                          Variable ctime = IntegerColumn(false, 1700000000);
                          b.SetField(4, &size, 0);
                          b.SetField(5, &atime, 0);
                          b.SetField(21, &suid, 0);
                          b.SetField(34, &ctime, 0);
                      }));
    made.emplace_back("module", Build<ModuleEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                          Variable mode = IntegerColumn(false, 1);
                          Variable name = StringColumn({u"ext4"});
                          b.SetField(0, &mode, 0);
                          b.SetField(1, &name, 0);
                      }));
    made.emplace_back("pstore", Build<PStoreEntitiesKind>(1, 0, [](IEntityBuilder &b) {
                          Variable key = StringColumn({u"k"});
                          Variable time = IntegerColumn(true, static_cast<ULONG64>(-1));
                          b.SetField(0, &key, 0);
                          b.SetField(2, &time, 0);
                      }));
    made.emplace_back("partition", Build<PartitionEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                          Variable point = StringColumn({u"/"});
                          Variable options = StringListColumn({u"rw", u"relatime"});
                          Variable blocks = IntegerColumn(false, 1ull << 40);
                          b.SetField(0, &point, 0);
                          b.SetField(4, &options, 0);
                          b.SetField(5, &blocks, 0);
                      }));
    made.emplace_back("environment", Build<EnvironmentVariableEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                          Variable pid = IntegerColumn(true, 1);
                          Variable name = StringColumn({u"PATH"});
                          Variable value = StringColumn({u"/bin"});
                          b.SetField(0, &pid, 0);
                          b.SetField(1, &name, 0);
                          b.SetField(2, &value, 0);
                      }));
    return made;
}

const std::map<std::string, std::string> kGoldenHashes = {
    {"unknown", "2437d9f9c313cdc0dcc08ef3017ec293"},     {"uname", "e031b9bde4f6df3b5a7e760876b63e07"},
    {"sysctl", "33e195a8f14b3c065143c8b91b2ec81c"},      {"text", "e62ddb0a8a970e645eac4b4ed6d0d5c4"},
    {"unixfs", "fd291a16a9834dd25545297d964877ee"},      {"module", "716323812ee1a65e9a0d5ba59730b7b8"},
    {"pstore", "73db69ca5a4cc5e0d89129f57ff99e3a"},      {"partition", "ab538af42f8e95447285706265b347dd"},
    {"environment", "dc30a344a2236fdfb1f3ab462a7bd6bf"},
};

TEST(EntityHash, PinnedHashesHoldInThisAndAnotherProcess)
{
    const char *child = std::getenv("QV_ENTITY_HASH_CHILD");
    std::map<std::string, std::string> here;
    for (const auto &[name, collection] : GoldenCollections()) {
        here[name] = HashHex(*collection);
        if (child != nullptr) {
            std::printf("HASH %s %s\n", name.c_str(), here[name].c_str());
        }
    }
    if (child != nullptr) {
        return;
    }
    for (const auto &[name, hash] : kGoldenHashes) {
        EXPECT_EQ(here[name], hash) << name;
    }
    // The same table in a second process of this program.
    const std::string command = "QV_ENTITY_HASH_CHILD=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=EntityHash.PinnedHashesHoldInThisAndAnotherProcess";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, std::string> there;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        char name[64];
        char hash[64];
        if (std::sscanf(line, "HASH %63s %63s", name, hash) == 2) {
            there[name] = hash;
        }
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(there, here);
}

TEST(EntityHash, NearMissesHashDifferently)
{
    auto unixfs = [](std::function<void(IEntityBuilder &)> fill) {
        return Build<UnixFileSystemEntityKind>(1, 1, fill);
    };
    auto set = [](USHORT ordinal, Variable column) {
        return [ordinal, column](IEntityBuilder &b) { b.SetField(ordinal, &column, 0); };
    };
    auto nothing = [](IEntityBuilder &) {};
    struct {
        const char *Name;
        std::unique_ptr<IEntityCollection> A, B;
    } cases[] = {
        {"absent vs present zero", unixfs(nothing), unixfs(set(4, IntegerColumn(false, 0)))},
        {"unset vs false", unixfs(nothing), unixfs(set(21, BooleanColumn(0)))},
        {"false vs true", unixfs(set(21, BooleanColumn(0))), unixfs(set(21, BooleanColumn(1)))},
        {"null vs empty string", unixfs(nothing), unixfs(set(0, StringColumn({u""})))},
        {"null vs error 0", unixfs(nothing), unixfs([](IEntityBuilder &b) { b.SetField(0, nullptr, 0); })},
        {"one unit differs", unixfs(set(0, StringColumn({u"/a"}))), unixfs(set(0, StringColumn({u"/b"})))},
        {"error codes differ", unixfs(set(0, ErrorColumn(VARIABLE_TYPE_STRING, 2))),
         unixfs(set(0, ErrorColumn(VARIABLE_TYPE_STRING, 3)))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_NE(HashHex(*c.A), HashHex(*c.B));
        EXPECT_FALSE(c.A->Equals(*c.B));
    }

    // Record order counts.
    auto two = [](const char16_t *first, const char16_t *second) {
        return Build<SysctlEntitiesKind>(2, 1, [&](IEntityBuilder &b) {
            Variable names = StringColumn({first, second});
            b.SetField(0, &names, 0);
        });
    };
    EXPECT_NE(HashHex(*two(u"a", u"b")), HashHex(*two(u"b", u"a")));
    EXPECT_EQ(HashHex(*two(u"a", u"b")), HashHex(*two(u"a", u"b")));
}

TEST(EntityHash, ValueEncodings)
{
    // An empty string is marker 1 and a zero count; null is marker 0 alone;
    // error 0 is marker 2 and a zero code.
    auto sysctl = [](std::function<void(IEntityBuilder &)> fill) { return Build<SysctlEntitiesKind>(1, 1, fill); };
    const std::string head = "000a"
                             "0000000100000002"
                             "000000010000000000000000"
                             "00000000";
    EXPECT_EQ(SerializedHex<SysctlEntitiesKind>(*sysctl([](IEntityBuilder &b) {
                  Variable name = StringColumn({u""});
                  b.SetField(0, &name, 0);
              })),
              head + "000000010000000000000000" + "00000000");
    EXPECT_EQ(SerializedHex<SysctlEntitiesKind>(*sysctl([](IEntityBuilder &) {})), head + "00000000" + "00000000");
    // Two one-unit elements: marker, count 2, each a unit count of 1 and the unit.
    EXPECT_EQ(SerializedHex<SysctlEntitiesKind>(*sysctl([](IEntityBuilder &b) {
                  Variable value = StringListColumn({u"a", u"\u0142"});
                  b.SetField(1, &value, 0);
              })),
              head + "00000000" +
                  "00000001"
                  "0000000000000002"
                  "00000000000000010061"
                  "00000000000000010142");
    // A field in error with code 0: marker 2 and the code (the record in error).
    const std::string inError =
        SerializedHex<SysctlEntitiesKind>(*sysctl([](IEntityBuilder &b) { b.SetField(0, nullptr, 0); }));
    EXPECT_NE(inError.find("0000000200000000"), std::string::npos) << inError;

    // Bytes: marker, 64-bit count, the bytes; a signed -1 is eight 0xFF.
    const auto text = Build<TextEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        Variable index = BinaryColumn({1, 2});
        b.SetField(7, &index, 0);
    });
    EXPECT_NE(SerializedHex<TextEntitiesKind>(*text).find("0000000100000000000000020102"), std::string::npos);
    const auto unixfs = Build<UnixFileSystemEntityKind>(1, 1, [](IEntityBuilder &b) {
        Variable atime = IntegerColumn(true, static_cast<ULONG64>(-1));
        b.SetField(5, &atime, 0);
    });
    EXPECT_NE(SerializedHex<UnixFileSystemEntityKind>(*unixfs).find("00000001ffffffffffffffff"), std::string::npos);
}

// ---- builder columns ----

struct ColumnCase {
    const char *Name;
    std::function<std::unique_ptr<IEntityBuilder>()> Make;
    USHORT Ordinal;
    std::function<Variable()> Column; // null: no column
    UCHAR ErrorsAsNull;
    const char *Field;
    std::string Expected;
    std::string Mask; // ErrorField of the record
};

TEST(EntityBuilder, ColumnsBecomeFields)
{
    auto uname = CreateEntityBuilder<UnameEntitiesKind>;
    auto sysctl = CreateEntityBuilder<SysctlEntitiesKind>;
    auto text = CreateEntityBuilder<TextEntitiesKind>;
    auto unixfs = CreateEntityBuilder<UnixFileSystemEntityKind>;
    const ULONG64 top = 1ull << 63;
    const ColumnCase cases[] = {
        {"string copied", uname, 1, [] { return StringColumn({u"host"}); }, 0, "NodeName", "'host'", "0"},
        {"integer column for a string field", uname, 1, [] { return IntegerColumn(false, 1); }, 0, "NodeName", "null",
         "0"},
        {"error cell", uname, 5, [] { return ErrorColumn(VARIABLE_TYPE_STRING, 3); }, 0, "ProcessorType", "e3", "32"},
        {"error cell as null", uname, 5, [] { return ErrorColumn(VARIABLE_TYPE_STRING, 3); }, 1, "ProcessorType",
         "null", "0"},
        {"not set cell", uname, 5, [] { return NotSetColumn(VARIABLE_TYPE_STRING); }, 0, "ProcessorType", "null", "0"},
        {"missing column", uname, 2, nullptr, 0, "OsName", "e0", "4"},
        {"missing column as null", uname, 2, nullptr, 1, "OsName", "null", "0"},
        {"short column", uname, 2,
         [] {
             return StringColumn({u"a", u"b"});
         },
         0, "OsName", "e0", "4"},
        {"long column as null", uname, 2,
         [] {
             return StringColumn({u"a", u"b"});
         },
         1, "OsName", "null", "0"},
        {"string column for the value list", sysctl, 1, [] { return StringColumn({u"1"}); }, 0, "value", "null", "0"},
        {"empty value list", sysctl, 1, [] { return StringListColumn({}); }, 0, "value", "[]", "0"},
        {"string into a capture list", text, 4, [] { return StringColumn({u"x"}); }, 0, "ExtractText", "['x']", "0"},
        {"list into a capture list", text, 5,
         [] {
             return StringListColumn({u"a", u"b"});
         },
         0, "ExtractSubExpression", "['a','b']", "0"},
        {"u32 above range", text, 6, [] { return IntegerColumn(false, 0x100000000ull); }, 0, "WindowsView", "e7", "64"},
        {"u32 negative", text, 6, [] { return IntegerColumn(true, static_cast<ULONG64>(-1)); }, 1, "WindowsView", "e7",
         "64"},
        {"u32 top", text, 6, [] { return IntegerColumn(true, 0xFFFFFFFFull); }, 0, "WindowsView", "4294967295", "0"},
        {"bytes", text, 7,
         [] {
             return BinaryColumn({1, 2});
         },
         0, "InstanceIndex", "[1,2]", "0"},
        {"boolean byte kept", text, 3, [] { return BooleanColumn(2); }, 0, "MatchCondition", "b2", "0"},
        {"negative into u64", unixfs, 4, [] { return IntegerColumn(true, static_cast<ULONG64>(-1)); }, 0, "FileSize",
         "e7", "16"},
        {"negative into i64", unixfs, 5, [] { return IntegerColumn(true, static_cast<ULONG64>(-1)); }, 0, "AccessTime",
         "-1", "0"},
        {"2^63 into i64", unixfs, 7, [=] { return IntegerColumn(false, top); }, 0, "ModifyTime", "e7", "128"},
        {"2^63 into u64", unixfs, 19, [=] { return IntegerColumn(false, top); }, 0, "GroupId", "9223372036854775808",
         "0"},
        {"signed into u64", unixfs, 20, [] { return IntegerColumn(true, 5); }, 0, "UserId", "5", "0"},
        {"unsigned into i64", unixfs, 34, [] { return IntegerColumn(false, 5); }, 0, "ChangeTime", "5", "0"},
        {"error in the last field", unixfs, 34, [] { return ErrorColumn(VARIABLE_TYPE_INTEGER, 2); }, 0, "ChangeTime",
         "e2", "17179869184"},
        {"string column for a Boolean", unixfs, 24, [] { return StringColumn({u"x"}); }, 0, "UserRead", "null", "0"},
        {"Boolean column for a string", unixfs, 0, [] { return BooleanColumn(1); }, 0, "FilePath", "null", "0"},
        {"integer column for Type", unixfs, 18, [] { return IntegerColumn(false, 1); }, 0, "Type", "null", "0"},
    };
    for (const ColumnCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<IEntityBuilder> builder = c.Make();
        builder->Begin(1, 1);
        if (c.Column) {
            const Variable column = c.Column();
            builder->SetField(c.Ordinal, &column, c.ErrorsAsNull);
        } else {
            builder->SetField(c.Ordinal, nullptr, c.ErrorsAsNull);
        }
        const auto collection = builder->Finish();
        const auto records = Describe(*collection);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at(c.Field), c.Expected);
        EXPECT_EQ(records[0].at("ErrorField"), c.Mask);
        EXPECT_EQ(records[0].at("State"), c.Mask == "0" ? "COMPLETE" : "ERROR_OCCURRED");
    }
}

TEST(EntityBuilder, OrdinalsTheKindLacksChangeNothing)
{
    const Variable column = StringColumn({u"x"});
    for (USHORT ordinal : {3, 8, 17, 35, 63, 64, 0xFFFF}) {
        SCOPED_TRACE(ordinal);
        UnixFileSystemEntityBuilder builder;
        builder.Begin(1, 1);
        builder.SetField(ordinal, &column, 0);
        builder.SetField(ordinal, nullptr, 0);
        const auto records = Describe(*builder.Finish());
        EXPECT_EQ(records[0].at("ErrorField"), "0");
        for (const auto &[name, value] : records[0]) {
            if (name != "State" && name != "ErrorField") {
                EXPECT_EQ(value, "null") << name;
            }
        }
    }
    UnameEntitiesBuilder uname;
    uname.Begin(1, 1);
    uname.SetField(6, &column, 0);
    EXPECT_EQ(Describe(*uname.Finish())[0].at("State"), "COMPLETE");
}

TEST(EntityBuilder, FinishSetsTheControlFields)
{
    // Errors in several fields: mask of their bits, codes in field order.
    const auto unixfs = Build<UnixFileSystemEntityKind>(1, 1, [](IEntityBuilder &b) {
        const Variable acl = ErrorColumn(VARIABLE_TYPE_BOOLEAN, 6);
        const Variable size = IntegerColumn(true, static_cast<ULONG64>(-3));
        b.SetField(33, &acl, 0);
        b.SetField(4, &size, 0);
    });
    auto record = Describe(*unixfs)[0];
    EXPECT_EQ(record.at("ErrorField"), "8589934608");
    EXPECT_EQ(record.at("ErrorCode"), "'7,6'");
    EXPECT_EQ(record.at("State"), "ERROR_OCCURRED");

    const auto uname = Build<UnameEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable timeout = ErrorColumn(VARIABLE_TYPE_STRING, 2);
        const Variable sandbox = ErrorColumn(VARIABLE_TYPE_STRING, 5);
        b.SetField(4, &sandbox, 0);
        b.SetField(0, &timeout, 0);
    });
    record = Describe(*uname)[0];
    EXPECT_EQ(record.at("ErrorField"), "17");
    EXPECT_EQ(record.at("ErrorCode"), "'2,5'");

    // A later value clears the field's error.
    const auto cleared = Build<UnameEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable name = StringColumn({u"n"});
        b.SetField(1, nullptr, 0);
        b.SetField(1, &name, 0);
    });
    record = Describe(*cleared)[0];
    EXPECT_EQ(record.at("NodeName"), "'n'");
    EXPECT_EQ(record.at("ErrorCode"), "null");
    EXPECT_EQ(record.at("State"), "COMPLETE");
}

TEST(EntityBuilder, StatusAndCountGiveTheTrailingRecords)
{
    struct {
        ULONG64 Count;
        UCHAR Status;
        std::vector<std::string> States;
    } const cases[] = {
        {0, 1, {"NOT_EXISTS"}},
        {0, 0, {"ERROR_OCCURRED"}},
        {2, 0, {"COMPLETE", "COMPLETE", "ERROR_OCCURRED"}},
        {2, 7, {"COMPLETE", "COMPLETE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Count * 10 + c.Status);
        const auto records = Describe(*Build<SysctlEntitiesKind>(c.Count, c.Status));
        ASSERT_EQ(records.size(), c.States.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].at("State"), c.States[i]);
            EXPECT_EQ(records[i].at("ErrorField"), "0");
            EXPECT_EQ(records[i].at("ErrorCode"), "null");
            EXPECT_EQ(records[i].at("name"), "null");
        }
    }
    const auto unknown = Build<UnknownEntitiesKind>(0, 1);
    EXPECT_EQ(unknown->GetType(), 65535u);
    EXPECT_EQ(unknown->GetTypeId(), -1);
    EXPECT_EQ(unknown->GetStaticData(), nullptr);
    EXPECT_EQ(unknown->GetCount(), 0u); // a placeholder never holds a record
}

TEST(EntityBuilder, OutOfSequenceCallsRaise14)
{
    TextEntitiesBuilder fresh;
    EXPECT_EQ(ExceptionCode([&] { fresh.SetField(0, nullptr, 0); }), 14);
    EXPECT_EQ(ExceptionCode([&] { (void)fresh.Finish(); }), 14);
    fresh.Begin(1, 1);
    EXPECT_EQ(ExceptionCode([&] { fresh.Begin(1, 1); }), 14);
    (void)fresh.Finish();
    EXPECT_EQ(ExceptionCode([&] { (void)fresh.Finish(); }), 14); // the records went with the collection
    EXPECT_TRUE(fresh.AcceptsObjectType(1));
    EXPECT_FALSE(fresh.AcceptsObjectType(7));
    UnknownEntitiesBuilder unknown;
    for (USHORT type : {0, 1, 7, 8, 0xFFFF}) {
        EXPECT_FALSE(unknown.AcceptsObjectType(type));
    }
}

TEST(EntityCollection, EqualityAndCopies)
{
    auto uname = [](const char16_t *release) {
        return Build<UnameEntitiesKind>(1, 1, [&](IEntityBuilder &b) {
            const Variable column = StringColumn({release});
            b.SetField(3, &column, 0);
        });
    };
    const auto a = uname(u"6.1.0");
    EXPECT_TRUE(a->Equals(*uname(u"6.1.0")));
    EXPECT_FALSE(a->Equals(*uname(u"6.1.1")));
    EXPECT_NE(HashHex(*a), HashHex(*uname(u"6.1.1")));
    const auto copy = a->Clone();
    EXPECT_TRUE(copy->Equals(*a));
    EXPECT_EQ(copy->GetStaticData(), a->GetStaticData());
    EXPECT_EQ(HashHex(*copy), HashHex(*a));
    // Other kinds or counts.
    EXPECT_FALSE(Build<UnameEntitiesKind>(0, 1)->Equals(*Build<SysctlEntitiesKind>(0, 1)));
    EXPECT_FALSE(Build<SysctlEntitiesKind>(1, 1)->Equals(*Build<SysctlEntitiesKind>(2, 1)));
    EXPECT_TRUE(Build<UnknownEntitiesKind>(0, 1)->Equals(*Build<UnknownEntitiesKind>(0, 1)));
}

TEST(EntityCollection, DescriptorsFollowTheSchema)
{
    const auto unixfs = Build<UnixFileSystemEntityKind>(0, 1);
    DescribingVisitor visitor;
    unixfs->VisitFields(visitor);
    ASSERT_EQ(visitor.Descriptors.size(), 1u);
    const auto &fields = visitor.Descriptors[0];
    ASSERT_EQ(fields.size(), 27u);
    EXPECT_STREQ(fields[0].Name, "State");
    EXPECT_STREQ(fields[1].Name, "ErrorField");
    EXPECT_EQ(fields[1].Index, 2);
    EXPECT_STREQ(fields[2].Name, "ErrorCode");
    EXPECT_EQ(fields[2].Index, 1);
    EXPECT_EQ(fields[2].Ordinal, -1);
    EXPECT_EQ(fields[2].PresenceBit, 0u);
    EXPECT_STREQ(fields[26].Name, "ChangeTime");
    EXPECT_EQ(fields[26].PresenceBit, 0x400000000ull);
    EXPECT_EQ(fields[26].SchemaType, 4);
    EXPECT_EQ(fields[10].Ordinal, 18);
    EXPECT_EQ(std::string(unixfs->GetName()), "UnixFileSystemEntity");
    EXPECT_EQ(unixfs->GetStaticData()->Second, 181u);
}

// ---- writer walk ----

class RecordingWriter final : public IEntityWriter {
public:
    NTSTATUS BeginEntity(void *context, const IEntityCollection &, const char *name) override
    {
        return Note("BeginEntity " + std::string(name) + (context == this ? " ctx" : ""));
    }
    NTSTATUS EndEntity(void *, const IEntityCollection &) override { return Note("EndEntity"); }
    NTSTATUS BeginRecord() override { return Note("BeginRecord"); }
    NTSTATUS EndRecord() override { return Note("EndRecord"); }
    NTSTATUS WriteFieldError(const char *name) override { return Note("Error " + std::string(name)); }
    NTSTATUS WriteBoolean(const char *name, USHORT index, UCHAR value) override
    {
        return Note("Bool " + Field(name, index) + std::to_string(value));
    }
    NTSTATUS WriteInt64(const char *name, USHORT index, LONG64 value) override
    {
        return Note("I64 " + Field(name, index) + std::to_string(value));
    }
    NTSTATUS WriteUInt64(const char *name, USHORT index, ULONG64 value) override
    {
        return Note("U64 " + Field(name, index) + std::to_string(value));
    }
    NTSTATUS WriteUInt8(const char *name, USHORT index, UCHAR value) override
    {
        return Note("U8 " + Field(name, index) + std::to_string(value));
    }
    NTSTATUS WriteUInt32(const char *name, USHORT index, ULONG value) override
    {
        return Note("U32 " + Field(name, index) + std::to_string(value));
    }
    NTSTATUS WriteString(const char *name, USHORT index, const VciWString &value) override
    {
        return Note("Str " + Field(name, index) + Narrow(value));
    }
    NTSTATUS WriteBytes(const char *name, USHORT index, const ByteVector &) override
    {
        return Note("Bytes " + Field(name, index));
    }
    NTSTATUS BeginList(const char *name, USHORT index) override { return Note("List " + Field(name, index)); }
    NTSTATUS EndList(const char *name, USHORT index) override { return Note("EndList " + Field(name, index)); }

    std::string FailOn; // a call whose text starts so fails
    std::vector<std::string> Calls;

private:
    static std::string Field(const char *name, USHORT index)
    {
        return std::string(name) + "@" + std::to_string(index) + "=";
    }
    NTSTATUS Note(std::string call)
    {
        const bool fail = !FailOn.empty() && call.rfind(FailOn, 0) == 0;
        Calls.push_back(std::move(call));
        return fail ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
};

std::string Joined(const std::vector<std::string> &calls)
{
    std::string text;
    for (const std::string &call : calls) {
        text += call + ";";
    }
    return text;
}

TEST(EntityWriterWalk, TypedCallsPerField)
{
    const auto text = Build<TextEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable path = StringColumn({u"/f"});
        const Variable match = BooleanColumn(1);
        const Variable extract = StringListColumn({u"a", u"b"});
        const Variable index = BinaryColumn({9});
        b.SetField(0, &path, 0);
        b.SetField(1, nullptr, 0);
        b.SetField(3, &match, 0);
        b.SetField(4, &extract, 0);
        b.SetField(7, &index, 0);
    });
    RecordingWriter writer;
    EXPECT_EQ(text->WriteTo(&writer, writer), STATUS_SUCCESS);
    EXPECT_EQ(Joined(writer.Calls),
              "BeginEntity EntityTypeV(3) ctx;BeginRecord;U32 State@0=3;U64 ErrorField@2=2;Str ErrorCode@1=0;"
              "Str FilePath@3=/f;Error Path;Bool MatchCondition@6=1;List ExtractText@7=;Str ExtractText@7=a;"
              "Str ExtractText@7=b;EndList ExtractText@7=;List InstanceIndex@10=;U8 InstanceIndex@10=9;"
              "EndList InstanceIndex@10=;EndRecord;EndEntity;");

    struct {
        const char *FailOn;
        std::string Calls;
    } const failures[] = {
        {"BeginEntity", "BeginEntity EntityTypeV(3) ctx;"},
        {"Str ExtractText@7=a", "BeginEntity EntityTypeV(3) ctx;BeginRecord;U32 State@0=3;U64 ErrorField@2=2;"
                                "Str ErrorCode@1=0;Str FilePath@3=/f;Error Path;Bool MatchCondition@6=1;"
                                "List ExtractText@7=;Str ExtractText@7=a;EndList ExtractText@7=;EndRecord;EndEntity;"},
        {"BeginRecord", "BeginEntity EntityTypeV(3) ctx;BeginRecord;EndEntity;"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.FailOn);
        RecordingWriter failing;
        failing.FailOn = f.FailOn;
        EXPECT_EQ(text->WriteTo(&failing, failing), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Joined(failing.Calls), f.Calls);
    }
    // Only the first record's fields are walked after a failing record.
    const auto two = Build<SysctlEntitiesKind>(2, 1);
    RecordingWriter failing;
    failing.FailOn = "EndRecord";
    EXPECT_EQ(two->WriteTo(nullptr, failing), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Joined(failing.Calls),
              "BeginEntity EntityTypeV(10);BeginRecord;U32 State@0=2;U64 ErrorField@2=0;EndRecord;EndEntity;");
}

// ---- the table of kinds ----

TEST(EntityKindTable, AdmissionByKindAndLevel)
{
    IEntityKinds &kinds = EntityKinds();
    struct {
        USHORT Type;
        ULONG Level;
        LONG Built; // type id of the collection, 0 for none
    } const cases[] = {
        {3, 1, 3},  {6, 1, 6},   {9, 1, 0},   {9, 2, 9},  {10, 1, 0},     {10, 2, 10}, {10, 8, 10},
        {9, 0, 9},  {13, 1, 0},  {13, 8, 13}, {14, 2, 0}, {14, 3, 14},    {22, 5, 0},  {22, 6, 22},
        {24, 6, 0}, {24, 7, 24}, {44, 8, 0},  {44, 0, 0}, {0xFFFF, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + " at " + std::to_string(c.Level));
        std::unique_ptr<IEntityBuilder> builder = kinds.CreateBuilder(c.Type, c.Level);
        if (c.Built == 0) {
            EXPECT_EQ(builder, nullptr);
            continue;
        }
        ASSERT_NE(builder, nullptr);
        builder->Begin(0, 1);
        EXPECT_EQ(builder->Finish()->GetTypeId(), c.Built);
    }
    std::unique_ptr<IEntityBuilder> unknown = kinds.CreateUnknownBuilder();
    unknown->Begin(0, 1);
    EXPECT_EQ(unknown->Finish()->GetTypeId(), -1);
    // The table's rows agree with the kinds' own constants.
    EXPECT_EQ(FindEntityKind(6)->ObjectType, UnixFileSystemEntityKind::kObjectType);
    EXPECT_STREQ(FindEntityKind(10)->Name, SysctlEntitiesKind::kName);
    EXPECT_EQ(FindEntityKind(25)->Level, 8u);
}

} // namespace
