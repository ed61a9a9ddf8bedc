// The module, persistent-store, partition and environment-variable kinds and
// the placeholder kind: builder columns and Finish per kind from one table,
// hash prefixes and encodings, descriptors, the writer walk, records too
// large for a collection, the placeholder through every generic path, the
// file-system record comparison and the environment item's order and text.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "inventory/entities/environment_variable_entities.h"
#include "inventory/entities/module_entities.h"
#include "inventory/entities/partition_entities.h"
#include "inventory/entities/pstore_entities.h"
#include "inventory/entities/tests/entity_cc_fixture.h"
#include "inventory/entities/tests/entity_kind_checks.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "inventory/entities/unknown_entities.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr IntegerValue Signed(LONG64 value) { return IntegerValue{1, static_cast<ULONG64>(value)}; }
constexpr IntegerValue Unsigned(ULONG64 value) { return IntegerValue{0, value}; }

struct BuilderCase {
    const char *Name;
    std::function<std::unique_ptr<IEntityCollection>()> Build;
    std::vector<std::string> Records;
};

TEST(SecondKinds, BuilderColumnsAndFinishPerKind)
{
    const Variable texts = StringColumn({u"a", u"b"});
    const Variable shortTexts = StringColumn({u"a"});
    const BuilderCase cases[] = {
        // ---- modules ----
        {"module run modes: -1 and 2^32 fail, 2^32-1 fits; a timeout beside",
         [&] {
             return Build<ModuleEntitiesKind>(3, 1, [&](IEntityBuilder &b) {
                 const Variable modes = Integers({Signed(-1), Unsigned(4294967296ull), Unsigned(4294967295ull)});
                 Variable output;
                 output.SetType(VARIABLE_TYPE_STRING);
                 output.AppendError(ENTITY_ERROR_PROBE_TIMEOUT);
                 output.AppendString(VciWString(u"insmod x"));
                 output.AppendNotSet();
                 b.SetField(0, &modes, 0);
                 b.SetField(2, &output, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=5;ErrorCode='7,2';RunMode=e7;Name=null;Output=e2;Error=null;",
          "State=ERROR_OCCURRED;ErrorField=1;ErrorCode='7';RunMode=e7;Name=null;Output='insmod x';Error=null;",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;RunMode=4294967295;Name=null;Output=null;Error=null;"}},
        {"module: other types and ids change nothing; missing and short columns",
         [&] {
             return Build<ModuleEntitiesKind>(2, 0, [&](IEntityBuilder &b) {
                 const Variable number = Integers({Unsigned(1), Unsigned(2)});
                 b.SetField(1, &texts, 0);
                 b.SetField(1, &number, 0); // Name keeps its strings
                 b.SetField(4, &texts, 0);  // no such field
                 b.SetField(2, &shortTexts, 0);
                 b.SetField(3, nullptr, 1);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=4;ErrorCode='0';RunMode=null;Name='a';Output=e0;Error=null;",
          "State=ERROR_OCCURRED;ErrorField=4;ErrorCode='0';RunMode=null;Name='b';Output=e0;Error=null;",
          "State=ERROR_OCCURRED;ErrorField=0;ErrorCode=null;RunMode=null;Name=null;Output=null;Error=null;"}},
        // ---- persistent store ----
        {"pstore times: -1 kept, 2^63 unsigned fails; a timeout first",
         [&] {
             return Build<PStoreEntitiesKind>(2, 1, [&](IEntityBuilder &b) {
                 const Variable times = Integers({Signed(-1), Unsigned(1ull << 63)});
                 Variable values;
                 values.SetType(VARIABLE_TYPE_STRING);
                 values.AppendString(VciWString(u"v"));
                 values.AppendError(ENTITY_ERROR_PROBE_TIMEOUT);
                 b.SetField(0, &texts, 0);
                 b.SetField(1, &values, 0);
                 b.SetField(2, &times, 0);
             });
         },
         {"State=COMPLETE;ErrorField=0;ErrorCode=null;Key='a';StoredValue='v';TimestampSec=-1;",
          "State=ERROR_OCCURRED;ErrorField=6;ErrorCode='2,7';Key='b';StoredValue=e2;TimestampSec=e7;"}},
        {"pstore: a short key column is missing, optional or not; id 3 changes nothing",
         [&] {
             return Build<PStoreEntitiesKind>(2, 1, [&](IEntityBuilder &b) {
                 b.SetField(0, &shortTexts, 0);
                 b.SetField(1, &shortTexts, 1);
                 b.SetField(3, &texts, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=1;ErrorCode='0';Key=e0;StoredValue=null;TimestampSec=null;",
          "State=ERROR_OCCURRED;ErrorField=1;ErrorCode='0';Key=e0;StoredValue=null;TimestampSec=null;"}},
        {"pstore: no records",
         [&] { return Build<PStoreEntitiesKind>(0, 0); },
         {"State=ERROR_OCCURRED;ErrorField=0;ErrorCode=null;Key=null;StoredValue=null;TimestampSec=null;"}},
        // ---- partitions ----
        {"partition: SpaceLeft -1 fails alone; Uuid 7 and SpaceUsed 0 give 68",
         [&] {
             return Build<PartitionEntitiesKind>(2, 1, [&](IEntityBuilder &b) {
                 const Variable left = Integers({Signed(-1), Signed(0)});
                 Variable uuid;
                 uuid.SetType(VARIABLE_TYPE_STRING);
                 uuid.AppendNotSet();
                 uuid.AppendError(ENTITY_ERROR_TRANSFORM_ERROR);
                 Variable used;
                 used.SetType(VARIABLE_TYPE_INTEGER);
                 used.AppendInteger(Unsigned(UINT64_MAX));
                 used.AppendError(ENTITY_ERROR_UNKNOWN);
                 b.SetField(0, &texts, 0);
                 b.SetField(2, &uuid, 0);
                 b.SetField(6, &used, 0);
                 b.SetField(7, &left, 0);
                 b.SetField(10, &texts, 0); // no such field
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=128;ErrorCode='7';MountPoint='a';Device=null;Uuid=null;FsType=null;"
          "MountOptions=null;TotalSpace=null;SpaceUsed=18446744073709551615;SpaceLeft=e7;"
          "SpaceLeftUnprivilegedUsers=null;BlockSize=null;",
          "State=ERROR_OCCURRED;ErrorField=68;ErrorCode='7,0';MountPoint='b';Device=null;Uuid=e7;FsType=null;"
          "MountOptions=null;TotalSpace=null;SpaceUsed=e0;SpaceLeft=0;SpaceLeftUnprivilegedUsers=null;"
          "BlockSize=null;"}},
        {"partition: options as lists only, an empty list kept",
         [&] {
             return Build<PartitionEntitiesKind>(1, 0, [&](IEntityBuilder &b) {
                 const Variable single = StringColumn({u"rw"});
                 b.SetField(4, &single, 0); // a String column is not a list
                 const Variable none = StringListColumn({});
                 b.SetField(4, &none, 0);
             });
         },
         {"State=COMPLETE;ErrorField=0;ErrorCode=null;MountPoint=null;Device=null;Uuid=null;FsType=null;"
          "MountOptions=[];TotalSpace=null;SpaceUsed=null;SpaceLeft=null;SpaceLeftUnprivilegedUsers=null;"
          "BlockSize=null;",
          "State=ERROR_OCCURRED;ErrorField=0;ErrorCode=null;MountPoint=null;Device=null;Uuid=null;FsType=null;"
          "MountOptions=null;TotalSpace=null;SpaceUsed=null;SpaceLeft=null;SpaceLeftUnprivilegedUsers=null;"
          "BlockSize=null;"}},
        // ---- environment variables ----
        {"environment: pids from the column's sign, an empty value kept",
         [&] {
             return Build<EnvironmentVariableEntitiesKind>(3, 1, [&](IEntityBuilder &b) {
                 const Variable pids = Integers({Signed(-5), Unsigned(4294967296ull), Signed(7)});
                 const Variable names = StringColumn({u"A", u"B", u"C"});
                 const Variable values = StringColumn({u"", u"x=y", u"\n"});
                 b.SetField(0, &pids, 0);
                 b.SetField(1, &names, 0);
                 b.SetField(2, &values, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=1;ErrorCode='7';Pid=e7;Name='A';Value='';",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;Pid=4294967296;Name='B';Value='x=y';",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;Pid=7;Name='C';Value='\n';"}},
        {"environment: a String pid column leaves Pid absent, no error",
         [&] {
             return Build<EnvironmentVariableEntitiesKind>(1, 1, [&](IEntityBuilder &b) {
                 const Variable pid = StringColumn({u"1"});
                 b.SetField(0, &pid, 0);
                 const Variable unset = NotSetColumn(VARIABLE_TYPE_STRING);
                 b.SetField(2, &unset, 0);
             });
         },
         {"State=COMPLETE;ErrorField=0;ErrorCode=null;Pid=null;Name=null;Value=null;"}},
        {"environment: no records, collected",
         [&] { return Build<EnvironmentVariableEntitiesKind>(0, 1); },
         {"State=NOT_EXISTS;ErrorField=0;ErrorCode=null;Pid=null;Name=null;Value=null;"}},
    };
    for (const BuilderCase &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Lines(*c.Build()), c.Records);
    }
}

TEST(SecondKinds, ConstantsHashPrefixesAndDescriptors)
{
    struct Case {
        std::unique_ptr<IEntityCollection> Empty; // no records at all
        std::unique_ptr<IEntityCollection> One;   // one NOT_EXISTS record
        LONG TypeId;
        const char *Name;
        const char *Prefix;
        ULONG64 Formats[2]; // list, record
        ULONG Fields;       // counts << 16 | data
        const char *Descriptors;
    };
    const Case cases[] = {
        {std::make_unique<ModuleEntities>(MakeEntityRecords<ModuleEntitiesKind>()),
         Build<ModuleEntitiesKind>(0, 1),
         14,
         "ModuleEntities",
         "000e",
         {185, 180},
         (6047u << 16) | 6048u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,RunMode:3:1:0:4:6,Name:4:2:1:7:3,"
         "Output:5:4:2:7:3,Error:6:8:3:7:3,"},
        {std::make_unique<PStoreEntities>(MakeEntityRecords<PStoreEntitiesKind>()),
         Build<PStoreEntitiesKind>(0, 1),
         22,
         "PStoreEntities",
         "0016",
         {208, 342},
         6156u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,Key:3:1:0:7:3,StoredValue:4:2:1:7:3,"
         "TimestampSec:5:4:2:4:7,"},
        {std::make_unique<PartitionEntities>(MakeEntityRecords<PartitionEntitiesKind>()),
         Build<PartitionEntitiesKind>(0, 1),
         13,
         "PartitionEntities",
         "000d",
         {119, 118},
         (5975u << 16) | 5976u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,MountPoint:3:1:0:7:3,Device:4:2:1:7:3,"
         "Uuid:5:4:2:7:3,FsType:6:8:3:7:3,MountOptions:7:16:4:8:4,TotalSpace:8:32:5:4:8,SpaceUsed:9:64:6:4:8,"
         "SpaceLeft:10:128:7:4:8,SpaceLeftUnprivilegedUsers:11:256:8:4:8,BlockSize:12:512:9:4:8,"},
        {std::make_unique<EnvironmentVariableEntities>(MakeEntityRecords<EnvironmentVariableEntitiesKind>()),
         Build<EnvironmentVariableEntitiesKind>(0, 1),
         24,
         "EnvironmentVariableEntities",
         "0018",
         {208, 376},
         6156u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,Pid:3:1:0:4:8,Name:4:2:1:7:3,"
         "Value:5:4:2:7:3,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Empty->GetTypeId(), c.TypeId);
        EXPECT_EQ(c.Empty->GetType(), static_cast<ULONG64>(c.TypeId));
        EXPECT_STREQ(c.Empty->GetName(), c.Name);
        EXPECT_EQ(FindEntityKind(c.TypeId)->ObjectType, c.TypeId == 14   ? 12
                                                        : c.TypeId == 22 ? 20
                                                        : c.TypeId == 13 ? 11
                                                                         : 23);
        EXPECT_EQ(HashHex(*c.Empty).size(), 32u);
        const EntityStaticData *data = c.Empty->GetStaticData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data, c.One->GetStaticData()); // one record per kind
        EXPECT_EQ(data->First, c.Formats[0]);
        EXPECT_EQ(data->Second, c.Formats[1]);
        EXPECT_EQ(data->Third, c.Fields);
        DescribingVisitor visitor;
        c.One->VisitFields(visitor);
        ASSERT_EQ(visitor.Descriptors.size(), 1u);
        std::string descriptors;
        for (const EntityFieldDescriptor &d : visitor.Descriptors[0]) {
            descriptors += std::string(d.Name) + ":" + std::to_string(d.Index) + ":" + std::to_string(d.PresenceBit) +
                           ":" + std::to_string(d.Ordinal) + ":" + std::to_string(d.SchemaType) + ":" +
                           std::to_string(d.ValueKind) + ",";
        }
        EXPECT_EQ(descriptors, c.Descriptors);
        EXPECT_FALSE(c.Empty->Equals(*c.One));
        EXPECT_TRUE(c.One->Equals(*c.One->Clone()));
    }
    EXPECT_EQ(SerializedHex<ModuleEntitiesKind>(*cases[0].Empty), "000e");
    EXPECT_EQ(SerializedHex<PStoreEntitiesKind>(*cases[1].Empty), "0016");
    EXPECT_EQ(SerializedHex<PartitionEntitiesKind>(*cases[2].Empty), "000d");
    EXPECT_EQ(SerializedHex<EnvironmentVariableEntitiesKind>(*cases[3].Empty), "0018");
    EXPECT_EQ(SerializedHex<UnknownEntitiesKind>(*Build<UnknownEntitiesKind>(3, 0)), "ffff");
}

TEST(SecondKinds, ValueEncodingsInHashAndJson)
{
    // A signed -1 time: eight 0xFF bytes, -1 in JSON.
    const auto store = Build<PStoreEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable time = Integers({Signed(-1)});
        b.SetField(2, &time, 0);
    });
    EXPECT_EQ(SerializedHex<PStoreEntitiesKind>(*store),
              "0016"
              "0000000100000002"         // State COMPLETE
              "000000010000000000000000" // ErrorField 0
              "00000000"                 // ErrorCode
              "0000000000000000"         // Key, StoredValue
              "00000001ffffffffffffffff");
    EXPECT_NE(Json(*store).find("\"TimestampSec\": { \"value\": -1 }"), std::string::npos) << Json(*store);

    // An empty option list: tag 1 and a zero count; JSON [].
    auto mounts = [](std::initializer_list<const char16_t *> points) {
        return Build<PartitionEntitiesKind>(points.size(), 1, [&](IEntityBuilder &b) {
            Variable column;
            column.SetType(VARIABLE_TYPE_STRING);
            for (const char16_t *point : points) {
                column.AppendString(VciWString(point));
            }
            b.SetField(0, &column, 0);
            Variable options;
            options.SetType(VARIABLE_TYPE_STRING_LIST);
            for (size_t i = 0; i < points.size(); ++i) {
                options.AppendStringList(StringList{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)});
            }
            b.SetField(4, &options, 0);
        });
    };
    const auto one = mounts({u"/"});
    EXPECT_NE(SerializedHex<PartitionEntitiesKind>(*one).find("00000000" // FsType
                                                              "000000010000000000000000"),
              std::string::npos);
    EXPECT_NE(Json(*one).find("\"MountOptions\": { \"value\": [] }"), std::string::npos) << Json(*one);
    // The same mounts in another order: neither equal nor the same hash.
    const auto ab = mounts({u"/a", u"/b"});
    const auto ba = mounts({u"/b", u"/a"});
    EXPECT_FALSE(ab->Equals(*ba));
    EXPECT_NE(HashHex(*ab), HashHex(*ba));
    EXPECT_TRUE(ab->Equals(*mounts({u"/a", u"/b"})));

    // An empty value: tag 1, a zero count, an empty JSON string.
    const auto empty = Build<EnvironmentVariableEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable value = StringColumn({u""});
        b.SetField(2, &value, 0);
    });
    EXPECT_EQ(SerializedHex<EnvironmentVariableEntitiesKind>(*empty).substr(
                  2 * (2 + 8 + 12 + 4 + 4 + 4)), // past Pid and Name
              "000000010000000000000000");
    EXPECT_NE(Json(*empty).find("\"Value\": { \"value\": \"\" }"), std::string::npos) << Json(*empty);
}

// ---- writer walk ----

TEST(SecondKinds, WriterCallsPerKind)
{
    struct Case {
        std::unique_ptr<IEntityCollection> Collection;
        const char *Calls;
    };
    const Case cases[] = {
        {Build<PartitionEntitiesKind>(1, 1,
                                      [](IEntityBuilder &b) {
                                          const Variable point = StringColumn({u"/"});
                                          const Variable options = StringListColumn({u"rw", u"relatime"});
                                          const Variable total = Integers({Unsigned(10)});
                                          const Variable left = Integers({Signed(-2)});
                                          b.SetField(0, &point, 0);
                                          b.SetField(4, &options, 0);
                                          b.SetField(5, &total, 0);
                                          b.SetField(7, &left, 0);
                                      }),
         "Begin EntityTypeV(13);{;u32 State@0=3;u64 ErrorField@2=128;s ErrorCode@1=7;s MountPoint@3=/;"
         "[ MountOptions@7=;s MountOptions@7=rw;s MountOptions@7=relatime;] MountOptions@7=;u64 TotalSpace@8=10;"
         "!SpaceLeft;};End;"},
        {Build<ModuleEntitiesKind>(1, 1,
                                   [](IEntityBuilder &b) {
                                       const Variable mode = Integers({Unsigned(2)});
                                       const Variable name = StringColumn({u"ext4"});
                                       b.SetField(0, &mode, 0);
                                       b.SetField(1, &name, 0);
                                   }),
         "Begin EntityTypeV(14);{;u32 State@0=2;u64 ErrorField@2=0;u32 RunMode@3=2;s Name@4=ext4;};End;"},
        {Build<PStoreEntitiesKind>(1, 1,
                                   [](IEntityBuilder &b) {
                                       const Variable time = Integers({Signed(-3)});
                                       b.SetField(2, &time, 0);
                                   }),
         "Begin EntityTypeV(22);{;u32 State@0=2;u64 ErrorField@2=0;i64 TimestampSec@5=-3;};End;"},
        {Build<EnvironmentVariableEntitiesKind>(1, 1,
                                                [](IEntityBuilder &b) {
                                                    const Variable pid = Integers({Unsigned(42)});
                                                    const Variable value = StringColumn({u"v"});
                                                    b.SetField(0, &pid, 0);
                                                    b.SetField(2, &value, 0);
                                                }),
         "Begin EntityTypeV(24);{;u32 State@0=2;u64 ErrorField@2=0;u64 Pid@3=42;s Value@5=v;};End;"},
        {Build<UnknownEntitiesKind>(2, 0), "Begin EntityTypeV(65535);End;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Collection->GetName());
        CallsWriter writer;
        EXPECT_EQ(c.Collection->WriteTo(nullptr, writer), STATUS_SUCCESS);
        EXPECT_EQ(writer.Calls, c.Calls);
    }
}

// ---- records too large, through the component model ----

class SecondKindsCcTest : public EntityCcTest {};

TEST_F(SecondKindsCcTest, TooLongStringsGiveTheTooLargeRecordAndTheJsonMarker)
{
    const VciWString huge(std::u16string(40000, u's'));
    Variable hugeColumn;
    hugeColumn.SetType(VARIABLE_TYPE_STRING);
    hugeColumn.AppendString(huge);
    const Variable number = Integers({Unsigned(3)});
    const Variable list = StringListColumn({u"ro"});
    struct Case {
        std::unique_ptr<IEntityCollection> Collection;
        const char *Field;  // the huge one
        std::string Labels; // the replacement's labels 0, 1, 2, then the data labels
    };
    const Case cases[] = {
        {Build<ModuleEntitiesKind>(1, 1,
                                   [&](IEntityBuilder &b) {
                                       b.SetField(0, &number, 0);
                                       b.SetField(2, &hugeColumn, 0);
                                   }),
         "Output", "3|'8,8'|5||||"},
        {Build<PStoreEntitiesKind>(1, 1,
                                   [&](IEntityBuilder &b) {
                                       b.SetField(1, &hugeColumn, 0);
                                       b.SetField(2, &number, 0);
                                   }),
         "StoredValue", "3|'8,8'|6|||"},
        {Build<PartitionEntitiesKind>(1, 1,
                                      [&](IEntityBuilder &b) {
                                          b.SetField(3, &hugeColumn, 0);
                                          b.SetField(4, &list, 0);
                                          b.SetField(9, &number, 0);
                                      }),
         "FsType", "3|'8,8,8'|536||||||||||"},
        {Build<EnvironmentVariableEntitiesKind>(1, 1, [&](IEntityBuilder &b) { b.SetField(2, &hugeColumn, 0); }),
         "Value", "3|'8'|4|||"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Collection->GetName());
        TraceCapture trace;
        std::vector<ContextCollectionEntry> entries;
        ASSERT_EQ(c.Collection->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].FirstAttemptSize, 0u);
        EXPECT_EQ(entries[0].Collection->GetFormatId(), c.Collection->GetStaticData()->Second);
        IContextCollection *decoded = Decode(entries[0].Collection);
        ASSERT_NE(decoded, nullptr);
        std::string labels;
        for (USHORT label = 0; label < decoded->GetFormat()->GetLabelCount(); ++label) {
            labels += (label == 0 ? "" : "|") + LabelText(decoded, label);
        }
        EXPECT_EQ(labels, c.Labels);
        decoded->Release();
        const std::string context = "ctxt:EntityTypeV(" + std::to_string(c.Collection->GetTypeId()) + ")";
        EXPECT_TRUE(
            trace.Contains(std::string("Conversion to UNICODE_STRING failed - field:") + c.Field + ", " + context))
            << trace.Text();
        EXPECT_TRUE(trace.Contains("Replacing item with DATA_TOO_LARGE")) << trace.Text();
        // The value itself is never logged.
        EXPECT_FALSE(trace.Contains("ssssssss")) << trace.Text();
        EXPECT_NE(
            Json(*c.Collection).find(std::string("\"") + c.Field + "\": { \"value\": \"[utf8 conversion error]\" }"),
            std::string::npos);
    }
}

TEST_F(SecondKindsCcTest, ListEntriesAreRepeatedElementsOfTheirIndex)
{
    const auto mounts = Build<PartitionEntitiesKind>(2, 1, [](IEntityBuilder &b) {
        Variable options;
        options.SetType(VARIABLE_TYPE_STRING_LIST);
        StringList three{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        for (const char16_t *option : {u"rw", u"nosuid", u"rw"}) {
            three.push_back(VciWString(option));
        }
        options.AppendStringList(std::move(three));
        options.AppendStringList(StringList{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)});
        const Variable sizes = Integers({Unsigned(4096), Unsigned(0)});
        b.SetField(4, &options, 0);
        b.SetField(9, &sizes, 0);
    });
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(mounts->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    const char *expected[] = {"2||0|||||'rw','nosuid','rw'|||||4096", "2||0||||||||||0"};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].Collection->GetFormatId(), 118u);
        IContextCollection *decoded = Decode(entries[i].Collection);
        ASSERT_NE(decoded, nullptr);
        std::string labels;
        for (USHORT label = 0; label < decoded->GetFormat()->GetLabelCount(); ++label) {
            labels += (label == 0 ? "" : "|") + LabelText(decoded, label);
        }
        EXPECT_EQ(labels, expected[i]);
        decoded->Release();
    }
}

TEST_F(SecondKindsCcTest, ThePlaceholderTakesEveryGenericPath)
{
    const auto unknown = Build<UnknownEntitiesKind>(3, 0);
    EXPECT_EQ(unknown->GetCount(), 0u);
    EXPECT_EQ(unknown->GetType(), 65535u);
    EXPECT_EQ(static_cast<ULONG>(unknown->GetTypeId()), 4294967295u);
    EXPECT_EQ(unknown->GetStaticData(), nullptr);
    EXPECT_STREQ(unknown->GetName(), "UnknownEntities");
    EXPECT_EQ(Json(*unknown), "[\n]");
    EXPECT_EQ(SerializedHex<UnknownEntitiesKind>(*unknown), "ffff");

    const auto copy = unknown->Clone();
    EXPECT_TRUE(copy->Equals(*unknown));
    EXPECT_EQ(copy->GetStaticData(), nullptr);
    EXPECT_EQ(HashHex(*copy), HashHex(*Build<UnknownEntitiesKind>(0, 1)));
    EXPECT_FALSE(unknown->Equals(*Build<PStoreEntitiesKind>(0, 1)));
    EXPECT_FALSE(Build<PStoreEntitiesKind>(0, 1)->Equals(*unknown));

    DescribingVisitor visitor;
    copy->VisitFields(visitor);
    EXPECT_TRUE(visitor.Descriptors.empty());

    // Whatever the output list held is released; no descriptor, no output.
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(Build<EnvironmentVariableEntitiesKind>(2, 1)->ToContextCollection(m_Component, std::nullopt, entries),
              STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    IContextCollection *kept = entries[0].Collection;
    kept->AddRef();
    EXPECT_EQ(copy->ToContextCollection(m_Component, std::nullopt, entries), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(kept->GetRefCount(), 1u);
    kept->Release();
}

// ---- file-system record comparison ----

TEST(FileSystemRecords, EveryFieldTakesPartInTheComparison)
{
    using Record = UnixFileSystemEntityKind::Record;
    auto base = [] {
        Record record = NewEntityRecord<UnixFileSystemEntityKind>();
        std::get<3>(record).SetValue(VciWString(u"/etc/hosts"));
        std::get<6>(record).SetValue(0);
        std::get<13>(record).SetValue(0);
        std::get<26>(record).SetValue(5);
        return record;
    };
    struct Case {
        const char *Name;
        std::function<void(Record &)> Change;
        bool Equal;
    };
    const Case cases[] = {
        {"the same", [](Record &) {}, true},
        {"FileSize absent against present 0", [](Record &r) { std::get<6>(r).SetNull(); }, false},
        {"FileSize absent against in error", [](Record &r) { std::get<6>(r).SetError(0); }, false},
        {"FileName absent against in error", [](Record &r) { std::get<5>(r).SetError(7); }, false},
        {"the same error, another code", [](Record &r) { std::get<5>(r).SetError(2); }, false},
        {"a string sharing a prefix", [](Record &r) { std::get<3>(r).SetValue(VciWString(u"/etc/host")); }, false},
        {"a longer string with the prefix", [](Record &r) { std::get<3>(r).SetValue(VciWString(u"/etc/hostsx")); },
         false},
        {"Boolean false against unset", [](Record &r) { std::get<13>(r).SetNull(); }, false},
        {"Boolean false against true", [](Record &r) { std::get<13>(r).SetValue(1); }, false},
        {"the last field, ChangeTime", [](Record &r) { std::get<26>(r).SetValue(6); }, false},
        {"a control field, ErrorCode", [](Record &r) { std::get<2>(r).SetValue(VciWString()); }, false},
        {"State", [](Record &r) { std::get<0>(r).SetValue(ENTITY_STATE_COMPLETE); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto one = MakeEntityRecords<UnixFileSystemEntityKind>();
        auto other = MakeEntityRecords<UnixFileSystemEntityKind>();
        one.push_back(base());
        other.push_back(base());
        if (std::string(c.Name).find("another code") != std::string::npos) {
            std::get<5>(one.back()).SetError(7);
        }
        c.Change(other.back());
        const UnixFileSystemEntity a(std::move(one));
        const UnixFileSystemEntity b(std::move(other));
        EXPECT_EQ(a.Equals(b), c.Equal);
        EXPECT_EQ(b.Equals(a), c.Equal);
    }
    // Records pairwise in order: a difference in the second of two records.
    auto two = [&](ULONG64 size) {
        auto records = MakeEntityRecords<UnixFileSystemEntityKind>();
        records.push_back(base());
        records.push_back(base());
        std::get<6>(records.back()).SetValue(size);
        return UnixFileSystemEntity(std::move(records));
    };
    EXPECT_TRUE(two(1).Equals(two(1)));
    EXPECT_FALSE(two(1).Equals(two(2)));
}

// ---- the environment item ----

TEST(EnvironmentVariableItems, OrderAndText)
{
    auto item = [](std::optional<LONG> pid, const char16_t *name, const char16_t *value) {
        EnvironmentVariableItem made;
        made.Pid = pid;
        if (name != nullptr) {
            made.Name = VciWString(name);
        }
        if (value != nullptr) {
            made.Value = VciWString(value);
        }
        return made;
    };
    VciWString text;
    EXPECT_EQ(Narrow(EnvironmentVariableItemToText(text, item(std::nullopt, nullptr, nullptr))),
              "{Pid=\"NULL\",Name=\"NULL\",Value=\"NULL\"}");
    text.clear();
    EXPECT_EQ(Narrow(EnvironmentVariableItemToText(text, item(42, nullptr, nullptr))).rfind("{Pid=\"42\"", 0), 0u);
    // Ordered pairs: the first orders before the second.
    const std::pair<EnvironmentVariableItem, EnvironmentVariableItem> ordered[] = {
        {item(std::nullopt, u"Z", u"z"), item(-100, nullptr, nullptr)}, // an absent pid first
        {item(-1, u"A", nullptr), item(0, u"A", nullptr)},              // signed pids
        {item(3, u"A", nullptr), item(3, u"A", u"")},                   // an absent value first
        {item(3, u"A", u"ab"), item(3, u"A", u"abc")},                  // a prefix first
        {item(3, u"A", u"\u00ff"), item(3, u"A", u"\uff00")},           // units unsigned
    };
    for (const auto &[first, second] : ordered) {
        EXPECT_TRUE(first < second);
        EXPECT_FALSE(second < first);
        EXPECT_FALSE(first == second);
    }
    EXPECT_TRUE(item(1, u"A", u"") == item(1, u"A", u""));
}

} // namespace
