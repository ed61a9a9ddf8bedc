#include "runtime/files/numbered_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::Wide;

using qv::testing::Narrow;

class NumberedFilesTest : public ::testing::Test {
protected:
    void SetUp() override { m_Install = m_Root.Path() / "opt"; }
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }
    void Create(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            std::ofstream(m_Install / name) << "x";
        }
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    fs::path m_Install;
    Wide m_Pattern{"[Gg]lintward[Vv][Cc][Ii]-*.bin"};
    Wide m_Format{"GLINTWARDVCI-%08u.BIN"};
};

TEST_F(NumberedFilesTest, HighestNumberWins)
{
    struct Case {
        std::vector<const char *> Files;
        NTSTATUS Expected;
        ULONG Number;
        std::string Name;
    };
    const std::vector<Case> cases = {
        {{"GlintwardVCI-00000007.bin", "GlintwardVCI-00000012.bin"}, STATUS_SUCCESS, 12, "GlintwardVCI-00000012.bin"},
        {{"GlintwardVCI-00000000.bin"}, STATUS_NO_MORE_FILES, 0, ""},
        {{}, STATUS_NO_MORE_FILES, 0, ""},
        // Lower-case names scan like their upper-case form.
        {{"glintwardvci-00000003.bin", "GlintwardVCI-00000002.bin"}, STATUS_SUCCESS, 3, "glintwardvci-00000003.bin"},
        // Names the pattern refuses or the format cannot scan are never chosen.
        {{"GlintwardVCI-00000009.txt", "GlintwardVCI-latest.bin", "GlintwardVCI-00000004.bin"}, STATUS_SUCCESS, 4,
         "GlintwardVCI-00000004.bin"},
        // Numbers compare as numbers, not as text.
        {{"GlintwardVCI-99.bin", "GlintwardVCI-00000100.bin"}, STATUS_SUCCESS, 100, "GlintwardVCI-00000100.bin"},
    };
    Wide directory(m_Install.string());
    for (const Case &c : cases) {
        for (const auto &entry : fs::directory_iterator(m_Install)) {
            fs::remove(entry.path());
        }
        for (const char *name : c.Files) {
            Create({name});
        }
        ULONG number = 99;
        UNICODE_STRING name{};
        EXPECT_EQ(FindHighestNumberedFile(&directory.String, &m_Pattern.String, &m_Format.String, &number, &name),
                  c.Expected)
            << c.Name;
        EXPECT_EQ(number, c.Number) << c.Name;
        EXPECT_EQ(Narrow(name), c.Name);
        if (name.Buffer != nullptr) {
            EXPECT_EQ(QvGetPoolHeader(name.Buffer)->TagIndex, QV_TAG_STRING);
        }
        RtlFreeUnicodeString(&name);
    }
}

TEST_F(NumberedFilesTest, NameThatIsNotUtf8IsSkipped)
{
    // File names are bytes: one that matches the pattern but is not UTF-8 must
    // not hide the valid files beside it.
    Create({"GlintwardVCI-00000007.bin", "GlintwardVCI-00000012.bin", "GlintwardVCI-00000099\xFF.bin",
            "GlintwardVCI-\xC3\x28.bin"});
    Wide directory(m_Install.string());
    ULONG number = 0;
    UNICODE_STRING name{};
    ASSERT_EQ(FindHighestNumberedFile(&directory.String, &m_Pattern.String, &m_Format.String, &number, &name),
              STATUS_SUCCESS)
        << m_Trace.Text();
    EXPECT_EQ(number, 12u);
    EXPECT_EQ(Narrow(name), "GlintwardVCI-00000012.bin");
    RtlFreeUnicodeString(&name);
    EXPECT_TRUE(m_Trace.Contains("Skipping directory entry whose name is not UTF-8")) << m_Trace.Text();

    // Alone, such names leave nothing to choose.
    fs::remove(m_Install / "GlintwardVCI-00000007.bin");
    fs::remove(m_Install / "GlintwardVCI-00000012.bin");
    EXPECT_EQ(FindHighestNumberedFile(&directory.String, &m_Pattern.String, &m_Format.String, &number, &name),
              STATUS_NO_MORE_FILES);
    EXPECT_EQ(name.Buffer, nullptr);
}

