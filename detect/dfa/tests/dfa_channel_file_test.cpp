// Automaton channel files built by the content writers, fixed up in
// private copies of their exact size, with one field changed per case.

#include <gtest/gtest.h>

#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_header.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/dfa_source.h"
#include "sim/content/prefilter_builder.h"

using namespace qv::testing;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Assemble(const std::string &source)
{
    Bytes b;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &b, &error)) << error;
    return b;
}

Bytes Automaton(int version, int captures = 0)
{
    std::string s = "automaton " + std::to_string(version) + "\nflags bytes\n";
    if (captures != 0) {
        s += "captures " + std::to_string(captures) + " 1\n";
    }
    return Assemble(s + "state\nedge last accept class 0 -> 0\nend\n");
}

void PutU32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t GetU32(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }

// The offset of the n-th fix-up target of the chain, read before fix-up.
uint32_t Target(const Bytes &file, int n)
{
    size_t slot = 20;
    for (int i = 0; i < n; ++i) {
        slot += GetU32(file, slot + 4);
    }
    return GetU32(file, slot);
}

constexpr ULONG kPreference[] = {6, 5, 4, 3};

const UCHAR *Pick(Bytes *file, USHORT type = DfaChannelStringDfa)
{
    return FixupAndValidateStringDfaBlob(file->size(), file->data(), 4, kPreference, type);
}

ULONG PickedVersion(const UCHAR *entry)
{
    ULONG64 blob = 0;
    memcpy(&blob, entry + 4, 8);
    return DfaHeaderVersion(reinterpret_cast<const DfaHeader *>(blob));
}

} // namespace

