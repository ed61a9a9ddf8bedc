// The SMBIOS reader over sysfs fixture tables of both entry point versions,
// the structure walk and the string lookup at their edges.

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"
#include "visibility/host/smbios.h"
#include "visibility/host/tests/smbios_builder.h"

namespace {

using qv::testing::Bytes;
using qv::testing::SmbiosTableBuilder;

std::string Narrow(const UNICODE_STRING &s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) {
        out.push_back(static_cast<char>(s.Buffer[i]));
    }
    return out;
}

class SmbiosTest : public ::testing::Test {
protected:
    std::string Tables() const { return (m_Root.Path() / "tables").string(); }
    void Write(const Bytes &entry, const Bytes &table)
    {
        qv::testing::WriteSmbiosTables(m_Root.Path() / "tables", entry, table);
    }

    void TearDown() override
    {
        // Tables and strings all went back.
        for (ULONG tag : std::initializer_list<ULONG>{QV_TAG_HW_FEATURES, QV_TAG_STRING, QV_TAG_WIDENED}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "tag " << tag;
        }
    }

    qv::testing::PoolCounters m_Pool;
    qv::testing::TempRoot m_Root;
};

TEST_F(SmbiosTest, BothEntryPointVersionsGiveTheTableAndItsStrings)
{
    const Bytes table = qv::testing::TypicalTable();
    for (const Bytes &entry : {qv::testing::EntryPoint2(static_cast<uint16_t>(table.size())),
                               qv::testing::EntryPoint3(static_cast<uint32_t>(table.size()))}) {
        SCOPED_TRACE(entry[3] == '3' ? "3.x" : "2.x");
        Write(entry, table);
        ULONG length = 0;
        EXPECT_EQ(GetSmbiosTable(Tables().c_str(), nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, table.size());

        SMBIOS_STRINGS s{};
        ASSERT_EQ(ReadSmbiosStrings(Tables().c_str(), &s), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(s.BiosVendor), "Vendor Co");
        EXPECT_EQ(Narrow(s.BiosVersion), "1.2.3");
        EXPECT_EQ(Narrow(s.BiosReleaseDate), "01/02/2024");
        EXPECT_EQ(Narrow(s.SystemManufacturer), "Maker");
        EXPECT_EQ(Narrow(s.SystemProductName), "Model X");
        EXPECT_EQ(Narrow(s.SystemSerialNumber), "SN-42");
        EXPECT_EQ(Narrow(s.SystemSku), "SKU-7");
        EXPECT_EQ(Narrow(s.BaseboardManufacturer), "Board Inc");
        EXPECT_EQ(Narrow(s.BaseboardProduct), "BRD-1");
        EXPECT_EQ(Narrow(s.ChassisManufacturer), "Case Ltd");
        EXPECT_EQ(s.ChassisType, 0x83);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(s.Uuid[i], 0x10 + i);
        }
        FreeSmbiosStrings(&s);

        UNICODE_STRING name{};
        ULONG64 speed = 0;
        ASSERT_EQ(GetProcessorInfoFromSmbios(Tables().c_str(), &name, &speed), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(name), "Test CPU @ 3.00GHz");
        EXPECT_EQ(speed, 3000u);
        RtlFreeUnicodeString(&name);
    }
}

