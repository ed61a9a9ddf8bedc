// The package tools' lines: the dpkg installed-state rule, the field count,
// the install time from the package's file list, the rpm version and
// signature joins and its install-time text, and text that is not UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "inventory/packages/package_lines.h"
#include "inventory/packages/tests/package_test_support.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

using testing::Narrow;
namespace fs = std::filesystem;

std::string DpkgLine(const std::string &name, const std::string &status, const std::string &version = "1.0-1")
{
    return name + "|QVTOK|" + version + "|QVTOK|amd64|QVTOK|" + name + "-src|QVTOK|" + version +
           "|QVTOK|Dev <dev@example.org>|QVTOK|" + status;
}

TEST(DpkgLineTest, OnlyPackagesInTheInstalledStateAreReported)
{
    const struct {
        const char *Status;
        bool Reported;
    } cases[] = {
        {"ii ", true},  {"hi ", true},  {"ri ", true},  {"rc ", false}, {"un ", false},
        {"iU ", false}, {"iF ", false}, {"ih ", false}, {"i", false},   {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Status);
        EiaEntry record;
        const NTSTATUS status = ParseDpkgLine(DpkgLine("pkg", c.Status), {}, record);
        if (c.Reported) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(Narrow(record.Name), "pkg");
            EXPECT_EQ(Narrow(record.Version), "1.0-1");
            EXPECT_EQ(Narrow(record.Architecture), "amd64");
            EXPECT_EQ(Narrow(record.Source), "pkg-src 1.0-1");
            EXPECT_EQ(Narrow(record.Vendor), "Dev <dev@example.org>");
            EXPECT_TRUE(record.IdentificationData.empty());
            EXPECT_FALSE(record.InstallTimePresent);
        } else {
            EXPECT_EQ(status, STATUS_EIA_SKIPPED);
            EXPECT_TRUE(record.Name.empty());
        }
    }
}

TEST(PackageLineTest, WrongFieldCountsAreMalformed)
{
    const std::string dpkgSix = "a|QVTOK|1|QVTOK|amd64|QVTOK|a|QVTOK|1|QVTOK|ii ";
    const std::string dpkgDelimiterInValue = DpkgLine("a|QVTOK|b", "ii ");
    const std::string dpkgEight = DpkgLine("a", "ii |QVTOK|extra");
    const std::string rpmNine = "n|QVTOK|0|QVTOK|1|QVTOK|2|QVTOK|x86_64|QVTOK|s|QVTOK|v|QVTOK|1|QVTOK|p";
    const std::string rpmEleven = rpmNine + "|QVTOK|g|QVTOK|extra";
    for (const std::string &line : {dpkgSix, dpkgDelimiterInValue, dpkgEight, std::string()}) {
        EiaEntry record;
        EXPECT_EQ(ParseDpkgLine(line, {}, record), STATUS_EIA_BAD_LINE) << line;
        EXPECT_TRUE(record.Name.empty());
    }
    for (const std::string &line : {rpmNine, rpmEleven}) {
        EiaEntry record;
        EXPECT_EQ(ParseRpmLine(line, record), STATUS_EIA_BAD_LINE) << line;
    }
}

