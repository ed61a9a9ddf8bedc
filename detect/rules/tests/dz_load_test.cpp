// Loading channel files: the header, the file's fix-up chain, the engine
// records and the choice among them. Rows of single changes to assembled
// files, each with its status and messages; the pool is balanced after
// every row.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "detect/rules/tests/dz_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

using namespace dztest;

namespace {

struct Row {
    const char *Name;
    std::function<void(const qvsim::DzAssembly &, Bytes *)> Mutate;
    NTSTATUS Status;
    std::vector<std::string> Messages;
};

void Check(const Bytes &file, ULONG engineVersion, NTSTATUS status, const std::vector<std::string> &messages)
{
    qv::testing::PoolCounters counters;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Load(file, engineVersion), status);
    for (const std::string &message : messages) {
        EXPECT_TRUE(trace.Contains(message)) << message << "\n" << trace.Text();
    }
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
}

TEST(DarozazozuLoad, HeaderAndFixupTable)
{
    const NTSTATUS bad = STATUS_BAD_CONFIGURATION;
    const std::string header = "Channel file content size is less than DAROZAZOZU_CHANNEL_FILE_HEADER";
    const std::string fileFixup = "Failed to fixup darozazozu channel file - engine config set";
    const std::string none = "Darozazozu channel file engine config set does not contain supported engine version.";
    std::vector<Row> rows = {
        {"29 bytes", [](auto &, Bytes *f) { f->resize(29); }, bad, {header}},
        {"11 bytes", [](auto &, Bytes *f) { f->resize(11); }, bad, {header}},
        {"30 bytes and no engine records",
         [](auto &, Bytes *f) {
             f->resize(30);
             Put(f, 20, 0, 2);
             Put(f, 22, 0, 8);
         },
         bad,
         {none}},
        {"MIGO content type 35",
         [](auto &, Bytes *f) { Put(f, 10, 35, 2); },
         STATUS_VERSION_MISMATCH,
         {"Invalid channel file header info"}},
        {"MIGO content type 43",
         [](auto &, Bytes *f) { Put(f, 10, 43, 2); },
         STATUS_VERSION_MISMATCH,
         {"Invalid channel file header info"}},
        {"magic",
         [](auto &, Bytes *f) { Put(f, 0, 0xAAAAAAAB, 4); },
         STATUS_VERSION_MISMATCH,
         {"Invalid channel file header info"}},
        {"header version 2",
         [](auto &, Bytes *f) { Put(f, 4, 2, 2); },
         STATUS_VERSION_MISMATCH,
         {"Invalid channel file header info"}},
        {"a slot past the buffer",
         [](auto &, Bytes *f) { Put(f, 26, f->size(), 4); },
         STATUS_UNSUCCESSFUL,
         {"FIXUP object is not valid", fileFixup}},
        {"an offset past the buffer",
         [](auto &, Bytes *f) { Put(f, 22, f->size(), 4); },
         STATUS_UNSUCCESSFUL,
         {"RVA is not valid", fileFixup}},
        {"more engine records than pointers",
         [](auto &, Bytes *f) { Put(f, 20, 2, 2); },
         bad,
         {"Darozazozu channel file engine config pointer out of range at 1"}},
        {"encoded configuration past the file",
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.EngineRecordOffsets[0] + 4, f->size(), 4); },
         bad,
         {"Encoded darozazozu config size exceeds limits of channel file header.", none}},
        {"forward map entries past the file",
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Rva(*f, a.EngineRecordOffsets[0] + 16), 0x10000000, 4); },
         bad,
         {"Darozazozu ForwardBehaviorMap struct contents invalid", none}},
        {"backward map header past the file",
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.EngineRecordOffsets[0] + 24, f->size() - 4, 4); },
         bad,
         {"Darozazozu BackwardBehaviorMap out of range", none}},
        {"configuration version differs",
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.ConfigOffsets[0], 3, 4); },
         bad,
         {"Encoded darozazozu config version differ between internal config and channel file header.", none}},
        {"configuration size differs",
         [](const qvsim::DzAssembly &a, Bytes *f) {
             Put(f, a.ConfigOffsets[0] + 4, Get(*f, a.ConfigOffsets[0] + 4, 4) - 1, 4);
         },
         bad,
         {"Encoded darozazozu config sizes differ between internal config and channel file header.", none}},
        {"configuration chain offset past the configuration",
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.ConfigOffsets[0] + 14, 0xFFFF, 4); },
         bad,
         {"RVA is not valid", "Failed to fixup darozazozu channel file config", none}},
    };
    for (ULONG distance = 1; distance <= 7; ++distance) {
        rows.push_back({"file chain distance 1-7",
                        [distance](auto &, Bytes *f) { Put(f, 26, distance, 4); },
                        STATUS_UNSUCCESSFUL,
                        {"FIXUP underrun", fileFixup}});
        rows.push_back(
            {"configuration chain distance 1-7",
             [distance](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.ConfigOffsets[0] + 18, distance, 4); },
             bad,
             {"FIXUP underrun", "Failed to fixup darozazozu channel file config", none}});
    }
    const qvsim::DzAssembly assembly = Assemble(Source("v2.dz"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Bytes file = assembly.Bytes;
        row.Mutate(assembly, &file);
        Check(file, 6, row.Status, row.Messages);
    }
}

