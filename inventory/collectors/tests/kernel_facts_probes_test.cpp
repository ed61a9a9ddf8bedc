#include "inventory/collectors/mount_table_probe.h"
#include "inventory/collectors/sysctl_probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

namespace fs = std::filesystem;
using testing::Narrow;
using testing::ProbeBench;
using testing::Wide;

std::vector<std::string> Texts(const OptStrings &list)
{
    std::vector<std::string> out;
    for (const VciWString &text : list.value_or(StringList(PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)))) {
        out.push_back(Narrow(text));
    }
    return out;
}

struct ExceptionCase {
    const char *Name;
    std::function<void(IProbe &)> Set;
    LONG Code; // 0: accepted
};

void ExpectExceptions(const std::function<std::unique_ptr<IProbe>(LogStream &)> &create,
                      const std::vector<ExceptionCase> &cases)
{
    for (const ExceptionCase &c : cases) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = create(bench.Core.m_Log);
        try {
            c.Set(*probe);
            EXPECT_EQ(c.Code, 0) << c.Name;
        } catch (const Exception &e) {
            EXPECT_EQ(e.GetCode(), c.Code) << c.Name;
        }
    }
}

// ---- mount table ----

class MountTableProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Settings.MountTablePath = (m_Temp.Path() / "mtab").string();
        m_Settings.UuidDirectory = (m_Temp.Path() / "by-uuid").string() + "/";
        fs::create_directories(m_Temp.Path() / "by-uuid");
        fs::create_symlink("/dev/null", m_Temp.Path() / "by-uuid" / "1234-ABCD");
        m_Blank = m_Temp.Path() / "with blank";
        fs::create_directories(m_Blank);
    }
    void WriteTable(const std::string &text) { std::ofstream(m_Settings.MountTablePath) << text; }
    const Object *Collect(const std::function<void(IProbe &)> &set)
    {
        std::unique_ptr<IProbe> probe = CreatePartitionProbe(m_Bench.Core.m_Log, m_Settings);
        probe->SetInstruction(&m_Bench.Record);
        set(*probe);
        return m_Bench.Collect(*probe);
    }
    std::vector<std::string> Summary(const Object *object) const
    {
        std::vector<std::string> out;
        for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
            const PartitionItem &item = std::get<PartitionItem>(object->Item(i));
            std::string line = Narrow(item.Device.value_or(VciWString())) + " " +
                               Narrow(item.MountPoint.value_or(VciWString())) + " " +
                               Narrow(item.FsType.value_or(VciWString())) +
                               " uuid=" + Narrow(item.Uuid.value_or(VciWString(u"-")));
            for (const std::string &option : Texts(item.MountOptions)) {
                line += " " + option;
            }
            out.push_back(line);
        }
        return out;
    }

    qv::testing::TempRoot m_Temp;
    PartitionProbeSettings m_Settings;
    fs::path m_Blank;
    ProbeBench m_Bench;
};

TEST_F(MountTableProbeTest, Parameters)
{
    const PartitionProbeSettings settings = m_Settings;
    ExpectExceptions([&](LogStream &log) { return CreatePartitionProbe(log, settings); },
                     {
                         {"unknown integer", [](IProbe &p) { p.SetIntegerParameter(2, 5); }, 36},
                         {"unknown string", [](IProbe &p) { p.SetStringParameter(1, Wide("/")); }, 36},
                         {"empty string", [](IProbe &p) { p.SetStringParameter(0, VciWString()); }, 37},
                         {"unknown list", [](IProbe &p) { p.SetListParameter(1, testing::Pattern({"/"})); }, 36},
                         {"empty list", [](IProbe &p) { p.SetListParameter(0, MakeByteVector()); }, 37},
                         {"variable", [](IProbe &p) { p.SetVariableParameter(0, Variable()); }, 19},
                         {"mount point", [](IProbe &p) { p.SetStringParameter(0, Wide("/")); }, 0},
                     });
}

