#include "inventory/interpreter/item_text.h"

#include <gtest/gtest.h>

#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

std::string N(const VciWString &text) { return std::string(text.begin(), text.end()); }

VciVector<VciWString> List(std::initializer_list<const char16_t *> texts)
{
    VciVector<VciWString> list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    for (const char16_t *t : texts) {
        list.push_back(VciWString(t));
    }
    return list;
}

TEST(ItemTextTest, FormsOfEveryKind)
{
    FileSystemItem bare;
    bare.Type = 2;
    FileSystemItem withPath;
    withPath.Path.Text = u"/etc";
    FileSystemItem twoExt;
    twoExt.Type = 2;
    twoExt.Ext = {{7, 4294967295u}, {0, 1}};
    twoExt.Path.Text = u"/a";
    UnameItem uname;
    uname.MachineClass = u"x86_64";
    uname.NodeName = u"host";
    ProcessItem process;
    process.CommandLine = u"sleep 1";
    process.ExecTime = 3;
    process.SessionId = -5;
    SysctlItem noValue;
    noValue.Query = u"kernel.x";
    SysctlItem noQuery;
    noQuery.Value = List({u"1", u"2"});
    PartitionItem partition;
    partition.MountPoint = u"/";
    partition.MountOptions = List({u"rw", u""});
    ModuleItem module;
    module.Name = u"m";
    SshdItem sshd;
    sshd.Value = u"port 22";
    SystemdPropertyItem systemd;
    systemd.Property = u"P";
    systemd.Value = List({u"a", u"b"});
    PStoreItem pstore;
    pstore.Key_ = u"k";
    pstore.TimestampSec = 9;
    ZipEntryItem zip;
    zip.FileSystemPath = u"/z.zip";
    zip.CapturedContent = List({u"l1"});
    EnvironmentVariableItem env;
    env.Name = u"PATH";
    CommandItem command;
    command.BinaryName = u"ls";
    command.CapturedError = List({u"e"});
    command.ExitCode = -2;
    ValueItem valueString;
    valueString.Value = VciWString(u"x");
    ValueItem valueBytes;
    valueBytes.ID.Text = u"id";
    ByteVector bytes = MakeByteVector();
    bytes.assign({0x00, 0xAB});
    valueBytes.Value = bytes;
    ValueItem valueHuge;
    valueHuge.Value = ItemInteger{IntegerValue{0, 1ull << 63}};

    const std::pair<ObjectItem, const char *> table[] = {
        {bare, "{Type=2,}"},
        {withPath, "{Type=1,,Path=\"/etc\"}"},
        {twoExt, "{Type=2,Ext(0)=1,Ext(7)=4294967295,Path=\"/a\"}"},
        {uname, "{MachineClass=\"x86_64\",NodeName=host\",OsName=NULL\",OsRelease=NULL\",OsVersion=NULL\","
                "ProcessorType=NULL\"}"},
        {process, "{CommandLine=\"sleep 1\",ExecTime=\"3\",Pid=\"-1\",ParentPid=\"-1\",Priority=\"-1\","
                  "RealUid=\"4294967295\",SchedulingClass=\"NULL\",StartTime=\"-1\",Tty=\"NULL\","
                  "UserId=\"4294967295\",ExecShield=\"0\",LoginUid=\"4294967295\","
                  "PosixCapability=\"18446744073709551615\",SeLinuxDomainLabel=\"NULL\",SessionId=\"-5\"}"},
        {noValue, "{Query=\"kernel.x\","},
        {noQuery, "{Query=\"\",Value=1\",Value=2\","},
        {partition, "{MountPoint=\"/\",Device=NULL\",Uuid=NULL\",FsType=NULL\",MountOptions=rw\",MountOptions=\","
                    "TotalSpace=\"18446744073709551615\",SpaceUsed=\"18446744073709551615\","
                    "SpaceLeft=\"18446744073709551615\",SpaceLeftUnprivilegedUsers=\"18446744073709551615\","
                    "BlockSize=\"18446744073709551615\"}"},
        {module, "{RunMode=255,Name=\"m\",Output=\"?\",Erorr=\"?\",}"},
        {sshd, "{Value=\"port 22\",}"},
        {systemd, "{Property=\"P\",Unit=\"?\",Value=\"a\",Value=\"b\",}"},
        {pstore, "{Key=\"k\",StoreValue=NULL\",TimestampSec=\"9\"}"},
        {zip, "{FileSystemPath=/z.zip\",QualifiedPath=?\",CapturedContent=l1\",}"},
        {env, "{Pid=\"NULL\",Name=\"PATH\",Value=\"NULL\"}"},
        {command, "{BinaryName=ls\",BinaryHash=?\",CapturedError=e\",ExitCode=-2\",}"},
        {valueString, "{,Value=\"x\"}"},
        {valueBytes, "{,ID=\"id\",Value=\"00ab\"}"},
        {valueHuge, "{,Value=\"-1\"}"},
    };
    for (const auto &[item, text] : table) {
        EXPECT_EQ(N(ItemText(item)), text);
    }
}

