#include "inventory/collectors/property_readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"

namespace VCI {
namespace {

using testing::Wide;

template <class Item>
Object MakeObject(USHORT type, std::vector<Item> items)
{
    Object object;
    object.SetType(type);
    object.Resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        object.Item(i) = std::move(items[i]);
    }
    return object;
}

struct Read {
    std::string Cells;
    std::string Log;
};

Read ReadColumn(const Object &object, USHORT property, USHORT type, ULONG64 flags = 0, ULONG level = 8)
{
    LogStream log;
    std::unique_ptr<IObjectPropertyReader> reader = CreateObjectPropertyReader(object.GetType(), level, log);
    EXPECT_NE(reader, nullptr);
    InstructionRecord record{};
    record.Opcode = 11;
    record.Flags = flags;
    Variable column;
    column.SetType(type);
    EXPECT_TRUE(reader->ReadProperty(object, record, property, column));
    std::string cells = qv::testing::Describe(&column);
    return {cells.substr(cells.find(':', cells.find(':') + 1) + 1), testing::Narrow(log.Text())};
}

FileSystemItem FsItem(USHORT type, const std::string &path)
{
    FileSystemItem item;
    item.Type = type;
    item.Path.Text = Wide(path);
    return item;
}

TEST(PropertyReadersTest, FileSystemPathsAndFlags)
{
    char dir[] = "/tmp/qvcoll-fs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/target";
    std::ofstream(target) << std::string(100, 'x');
    const std::string link = std::string(dir) + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const Object files = MakeObject<FileSystemItem>(
        1, {FsItem(2, "/qvcoll-init"), FsItem(2, "/etc/hosts"), FsItem(1, "/etc"), FsItem(2, link), FsItem(2, "/x/")});
    struct Case {
        USHORT Property;
        USHORT Type;
        ULONG64 Flags;
        std::string Cells;
    };
    const Case cases[] = {
        {1, VARIABLE_TYPE_STRING, 0, "E0,'/etc','/etc','" + std::string(dir) + "','/x'"},
        {2, VARIABLE_TYPE_STRING, 0, "'qvcoll-init','hosts',E0,'link',E0"},
        {2, VARIABLE_TYPE_STRING, 1, "'qvcoll-init','hosts',N,'link',N"},
        {0, VARIABLE_TYPE_STRING, 0, "'/qvcoll-init','/etc/hosts',E0,'" + link + "','/x/'"},
        {4, VARIABLE_TYPE_STRING, 0, "E0,E0,E0,E0,E0"},  // another type
        {99, VARIABLE_TYPE_STRING, 0, "E0,E0,E0,E0,E0"}, // no such property
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReadColumn(files, c.Property, c.Type, c.Flags).Cells, c.Cells) << c.Property << "/" << c.Flags;
    }
    // A link: its type always from lstat; its size from the target unless
    // flag bit 1 asks for the link's own.
    const Object single = MakeObject<FileSystemItem>(1, {FsItem(2, link)});
    EXPECT_EQ(ReadColumn(single, 18, VARIABLE_TYPE_STRING).Cells, "'link'");
    EXPECT_EQ(ReadColumn(single, 4, VARIABLE_TYPE_INTEGER).Cells, "100");
    EXPECT_EQ(ReadColumn(single, 4, VARIABLE_TYPE_INTEGER, 2).Cells,
              std::to_string(target.size()));                            // the link holds its target path
    EXPECT_EQ(ReadColumn(single, 24, VARIABLE_TYPE_BOOLEAN).Cells, "T"); // owner read
    EXPECT_EQ(ReadColumn(single, 31, VARIABLE_TYPE_BOOLEAN).Cells, "F"); // others write
    // The type read into an integer column: one record per item.
    const Read mismatch = ReadColumn(files, 18, VARIABLE_TYPE_INTEGER);
    EXPECT_EQ(mismatch.Cells, "E0,E0,E0,E0,E0");
    size_t records = 0;
    for (size_t at = mismatch.Log.find("ErrorValue=9,"); at != std::string::npos;
         at = mismatch.Log.find("ErrorValue=9,", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 3u) << mismatch.Log; // the two missing paths have no type and no record
    EXPECT_NE(mismatch.Log.find("Error(Object Type)=1"), std::string::npos) << mismatch.Log;
    EXPECT_NE(mismatch.Log.find("Error(Property ID)=18"), std::string::npos) << mismatch.Log;
    EXPECT_NE(mismatch.Log.find("VCIFunc=57"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(PropertyReadersTest, RecordFieldsAndMissingValues)
{
    ProcessItem withPid;
    withPid.Pid = -5;
    withPid.UserId = 7;
    const Object processes = MakeObject<ProcessItem>(9, {withPid, ProcessItem{}});
    EXPECT_EQ(ReadColumn(processes, 2, VARIABLE_TYPE_INTEGER).Cells, "-5,E0");
    EXPECT_EQ(ReadColumn(processes, 9, VARIABLE_TYPE_INTEGER).Cells, "u7,N");
    EXPECT_EQ(ReadColumn(processes, 0, VARIABLE_TYPE_STRING).Cells, "N,N");

    SystemdPropertyItem unit;
    unit.Property = Wide("Wants");
    unit.Unit = Wide("a.service");
    const Object units = MakeObject<SystemdPropertyItem>(15, {unit});
    EXPECT_EQ(ReadColumn(units, 0, VARIABLE_TYPE_STRING).Cells, "'a.service'");
    EXPECT_EQ(ReadColumn(units, 1, VARIABLE_TYPE_STRING).Cells, "'Wants'");
    EXPECT_EQ(ReadColumn(units, 2, VARIABLE_TYPE_STRING_LIST).Cells, "E0");

    ZipEntryItem entry;
    entry.FileSystemPath = Wide("/a.zip");
    const Object entries = MakeObject<ZipEntryItem>(19, {entry});
    EXPECT_EQ(ReadColumn(entries, 2, VARIABLE_TYPE_STRING_LIST).Cells, "N");
    EXPECT_EQ(ReadColumn(entries, 1, VARIABLE_TYPE_STRING).Cells, "E0");

    CommandItem command;
    command.ExitCode = -1;
    ModuleItem module;
    module.RunMode = 2;
    EXPECT_EQ(ReadColumn(MakeObject<CommandItem>(24, {command}), 4, VARIABLE_TYPE_INTEGER).Cells, "-1");
    EXPECT_EQ(ReadColumn(MakeObject<ModuleItem>(12, {module}), 0, VARIABLE_TYPE_INTEGER).Cells, "u2");

    EnvironmentVariableItem variable;
    variable.Pid = 3;
    const Object variables = MakeObject<EnvironmentVariableItem>(23, {variable});
    EXPECT_EQ(ReadColumn(variables, 2, VARIABLE_TYPE_STRING).Cells, "N");
    EXPECT_EQ(ReadColumn(variables, 1, VARIABLE_TYPE_STRING).Cells, "E0");
    EXPECT_EQ(ReadColumn(variables, 0, VARIABLE_TYPE_INTEGER).Cells, "3");

    // An empty object: no cells.
    EXPECT_EQ(ReadColumn(MakeObject<SshdItem>(14, {}), 0, VARIABLE_TYPE_STRING).Cells, "");
}

TEST(PropertyReadersTest, FeatureLevels)
{
    LogStream log;
    struct Case {
        USHORT Type;
        ULONG Level;
        bool Reader;
    };
    const Case cases[] = {
        {7, 5, true}, {19, 5, false}, {7, 0, true},  {19, 0, true},  {24, 8, true}, {24, 7, false},
        {1, 1, true}, {7, 1, false},  {3, 8, false}, {21, 8, false}, {23, 7, true}, {9, 4, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CreateObjectPropertyReader(c.Type, c.Level, log) != nullptr, c.Reader) << c.Type << "@" << c.Level;
    }
}

TEST(PropertyReadersTest, ObjectOfAnotherTypeIsLoggedPerItem)
{
    LogStream log;
    std::unique_ptr<IObjectPropertyReader> reader = CreateObjectPropertyReader(14, 8, log);
    const Object uname = MakeObject<UnameItem>(7, {UnameItem{}, UnameItem{}});
    InstructionRecord record{};
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING);
    EXPECT_TRUE(reader->ReadProperty(uname, record, 0, column));
    EXPECT_EQ(qv::testing::Describe(&column), "3:1:E0,E0");
    EXPECT_NE(testing::Narrow(log.Text()).find("ErrorValue=8,"), std::string::npos);
}

} // namespace
} // namespace VCI