TEST_F(MountTableProbeTest, LineTable)
{
    const std::string blankRaw = (m_Temp.Path() / "with\\040blank").string();
    WriteTable("/dev/null / ext4 rw,relatime 0 0\n"
               "tmpfs / tmpfs rw 0 0\n"
               "/dev/qv-absent9 / ext4 ro\n"       // a device that cannot be stat-ed
               "/dev/null / ext4\n"                // no options
               "/dev/null /qv/not/there ext4 rw\n" // statvfs fails
               "/dev/null " +
               blankRaw + " ext4 rw,noexec 0 0\n");
    const struct {
        const char *Name;
        std::function<void(IProbe &)> Set;
        std::vector<std::string> Expected;
    } rows[] = {
        {"exact, mounted several times",
         [](IProbe &p) { p.SetStringParameter(0, Wide("/")); },
         {"/dev/null / ext4 uuid=1234-ABCD rw relatime", "tmpfs / tmpfs uuid=- rw",
          "/dev/qv-absent9 / ext4 uuid=- ro"}},
        {"limit 0 keeps one",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("/"));
             p.SetIntegerParameter(1, 0);
         },
         {"/dev/null / ext4 uuid=1234-ABCD rw relatime"}},
        {"decoded mount point, raw item",
         [&](IProbe &p) { p.SetStringParameter(0, Wide(m_Blank.string())); },
         {"/dev/null " + blankRaw + " ext4 uuid=1234-ABCD rw noexec"}},
        {"the raw text is not a path", [&](IProbe &p) { p.SetStringParameter(0, Wide(blankRaw)); }, {}},
        {"pattern",
         [](IProbe &p) { p.SetListParameter(0, testing::Pattern({"blank$"})); },
         {"/dev/null " + blankRaw + " ext4 uuid=1234-ABCD rw noexec"}},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreatePartitionProbe(bench.Core.m_Log, m_Settings);
        row.Set(*probe);
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << row.Name;
        EXPECT_EQ(object->GetType(), 11);
        EXPECT_EQ(object->GetStatus(), 1) << row.Name;
        EXPECT_EQ(Summary(object), row.Expected) << row.Name;
    }
}

TEST_F(MountTableProbeTest, LimitsAndCounts)
{
    std::string many;
    for (int i = 0; i < 250; ++i) {
        many += "tmpfs / tmpfs rw 0 0\n";
    }
    WriteTable(many);
    const Object *object = Collect([](IProbe &p) {
        p.SetStringParameter(0, Wide("/"));
        p.SetIntegerParameter(1, -1);
    });
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetCount(), 200u);

    for (const int lines : {2000, 2001}) {
        std::string text = "tmpfs / tmpfs rw 0 0\n";
        for (int i = 1; i < lines; ++i) {
            text += "tmpfs /elsewhere tmpfs rw 0 0\n";
        }
        WriteTable(text);
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreatePartitionProbe(bench.Core.m_Log, m_Settings);
        probe->SetStringParameter(0, Wide("/"));
        const Object *counted = bench.Collect(*probe);
        ASSERT_NE(counted, nullptr);
        EXPECT_EQ(counted->GetCount(), 1u) << lines;
        EXPECT_EQ(counted->GetStatus(), lines == 2000 ? 1 : 0) << lines;
        EXPECT_EQ(bench.Log(), "") << "the line limit is only traced";
    }
}

TEST_F(MountTableProbeTest, FilterRecords)
{
    WriteTable("tmpfs / tmpfs rw 0 0\n");
    EXPECT_EQ(Collect([](IProbe &) {}), nullptr);
    EXPECT_NE(m_Bench.Log().find("ErrorValue=39"), std::string::npos);
    EXPECT_NE(m_Bench.Log().find("VCIFunc=58"), std::string::npos);

    const struct {
        const char *Name;
        std::function<void(IProbe &)> Set;
        const char *Record;
    } rows[] = {
        {"pattern after mount point",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("/"));
             p.SetListParameter(0, testing::Pattern({"^/$"}));
         },
         "ErrorValue=39"},
        {"mount point after pattern",
         [](IProbe &p) {
             p.SetListParameter(0, testing::Pattern({"^/nothing$"}));
             p.SetStringParameter(0, Wide("/"));
         },
         "ErrorValue=22"},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreatePartitionProbe(bench.Core.m_Log, m_Settings);
        probe->SetInstruction(&bench.Record);
        row.Set(*probe);
        probe->SetInstruction(nullptr);
        const std::string log = bench.Log();
        EXPECT_NE(log.find(row.Record), std::string::npos) << row.Name << ": " << log;
        EXPECT_NE(log.find(std::string(row.Record) == "ErrorValue=39" ? "VCIFunc=87" : "VCIFunc=52"), std::string::npos)
            << row.Name;
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetCount(), 1u) << row.Name << ": the later filter holds";
    }
}

