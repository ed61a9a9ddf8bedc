// The process, SSH daemon, systemd property, zip capture and command kinds:
// builder columns and Finish per kind from one table, constants and
// descriptors, hash bytes checked through the hash of the worked example,
// JSON texts, writer calls, context-collection elements and records too
// large for a collection, the two kinds of one shape kept apart.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "inventory/entities/generic_command_entities.h"
#include "inventory/entities/output/entity_batch.h"
#include "inventory/entities/process58_entities.h"
#include "inventory/entities/sshd_entities.h"
#include "inventory/entities/systemd_unit_property_entities.h"
#include "inventory/entities/tests/entity_cc_fixture.h"
#include "inventory/entities/tests/entity_kind_checks.h"
#include "inventory/entities/zip_file_entities.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

// The hash the worked example's function gives for the expected bytes.
std::string HashOfHex(const std::string &hex)
{
    std::vector<UCHAR> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    ByteVector hash = MakeByteVector();
    EXPECT_EQ(ComputeSerializedHash(bytes.data(), bytes.size(), hash), STATUS_SUCCESS);
    return Hex(hash);
}

Variable Booleans(std::initializer_list<UCHAR> cells)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_BOOLEAN);
    for (UCHAR cell : cells) {
        column.AppendBoolean(cell);
    }
    return column;
}

Variable Lists(std::initializer_list<std::initializer_list<const char16_t *>> cells)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING_LIST);
    for (const auto &cell : cells) {
        StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        for (const char16_t *text : cell) {
            list.push_back(VciWString(text));
        }
        column.AppendStringList(std::move(list));
    }
    return column;
}

Variable Strings(std::initializer_list<VciWString> cells)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING);
    for (const VciWString &cell : cells) {
        column.AppendString(cell);
    }
    return column;
}

constexpr IntegerValue Signed(LONG64 value) { return IntegerValue{1, static_cast<ULONG64>(value)}; }
constexpr IntegerValue Unsigned(ULONG64 value) { return IntegerValue{0, value}; }

// Hash pieces: a tag with its content.
std::string Absent() { return "00000000"; }
std::string U32(ULONG value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "00000001%08x", value);
    return text;
}
std::string U64(ULONG64 value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "00000001%016llx", static_cast<unsigned long long>(value));
    return text;
}
std::string Text(const std::string &ascii)
{
    char count[24];
    std::snprintf(count, sizeof(count), "%016zx", ascii.size());
    std::string out = std::string("00000001") + count;
    for (char c : ascii) {
        char unit[8];
        std::snprintf(unit, sizeof(unit), "00%02x", static_cast<unsigned char>(c));
        out += unit;
    }
    return out;
}
std::string Entries(std::initializer_list<std::string> entries)
{
    char count[24];
    std::snprintf(count, sizeof(count), "%016zx", entries.size());
    std::string out = std::string("00000001") + count;
    for (const std::string &entry : entries) {
        out += Text(entry).substr(8); // the entry's count and units, no tag
    }
    return out;
}
std::string Repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The hashing writer keeps only a window: its hash is the one-shot hash of
// all the bytes, whatever the length and however the writes fall on the
// window's blocks.
TEST(EntityHashWriter, HashingAsItGoesIsTheOneShotHash)
{
    std::vector<UCHAR> all;
    for (size_t i = 0; i < 300000; ++i) {
        all.push_back(static_cast<UCHAR>((i * 2654435761u) >> 13));
    }
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 65535, 65536, 65537, 131089, 300000};
    const size_t pieces[] = {1, 3, 16, 4096, 70001};
    for (size_t length : lengths) {
        for (size_t piece : pieces) {
            SCOPED_TRACE(std::to_string(length) + " in pieces of " + std::to_string(piece));
            HashWriter writer(HashWriter::Hashing, ENTITY_HASH_SEED);
            VciWString units;
            for (size_t at = 0; at < length; at += piece) {
                const size_t n = std::min(piece, length - at);
                if (n >= 10 && n % 2 == 0) {
                    // As a string: a count and n/2 - 4 units, the rest bytes.
                    units.clear();
                    for (size_t u = 0; u < n / 2 - 4; ++u) {
                        units.push_back(static_cast<char16_t>(all[at + 8 + 2 * u] << 8 | all[at + 9 + 2 * u]));
                    }
                    HashWriter plain;
                    plain.WriteString(units);
                    std::memcpy(all.data() + at, plain.Data(), 8); // the count as the bytes say
                    writer.WriteString(units);
                } else {
                    for (size_t b = 0; b < n; ++b) {
                        writer.WriteU8(all[at + b]);
                    }
                }
            }
            EXPECT_EQ(writer.Size(), length);
            ByteVector streamed = MakeByteVector();
            ASSERT_EQ(ComputeSerializedHash(writer, streamed), STATUS_SUCCESS);
            ByteVector whole = MakeByteVector();
            ASSERT_EQ(ComputeSerializedHash(all.data(), length, whole), STATUS_SUCCESS);
            EXPECT_EQ(Hex(streamed), Hex(whole));
        }
    }
}

struct BuilderCase {
    const char *Name;
    std::function<std::unique_ptr<IEntityCollection>()> Build;
    std::vector<std::string> Records;
};

const char *const kProcessEmpty = "CommandLine=null;ExecTime=null;Pid=null;ParentPid=null;Priority=null;RealUid=null;"
                                  "SchedulingClass=null;StartTime=null;Tty=null;UserId=null;ExecShield=null;"
                                  "LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;";

std::string ProcessLine(const std::string &control, const std::string &data)
{
    return control + (data.empty() ? std::string(kProcessEmpty) : data);
}

