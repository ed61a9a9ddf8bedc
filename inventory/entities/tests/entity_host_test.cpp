// The kinds over real host data, compared with the system's own tools:
// uname(2) against uname, /proc/sys/kernel against sysctl, and file
// metadata with the mode tests against stat(1).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "inventory/entities/file_mode.h"
#include "inventory/entities/sysctl_entities.h"
#include "inventory/entities/tests/entity_test_support.h"
#include "inventory/entities/uname_entities.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

std::string Output(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

TEST(EntityHostData, UnameMatchesTheUnameTool)
{
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // The fields in the kind's order, and the option that prints each.
    const std::pair<const char *, const char *> fields[] = {
        {names.machine, "-m"}, {names.nodename, "-n"}, {names.sysname, "-s"},
        {names.release, "-r"}, {names.version, "-v"},  {names.machine, "-m"},
    };
    UnameEntitiesBuilder builder;
    builder.Begin(1, 1);
    for (USHORT ordinal = 0; ordinal < 6; ++ordinal) {
        Variable column;
        column.SetType(VARIABLE_TYPE_STRING);
        column.AppendString(Wide(fields[ordinal].first));
        builder.SetField(ordinal, &column, 0);
    }
    const auto collection = builder.Finish();
    const RecordText record = Describe(*collection).at(0);
    EXPECT_EQ(record.at("State"), "COMPLETE");
    const char *kinds[] = {"MachineClass", "NodeName", "OsName", "OsRelease", "OsVersion", "ProcessorType"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(kinds[i]);
        EXPECT_EQ(record.at(kinds[i]), "'" + Output(std::string("uname ") + fields[i].second) + "'");
    }
}

TEST(EntityHostData, SysctlMatchesTheSysctlTool)
{
    const std::vector<std::string> names = {"kernel.ostype", "kernel.osrelease",   "kernel.pid_max",
                                            "kernel.printk", "kernel.threads-max", "kernel.hostname"};
    Variable nameColumn;
    nameColumn.SetType(VARIABLE_TYPE_STRING);
    Variable valueColumn;
    valueColumn.SetType(VARIABLE_TYPE_STRING_LIST);
    for (const std::string &name : names) {
        std::string file = "/proc/sys/" + name;
        for (size_t at = 10; at < file.size(); ++at) {
            file[at] = file[at] == '.' ? '/' : file[at];
        }
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        StringList value{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        for (const std::string &word : Words(text.str())) {
            value.push_back(Wide(word));
        }
        nameColumn.AppendString(Wide(name));
        valueColumn.AppendStringList(std::move(value));
    }
    SysctlEntitiesBuilder builder;
    builder.Begin(names.size(), 1);
    builder.SetField(0, &nameColumn, 0);
    builder.SetField(1, &valueColumn, 0);
    const auto records = Describe(*builder.Finish());
    ASSERT_EQ(records.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string expected = "[";
        const std::vector<std::string> words = Words(Output("sysctl -n " + names[i]));
        ASSERT_FALSE(words.empty());
        for (size_t k = 0; k < words.size(); ++k) {
            expected += (k == 0 ? "'" : ",'") + words[k] + "'";
        }
        EXPECT_EQ(records[i].at("name"), "'" + names[i] + "'");
        EXPECT_EQ(records[i].at("value"), expected + "]");
        EXPECT_EQ(records[i].at("State"), "COMPLETE");
    }
}

const char *TypeName(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "fifo";
    case S_IFCHR:
        return "character";
    case S_IFDIR:
        return "directory";
    case S_IFBLK:
        return "block";
    case S_IFREG:
        return "file";
    case S_IFLNK:
        return "link";
    case S_IFSOCK:
        return "sock";
    default:
        return "?";
    }
}

FileSystemItem ItemOf(const std::string &path)
{
    FileSystemItem item;
    item.Path.Text = VciWString(std::u16string_view(std::u16string(path.begin(), path.end())));
    return item;
}

constexpr ULONG kMasks[] = {04000, 02000, 01000, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01};

class EntityFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path root = m_Temp.Path();
        std::ofstream(root / "plain") << "some bytes";
        std::ofstream(root / "suid") << "#!/bin/sh\n";
        ASSERT_EQ(chmod((root / "suid").c_str(), 04755), 0);
        ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0640), 0);
        fs::create_symlink("suid", root / "link");
        fs::create_symlink("missing", root / "dangling");
        fs::create_hard_link(root / "plain", root / "hard");
        const int fd = open((root / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 10 << 20), 1);
        close(fd);
        ASSERT_EQ(chmod((root / "plain").c_str(), 01777), 0);
    }
    qv::testing::TempRoot m_Temp;
};

