#include "bpf/probes/plugins/kernel_symbols.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

struct SymbolCase {
    const char *Name;
    std::string Text;
    NTSTATUS Status;
    size_t Entries;
    size_t Names;
    std::vector<const char *> Present;
    std::vector<const char *> Absent;
    const char *Message; // expected in the log, or null
};

NTSTATUS ReadText(KernelSymbols &symbols, const std::string &text)
{
    std::string copy = text;
    FILE *file = fmemopen(copy.data(), copy.size(), "r");
    if (file == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = symbols.ReadFrom(file);
    fclose(file);
    return status;
}

TEST(KernelSymbolsTest, EntriesTable)
{
    const std::string longName(600, 'x');
    const SymbolCase cases[] = {
        {"text and weak symbols only",
         "ffffffff81000000 T _stext\nffffffff81000010 t local_fn\nffffffff81000020 W weak_fn\n"
         "ffffffff81000030 w weak_local\nffffffff82000000 D some_data\nffffffff83000000 b some_bss\n"
         "0000000000000000 A fixed_percpu_data\n",
         STATUS_SUCCESS, 4, 4, {"_stext", "local_fn", "weak_fn", "weak_local"},
         {"some_data", "some_bss", "fixed_percpu_data"}, nullptr},
        {"duplicates are kept as entries, named once",
         "ffffffff81000000 t cleanup\nffffffff81000100 t cleanup\nffffffff81000200 T zeta\n", STATUS_SUCCESS, 3, 2,
         {"cleanup", "zeta"}, {"clean"}, nullptr},
        {"module suffix skipped, last line without newline",
         "ffffffffc0000000 t mod_fn\t[ext4]\nffffffffc0000010 T last_fn", STATUS_SUCCESS, 2, 2, {"mod_fn", "last_fn"},
         {"[ext4]"}, nullptr},
        {"an entry cut by the end of the file ends the read", "ffffffff81000000 T first\nffffffff81000010 T",
         STATUS_SUCCESS, 1, 1, {"first"}, {}, nullptr},
        {"empty table", "", STATUS_SUCCESS, 0, 0, {}, {"anything"}, nullptr},
        {"a malformed entry inside the table fails", "ffffffff81000000 T first\nnot-an-address T x\nffff T later\n",
         STATUS_INTERNAL_ERROR, 1, 1, {"first"}, {"later"}, "Failed to read kallsyms entry: 0"},
        {"a name of 500 characters or more is cut to 499",
         "ffffffff81000000 T " + longName + "\nffffffff81000010 T after\n", STATUS_SUCCESS, 2, 2,
         {"after"}, {}, nullptr},
    };
    for (const SymbolCase &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        KernelSymbols symbols;
        EXPECT_EQ(ReadText(symbols, c.Text), c.Status);
        EXPECT_EQ(symbols.EntryCount(), c.Entries);
        EXPECT_EQ(symbols.NameCount(), c.Names);
        for (const char *name : c.Present) {
            EXPECT_TRUE(symbols.Contains(name)) << name;
        }
        for (const char *name : c.Absent) {
            EXPECT_FALSE(symbols.Contains(name)) << name;
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST(KernelSymbolsTest, LongNameKeepsItsFirst499Characters)
{
    KernelSymbols symbols;
    ASSERT_EQ(ReadText(symbols, "ffffffff81000000 T " + std::string(600, 'y') + " trailing\n"), STATUS_SUCCESS);
    EXPECT_TRUE(symbols.Contains(std::string(499, 'y').c_str()));
    EXPECT_FALSE(symbols.Contains(std::string(600, 'y').c_str()));
}

TEST(KernelSymbolsTest, ReadsBelowTheHostFactsRoot)
{
    qv::testing::TempRoot root;
    std::filesystem::create_directories(root.Path() / "proc");
    std::ofstream(root.Path() / "proc" / "kallsyms") << "ffffffff81000000 T injected_fn\n";
    QvSetHostFactsRoot(root.Path().c_str());
    KernelSymbols symbols;
    EXPECT_EQ(symbols.Read(), STATUS_SUCCESS);
    EXPECT_TRUE(symbols.Contains("injected_fn"));

    std::filesystem::remove(root.Path() / "proc" / "kallsyms");
    qv::testing::TraceCapture trace;
    KernelSymbols missing;
    EXPECT_EQ(missing.Read(), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Failed to open /proc/kallsyms: No such file or directory")) << trace.Text();
    QvSetHostFactsRoot(nullptr);
}

} // namespace