TEST(ProbeKinds, BuilderColumnsAndFinishPerKind)
{
    const std::string complete = "State=COMPLETE;ErrorField=0;ErrorCode=null;";
    const std::string trailing = "State=ERROR_OCCURRED;ErrorField=0;ErrorCode=null;";
    const std::string notExists = "State=NOT_EXISTS;ErrorField=0;ErrorCode=null;";
    const BuilderCase cases[] = {
        // ---- processes ----
        {"process: two records not collected give a third in error",
         [] { return Build<Process58EntitiesKind>(2, 0); },
         {ProcessLine(complete, ""), ProcessLine(complete, ""), ProcessLine(trailing, "")}},
        {"process: none collected is one NOT_EXISTS record",
         [] { return Build<Process58EntitiesKind>(0, 1); },
         {ProcessLine(notExists, "")}},
        {"process: -1 into Pid fails, -5 Priority kept, 2^63 StartTime fails and 2^63-1 fits",
         [] {
             return Build<Process58EntitiesKind>(2, 1, [](IEntityBuilder &b) {
                 const Variable pids = Integers({Signed(-1), Unsigned(~0ull)});
                 const Variable priorities = Integers({Signed(-5), Unsigned(5)});
                 const Variable starts = Integers({Unsigned(1ull << 63), Unsigned((1ull << 63) - 1)});
                 b.SetField(2, &pids, 0);
                 b.SetField(4, &priorities, 0);
                 b.SetField(7, &starts, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=132;ErrorCode='7,7';CommandLine=null;ExecTime=null;Pid=e7;"
          "ParentPid=null;Priority=-5;RealUid=null;SchedulingClass=null;StartTime=e7;Tty=null;UserId=null;"
          "ExecShield=null;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;CommandLine=null;ExecTime=null;Pid=18446744073709551615;"
          "ParentPid=null;Priority=5;RealUid=null;SchedulingClass=null;StartTime=9223372036854775807;Tty=null;"
          "UserId=null;ExecShield=null;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;"}},
        {"process: a timeout on Pid and a sandbox failure on Tty give 260 and '2,5'",
         [] {
             return Build<Process58EntitiesKind>(1, 1, [](IEntityBuilder &b) {
                 const Variable pid = ErrorColumn(VARIABLE_TYPE_INTEGER, ENTITY_ERROR_PROBE_TIMEOUT);
                 const Variable tty = ErrorColumn(VARIABLE_TYPE_STRING, ENTITY_ERROR_SANDBOX_FAILURE);
                 b.SetField(8, &tty, 0); // set first: the codes follow the bits
                 b.SetField(2, &pid, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=260;ErrorCode='2,5';CommandLine=null;ExecTime=null;Pid=e2;"
          "ParentPid=null;Priority=null;RealUid=null;SchedulingClass=null;StartTime=null;Tty=e5;UserId=null;"
          "ExecShield=null;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;"}},
        {"process: ExecShield keeps the truth value; wrong types and ids past 14 change nothing",
         [] {
             return Build<Process58EntitiesKind>(3, 1, [](IEntityBuilder &b) {
                 const Variable shield = Booleans({1, 0, 2});
                 const Variable line = Strings({u"/sbin/init", u"", u"x"});
                 const Variable numbers = Integers({Unsigned(1), Unsigned(2), Unsigned(3)});
                 b.SetField(10, &shield, 0);
                 b.SetField(0, &line, 0);
                 b.SetField(0, &numbers, 0);  // CommandLine keeps its strings
                 b.SetField(10, &line, 0);    // ExecShield keeps its values
                 b.SetField(15, &numbers, 0); // no such field
                 b.SetField(63, nullptr, 0);
                 b.SetField(0xFFFF, nullptr, 0);
             });
         },
         {"State=COMPLETE;ErrorField=0;ErrorCode=null;CommandLine='/sbin/init';ExecTime=null;Pid=null;"
          "ParentPid=null;Priority=null;RealUid=null;SchedulingClass=null;StartTime=null;Tty=null;UserId=null;"
          "ExecShield=b1;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;CommandLine='';ExecTime=null;Pid=null;"
          "ParentPid=null;Priority=null;RealUid=null;SchedulingClass=null;StartTime=null;Tty=null;UserId=null;"
          "ExecShield=b0;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;",
          "State=COMPLETE;ErrorField=0;ErrorCode=null;CommandLine='x';ExecTime=null;Pid=null;"
          "ParentPid=null;Priority=null;RealUid=null;SchedulingClass=null;StartTime=null;Tty=null;UserId=null;"
          "ExecShield=b1;LoginUid=null;PosixCapability=null;SeLinuxDomainLabel=null;SessionId=null;"}},
        {"process: a short column is no column, optional or not",
         [] {
             return Build<Process58EntitiesKind>(2, 1, [](IEntityBuilder &b) {
                 const Variable one = Integers({Unsigned(7)});
                 b.SetField(14, &one, 0);
                 b.SetField(3, &one, 1);
             });
         },
         {ProcessLine("State=ERROR_OCCURRED;ErrorField=16384;ErrorCode='0';",
                      "CommandLine=null;ExecTime=null;Pid=null;ParentPid=null;Priority=null;RealUid=null;"
                      "SchedulingClass=null;StartTime=null;Tty=null;UserId=null;ExecShield=null;LoginUid=null;"
                      "PosixCapability=null;SeLinuxDomainLabel=null;SessionId=e0;"),
          ProcessLine("State=ERROR_OCCURRED;ErrorField=16384;ErrorCode='0';",
                      "CommandLine=null;ExecTime=null;Pid=null;ParentPid=null;Priority=null;RealUid=null;"
                      "SchedulingClass=null;StartTime=null;Tty=null;UserId=null;ExecShield=null;LoginUid=null;"
                      "PosixCapability=null;SeLinuxDomainLabel=null;SessionId=e0;")}},
        // ---- SSH daemon lines ----
        {"sshd: three records not collected give a fourth in error",
         [] { return Build<SshdEntitiesKind>(3, 0); },
         {complete + "Value=null;", complete + "Value=null;", complete + "Value=null;", trailing + "Value=null;"}},
        {"sshd: none collected", [] { return Build<SshdEntitiesKind>(0, 1); }, {notExists + "Value=null;"}},
        {"sshd: ids past 0 and an Integer column change nothing; a timeout is '2'",
         [] {
             return Build<SshdEntitiesKind>(2, 1, [](IEntityBuilder &b) {
                 Variable lines;
                 lines.SetType(VARIABLE_TYPE_STRING);
                 lines.AppendString(VciWString(u"port 22"));
                 lines.AppendError(ENTITY_ERROR_PROBE_TIMEOUT);
                 const Variable numbers = Integers({Unsigned(1), Unsigned(2)});
                 b.SetField(0, &lines, 0);
                 b.SetField(0, &numbers, 0);
                 b.SetField(1, &numbers, 0);
                 b.SetField(1, nullptr, 0);
             });
         },
         {complete + "Value='port 22';", "State=ERROR_OCCURRED;ErrorField=1;ErrorCode='2';Value=e2;"}},
        {"sshd: two cells for three records, optional clear: every record UNKNOWN",
         [] {
             return Build<SshdEntitiesKind>(3, 1, [](IEntityBuilder &b) {
                 const Variable two = Strings({u"a", u"b"});
                 b.SetField(0, &two, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=1;ErrorCode='0';Value=e0;",
          "State=ERROR_OCCURRED;ErrorField=1;ErrorCode='0';Value=e0;",
          "State=ERROR_OCCURRED;ErrorField=1;ErrorCode='0';Value=e0;"}},
        {"sshd: the same with the optional flag: absent, complete",
         [] {
             return Build<SshdEntitiesKind>(3, 1, [](IEntityBuilder &b) {
                 const Variable set = Strings({u"a", u"b", u"c"});
                 const Variable two = Strings({u"a", u"b"});
                 b.SetField(0, &set, 0);
                 b.SetField(0, &two, 1); // clears what was set
             });
         },
         {complete + "Value=null;", complete + "Value=null;", complete + "Value=null;"}},
        // ---- systemd unit properties ----
        {"systemd: none collected",
         [] { return Build<SystemdUnitPropertyEntitiesKind>(0, 1); },
         {notExists + "Unit=null;Property=null;Value=null;"}},
        {"systemd: two records not collected give a third in error",
         [] { return Build<SystemdUnitPropertyEntitiesKind>(2, 0); },
         {complete + "Unit=null;Property=null;Value=null;", complete + "Unit=null;Property=null;Value=null;",
          trailing + "Unit=null;Property=null;Value=null;"}},
        {"systemd: lists only for Value, strings only for Unit; empty lists and entries kept",
         [] {
             return Build<SystemdUnitPropertyEntitiesKind>(2, 1, [](IEntityBuilder &b) {
                 const Variable units = Strings({u"ssh.service", u"cron.service"});
                 const Variable values = Lists({{}, {u"a", u"", u"b"}});
                 b.SetField(0, &units, 0);
                 b.SetField(0, &values, 0); // a list column leaves Unit as it is
                 b.SetField(2, &values, 0);
                 b.SetField(2, &units, 0); // a String column leaves Value as it is
                 b.SetField(3, &units, 0); // no such field
             });
         },
         {complete + "Unit='ssh.service';Property=null;Value=[];",
          complete + "Unit='cron.service';Property=null;Value=['a','','b'];"}},
        {"systemd: Unit timed out and Value too large give 5 and '2,8'; a short Property column is missing",
         [] {
             return Build<SystemdUnitPropertyEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                 const Variable unit = ErrorColumn(VARIABLE_TYPE_STRING, ENTITY_ERROR_PROBE_TIMEOUT);
                 const Variable value = ErrorColumn(VARIABLE_TYPE_STRING_LIST, ENTITY_ERROR_DATA_TOO_LARGE);
                 Variable none;
                 none.SetType(VARIABLE_TYPE_STRING);
                 b.SetField(2, &value, 0);
                 b.SetField(0, &unit, 0);
                 b.SetField(1, &none, 1);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=5;ErrorCode='2,8';Unit=e2;Property=null;Value=e8;"}},
        // ---- zip captures ----
        {"zip: the same shape under its own names",
         [] {
             return Build<ZipFileEntitiesKind>(1, 0, [](IEntityBuilder &b) {
                 const Variable archive = Strings({u"/srv/a.jar"});
                 const Variable entry = Strings({u"META-INF/MANIFEST.MF"});
                 const Variable captured = Lists({{u"Main-Class: x", u""}});
                 b.SetField(0, &archive, 0);
                 b.SetField(1, &entry, 0);
                 b.SetField(2, &captured, 0);
                 b.SetField(2, &archive, 0);
             });
         },
         {complete + "FileSystemPath='/srv/a.jar';QualifiedPath='META-INF/MANIFEST.MF';"
                     "CapturedContent=['Main-Class: x',''];",
          trailing + "FileSystemPath=null;QualifiedPath=null;CapturedContent=null;"}},
        // ---- command results ----
        {"command: two records not collected give a third in error",
         [] { return Build<GenericCommandEntitiesKind>(2, 0); },
         {complete + "BinaryName=null;BinaryHash=null;CapturedOutput=null;CapturedError=null;ExitCode=null;",
          complete + "BinaryName=null;BinaryHash=null;CapturedOutput=null;CapturedError=null;ExitCode=null;",
          trailing + "BinaryName=null;BinaryHash=null;CapturedOutput=null;CapturedError=null;ExitCode=null;"}},
        {"command: none collected",
         [] { return Build<GenericCommandEntitiesKind>(0, 1); },
         {notExists + "BinaryName=null;BinaryHash=null;CapturedOutput=null;CapturedError=null;ExitCode=null;"}},
        {"command: exit codes -1 kept and 2^63 unsigned fails; lists line for line, empty kept",
         [] {
             return Build<GenericCommandEntitiesKind>(2, 1, [](IEntityBuilder &b) {
                 const Variable codes = Integers({Signed(-1), Unsigned(1ull << 63)});
                 const Variable output = Lists({{u"line 1", u"", u"line 3"}, {}});
                 const Variable numbers = Integers({Unsigned(1), Unsigned(2)});
                 const Variable names = Strings({u"/usr/bin/id", u"id"});
                 b.SetField(4, &codes, 0);
                 b.SetField(2, &output, 0);
                 b.SetField(0, &names, 0);
                 b.SetField(0, &numbers, 0); // BinaryName keeps its strings
                 b.SetField(3, &names, 0);   // CapturedError takes lists only
                 b.SetField(5, &names, 0);   // no such field
             });
         },
         {complete + "BinaryName='/usr/bin/id';BinaryHash=null;CapturedOutput=['line 1','','line 3'];"
                     "CapturedError=null;ExitCode=-1;",
          "State=ERROR_OCCURRED;ErrorField=16;ErrorCode='7';BinaryName='id';BinaryHash=null;CapturedOutput=[];"
          "CapturedError=null;ExitCode=e7;"}},
        {"command: a timed-out hash and a failed exit code give 18 and '2,7'",
         [] {
             return Build<GenericCommandEntitiesKind>(1, 1, [](IEntityBuilder &b) {
                 const Variable code = Integers({Unsigned(~0ull)});
                 const Variable hash = ErrorColumn(VARIABLE_TYPE_STRING, ENTITY_ERROR_PROBE_TIMEOUT);
                 b.SetField(4, &code, 0);
                 b.SetField(1, &hash, 0);
             });
         },
         {"State=ERROR_OCCURRED;ErrorField=18;ErrorCode='2,7';BinaryName=null;BinaryHash=e2;CapturedOutput=null;"
          "CapturedError=null;ExitCode=e7;"}},
    };
    for (const BuilderCase &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Lines(*c.Build()), c.Records);
    }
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

template <class Kind>
void ExpectCallOrderErrors()
{
    EntityBuilder<Kind> builder;
    const Variable column = Strings({u"a"});
    EXPECT_EQ(ExceptionCode([&] { builder.SetField(0, &column, 0); }), 14);
    EXPECT_EQ(ExceptionCode([&] { builder.Finish(); }), 14);
    builder.Begin(1, 1);
    EXPECT_EQ(ExceptionCode([&] { builder.Begin(5, 0); }), 14);
    // The second Begin changed nothing: one record, collected.
    const auto collection = builder.Finish();
    EXPECT_EQ(collection->GetCount(), 1u);
    EXPECT_EQ(ExceptionCode([&] { builder.Finish(); }), 14);
}

TEST(ProbeKinds, CallOrderErrorsRaise14AndChangeNothing)
{
    ExpectCallOrderErrors<Process58EntitiesKind>();
    ExpectCallOrderErrors<SshdEntitiesKind>();
    ExpectCallOrderErrors<SystemdUnitPropertyEntitiesKind>();
    ExpectCallOrderErrors<ZipFileEntitiesKind>();
    ExpectCallOrderErrors<GenericCommandEntitiesKind>();
}

TEST(ProbeKinds, ConstantsDescriptorsAndTheKindTable)
{
    struct Case {
        std::unique_ptr<IEntityCollection> Empty; // no records at all
        std::unique_ptr<IEntityCollection> One;   // one NOT_EXISTS record
        LONG TypeId;
        const char *Name;
        USHORT ObjectType;
        ULONG Level;
        ULONG64 Formats[2]; // list, record
        ULONG Fields;       // counts << 16 | data
        const char *Descriptors;
    };
    const Case cases[] = {
        {std::make_unique<Process58Entities>(MakeEntityRecords<Process58EntitiesKind>()),
         Build<Process58EntitiesKind>(0, 1),
         11,
         "Process58Entities",
         9,
         5,
         {302, 296},
         (5952u << 16) | 5953u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,CommandLine:3:1:0:7:3,ExecTime:4:2:1:4:7,"
         "Pid:5:4:2:4:8,ParentPid:6:8:3:4:8,Priority:7:16:4:4:7,RealUid:8:32:5:4:8,SchedulingClass:9:64:6:7:3,"
         "StartTime:10:128:7:4:7,Tty:11:256:8:7:3,UserId:12:512:9:4:8,ExecShield:13:1024:10:3:1,"
         "LoginUid:14:2048:11:4:8,PosixCapability:15:4096:12:4:8,SeLinuxDomainLabel:16:8192:13:7:3,"
         "SessionId:17:16384:14:4:8,"},
        {std::make_unique<SshdEntities>(MakeEntityRecords<SshdEntitiesKind>()),
         Build<SshdEntitiesKind>(0, 1),
         16,
         "SshdEntities",
         14,
         3,
         {162, 160},
         (6044u << 16) | 6045u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,Value:3:1:0:7:3,"},
        {std::make_unique<SystemdUnitPropertyEntities>(MakeEntityRecords<SystemdUnitPropertyEntitiesKind>()),
         Build<SystemdUnitPropertyEntitiesKind>(0, 1),
         17,
         "SystemdUnitPropertyEntities",
         15,
         3,
         {143, 142},
         (6037u << 16) | 6038u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,Unit:3:1:0:7:3,Property:4:2:1:7:3,"
         "Value:5:4:2:8:4,"},
        {std::make_unique<ZipFileEntities>(MakeEntityRecords<ZipFileEntitiesKind>()),
         Build<ZipFileEntitiesKind>(0, 1),
         21,
         "ZipFileEntities",
         19,
         6,
         {208, 341},
         6156u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,FileSystemPath:3:1:0:7:3,"
         "QualifiedPath:4:2:1:7:3,CapturedContent:5:4:2:8:4,"},
        {std::make_unique<GenericCommandEntities>(MakeEntityRecords<GenericCommandEntitiesKind>()),
         Build<GenericCommandEntitiesKind>(0, 1),
         25,
         "GenericCommandEntities",
         24,
         8,
         {208, 399},
         6156u,
         "State:0:0:-1:0:2,ErrorField:2:0:-1:0:8,ErrorCode:1:0:-1:0:3,BinaryName:3:1:0:7:3,BinaryHash:4:2:1:7:3,"
         "CapturedOutput:5:4:2:8:4,CapturedError:6:8:3:8:4,ExitCode:7:16:4:4:7,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Empty->GetTypeId(), c.TypeId);
        EXPECT_EQ(c.Empty->GetType(), static_cast<ULONG64>(c.TypeId));
        EXPECT_STREQ(c.Empty->GetName(), c.Name);
        EXPECT_EQ(c.Empty->GetCount(), 0u);
        EXPECT_EQ(c.One->GetCount(), 1u);
        const EntityStaticData *data = c.Empty->GetStaticData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data, c.One->GetStaticData());
        EXPECT_EQ(data, c.One->Clone()->GetStaticData());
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

        // The kind table: its row, its builder, its object type and level.
        const EntityKindRow *row = FindEntityKind(c.TypeId);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->Name, c.Name);
        EXPECT_EQ(row->ObjectType, c.ObjectType);
        EXPECT_EQ(row->Level, c.Level);
        ASSERT_NE(row->Create, nullptr);
        auto builder = row->Create();
        for (USHORT type = 0; type < 40; ++type) {
            EXPECT_EQ(builder->AcceptsObjectType(type), type == c.ObjectType) << type;
        }
        EXPECT_FALSE(builder->AcceptsObjectType(0xFFFF));
        builder->Begin(0, 1);
        EXPECT_STREQ(builder->Finish()->GetName(), c.Name);
        for (ULONG level = 0; level <= 9; ++level) {
            const bool offered = level == 0 || level >= c.Level;
            EXPECT_EQ(EntityKinds().CreateBuilder(static_cast<USHORT>(c.TypeId), level) != nullptr, offered) << level;
        }
    }
}

// Serialised bytes as the kind's layout gives them, and the hash that the
// worked example's function gives for those bytes.
TEST(ProbeKinds, HashBytes)
{
    const auto process = Build<Process58EntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable priority = Integers({Signed(-5)});
        const Variable shield = Booleans({1});
        const Variable pid = Integers({Unsigned(4242)});
        const Variable line = Strings({u"sh"});
        b.SetField(4, &priority, 0);
        b.SetField(10, &shield, 0);
        b.SetField(2, &pid, 0);
        b.SetField(0, &line, 0);
    });
    const auto sshd = Build<SshdEntitiesKind>(1, 1);
    const auto systemd = Build<SystemdUnitPropertyEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable unit = Strings({u"u"});
        const Variable value = Lists({{}});
        b.SetField(0, &unit, 0);
        b.SetField(2, &value, 0);
    });
    const auto zip = Build<ZipFileEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable captured = Lists({{u"a", u"", u"b"}});
        b.SetField(2, &captured, 0);
    });
    const auto command = Build<GenericCommandEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable code = Integers({Signed(-1)});
        const Variable output = Lists({{}});
        const Variable error = Lists({{u"e"}});
        b.SetField(4, &code, 0);
        b.SetField(2, &output, 0);
        b.SetField(3, &error, 0);
    });
    const auto commandEmpty = std::make_unique<GenericCommandEntities>(MakeEntityRecords<GenericCommandEntitiesKind>());
    const std::string control = U32(ENTITY_STATE_COMPLETE) + U64(0) + Absent();
    struct Expected {
        const char *Name;
        std::string Actual;
        const IEntityCollection *Collection;
        std::string Bytes;
    };
    const Expected expected[] = {
        {"process: -5 as ff..fb, ExecShield one byte 01", SerializedHex<Process58EntitiesKind>(*process), process.get(),
         "000b" + control + Text("sh") + Absent() + U64(4242) + Absent() + "00000001fffffffffffffffb" +
             Repeat(Absent(), 5) + "0000000101" + Repeat(Absent(), 4)},
        {"sshd: the 30 bytes of one empty complete record", SerializedHex<SshdEntitiesKind>(*sshd), sshd.get(),
         "0010"
         "0000000100000002"
         "000000010000000000000000"
         "00000000"
         "00000000"},
        {"systemd: an empty list is tag 1 and a zero count", SerializedHex<SystemdUnitPropertyEntitiesKind>(*systemd),
         systemd.get(), "0011" + control + Text("u") + Absent() + "000000010000000000000000"},
        {"zip: an empty entry keeps its place", SerializedHex<ZipFileEntitiesKind>(*zip), zip.get(),
         "0015" + control + Absent() + Absent() + Entries({"a", "", "b"})},
        {"command: -1 as eight ff, an empty output list, one error line",
         SerializedHex<GenericCommandEntitiesKind>(*command), command.get(),
         "0019" + control + Absent() + Absent() + "000000010000000000000000" + Entries({"e"}) +
             "00000001ffffffffffffffff"},
        {"command: no records at all is the two type bytes", SerializedHex<GenericCommandEntitiesKind>(*commandEmpty),
         commandEmpty.get(), "0019"},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.Name);
        EXPECT_EQ(e.Actual, e.Bytes);
        EXPECT_EQ(HashHex(*e.Collection), HashOfHex(e.Bytes));
    }
    EXPECT_EQ(expected[1].Bytes.size(), 60u); // 30 bytes
}

TEST(ProbeKinds, OneShapeTwoKindsNeverEqual)
{
    auto fill = [](IEntityBuilder &b) {
        const Variable first = Strings({u"a"});
        const Variable second = Strings({u"b"});
        const Variable list = Lists({{u"c", u"d"}});
        b.SetField(0, &first, 0);
        b.SetField(1, &second, 0);
        b.SetField(2, &list, 0);
    };
    const auto systemd = Build<SystemdUnitPropertyEntitiesKind>(1, 1, fill);
    const auto zip = Build<ZipFileEntitiesKind>(1, 1, fill);
    EXPECT_FALSE(systemd->Equals(*zip));
    EXPECT_FALSE(zip->Equals(*systemd));
    const std::string systemdBytes = SerializedHex<SystemdUnitPropertyEntitiesKind>(*systemd);
    const std::string zipBytes = SerializedHex<ZipFileEntitiesKind>(*zip);
    EXPECT_EQ(systemdBytes.substr(0, 4), "0011");
    EXPECT_EQ(zipBytes.substr(0, 4), "0015");
    EXPECT_EQ(systemdBytes.substr(4), zipBytes.substr(4));
    EXPECT_NE(HashHex(*systemd), HashHex(*zip));

    // The same columns again: equal; one unit of one entry changed: neither
    // equal nor the same hash.
    EXPECT_TRUE(systemd->Equals(*Build<SystemdUnitPropertyEntitiesKind>(1, 1, fill)));
    EXPECT_TRUE(systemd->Equals(*systemd->Clone()));
    const auto changed = Build<SystemdUnitPropertyEntitiesKind>(1, 1, [&](IEntityBuilder &b) {
        fill(b);
        const Variable list = Lists({{u"c", u"e"}});
        b.SetField(2, &list, 0);
    });
    EXPECT_FALSE(systemd->Equals(*changed));
    EXPECT_NE(HashHex(*systemd), HashHex(*changed));

    // SSH daemon lines compare by position.
    auto lines = [](std::initializer_list<VciWString> texts) {
        return Build<SshdEntitiesKind>(texts.size(), 1, [&](IEntityBuilder &b) {
            const Variable column = Strings(texts);
            b.SetField(0, &column, 0);
        });
    };
    EXPECT_FALSE(lines({u"a", u"b"})->Equals(*lines({u"b", u"a"})));
    EXPECT_TRUE(lines({u"a", u"b"})->Equals(*lines({u"a", u"b"})));

    // Processes: every field counts, ExecShield by its truth value.
    auto shield = [](UCHAR value) {
        return Build<Process58EntitiesKind>(1, 1, [value](IEntityBuilder &b) {
            const Variable column = Booleans({value});
            b.SetField(10, &column, 0);
        });
    };
    EXPECT_TRUE(shield(1)->Equals(*shield(7)));
    EXPECT_EQ(HashHex(*shield(1)), HashHex(*shield(7)));
    EXPECT_FALSE(shield(1)->Equals(*shield(0)));
}

TEST(ProbeKinds, JsonTexts)
{
    const auto sshd = Build<SshdEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable line = Strings({u"port 22"});
        b.SetField(0, &line, 0);
    });
    EXPECT_EQ(Json(*sshd),
              "[\n   {\n      \"State\": { \"value\": \"COMPLETE\" },\n      \"ErrorField\": { \"value\": 0 "
              "},\n      \"ErrorCode\": null,\n      \"Value\": { \"value\": \"port 22\" }\n   }\n]");

    const VciWString huge(std::u16string(40000, u'x'));
    struct Case {
        const char *Name;
        std::unique_ptr<IEntityCollection> Collection;
        std::vector<std::string> Parts;
    };
    const Case cases[] = {
        {"process: signed, unsigned, a bare Boolean word",
         Build<Process58EntitiesKind>(1, 1,
                                      [](IEntityBuilder &b) {
                                          const Variable priority = Integers({Signed(-5)});
                                          const Variable shield = Booleans({1});
                                          const Variable pid = Integers({Signed(-1)});
                                          const Variable session = Integers({Unsigned(~0ull)});
                                          b.SetField(4, &priority, 0);
                                          b.SetField(10, &shield, 0);
                                          b.SetField(2, &pid, 0);
                                          b.SetField(14, &session, 0);
                                      }),
         {"\"Priority\": { \"value\": -5 }", "\"ExecShield\": { \"value\": true }",
          "\"Pid\": { \"error\": \"TRANSFORM_ERROR\" }", "\"SessionId\": { \"value\": 18446744073709551615 }",
          "\"CommandLine\": null"}},
        {"sshd: an over-long line is the marker",
         Build<SshdEntitiesKind>(1, 1,
                                 [&](IEntityBuilder &b) {
                                     const Variable line = Strings({huge});
                                     b.SetField(0, &line, 0);
                                 }),
         {"\"Value\": { \"value\": \"[utf8 conversion error]\" }"}},
        {"systemd: the marker for the one over-long entry only; an empty list",
         Build<SystemdUnitPropertyEntitiesKind>(2, 1,
                                                [&](IEntityBuilder &b) {
                                                    Variable values;
                                                    values.SetType(VARIABLE_TYPE_STRING_LIST);
                                                    StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
                                                    list.push_back(VciWString(u"a"));
                                                    list.push_back(huge);
                                                    list.push_back(VciWString(u""));
                                                    values.AppendStringList(std::move(list));
                                                    values.AppendStringList(
                                                        StringList{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)});
                                                    b.SetField(2, &values, 0);
                                                }),
         {"\"Value\": { \"value\": [\"a\",\"[utf8 conversion error]\",\"\"] }", "\"Value\": { \"value\": [] }"}},
        {"zip: a 32768-unit path is the marker",
         Build<ZipFileEntitiesKind>(1, 1,
                                    [](IEntityBuilder &b) {
                                        const Variable path = Strings({VciWString(std::u16string(32768, u'p'))});
                                        b.SetField(1, &path, 0);
                                    }),
         {"\"QualifiedPath\": { \"value\": \"[utf8 conversion error]\" }", "\"CapturedContent\": null"}},
        {"command: arrays of lines, -1, an empty array",
         Build<GenericCommandEntitiesKind>(1, 1,
                                           [](IEntityBuilder &b) {
                                               const Variable code = Integers({Signed(-1)});
                                               const Variable output = Lists({{u"a\"b", u"c"}});
                                               const Variable error = Lists({{}});
                                               b.SetField(4, &code, 0);
                                               b.SetField(2, &output, 0);
                                               b.SetField(3, &error, 0);
                                           }),
         {"\"CapturedOutput\": { \"value\": [\"a\\\"b\",\"c\"] }", "\"CapturedError\": { \"value\": [] }",
          "\"ExitCode\": { \"value\": -1 }"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string json = Json(*c.Collection);
        for (const std::string &part : c.Parts) {
            EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json.substr(0, 2000);
        }
    }
}

// ---- writer walk ----

TEST(ProbeKinds, WriterCallsPerKind)
{
    struct Case {
        std::unique_ptr<IEntityCollection> Collection;
        const char *Calls;
    };
    const Case cases[] = {
        {Build<Process58EntitiesKind>(1, 1,
                                      [](IEntityBuilder &b) {
                                          const Variable line = Strings({u"init"});
                                          const Variable time = Integers({Signed(-2)});
                                          const Variable pid = Integers({Signed(-1)});
                                          const Variable shield = Booleans({1});
                                          const Variable session = Integers({Unsigned(9)});
                                          b.SetField(0, &line, 0);
                                          b.SetField(1, &time, 0);
                                          b.SetField(2, &pid, 0);
                                          b.SetField(10, &shield, 0);
                                          b.SetField(14, &session, 0);
                                      }),
         "Begin EntityTypeV(11);{;u32 State@0=3;u64 ErrorField@2=4;s ErrorCode@1=7;s CommandLine@3=init;"
         "i64 ExecTime@4=-2;!Pid;b ExecShield@13=1;u64 SessionId@17=9;};End;"},
        {Build<SshdEntitiesKind>(2, 1,
                                 [](IEntityBuilder &b) {
                                     const Variable lines = Strings({u"port 22", u""});
                                     b.SetField(0, &lines, 0);
                                 }),
         "Begin EntityTypeV(16);{;u32 State@0=2;u64 ErrorField@2=0;s Value@3=port 22;};"
         "{;u32 State@0=2;u64 ErrorField@2=0;s Value@3=;};End;"},
        {Build<SystemdUnitPropertyEntitiesKind>(1, 1,
                                                [](IEntityBuilder &b) {
                                                    const Variable unit = Strings({u"ssh"});
                                                    const Variable value = Lists({{u"a", u"b"}});
                                                    b.SetField(0, &unit, 0);
                                                    b.SetField(2, &value, 0);
                                                }),
         "Begin EntityTypeV(17);{;u32 State@0=2;u64 ErrorField@2=0;s Unit@3=ssh;[ Value@5=;s Value@5=a;"
         "s Value@5=b;] Value@5=;};End;"},
        {Build<ZipFileEntitiesKind>(1, 1,
                                    [](IEntityBuilder &b) {
                                        const Variable captured = Lists({{}});
                                        b.SetField(2, &captured, 0);
                                        b.SetField(0, nullptr, 0);
                                    }),
         "Begin EntityTypeV(21);{;u32 State@0=3;u64 ErrorField@2=1;s ErrorCode@1=0;!FileSystemPath;"
         "[ CapturedContent@5=;] CapturedContent@5=;};End;"},
        {Build<GenericCommandEntitiesKind>(1, 1,
                                           [](IEntityBuilder &b) {
                                               const Variable name = Strings({u"id"});
                                               const Variable output = Lists({{u"uid=0"}});
                                               const Variable error = Lists({{}});
                                               const Variable code = Integers({Signed(-1)});
                                               b.SetField(0, &name, 0);
                                               b.SetField(2, &output, 0);
                                               b.SetField(3, &error, 0);
                                               b.SetField(4, &code, 0);
                                           }),
         "Begin EntityTypeV(25);{;u32 State@0=2;u64 ErrorField@2=0;s BinaryName@3=id;[ CapturedOutput@5=;"
         "s CapturedOutput@5=uid=0;] CapturedOutput@5=;[ CapturedError@6=;] CapturedError@6=;i64 ExitCode@7=-1;};"
         "End;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Collection->GetName());
        CallsWriter writer;
        EXPECT_EQ(c.Collection->WriteTo(nullptr, writer), STATUS_SUCCESS);
        EXPECT_EQ(writer.Calls, c.Calls);
    }
}

TEST(ProbeKinds, AFailedEntryStillEndsItsList)
{
    const auto systemd = Build<SystemdUnitPropertyEntitiesKind>(2, 1, [](IEntityBuilder &b) {
        const Variable value = Lists({{u"a", u"b"}, {u"c"}});
        b.SetField(2, &value, 0);
    });
    CallsWriter writer;
    writer.FailOn = "s Value@5=a";
    EXPECT_EQ(systemd->WriteTo(nullptr, writer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(writer.Calls, "Begin EntityTypeV(17);{;u32 State@0=2;u64 ErrorField@2=0;[ Value@5=;s Value@5=a;"
                            "] Value@5=;};End;");
}

// ---- context collections, through the component model ----

class ProbeKindsCcTest : public EntityCcTest {
protected:
    // The labels of a record's collection, decoded from its bytes.
    std::string Labels(IContextCollection *collection)
    {
        IContextCollection *decoded = Decode(collection);
        if (decoded == nullptr) {
            return "<undecodable>";
        }
        std::string labels;
        for (USHORT label = 0; label < decoded->GetFormat()->GetLabelCount(); ++label) {
            labels += (label == 0 ? "" : "|") + LabelText(decoded, label);
        }
        decoded->Release();
        return labels;
    }
};

TEST_F(ProbeKindsCcTest, RecordsBecomeElementsOfTheirIndexes)
{
    struct Case {
        std::unique_ptr<IEntityCollection> Collection;
        ULONG64 Format;
        std::vector<std::string> Labels; // per record
    };
    const Case cases[] = {
        {Build<Process58EntitiesKind>(1, 1,
                                      [](IEntityBuilder &b) {
                                          const Variable line = Strings({u"init"});
                                          const Variable priority = Integers({Signed(-5)});
                                          const Variable shield = Booleans({1});
                                          const Variable pid = Integers({Unsigned(1)});
                                          const Variable session = Integers({Unsigned(~0ull)});
                                          b.SetField(0, &line, 0);
                                          b.SetField(4, &priority, 0);
                                          b.SetField(10, &shield, 0);
                                          b.SetField(2, &pid, 0);
                                          b.SetField(14, &session, 0);
                                      }),
         296,
         {"2||0|'init'||1||i64:-5||||||u8:1||||18446744073709551615"}},
        {Build<SshdEntitiesKind>(2, 1,
                                 [](IEntityBuilder &b) {
                                     Variable lines;
                                     lines.SetType(VARIABLE_TYPE_STRING);
                                     lines.AppendString(VciWString(u""));
                                     lines.AppendError(ENTITY_ERROR_PROBE_TIMEOUT);
                                     b.SetField(0, &lines, 0);
                                 }),
         160,
         {"2||0|''", "3|'2'|1|"}},
        {Build<SystemdUnitPropertyEntitiesKind>(2, 1,
                                                [](IEntityBuilder &b) {
                                                    const Variable units = Strings({u"ssh", u"cron"});
                                                    const Variable values = Lists({{u"a", u"", u"a"}, {}});
                                                    b.SetField(0, &units, 0);
                                                    b.SetField(2, &values, 0);
                                                }),
         142,
         {"2||0|'ssh'||'a','','a'", "2||0|'cron'||"}},
        {Build<ZipFileEntitiesKind>(1, 0,
                                    [](IEntityBuilder &b) {
                                        const Variable path = Strings({u"/a.zip"});
                                        const Variable captured = Lists({{u"x"}});
                                        b.SetField(0, &path, 0);
                                        b.SetField(2, &captured, 0);
                                    }),
         341,
         {"2||0|'/a.zip'||'x'", "3||0|||"}},
        {Build<GenericCommandEntitiesKind>(1, 1,
                                           [](IEntityBuilder &b) {
                                               const Variable hash = Strings({VciWString(std::u16string(64, u'f'))});
                                               const Variable output = Lists({{u"1", u"2"}});
                                               const Variable error = Lists({{}});
                                               const Variable code = Integers({Signed(-1)});
                                               b.SetField(1, &hash, 0);
                                               b.SetField(2, &output, 0);
                                               b.SetField(3, &error, 0);
                                               b.SetField(4, &code, 0);
                                           }),
         399,
         {"2||0||'" + std::string(64, 'f') + "'|'1','2'||i64:-1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Collection->GetName());
        std::vector<ContextCollectionEntry> entries;
        ASSERT_EQ(c.Collection->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
        ASSERT_EQ(entries.size(), c.Labels.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i].Collection->GetFormatId(), c.Format);
            EXPECT_EQ(entries[i].FirstAttemptSize, entries[i].Size);
            EXPECT_EQ(Labels(entries[i].Collection), c.Labels[i]);
        }
    }
}

TEST_F(ProbeKindsCcTest, TooLongStringsGiveTheTooLargeRecord)
{
    const VciWString huge(std::u16string(40000, u's'));
    const Variable hugeColumn = Strings({huge});
    struct Case {
        std::unique_ptr<IEntityCollection> Collection;
        const char *Field;  // the over-long one
        std::string Labels; // the replacement's
    };
    const Case cases[] = {
        {Build<Process58EntitiesKind>(1, 1,
                                      [&](IEntityBuilder &b) {
                                          // Every data field holds a value.
                                          const Variable text = Strings({u"t"});
                                          const Variable number = Integers({Unsigned(1)});
                                          const Variable shield = Booleans({0});
                                          for (USHORT id : {6, 8, 13}) {
                                              b.SetField(id, &text, 0);
                                          }
                                          for (USHORT id : {1, 2, 3, 4, 5, 7, 9, 11, 12, 14}) {
                                              b.SetField(id, &number, 0);
                                          }
                                          b.SetField(10, &shield, 0);
                                          b.SetField(0, &hugeColumn, 0);
                                      }),
         "CommandLine", "3|'8,8,8,8,8,8,8,8,8,8,8,8,8,8,8'|32767" + Repeat("|", 15)},
        {Build<SshdEntitiesKind>(1, 1, [&](IEntityBuilder &b) { b.SetField(0, &hugeColumn, 0); }), "Value", "3|'8'|1|"},
        {Build<SystemdUnitPropertyEntitiesKind>(1, 1,
                                                [&](IEntityBuilder &b) {
                                                    const Variable unit = Strings({u"u"});
                                                    const Variable property = Strings({u"p"});
                                                    Variable values;
                                                    values.SetType(VARIABLE_TYPE_STRING_LIST);
                                                    StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
                                                    list.push_back(VciWString(u"ok"));
                                                    list.push_back(huge);
                                                    values.AppendStringList(std::move(list));
                                                    b.SetField(0, &unit, 0);
                                                    b.SetField(1, &property, 0);
                                                    b.SetField(2, &values, 0);
                                                }),
         "Value", "3|'8,8,8'|7|||"},
        {Build<ZipFileEntitiesKind>(1, 1,
                                    [&](IEntityBuilder &b) {
                                        const Variable path = Strings({VciWString(std::u16string(32768, u'q'))});
                                        const Variable captured = ErrorColumn(VARIABLE_TYPE_STRING_LIST, 2);
                                        b.SetField(1, &path, 0);
                                        b.SetField(2, &captured, 0);
                                    }),
         "QualifiedPath", "3|'8,2'|6|||"},
        {Build<GenericCommandEntitiesKind>(1, 1,
                                           [&](IEntityBuilder &b) {
                                               Variable error;
                                               error.SetType(VARIABLE_TYPE_STRING_LIST);
                                               StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
                                               list.push_back(huge);
                                               error.AppendStringList(std::move(list));
                                               const Variable output = Lists({{}});
                                               const Variable code = Integers({Signed(0)});
                                               b.SetField(2, &output, 0);
                                               b.SetField(3, &error, 0);
                                               b.SetField(4, &code, 0);
                                           }),
         "CapturedError", "3|'8,8,8'|28|||||"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Collection->GetName());
        const std::string before = Json(*c.Collection);
        TraceCapture trace;
        std::vector<ContextCollectionEntry> entries;
        ASSERT_EQ(c.Collection->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].FirstAttemptSize, 0u); // failed on the string, not on the size
        EXPECT_EQ(entries[0].Collection->GetFormatId(), c.Collection->GetStaticData()->Second);
        EXPECT_EQ(Labels(entries[0].Collection), c.Labels);
        const std::string context = "ctxt:EntityTypeV(" + std::to_string(c.Collection->GetTypeId()) + ")";
        EXPECT_TRUE(
            trace.Contains(std::string("Conversion to UNICODE_STRING failed - field:") + c.Field + ", " + context))
            << trace.Text();
        EXPECT_TRUE(trace.Contains("Replacing item with DATA_TOO_LARGE")) << trace.Text();
        EXPECT_FALSE(trace.Contains("ssssssss")) << trace.Text();
        // The collection itself is unchanged; JSON still shows the marker.
        EXPECT_EQ(Json(*c.Collection), before);
        EXPECT_NE(before.find("[utf8 conversion error]"), std::string::npos);
    }
}

TEST_F(ProbeKindsCcTest, ARecordOverTheSizeLimitIsReplacedToo)
{
    const auto command = Build<GenericCommandEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        Variable output;
        output.SetType(VARIABLE_TYPE_STRING_LIST);
        StringList lines{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        for (int i = 0; i < 3; ++i) {
            lines.push_back(VciWString(std::u16string(30000, u'l'))); // each fits, together they do not
        }
        output.AppendStringList(std::move(lines));
        b.SetField(2, &output, 0);
    });
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(command->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GT(entries[0].FirstAttemptSize, 63424u);
    EXPECT_LE(entries[0].Size, 63424u);
    EXPECT_EQ(Labels(entries[0].Collection), "3|'8'|4|||||");
}

// ---- the packed batch, read back by the stand-in cloud ----

class PackedBatchTest : public ProbeKindsCcTest {
protected:
    // The kind's records listed, counted under the entity id and packed.
    IContextCollection *Packed(const IEntityCollection *collection, ULONG64 entityId)
    {
        std::vector<ContextCollectionEntry> entries;
        if (collection != nullptr) {
            EXPECT_EQ(collection->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
        }
        IPopulateCollection *list = nullptr;
        EXPECT_EQ(CreateEntityPopulateCollection(m_Component, CC_PACKED_LIST_FORMAT_ID, &list), STATUS_SUCCESS);
        for (const ContextCollectionEntry &entry : entries) {
            EXPECT_EQ(AppendCcCollection(list, "batch", "list", 0, entry.Collection), STATUS_SUCCESS);
        }
        IContextCollection *listed = nullptr;
        EXPECT_EQ(list->CollectionCompleted(&listed), STATUS_SUCCESS);
        list->Release();
        IContextCollection *counts = nullptr;
        EXPECT_EQ(BuildEntityIdsCollection(m_Component, {{entityId, static_cast<ULONG>(entries.size())}}, &counts),
                  STATUS_SUCCESS);
        IContextCollection *packed = nullptr;
        EXPECT_EQ(BuildPackedEntityCollection(m_Component, listed, counts, &packed), STATUS_SUCCESS);
        listed->Release();
        counts->Release();
        return packed;
    }

    // What the stand-in's codec reads from the bytes (JSON), or why not.
    static std::string StandInReads(const std::vector<UCHAR> &bytes)
    {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("qv-packed-" + std::to_string(getpid()) + ".hex");
        {
            std::ofstream out(file);
            out << Hex(bytes.data(), bytes.size());
        }
        const std::string command =
            "cd '" + std::string(QV_SOURCE_DIR) +
            "' && PYTHONDONTWRITEBYTECODE=1 timeout 60 python3 -c 'import json, sys; from sim.cloud import codec; "
            "print(json.dumps(codec.packed_entities(open(sys.argv[1]).read().strip()), sort_keys=True, "
            "separators=(\",\", \":\")))' '" +
            file.string() + "' 2>&1";
        std::string text;
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) != 0) {
                text.append(chunk, got);
            }
            pclose(pipe);
        }
        std::filesystem::remove(file);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
};

TEST_F(PackedBatchTest, ZipCapturesAndCommandResultsStayApartAtTheStandIn)
{
    if (std::system("python3 -c 'import sys' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed (package python3)";
    }
    const auto zip = Build<ZipFileEntitiesKind>(2, 1, [](IEntityBuilder &b) {
        const Variable archives = Strings({u"/srv/app.jar", u"/srv/b.zip"});
        Variable entries;
        entries.SetType(VARIABLE_TYPE_STRING);
        entries.AppendString(VciWString(u"META-INF/MANIFEST.MF"));
        entries.AppendError(ENTITY_ERROR_PROBE_TIMEOUT);
        const Variable captured = Lists({{u"Main-Class: caf\u00e9", u""}, {}});
        b.SetField(0, &archives, 0);
        b.SetField(1, &entries, 0);
        b.SetField(2, &captured, 0);
    });
    const auto command = Build<GenericCommandEntitiesKind>(1, 1, [](IEntityBuilder &b) {
        const Variable name = Strings({u"/usr/bin/id"});
        const Variable output = Lists({{u"uid=0(root)"}});
        const Variable error = Lists({{}});
        const Variable code = Integers({Signed(-1)});
        b.SetField(0, &name, 0);
        b.SetField(2, &output, 0);
        b.SetField(3, &error, 0);
        b.SetField(4, &code, 0);
    });
    ASSERT_EQ(zip->GetStaticData()->First, command->GetStaticData()->First);
    ASSERT_EQ(zip->GetStaticData()->Third, command->GetStaticData()->Third);

    // One parent of format 214, as the batch event's field 6156 holds it:
    // both kinds, and an entity that contributed no record.
    IPopulateCollection *parent = nullptr;
    ASSERT_EQ(CreateEntityPopulateCollection(m_Component, CC_PACKED_PARENT_FORMAT_ID, &parent), STATUS_SUCCESS);
    for (IContextCollection *packed : {Packed(zip.get(), 7), Packed(command.get(), 9), Packed(nullptr, 11)}) {
        ASSERT_NE(packed, nullptr);
        EXPECT_EQ(AppendCcCollection(parent, "batch", "packed", 0, packed), STATUS_SUCCESS);
        packed->Release();
    }
    IContextCollection *batch = nullptr;
    ASSERT_EQ(parent->CollectionCompleted(&batch), STATUS_SUCCESS);
    parent->Release();
    const std::vector<UCHAR> bytes = Bytes(batch);

    // In this process: each record decodes under its own format.
    IContextCollection *back = Decode(bytes);
    ASSERT_NE(back, nullptr);
    const std::string text = CollectionText(back);
    EXPECT_EQ(text, CollectionText(batch));
    EXPECT_NE(text.find("{208:{341:2||0|'/srv/app.jar'|'META-INF/MANIFEST.MF'|'Main-Class: caf?',''}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{208:{399:2||0|'/usr/bin/id'||'uid=0(root)'||i64:-1}}"), std::string::npos) << text;
    back->Release();
    batch->Release();

    // At the stand-in: the kinds told apart by their records' formats; the
    // entity without records names no kind.
    EXPECT_EQ(StandInReads(bytes),
              "[{\"counts\":[[7,2]],\"format\":341,\"kind\":\"ZipFileEntities\",\"records\":["
              "{\"CapturedContent\":[\"Main-Class: caf\\u00e9\",\"\"],\"ErrorField\":0,\"FileSystemPath\":"
              "\"/srv/app.jar\",\"QualifiedPath\":\"META-INF/MANIFEST.MF\",\"State\":2},"
              "{\"ErrorCode\":\"2\",\"ErrorField\":2,\"FileSystemPath\":\"/srv/b.zip\",\"State\":3}],\"type\":21},"
              "{\"counts\":[[9,1]],\"format\":399,\"kind\":\"GenericCommandEntities\",\"records\":["
              "{\"BinaryName\":\"/usr/bin/id\",\"CapturedOutput\":[\"uid=0(root)\"],\"ErrorField\":0,\"ExitCode\":-1,"
              "\"State\":2}],\"type\":25},"
              "{\"counts\":[[11,0]],\"format\":null,\"kind\":null,\"records\":[],\"type\":null}]");
}

} // namespace