TEST(DarozazozuLoad, UnsortedTablesAreRefused)
{
    const std::string unsortedMap = "channel 125\nengine 2 0\nfmap 2 0 0 2\nfmap 1 0 0 1\nconfig 2\nregisters 1\n"
                                    "behavior 1 0\nbehavior 2 0\nlist Finish:0\n";
    const std::string unsortedIds = "channel 125\nengine 2 0\nfmap 1 0 0 1\nconfig 2\nregisters 1\n"
                                    "behavior 2 0\nbehavior 1 0\nlist Finish:0\n";
    const std::string thirdPart = "channel 125\nengine 2 0\nfmap 1 5 9 1\nfmap 1 5 3 2\nconfig 2\nregisters 1\n"
                                  "behavior 1 0\nlist Finish:0\n";
    Check(Assemble(unsortedMap, true).Bytes, 6, STATUS_BAD_CONFIGURATION,
          {"Darozazozu ForwardBehaviorMap entries are not sorted at 1"});
    Check(Assemble(unsortedIds, true).Bytes, 6, STATUS_BAD_CONFIGURATION,
          {"Darozazozu config BehaviorIds are not sorted at 1"});
    Check(Assemble(thirdPart, true).Bytes, 6, STATUS_BAD_CONFIGURATION,
          {"Darozazozu ForwardBehaviorMap entries are not sorted"});
    // Sorted by the assembler, the same sources load.
    Check(Assemble(unsortedMap).Bytes, 6, STATUS_SUCCESS, {});
    Check(Assemble(thirdPart).Bytes, 6, STATUS_SUCCESS, {});
}

// Engine records of the given versions, each over a configuration of its own
// version; a bad one carries an instruction of no kind.
std::string Engines(const std::vector<std::pair<ULONG, bool>> &records)
{
    std::string text = "channel 125\n";
    for (size_t i = 0; i < records.size(); ++i) {
        text += "engine " + std::to_string(records[i].first) + " " + std::to_string(i) + "\nfmap 1 1 1 " +
                std::to_string(i) + "\n";
    }
    for (const auto &[version, valid] : records) {
        text += "config " + std::to_string(version) + "\nregisters 1\nbehavior 1 0\nlist " +
                (valid ? "Finish:0" : "#30:0") + "\n";
    }
    return text;
}