TEST_F(MountTableProbeTest, ThisMachinesTable)
{
    PartitionProbeSettings host;
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreatePartitionProbe(bench.Core.m_Log, host);
    probe->SetStringParameter(0, Wide("/"));
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetStatus(), 1);
    ASSERT_GE(object->GetCount(), 1u);
    const PartitionItem &root = std::get<PartitionItem>(object->Item(object->GetCount() - 1));
    struct statvfs64 expected {};
    ASSERT_EQ(statvfs64("/", &expected), 0);
    EXPECT_EQ(root.BlockSize, expected.f_bsize);
    EXPECT_EQ(root.TotalSpace, expected.f_blocks);
    EXPECT_TRUE(root.FsType.has_value());
    if (!fs::exists("/dev/disk/by-uuid")) {
        EXPECT_FALSE(root.Uuid.has_value());
        GTEST_SKIP() << "no /dev/disk/by-uuid on this machine: the UUID lookup is only checked on fixtures";
    }
}

// ---- kernel parameters ----

class SysctlProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Base = (m_Temp.Path() / "sys").string() + "/";
        fs::create_directories(m_Base + "table");
        std::ofstream(m_Base + "table/rows") << "1\t2\n\n3\t4\n";
        std::ofstream(m_Base + "table/open") << "no newline";
        std::ofstream(m_Base + "table/long") << std::string(3000, 'x');
        std::ofstream(m_Base + "table/empty") << "";
        fs::create_symlink("/etc", m_Base + "out");
        fs::create_symlink("rows", m_Base + "table/inside");
    }
    const Object *Collect(const std::string &name, const std::string &base = std::string())
    {
        std::unique_ptr<IProbe> probe = CreateSysctlProbe(m_Bench.Core.m_Log, base.empty() ? m_Base : base);
        if (!name.empty()) {
            probe->SetStringParameter(0, Wide(name));
        }
        return m_Bench.Collect(*probe);
    }

    qv::testing::TempRoot m_Temp;
    std::string m_Base;
    ProbeBench m_Bench;
};

TEST_F(SysctlProbeTest, Parameters)
{
    ExpectExceptions([](LogStream &log) { return CreateSysctlProbe(log); },
                     {
                         {"empty name, wrong id", [](IProbe &p) { p.SetStringParameter(3, VciWString()); }, 32},
                         {"wrong id", [](IProbe &p) { p.SetStringParameter(3, Wide("kernel.ostype")); }, 4},
                         {"integer", [](IProbe &p) { p.SetIntegerParameter(0, 1); }, 19},
                         {"list", [](IProbe &p) { p.SetListParameter(0, testing::Pattern({"x"})); }, 19},
                         {"variable", [](IProbe &p) { p.SetVariableParameter(0, Variable()); }, 19},
                         {"name", [](IProbe &p) { p.SetStringParameter(0, Wide("kernel.ostype")); }, 0},
                     });
    ExpectExceptions([](LogStream &log) { return CreateUnameProbe(log); },
                     {
                         {"string", [](IProbe &p) { p.SetStringParameter(0, Wide("x")); }, 19},
                         {"integer", [](IProbe &p) { p.SetIntegerParameter(0, 1); }, 19},
                         {"list", [](IProbe &p) { p.SetListParameter(0, testing::Pattern({"x"})); }, 19},
                         {"variable", [](IProbe &p) { p.SetVariableParameter(0, Variable()); }, 19},
                     });
}

TEST_F(SysctlProbeTest, ValueTable)
{
    const struct {
        const char *Name;
        std::vector<std::string> Expected;
    } rows[] = {
        {"table.rows", {"1\t2", "", "3\t4"}},     {"table/rows", {"1\t2", "", "3\t4"}}, // a slash stays a slash
        {"table.open", {"no newline"}},           {"table.empty", {}},
        {"table.long", {std::string(2048, 'x')}},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateSysctlProbe(bench.Core.m_Log, m_Base);
        probe->SetStringParameter(0, Wide(row.Name));
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << row.Name;
        EXPECT_EQ(object->GetType(), 8);
        EXPECT_EQ(object->GetStatus(), 1);
        const SysctlItem &item = std::get<SysctlItem>(object->Item(0));
        EXPECT_EQ(Narrow(item.Query.value_or(VciWString())), row.Name);
        EXPECT_EQ(Texts(item.Value), row.Expected) << row.Name;
    }
}