TEST_F(SmbiosTest, EntryPointsThatFailTheirChecksAreRefused)
{
    const Bytes table = qv::testing::TypicalTable();
    struct Case {
        const char *Name;
        Bytes Entry;
        NTSTATUS Status;
    };
    Bytes badSum2 = qv::testing::EntryPoint2(100);
    badSum2[0x18] ^= 1;
    Bytes badDmi = qv::testing::EntryPoint2(100);
    badDmi[0x10] = 'X';
    qv::testing::FixChecksum(badDmi, 0, 31, 4);
    Bytes badSum3 = qv::testing::EntryPoint3(100);
    badSum3[0x10] = 0x55;
    Bytes badAnchor = qv::testing::EntryPoint2(100);
    badAnchor[1] = 'X';
    Bytes shortLength3 = qv::testing::EntryPoint3(100);
    shortLength3[6] = 0x10;
    qv::testing::FixChecksum(shortLength3, 0, 0x10, 5);
    const Case cases[] = {
        {"2.x checksum", badSum2, STATUS_REVISION_MISMATCH},
        {"2.x _DMI_ anchor", badDmi, STATUS_REVISION_MISMATCH},
        {"3.x checksum", badSum3, STATUS_REVISION_MISMATCH},
        {"unknown anchor", badAnchor, STATUS_REVISION_MISMATCH},
        {"3.x length byte", shortLength3, STATUS_REVISION_MISMATCH},
        {"too short", Bytes(20, 0), STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Write(c.Entry, table);
        ULONG length = 0;
        EXPECT_EQ(GetSmbiosTable(Tables().c_str(), nullptr, &length), c.Status);
        // The hardware facts stay empty but the start goes on.
        SMBIOS_STRINGS s{};
        EXPECT_EQ(ReadSmbiosStrings(Tables().c_str(), &s),
                  c.Status == STATUS_REVISION_MISMATCH ? STATUS_SUCCESS : c.Status);
        EXPECT_EQ(s.BiosVendor.Length, 0);
        FreeSmbiosStrings(&s);
    }
}

TEST_F(SmbiosTest, TableLengthIsTheSmallerOfEntryPointAndFile)
{
    const Bytes table = qv::testing::TypicalTable();
    struct Case {
        const char *Name;
        Bytes Entry;
        ULONG Expected;
    };
    const Case cases[] = {
        {"3.x above 0xFFFF is held", qv::testing::EntryPoint3(0x12345), static_cast<ULONG>(table.size())},
        {"entry point shorter than file", qv::testing::EntryPoint2(40), 40},
        {"file shorter than entry point", qv::testing::EntryPoint2(0xFFFF), static_cast<ULONG>(table.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Write(c.Entry, table);
        ULONG length = 0;
        ASSERT_EQ(GetSmbiosTable(Tables().c_str(), nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, c.Expected);
        Bytes buffer(length);
        ULONG small = length - 1;
        EXPECT_EQ(GetSmbiosTable(Tables().c_str(), buffer.data(), &small), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(GetSmbiosTable(Tables().c_str(), buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(memcmp(buffer.data(), table.data(), length), 0);
    }
    // A 3.x table of more than 0xFFFF bytes is read to its first 0xFFFF.
    SmbiosTableBuilder big;
    for (int i = 0; i < 300; ++i) {
        big.Add(0x80, Bytes(250, 0x20), {});
    }
    Write(qv::testing::EntryPoint3(0x20000), big.End().Table());
    ULONG length = 0;
    EXPECT_EQ(GetSmbiosTable(Tables().c_str(), nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0xFFFFu);
}

TEST_F(SmbiosTest, WithoutSysfsTablesTheTableIsAbsent)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_INFORMATION);
    ULONG length = 0;
    EXPECT_EQ(GetSmbiosTable(Tables().c_str(), nullptr, &length), STATUS_NOT_FOUND);
    SMBIOS_STRINGS s{};
    EXPECT_EQ(ReadSmbiosStrings(Tables().c_str(), &s), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("No SMBIOS table in"));
}

TEST(SmbiosWalkTest, StructuresAndStringsAtTheirEdges)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    // A 2.1-2.3 system structure of length 25: UUID and serial, no SKU.
    Bytes system25 = {1, 2, 0, 3};
    for (int i = 0; i < 16; ++i) {
        system25.push_back(0xA0);
    }
    system25.push_back(6);
    SmbiosTableBuilder b;
    b.Add(0, {1, 7, 0, 0, 0, 0}, {"OnlyVendor"}); // version string 7 is past the set
    b.Add(1, system25, {"M", "P", "S"});
    b.Add(2, {1, 2}, {}); // an empty string set
    Bytes table = b.End().Table();
    SMBIOS_STRINGS s{};
    ExtractSmbiosStrings(table.data(), static_cast<ULONG>(table.size()), &s);
    EXPECT_EQ(Narrow(s.BiosVendor), "OnlyVendor");
    EXPECT_EQ(s.BiosVersion.Length, 0);
    EXPECT_EQ(s.BiosReleaseDate.Length, 0);
    EXPECT_EQ(Narrow(s.SystemSerialNumber), "S");
    EXPECT_EQ(s.Uuid[0], 0xA0);
    EXPECT_EQ(s.SystemSku.Length, 0);
    EXPECT_EQ(s.BaseboardManufacturer.Length, 0);
    FreeSmbiosStrings(&s);
    // One warning for the number past the set, none for the empty set.
    const std::string text = trace.Text();
    size_t count = 0;
    for (size_t at = text.find("String Index"); at != std::string::npos; at = text.find("String Index", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(trace.Contains("String Index 6 was not found"));
}

TEST(SmbiosWalkTest, BrokenStructuresEndTheWalk)
{
    struct Case {
        const char *Name;
        Bytes Table;
    };
    Bytes lengthBelowHeader = {0x05, 0x02, 0, 0, 0, 0, 1, 0x0A, 0, 0, 0, 0};
    Bytes runsPastEnd = {0x05, 0x40, 0, 0, 0, 0};
    Bytes endMarkerFirst = {127, 4, 0, 0, 0, 0, 1, 6, 0, 0, 0, 0};
    Bytes noTerminator = {0x05, 0x04, 0, 0, 'a', 'b', 'c'};
    const Case cases[] = {{"length below 4", lengthBelowHeader},
                          {"length past end", runsPastEnd},
                          {"end marker", endMarkerFirst},
                          {"no string set end", noTerminator}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const UCHAR *found = nullptr;
        EXPECT_EQ(FindSmbiosStructure(1, c.Table.data(), static_cast<ULONG>(c.Table.size()), &found), STATUS_NOT_FOUND);
        EXPECT_EQ(found, nullptr);
    }
    // A string number of 0 is no string.
    const Bytes table = qv::testing::TypicalTable();
    UNICODE_STRING out{};
    EXPECT_EQ(GetSmbiosString(0, table.data(), table.data() + table.size(), &out), STATUS_NOT_FOUND);
}

// This machine may not expose its firmware's table; where it does, the real
// files parse.
TEST(SmbiosHostTest, TheHostsTableWhenTheKernelOffersIt)
{
    if (access("/sys/firmware/dmi/tables/smbios_entry_point", R_OK) != 0) {
        GTEST_SKIP() << "the kernel offers no /sys/firmware/dmi/tables on this machine";
    }
    ULONG length = 0;
    ASSERT_EQ(GetSmbiosTable(nullptr, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    SMBIOS_STRINGS s{};
    EXPECT_EQ(ReadSmbiosStrings(nullptr, &s), STATUS_SUCCESS);
    FreeSmbiosStrings(&s);
}

} // namespace