TEST(DfaChannelFile, GenericHeader)
{
    Bytes file = qvsim::BuildDfaChannelFile(DfaChannelDynp, {});
    {
        TraceCapture trace;
        EXPECT_EQ(FixupGenericChannelFile(27, file.data(), DfaChannelDynp), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("ContentSize 27 is less than GENERIC_CHANNEL_FILE_HEADER 28")) << trace.Text();
    }
    struct Case {
        const char *Name;
        size_t At;
        uint8_t Value;
    };
    for (const Case &c : {Case{"magic", 0, 0xAB}, Case{"header format", 4, 2}, Case{"type", 10, 5}}) {
        SCOPED_TRACE(c.Name);
        Bytes copy = file;
        copy[c.At] = c.Value;
        TraceCapture trace;
        EXPECT_EQ(FixupGenericChannelFile(copy.size(), copy.data(), DfaChannelDynp), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Invalid channel file header"));
    }
    Bytes outside = file;
    PutU32(&outside, 20, static_cast<uint32_t>(outside.size()));
    EXPECT_EQ(FixupGenericChannelFile(outside.size(), outside.data(), DfaChannelDynp), STATUS_UNSUCCESSFUL);
    Bytes good = file;
    EXPECT_EQ(FixupGenericChannelFile(good.size(), good.data(), DfaChannelDynp), STATUS_SUCCESS);
    ULONG64 data = 0;
    memcpy(&data, good.data() + 20, 8);
    EXPECT_EQ(data, reinterpret_cast<uintptr_t>(good.data()) + Target(file, 0));
}

TEST(DfaChannelFile, Dynp)
{
    Bytes file = qvsim::BuildDfaChannelFile(DfaChannelDynp, {{{}, Bytes(12, 7), 0}});
    Bytes copy = file;
    EXPECT_EQ(FixupDynpChannelFile(copy.size(), copy.data()), STATUS_SUCCESS);
    // Data 11 bytes before the end: no room for the 12-byte record.
    copy = file;
    PutU32(&copy, 20, static_cast<uint32_t>(file.size() - 11));
    TraceCapture trace;
    EXPECT_EQ(FixupDynpChannelFile(copy.size(), copy.data()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("dynpData range error"));
}

TEST(DfaChannelFile, StringDfaChoosesByPreference)
{
    // Versions 5 then 6: the version-6 entry wins although it comes second.
    Bytes file = qvsim::BuildDfaChannelFile(DfaChannelStringDfa, {{Automaton(5), {}, 0}, {Automaton(6), {}, 0}});
    const UCHAR *entry = Pick(&file);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(PickedVersion(entry), 6u);

    // Type 5 files read the same way.
    Bytes alternate = qvsim::BuildDfaChannelFile(DfaChannelStringDfaAlternate, {{Automaton(3), {}, 0}});
    entry = Pick(&alternate, DfaChannelStringDfaAlternate);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(PickedVersion(entry), 3u);
}

TEST(DfaChannelFile, StringDfaRefusals)
{
    struct Case {
        const char *Name;
        std::vector<qvsim::DfaListEntry> Entries;
        std::function<void(Bytes *)> Change;
        ULONG Version; // 0: null
        const char *Message;
    };
    const Case cases[] = {
        {"first size 0 ends the list",
         {{Automaton(6), {}, 0}},
         [](Bytes *f) { PutU32(f, Target(*f, 1), 0); },
         0,
         "Could not find valid DfaBlob version"},
        {"a size past the file ends the search",
         {{Automaton(5), {}, 0}, {Automaton(6), {}, 0}},
         [](Bytes *f) { PutU32(f, Target(*f, 1), static_cast<uint32_t>(f->size())); },
         0,
         "DfaBlobSize much too large"},
        {"BlobSize equal to the header size is skipped",
         {{Automaton(6), {}, 0}, {Automaton(5), {}, 0}},
         [](Bytes *f) { PutU32(f, Target(*f, 2) + 4, 32); },
         5,
         "DFA header size (32) should be less"},
        {"a blob that fails validation is skipped",
         {{Automaton(6, 1), {}, 0}, {Automaton(4), {}, 0}},
         nullptr,
         4,
         nullptr},
        {"list record outside",
         {{Automaton(6), {}, 0}},
         [](Bytes *f) { PutU32(f, 20, static_cast<uint32_t>(f->size() - 8)); },
         0,
         "Pointer out of range"},
        {"no entry of a wanted version", {{Automaton(7), {}, 0}}, nullptr, 0, "Could not find valid DfaBlob version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes file = qvsim::BuildDfaChannelFile(DfaChannelStringDfa, c.Entries);
        if (c.Change) {
            c.Change(&file);
        }
        TraceCapture trace;
        const UCHAR *entry = Pick(&file);
        if (c.Version == 0) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(PickedVersion(entry), c.Version);
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST(DfaChannelFile, TemplateAndSubstitutionLists)
{
    Bytes empty = qvsim::BuildDfaChannelFile(DfaChannelTemplateList, {});
    EXPECT_EQ(FixupAndValidateTemplateDfaList(empty.size(), empty.data()), STATUS_SUCCESS);

    Bytes templates = qvsim::BuildDfaChannelFile(DfaChannelTemplateList,
                                                 {{Automaton(6), Bytes(12), 0}, {Automaton(3), Bytes(12), 0}});
    Bytes copy = templates;
    EXPECT_EQ(FixupAndValidateTemplateDfaList(copy.size(), copy.data()), STATUS_SUCCESS);
    // One bad blob refuses the whole file with the validation's status.
    copy = templates;
    copy[Target(templates, 4) + 0] = 9;
    {
        TraceCapture trace;
        EXPECT_EQ(FixupAndValidateTemplateDfaList(copy.size(), copy.data()), STATUS_BAD_CONFIGURATION);
        EXPECT_TRUE(trace.Contains("DfaValidateConfig failed"));
    }
    // A blob size running past the file.
    copy = templates;
    PutU32(&copy, Target(templates, 0) + 4 + 12, static_cast<uint32_t>(templates.size()));
    EXPECT_EQ(FixupAndValidateTemplateDfaList(copy.size(), copy.data()), STATUS_UNSUCCESSFUL);
    // More entries counted than the file holds.
    copy = templates;
    PutU32(&copy, Target(templates, 0), 1000);
    EXPECT_EQ(FixupAndValidateTemplateDfaList(copy.size(), copy.data()), STATUS_UNSUCCESSFUL);

    // Substitution: ReplacementCount 3 takes only a blob with 3 captures.
    for (int captures : {3, 2}) {
        SCOPED_TRACE(captures);
        Bytes file = qvsim::BuildDfaChannelFile(DfaChannelSubstitutionList, {{Automaton(6, captures), Bytes(10), 3}});
        EXPECT_EQ(FixupAndValidateSubstitutionDfaList(file.size(), file.data()),
                  captures == 3 ? STATUS_SUCCESS : STATUS_VERSION_MISMATCH);
    }
    Bytes wrongType = qvsim::BuildDfaChannelFile(DfaChannelTemplateList, {});
    EXPECT_EQ(FixupAndValidateSubstitutionDfaList(wrongType.size(), wrongType.data()), STATUS_UNSUCCESSFUL);
}