TEST(DarozazozuLoad, ChoiceTable)
{
    const size_t failed = SIZE_MAX - 1;
    const std::string higher = "Darozazozu channel file engine config version higher than engine version";
    const struct {
        std::vector<std::pair<ULONG, bool>> Records;
        ULONG EngineVersion;
        size_t Chosen;
        std::string Message;
    } rows[] = {
        {{{2, true}, {2, true}}, 6, 1, ""},
        {{{2, true}, {2, false}}, 6, 0, "Invalid Darozazozu V2 Instruction Type: 30 "},
        {{{2, false}, {2, true}, {2, true}}, 6, 1, ""},
        {{{2, true}, {2, true}, {2, true}}, 6, 1, ""},
        {{{2, true}, {2, false}, {2, true}}, 6, 2, ""},
        {{{7, true}, {6, true}}, 6, 1, higher},
        {{{6, true}, {7, true}}, 6, 0, higher},
        {{{7, true}}, 6, failed, higher},
        {{{2, false}}, 6, failed, "Failed to validate Darozazozu engine config"},
        {{{4, true}, {2, true}, {5, true}}, 4, 1, ""},
        {{{5, true}}, 4, failed, higher},
        {{{7, true}, {7, true}}, 7, 1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(Engines(row.Records));
        qv::testing::PoolCounters counters;
        qv::testing::TraceCapture trace;
        const qvsim::DzAssembly assembly = Assemble(Engines(row.Records));
        size_t chosen = failed;
        const NTSTATUS status =
            Load(assembly.Bytes, row.EngineVersion, nullptr, &chosen, &assembly.EngineRecordOffsets);
        EXPECT_EQ(chosen, row.Chosen);
        EXPECT_EQ(status, row.Chosen == failed ? STATUS_BAD_CONFIGURATION : STATUS_SUCCESS);
        if (row.Chosen == failed) {
            EXPECT_TRUE(
                trace.Contains("Darozazozu channel file engine config set does not contain supported engine version."));
        }
        if (!row.Message.empty()) {
            EXPECT_TRUE(trace.Contains(row.Message)) << row.Message << "\n" << trace.Text();
        }
        EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    }
}

// Two records naming one configuration: the second walk over the already
// fixed-up chain fails, and the first record's configuration, checked again
// as it now stands, is the one used.
TEST(DarozazozuLoad, SharedConfigurationIsUsedOnlyAsValidated)
{
    const std::string text = "channel 125\nengine 2 0\nfmap 1 1 1 0\nengine 2 0\nfmap 1 1 1 1\nconfig 2\n"
                             "registers 1\nbehavior 1 0\nlist Finish:0\n";
    const qvsim::DzAssembly assembly = Assemble(text);
    qv::testing::PoolCounters counters;
    size_t chosen = SIZE_MAX;
    EXPECT_EQ(Load(assembly.Bytes, 6, nullptr, &chosen, &assembly.EngineRecordOffsets), STATUS_SUCCESS);
    EXPECT_EQ(chosen, 0u);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
}

// Header bytes 12-19, the 8 bytes of a constructor map entry beside its
// operand and label, and offset 10 of a mutate init are kept as stored.
TEST(DarozazozuLoad, UninterpretedBytesAreCarried)
{
    for (const char *name : {"v2.dz", "v7.dz"}) {
        const qvsim::DzAssembly assembly = Assemble(Source(name));
        Bytes file = assembly.Bytes;
        for (size_t i = 12; i < 20; ++i) {
            file[i] = static_cast<uint8_t>(0xC0 + i);
        }
        const size_t cfg = assembly.ConfigOffsets[0];
        size_t opaque = 0;
        if (std::string(name) == "v2.dz") {
            const size_t constructor = cfg + Rva(file, cfg + 52);
            opaque = cfg + Rva(file, constructor + 10) + 10; // entry 0, bytes 10-11 and 14-17
            Put(&file, opaque, 0xBEEF, 2);
            Put(&file, opaque + 4, 0xFEEDF00D, 4);
        } else {
            opaque = cfg + Rva(file, cfg + 202) + 10;
            Put(&file, opaque, 0xBEEF, 2);
        }
        DarozazozuConfigObject *object = nullptr;
        ASSERT_EQ(LoadDarozazozuChannelFile(file.data(), file.size(), 7, &object), STATUS_SUCCESS) << name;
        const UCHAR *copy = object->FileCopy();
        EXPECT_TRUE(std::equal(file.begin() + 12, file.begin() + 20, copy + 12)) << name;
        EXPECT_EQ(copy[opaque], 0xEF);
        EXPECT_EQ(copy[opaque + 1], 0xBE);
        if (std::string(name) == "v2.dz") {
            EXPECT_TRUE(std::equal(file.begin() + opaque + 4, file.begin() + opaque + 8, copy + opaque + 4));
        }
        object->ReleaseConfig();
    }
}

// Links one more slot into the file's fix-up chain, in order, with the
// given stored offset.
void InsertFileSlot(Bytes *file, size_t slot, uint32_t rva)
{
    size_t position = DAROZAZOZU_FILE_CHAIN_OFFSET;
    for (;;) {
        const size_t distance = Get(*file, position + 4, 4);
        const size_t next = distance == 0 ? SIZE_MAX : position + distance;
        ASSERT_LT(position + 8, slot + 1);
        if (next > slot) {
            ASSERT_TRUE(next == SIZE_MAX || next >= slot + 8);
            Put(file, position + 4, slot - position, 4);
            Put(file, slot, rva, 4);
            Put(file, slot + 4, next == SIZE_MAX ? 0 : next - slot, 4);
            return;
        }
        position = next;
    }
}

// A forward map whose second entry holds a fix-up slot from the last byte
// of its first key part on: after the fix-up that byte is the low byte of
// an address, so the map's order (and what a lookup finds) would change
// with the copy's address. Loaded at many addresses, the verdict is one.
TEST(DarozazozuLoad, SearchTablesOnAFixupSlotAreRefusedAtEveryAddress)
{
    const std::string text = "channel 125\nengine 2 0\nfmap 2147483648 0 0 1\nfmap 2164260864 0 0 2\nconfig 2\n"
                             "registers 1\nbehavior 1 0\nbehavior 2 0\nlist Finish:0\n";
    const qvsim::DzAssembly assembly = Assemble(text);
    ASSERT_EQ(Load(assembly.Bytes, 6), STATUS_SUCCESS);
    Bytes file = assembly.Bytes;
    const size_t record = assembly.EngineRecordOffsets.at(0);
    const size_t map = Rva(file, record + offsetof(DarozazozuEngineConfig, ForwardBehaviorMap));
    const size_t entries = Rva(file, map + offsetof(DarozazozuBehaviorMap, Entries));
    // Stored, the key part is 0x90000000: still after the first entry's.
    InsertFileSlot(&file, entries + sizeof(DarozazozuBehaviorMapEntry) + 3, 0x90);
    ASSERT_FALSE(HasFatalFailure());

    qv::testing::PoolCounters counters;
    qv::testing::TraceCapture trace;
    // Every copy at a new address: the loaded objects stay, and a block of
    // the file's size takes the place of each refused copy.
    std::vector<DarozazozuConfigObject *> loaded;
    std::vector<void *> spacers;
    std::map<NTSTATUS, int> verdicts;
    for (int i = 0; i < 300; ++i) {
        DarozazozuConfigObject *object = nullptr;
        ++verdicts[LoadDarozazozuChannelFile(file.data(), file.size(), 6, &object)];
        if (object != nullptr) {
            loaded.push_back(object);
        }
        spacers.push_back(ExAllocatePoolWithTag(1, file.size(), DAROZAZOZU_TAG_FILE));
    }
    for (DarozazozuConfigObject *object : loaded) {
        object->ReleaseConfig();
    }
    for (void *spacer : spacers) {
        ExFreePoolWithTag(spacer, DAROZAZOZU_TAG_FILE);
    }
    EXPECT_EQ(verdicts.size(), 1u) << "accepted " << verdicts[STATUS_SUCCESS] << " of 300";
    EXPECT_EQ(verdicts[STATUS_BAD_CONFIGURATION], 300);
    EXPECT_TRUE(trace.Contains("Darozazozu ForwardBehaviorMap entries overlap a fixup slot")) << trace.Text();
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
}

TEST(DarozazozuLoad, TheCallersBytesAreNotChanged)
{
    const Bytes file = Assemble(Source("v7.dz")).Bytes;
    const Bytes before = file;
    EXPECT_EQ(Load(file, 7), STATUS_SUCCESS);
    EXPECT_EQ(file, before);
}

} // namespace