TEST_F(EntityFileTest, FileMetadataMatchesStat)
{
    const std::vector<std::string> names = {"plain", "suid", "fifo", "link", "hard", "sparse", "dangling"};
    std::vector<std::string> paths;
    for (const std::string &name : names) {
        paths.push_back((m_Temp.Path() / name).string());
    }
    Variable filePath, path, fileName, type;
    for (Variable *v : {&filePath, &path, &fileName, &type}) {
        v->SetType(VARIABLE_TYPE_STRING);
    }
    Variable integers[6]; // size, atime, mtime, ctime, gid, uid
    const USHORT integerOrdinals[] = {4, 5, 7, 34, 19, 20};
    for (Variable &v : integers) {
        v.SetType(VARIABLE_TYPE_INTEGER);
    }
    Variable modes[12];
    for (Variable &v : modes) {
        v.SetType(VARIABLE_TYPE_BOOLEAN);
    }
    for (const std::string &p : paths) {
        struct stat record;
        const FileSystemItem item = ItemOf(p);
        ASSERT_TRUE(StatPathForProperty(item, true, &record)) << p;
        filePath.AppendString(Wide(p));
        path.AppendString(Wide(fs::path(p).parent_path().string()));
        fileName.AppendString(Wide(fs::path(p).filename().string()));
        type.AppendString(Wide(TypeName(record.st_mode)));
        integers[0].AppendInteger(IntegerValue{1, static_cast<ULONG64>(record.st_size)});
        integers[1].AppendInteger(IntegerValue{1, static_cast<ULONG64>(record.st_atime)});
        integers[2].AppendInteger(IntegerValue{1, static_cast<ULONG64>(record.st_mtime)});
        integers[3].AppendInteger(IntegerValue{1, static_cast<ULONG64>(record.st_ctime)});
        integers[4].AppendInteger(IntegerValue{1, record.st_gid});
        integers[5].AppendInteger(IntegerValue{1, record.st_uid});
        for (int m = 0; m < 12; ++m) {
            ASSERT_TRUE(AppendFileModeTest(item, true, kMasks[m], modes[m]));
        }
    }
    UnixFileSystemEntityBuilder builder;
    builder.Begin(paths.size(), 1);
    builder.SetField(0, &filePath, 0);
    builder.SetField(1, &path, 0);
    builder.SetField(2, &fileName, 0);
    builder.SetField(18, &type, 0);
    for (int i = 0; i < 6; ++i) {
        builder.SetField(integerOrdinals[i], &integers[i], 0);
    }
    for (int m = 0; m < 12; ++m) {
        builder.SetField(static_cast<USHORT>(21 + m), &modes[m], 0);
    }
    const auto records = Describe(*builder.Finish());
    ASSERT_EQ(records.size(), paths.size());
    const char *bits[] = {"IsSuid",    "IsSgid",     "Sticky",    "UserRead",   "UserWrite",   "UserExec",
                          "GroupRead", "GroupWrite", "GroupExec", "OthersRead", "OthersWrite", "OthersExec"};
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const RecordText &r = records[i];
        EXPECT_EQ(r.at("State"), "COMPLETE");
        const std::vector<std::string> s = Words(Output("stat -c '%s %X %Y %Z %g %u %a' " + paths[i]));
        ASSERT_EQ(s.size(), 7u);
        EXPECT_EQ(r.at("FileSize"), s[0]);
        EXPECT_EQ(r.at("AccessTime"), s[1]);
        EXPECT_EQ(r.at("ModifyTime"), s[2]);
        EXPECT_EQ(r.at("ChangeTime"), s[3]);
        EXPECT_EQ(r.at("GroupId"), s[4]);
        EXPECT_EQ(r.at("UserId"), s[5]);
        ULONG mode = 0;
        for (int m = 0; m < 12; ++m) {
            mode |= r.at(bits[m]) == "b1" ? kMasks[m] : 0;
        }
        std::ostringstream octal;
        octal << std::oct << mode;
        EXPECT_EQ(octal.str(), s[6]);
        const std::string kind = Output("stat -c '%F' " + paths[i]);
        const std::string shown = r.at("Type");
        EXPECT_TRUE((shown == "'file'" && kind.find("regular") == 0) || (shown == "'fifo'" && kind == "fifo") ||
                    (shown == "'link'" && kind == "symbolic link"))
            << shown << " vs " << kind;
        EXPECT_EQ(r.at("CreateTime"), "null");
        EXPECT_EQ(r.at("HasExtendedACL"), "null");
    }
}

TEST_F(EntityFileTest, ModeTestsFollowLinksOrNot)
{
    const std::string root = m_Temp.Path().string();
    struct {
        const char *Name;
        bool NoFollow;
        ULONG Mask;
        bool Appended;
        std::string Cell;
    } const cases[] = {
        {"link", true, 04000, true, "b0"},    {"link", false, 04000, true, "b1"}, {"dangling", true, 0777, true, "b1"},
        {"dangling", false, 0777, false, ""}, {"missing", true, 0777, false, ""}, {"plain", false, 01000, true, "b1"},
        {"plain", false, 02000, true, "b0"}, // a clear bit is a value, not a failure
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.NoFollow ? " lstat" : " stat"));
        Variable column;
        column.SetType(VARIABLE_TYPE_BOOLEAN);
        const bool appended = AppendFileModeTest(ItemOf(root + "/" + c.Name), c.NoFollow, c.Mask, column);
        EXPECT_EQ(appended, c.Appended);
        ASSERT_EQ(column.GetCount(), c.Appended ? 1u : 0u);
        if (c.Appended) {
            EXPECT_EQ("b" + std::to_string(*column.GetBoolean(0)), c.Cell);
        }
    }
    // Only Boolean variables take a test.
    Variable integer;
    integer.SetType(VARIABLE_TYPE_INTEGER);
    EXPECT_FALSE(AppendFileModeTest(ItemOf(root + "/plain"), false, 01000, integer));
    EXPECT_EQ(integer.GetCount(), 0u);
    // A path a counted string cannot hold is not tried.
    struct stat record;
    EXPECT_FALSE(StatPathForProperty(ItemOf(std::string(0x8000, 'a')), false, &record));
    // Paths outside 7-bit ASCII are read as UTF-8.
    const std::string accented = root + "/\xc3\xa9t\xc3\xa9";
    std::ofstream(accented) << "x";
    FileSystemItem item;
    item.Path.Text = VciWString(root.begin(), root.end());
    item.Path.Text += u"/\u00e9t\u00e9";
    EXPECT_TRUE(StatPathForProperty(item, true, &record));
    EXPECT_EQ(record.st_size, 1);
}

} // namespace