TEST_F(SysctlProbeTest, RefusalTable)
{
    const struct {
        const char *Name;
        bool Traced; // the "Could not stat" line
    } rows[] = {
        {"table.missing", true}, {"table.", false}, // a folder
        {"table", false},                           // a folder
        {"out.hostname", true},                     // a link out of the folder
        {"table.inside", true},                     // a link, even one that stays inside
        {"..", false},                              // dots are separators: the folder itself
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        // An earlier object in the slot stays.
        Object earlier;
        earlier.SetType(OBJECT_TYPE_SYSCTL);
        bench.Core.m_Context.StoreObject(1, std::move(earlier));
        std::unique_ptr<IProbe> probe = CreateSysctlProbe(bench.Core.m_Log, m_Base);
        probe->SetStringParameter(0, Wide(row.Name));
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetCount(), 0u) << row.Name;
        const std::string log = bench.Log();
        EXPECT_NE(log.find("ErrorValue=43"), std::string::npos) << row.Name << ": " << log;
        EXPECT_NE(log.find("Val: "), std::string::npos) << log;
        EXPECT_NE(log.find(row.Name), std::string::npos) << log;
        EXPECT_EQ(trace.Contains("Could not stat file"), row.Traced) << row.Name;
    }
}

TEST_F(SysctlProbeTest, UnsetNameAndUnreadableFile)
{
    const Object *unset = Collect("");
    ASSERT_NE(unset, nullptr);
    EXPECT_EQ(unset->GetStatus(), 0);
    const SysctlItem &item = std::get<SysctlItem>(unset->Item(0));
    EXPECT_FALSE(item.Query.has_value());
    EXPECT_EQ(Texts(item.Value), std::vector<std::string>{});
    EXPECT_EQ(m_Bench.Log(), "");

    // Write-only parameters refuse reading even to root.
    if (!fs::exists("/proc/sys/vm/compact_memory")) {
        GTEST_SKIP() << "no write-only kernel parameter here";
    }
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateSysctlProbe(bench.Core.m_Log);
    probe->SetStringParameter(0, Wide("vm.compact_memory"));
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetStatus(), 1);
    EXPECT_EQ(Texts(std::get<SysctlItem>(object->Item(0)).Value), std::vector<std::string>{});
}

TEST_F(SysctlProbeTest, RealParametersMatchTheirFiles)
{
    for (const std::string name :
         {"net.ipv4.conf.all.forwarding", "kernel.ostype", "kernel.hostname", "fs.file-max", "kernel.random.boot_id"}) {
        std::string path = "/proc/sys/" + name;
        std::replace(path.begin() + 10, path.end(), '.', '/');
        std::ifstream file(path);
        if (!file) {
            continue;
        }
        std::string line;
        std::vector<std::string> expected;
        while (std::getline(file, line)) {
            expected.push_back(line);
        }
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateSysctlProbe(bench.Core.m_Log);
        probe->SetStringParameter(0, Wide(name));
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << name << ": " << bench.Log();
        EXPECT_EQ(Texts(std::get<SysctlItem>(object->Item(0)).Value), expected) << name;
    }
}

TEST(UnameProbeTest, MatchesTheSystemCall)
{
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateUnameProbe(bench.Core.m_Log);
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetType(), 7);
    EXPECT_EQ(object->GetStatus(), 1);
    ASSERT_EQ(object->GetCount(), 1u);
    const UnameItem &item = std::get<UnameItem>(object->Item(0));
    EXPECT_EQ(Narrow(*item.MachineClass), names.machine);
    EXPECT_EQ(Narrow(*item.ProcessorType), names.machine);
    EXPECT_EQ(Narrow(*item.NodeName), names.nodename);
    EXPECT_EQ(Narrow(*item.OsName), names.sysname);
    EXPECT_EQ(Narrow(*item.OsRelease), names.release);
    EXPECT_EQ(Narrow(*item.OsVersion), names.version);
}

} // namespace
} // namespace VCI