TEST_F(NumberedFilesTest, ConfigFileInTheInstallDirectory)
{
    Create({"GlintwardVCI-00000007.bin", "GlintwardVCI-00000012.bin"});
    ULONG number = 0;
    PUNICODE_STRING path = nullptr;
    ASSERT_EQ(FindConfigFileInProductDirectory(&m_Pattern.String, &m_Format.String, &number, &path),
              STATUS_SUCCESS);
    EXPECT_EQ(number, 12u);
    EXPECT_EQ(Narrow(*path), (m_Install / "GlintwardVCI-00000012.bin").string());
    FreeUnicodeString(path);

    fs::remove_all(m_Install);
    EXPECT_EQ(FindConfigFileInProductDirectory(&m_Pattern.String, &m_Format.String, &number, &path),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(path, nullptr);
    EXPECT_TRUE(m_Trace.Contains("Could not open Velmonquist directory"));
    EXPECT_TRUE(m_Trace.Contains("Could not find config in Velmonquist directory"));
}

TEST_F(NumberedFilesTest, ParseRulesetFileName)
{
    struct Case {
        std::string Name;
        NTSTATUS Expected;
        ULONG Number;
    };
    const std::vector<Case> cases = {
        {"GlintwardVCI-00000042.bin", STATUS_SUCCESS, 42},
        {"glintwardvci-00000042.bin", STATUS_SUCCESS, 42},
        {"GlintwardVCI-latest.bin", STATUS_SUCCESS, 0},  // matches, does not scan
        {"GlintwardVCI-00000042.txt", STATUS_NO_MORE_FILES, 0},
        {"Other-00000042.bin", STATUS_NO_MORE_FILES, 0},
    };
    for (const Case &c : cases) {
        Wide name(c.Name);
        ULONG number = 99;
        EXPECT_EQ(ParseRulesetFileName(&name.String, &m_Pattern.String, &m_Format.String, &number), c.Expected)
            << c.Name;
        EXPECT_EQ(number, c.Number) << c.Name;
    }
    EXPECT_TRUE(m_Trace.Contains("Ruleset file name Other-00000042.bin does not match expected form."));
}

// The format reaches sscanf with a single unsigned int behind it.
TEST_F(NumberedFilesTest, FormatsWithOtherConversionsAreRefused)
{
    Create({"GlintwardVCI-00000007.bin"});
    Wide directory(m_Install.string());
    for (const char *bad : {"GLINTWARDVCI-%s.BIN", "GLINTWARDVCI-%u-%u.BIN", "GLINTWARDVCI.BIN", "%n%u", "%lu",
                            "GLINTWARDVCI-%"}) {
        Wide format{std::string(bad)};
        ULONG number = 0;
        UNICODE_STRING name{};
        EXPECT_EQ(FindHighestNumberedFile(&directory.String, &m_Pattern.String, &format.String, &number, &name),
                  STATUS_INVALID_PARAMETER)
            << bad;
        Wide file(std::string("GlintwardVCI-00000007.bin"));
        EXPECT_EQ(ParseRulesetFileName(&file.String, &m_Pattern.String, &format.String, &number),
                  STATUS_INVALID_PARAMETER)
            << bad;
    }
    // Literal percent signs and widths are fine.
    Wide format(std::string("%%GLINTWARDVCI-%8x.BIN"));
    Wide file(std::string("GlintwardVCI-0000000a.bin"));
    ULONG number = 0;
    EXPECT_EQ(ParseRulesetFileName(&file.String, &m_Pattern.String, &format.String, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 0u) << "the literal percent sign does not match the name";
    Wide hex(std::string("GLINTWARDVCI-%8x.BIN"));
    EXPECT_EQ(ParseRulesetFileName(&file.String, &m_Pattern.String, &hex.String, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 10u);
}

} // namespace