TEST(ItemTextTest, DetailsOfAnObject)
{
    Object none;
    none.Resize(1);
    VciWString text(u"junk");
    none.GetItemDetails(0, text);
    EXPECT_EQ(N(text), "{}");
    Object modules;
    modules.SetType(12);
    modules.Resize(1);
    qv::testing::TraceCapture trace;
    modules.GetItemDetails(1, text);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(trace.Contains("GetItemDetails failed with : ")) << trace.Text();
    Object unnamed;
    unnamed.SetType(3);
    unnamed.Resize(1);
    unnamed.GetItemDetails(0, text);
    EXPECT_EQ(N(text), "{}");
    // A type without a kind is held as the absent type.
    Object typeless;
    typeless.SetType(5);
    typeless.Resize(1);
    typeless.GetItemDetails(0, text);
    EXPECT_EQ(N(text), "{}");
}

TEST(ItemTextTest, OrderAndEquality)
{
    auto process = [](std::optional<VciWString> command, std::optional<LONG64> exec, std::optional<LONG> pid) {
        ProcessItem p;
        p.CommandLine = std::move(command);
        p.ExecTime = exec;
        p.Pid = pid;
        return ObjectItem(p);
    };
    SystemdPropertyItem a, b;
    a.Unit = u"a";
    a.Property = u"z";
    b.Unit = u"b";
    b.Property = u"a";
    SystemdPropertyItem listed1, listed2;
    listed1.Value = List({u"x", u"y"});
    listed2.Value = List({u"y", u"x"});
    FileSystemItem lower, upper;
    lower.Path.Text = u"/abc";
    upper.Path.Text = u"/ABC";
    const std::pair<ObjectItem, ObjectItem> less[] = {
        {process(std::nullopt, 9, 9), process(u"", 0, 0)},       // absent first
        {process(u"ab", 9, 9), process(u"abc", 0, 0)},           // prefix shorter
        {process(u"x", 1, 9), process(u"x", 2, 0)},              // ExecTime before Pid
        {ObjectItem(a), ObjectItem(b)},                          // Unit before Property
        {ObjectItem(FileSystemItem{}), ObjectItem(UnameItem{})}, // by kind
    };
    for (const auto &[x, y] : less) {
        EXPECT_TRUE(x < y);
        EXPECT_FALSE(y < x);
    }
    EXPECT_FALSE(ObjectItem(ModuleItem{}) == ObjectItem(SshdItem{}));
    EXPECT_FALSE(ObjectItem(listed1) == ObjectItem(listed2));
    EXPECT_TRUE(ObjectItem(lower) == ObjectItem(upper));
    EXPECT_EQ(CompareWStringsNoCase(u"abc", u"ABD"), -1);
    EXPECT_EQ(CompareWStringsNoCase(u"abc", u"ab"), 1);
    EXPECT_NE(CompareWStringsNoCase(u"\u00c9", u"\u00e9"), 0);
}

} // namespace
} // namespace VCI