TEST(DpkgLineTest, InstallTimeComesFromTheListFileWithOrWithoutTheArchitecture)
{
    qv::testing::TempRoot root;
    const fs::path info = root.Path() / "info";
    fs::create_directories(info);
    const auto touch = [&](const std::string &name, time_t when) {
        std::ofstream(info / name) << "/usr/share/doc\n";
        const utimbuf times{when, when};
        ASSERT_EQ(utime((info / name).c_str(), &times), 0);
    };
    touch("plain.list", 1600000000);
    touch("multi:amd64.list", 1650000000);
    touch("both.list", 1610000000);
    touch("both:amd64.list", 1620000000);
    const DpkgInstallTimeLookup lookup = DpkgListFileTimes(root.Path().string());
    const struct {
        const char *Name;
        bool Present;
        LONG64 Seconds;
    } cases[] = {
        {"plain", true, 1600000000},
        {"multi", true, 1650000000},
        {"both", true, 1610000000},
        {"none", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EiaEntry record;
        ASSERT_EQ(ParseDpkgLine(DpkgLine(c.Name, "ii "), lookup, record), STATUS_SUCCESS);
        EXPECT_EQ(record.InstallTimePresent, c.Present);
        EXPECT_EQ(record.InstallTime, c.Seconds);
    }
}

TEST(RpmLineTest, VersionIdentificationAndInstallTime)
{
    const struct {
        const char *Epoch;
        const char *InstallTime;
        const char *Version;
        bool TimePresent;
        LONG64 Seconds;
    } cases[] = {
        {"1", "1700000000", "1:2.4-3.el9", true, 1700000000},
        {"(none)", "1700000000", "2.4-3.el9", true, 1700000000},
        {"", "  +12abc", "2.4-3.el9", true, 12},
        {"0", "-5", "0:2.4-3.el9", true, -5},
        {"(none)", "abc", "2.4-3.el9", true, 0},
        {"(none)", "", "2.4-3.el9", false, 0},
        {"(none)", "9223372036854775807", "2.4-3.el9", true, 9223372036854775807ll},
        {"(none)", "9223372036854775808", "2.4-3.el9", false, 0},
        {"(none)", "-9223372036854775808", "2.4-3.el9", true, static_cast<LONG64>(0x8000000000000000ull)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Epoch) + "/" + c.InstallTime);
        const std::string line = std::string("bash|QVTOK|") + c.Epoch +
                                 "|QVTOK|2.4|QVTOK|3.el9|QVTOK|x86_64|QVTOK|bash-2.4-3.el9.src.rpm|QVTOK|Vendor Inc"
                                 "|QVTOK|" +
                                 c.InstallTime + "|QVTOK|RSA/SHA256, key 01|QVTOK|(none)";
        EiaEntry record;
        ASSERT_EQ(ParseRpmLine(line, record), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(record.Name), "bash");
        EXPECT_EQ(Narrow(record.Version), c.Version);
        EXPECT_EQ(Narrow(record.Architecture), "x86_64");
        EXPECT_EQ(Narrow(record.Source), "bash-2.4-3.el9.src.rpm");
        EXPECT_EQ(Narrow(record.Vendor), "Vendor Inc");
        EXPECT_EQ(Narrow(record.IdentificationData), "pgp:RSA/SHA256, key 01;gpg:(none)");
        EXPECT_EQ(record.InstallTimePresent, c.TimePresent);
        EXPECT_EQ(record.InstallTime, c.Seconds);
    }
}

TEST(PackageLineTest, TextThatIsNotUtf8)
{
    // A single field becomes hexadecimal text; inside a join the bytes
    // become replacement characters.
    const std::string bad = "caf\xC3";
    EiaEntry record;
    ASSERT_EQ(ParseDpkgLine(bad + "|QVTOK|1|QVTOK|amd64|QVTOK|" + bad + "|QVTOK|1|QVTOK|M|QVTOK|ii ", {}, record),
              STATUS_SUCCESS);
    EXPECT_EQ(Narrow(record.Name), "636166C3");
    EXPECT_EQ(record.Source, VciWString(u"caf\uFFFD 1"));

    VciWString text;
    ASSERT_EQ(PackageFieldText("gr\xC3\xBC\xC3\x9F", text), STATUS_SUCCESS);
    EXPECT_EQ(text, VciWString(u"gr\u00FC\u00DF"));
    // Hexadecimal text is bounded by 16383 bytes.
    EXPECT_EQ(PackageFieldText(std::string(16383, '\xFF'), text), STATUS_SUCCESS);
    EXPECT_EQ(text.size(), 16383u * 2);
    EXPECT_EQ(PackageFieldText(std::string(16384, '\xFF'), text), STATUS_BUFFER_TOO_SMALL);
    // A field's UTF-16 form is bounded by 65533 bytes.
    EXPECT_EQ(PackageFieldText(std::string(32766, 'a'), text), STATUS_SUCCESS);
    EXPECT_EQ(PackageFieldText(std::string(32767, 'a'), text), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(JoinPackageFields({std::string(32000, 'a'), std::string(767, 'b')}, text), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(text.empty());
}

} // namespace
} // namespace VCI
