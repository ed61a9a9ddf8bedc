#include "core/config_blob.h"
#include "core/event_timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/confc/config_compiler.h"
#include "core/event.h"
#include "core/testing/compiled_configuration.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::TraceCapture;

// Little-endian field access of a byte image.
struct Bytes {
    std::vector<UCHAR> b;
    ULONG U16(ULONG at) const { return b.at(at) | (b.at(at + 1) << 8); }
    ULONG U32(ULONG at) const { return U16(at) | (U16(at + 2) << 16); }
    void Put(ULONG at, ULONG64 value, int width)
    {
        for (int i = 0; i < width; ++i) {
            b.at(at + i) = static_cast<UCHAR>(value >> (8 * i));
        }
    }
    void Put16(ULONG at, ULONG value) { Put(at, value, 2); }
    void Put32(ULONG at, ULONG value) { Put(at, value, 4); }
    // The target offset an unconverted pointer slot holds.
    ULONG Target(ULONG slot) const { return U32(slot); }
    ULONG Size() const { return static_cast<ULONG>(b.size()); }
};

// A pool copy of the bytes run through ValidateAndFixupConfig.
struct Validated {
    explicit Validated(const std::vector<UCHAR> &bytes)
    {
        block = ExAllocatePoolWithTag(PagedPool, bytes.empty() ? 1 : bytes.size(), QV_TAG_CONFIG);
        memcpy(block, bytes.data(), bytes.size());
        status = ValidateAndFixupConfig(block, static_cast<ULONG>(bytes.size()));
    }
    ~Validated() { ExFreePoolWithTag(block, QV_TAG_CONFIG); }
    void *block;
    NTSTATUS status;
};

// A header-only blob with room after it; slot 26 is null and ends the chain.
Bytes EmptyBlob(ULONG size)
{
    Bytes blob{std::vector<UCHAR>(size, 0)};
    blob.Put32(0, CONFIG_BLOB_MAGIC);
    blob.Put32(4, 11);
    blob.Put32(20, size);
    blob.Put16(24, 1);
    return blob;
}

const void *SlotValue(const void *blob, ULONG slot)
{
    const void *value;
    memcpy(&value, static_cast<const UCHAR *>(blob) + slot, sizeof(value));
    return value;
}

TEST(ConfigBlobTest, HeaderOnlyBlobWithNullDirectoryPasses)
{
    Validated blob(EmptyBlob(34).b);
    EXPECT_EQ(blob.status, STATUS_SUCCESS);
    EXPECT_EQ(GetSubConfig(blob.block), nullptr);
}

TEST(ConfigBlobTest, ChainIsConvertedToAddressesInPlace)
{
    // 26 -> 36 -> 44: null, offset 50, offset 0 (null).
    Bytes raw = EmptyBlob(64);
    raw.Put32(30, 10);
    raw.Put32(36, 50);
    raw.Put32(40, 8);
    Validated blob(raw.b);
    ASSERT_EQ(blob.status, STATUS_SUCCESS);
    EXPECT_EQ(SlotValue(blob.block, 26), nullptr);
    EXPECT_EQ(SlotValue(blob.block, 36), static_cast<UCHAR *>(blob.block) + 50);
    EXPECT_EQ(SlotValue(blob.block, 44), nullptr);
}

struct HeaderCase {
    const char *Name;
    ULONG Size;
    std::function<void(Bytes &)> Change;
    const char *Message;
};
// Shown by its name in the test listing.
void PrintTo(const HeaderCase &c, std::ostream *out) { *out << c.Name; }

class ConfigHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ConfigHeaderTest, RefusesWithItsMessage)
{
    const HeaderCase &c = GetParam();
    Bytes raw = EmptyBlob(c.Size);
    c.Change(raw);
    TraceCapture trace;
    Validated blob(raw.b);
    EXPECT_EQ(blob.status, STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigHeaderTest,
    ::testing::Values(
        HeaderCase{"TooSmall", 33, [](Bytes &) {}, "Config too small (00000021 bytes)"},
        HeaderCase{"Magic", 34, [](Bytes &b) { b.Put32(0, 0x12345678); }, "Invalid magic: 12345678"},
        HeaderCase{"Version", 34, [](Bytes &b) { b.Put32(4, 10); }, "Config version mismatch: 0000000a / 0000000b"},
        HeaderCase{"Size", 34, [](Bytes &b) { b.Put32(20, 35); }, "Sizes don't match: 00000023 / 00000022"},
        HeaderCase{"SubConfigCount", 34, [](Bytes &b) { b.Put16(24, 2); }, "SubConfigCount != 1: 2"},
        HeaderCase{"DistanceFour", 64, [](Bytes &b) { b.Put32(30, 4); }, "Bad high offset: 00000004"},
        HeaderCase{"DistanceNotBelowSizeLessEight", 64, [](Bytes &b) { b.Put32(30, 56); }, "Bad high offset: 00000038"},
        HeaderCase{"TargetEqualsSize", 34, [](Bytes &b) { b.Put32(26, 34); }, "Low offset too large: 00000022"},
        HeaderCase{"LaterTargetTooLarge", 64,
                   [](Bytes &b) {
                       b.Put32(30, 10);
                       b.Put32(36, 64);
                   },
                   "Low offset too large: 00000040"},
        HeaderCase{"NextSlotOutside", 64, [](Bytes &b) { b.Put32(30, 31); }, "Next pointer out of valid range"}),
    [](const ::testing::TestParamInfo<HeaderCase> &param) { return std::string(param.param.Name); });

// ---- Records the directory reaches ------------------------------------------

constexpr const char *kFullSource = R"(
    module "m" version "v" kind 1 flags 0 { class 0x11 class 0x12 }
    channel 5 minimum 2
    restricted 0x12 2000
    restricted 0x11 2001
    data cfg { u32 1 u32 2 }
    early 0x12 config cfg
    source 0x12 push 1
    receiver r 0x11 push 0 1 config cfg
    filter f 0x11
    filter g 0x12
    field 1 T type 1 wire 0
    field 7 C type 0x400 wire 2
    common T optional tag 1
    event 0x31000001 A { T C requires 37300 }
    event 0x31000002 B { C }
    route A { node f { yes { now r node g { yes { loop 2 { now r cookie 1 } } } } no { deferred r } } }
    route B { node g { yes { nop nop } } }
)";

// Offsets of the records of an unconverted blob of kFullSource.
struct Layout {
    explicit Layout(const Bytes &raw) : sub(raw.Target(26))
    {
        modules = raw.Target(sub + 4);
        early = raw.Target(sub + 24);
        sources = raw.Target(sub + 44);
        receivers = raw.Target(sub + 54);
        dispatches = raw.Target(sub + 74);
        nodes = raw.Target(sub + 84);
        ids = raw.Target(sub + 94);
        routes = raw.Target(sub + 102);
        events = raw.Target(sub + 122);
        common = raw.Target(sub + 132);
    }
    ULONG Node(ULONG n) const { return nodes + 26 * n; }
    ULONG sub, modules, early, sources, receivers, dispatches, nodes, ids, routes, events, common;
};

struct RecordCase {
    const char *Name;
    std::function<void(Bytes &, const Layout &)> Change;
    const char *Message;
};
void PrintTo(const RecordCase &c, std::ostream *out) { *out << c.Name; }

class ConfigRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST(ConfigRecordTest, FullSourceValidates)
{
    CompiledConfiguration config(kFullSource);
    ASSERT_TRUE(config.Ok()) << config.Error();
    EXPECT_EQ(config.Sub()->FilterNodeCount, 3);
}

TEST_P(ConfigRecordTest, RefusesWhatReachesOutside)
{
    Bytes raw;
    std::string error;
    ASSERT_EQ(QvCompileConfiguration(kFullSource, &raw.b, &error), STATUS_SUCCESS) << error;
    const Layout layout(raw);
    GetParam().Change(raw, layout);
    TraceCapture trace;
    Validated blob(raw.b);
    EXPECT_EQ(blob.status, STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains(GetParam().Message)) << trace.Text();
}

constexpr ULONG kMany = 0xFFFF;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRecordTest,
    ::testing::Values(
        RecordCase{"Directory", [](Bytes &b, const Layout &) { b.Put32(26, b.Size() - 10); },
                   "Config directory out of range"},
        RecordCase{"Modules", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 2, kMany); },
                   "Config modules out of range"},
        RecordCase{"NullModulesWithCount", [](Bytes &b, const Layout &l) { b.Put32(l.sub + 4, 0); },
                   "Config modules out of range"},
        RecordCase{"ModuleName", [](Bytes &b, const Layout &l) { b.Put16(l.modules + 0, kMany); },
                   "Config module name out of range"},
        RecordCase{"ModuleVersion", [](Bytes &b, const Layout &l) { b.Put16(l.modules + 10, kMany); },
                   "Config module version out of range"},
        RecordCase{"ModuleClasses", [](Bytes &b, const Layout &l) { b.Put16(l.modules + 24, kMany); },
                   "Config module classes out of range"},
        RecordCase{"Channels", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 12, kMany); },
                   "Config channels out of range"},
        RecordCase{"EarlyComponents", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 22, kMany); },
                   "Config early components out of range"},
        RecordCase{"ComponentConfiguration", [](Bytes &b, const Layout &l) { b.Put16(l.early + 16, kMany); },
                   "Config component configuration out of range"},
        RecordCase{"RestrictedInterfaces", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 32, kMany); },
                   "Config restricted interfaces out of range"},
        RecordCase{"Sources", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 42, kMany); },
                   "Config event sources out of range"},
        RecordCase{"SourcePushList",
                   [](Bytes &b, const Layout &l) {
                       b.Put16(l.sources + 4, 0x7FFF);
                       b.Put16(l.sources + 6, 0xFFFE);
                   },
                   "Config push list out of range"},
        RecordCase{"PushListSize", [](Bytes &b, const Layout &l) { b.Put16(l.receivers + 6, 6); },
                   "Config event receivers push list size mismatch: 6 / 2"},
        RecordCase{"PushIndex", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.receivers + 8) + 2, 5); },
                   "Config push index out of range: 5 / 2"},
        RecordCase{"Receivers", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 52, kMany); },
                   "Config event receivers out of range"},
        RecordCase{"ReceiverConfiguration", [](Bytes &b, const Layout &l) { b.Put16(l.receivers + 16, kMany); },
                   "Config component configuration out of range"},
        RecordCase{"Filters", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 62, kMany); },
                   "Config filter instances out of range"},
        RecordCase{"Dispatches", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 72, kMany); },
                   "Config dispatches out of range"},
        RecordCase{"DispatchReceiver", [](Bytes &b, const Layout &l) { b.Put16(l.dispatches, 9); },
                   "Config receiver index out of range: 9 / 1"},
        RecordCase{"FilterNodes", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 82, kMany); },
                   "Config filter nodes out of range"},
        RecordCase{"NodeFilter", [](Bytes &b, const Layout &l) { b.Put16(l.Node(2), 2); },
                   "Config filter instance index out of range: 2 / 2"},
        RecordCase{"OpList",
                   [](Bytes &b, const Layout &l) {
                       b.Put16(l.Node(0) + 2, 0x3FFF);
                       b.Put16(l.Node(0) + 4, 0xFFFC);
                   },
                   "Config op list out of range"},
        RecordCase{"OpListSize", [](Bytes &b, const Layout &l) { b.Put16(l.Node(0) + 4, 12); },
                   "Config op list size mismatch: 12 / 2"},
        RecordCase{"OpDispatch", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(0) + 6) + 2, 99); },
                   "Config dispatch index out of range: 99 / 2"},
        RecordCase{"DeferredDispatch", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(0) + 18) + 2, 2); },
                   "Config dispatch index out of range: 2 / 2"},
        RecordCase{"OpNode", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(0) + 6) + 6, 3); },
                   "Config filter node index out of range: 3 / 3"},
        RecordCase{"Opcode", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(2) + 6), 7); },
                   "Config opcode unknown: 7"},
        RecordCase{"LoopEndWithoutBegin", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(2) + 6), 6); },
                   "Config loop end at op 0 matches no loop begin"},
        RecordCase{"LoopEndLength", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(1) + 6) + 10, 0); },
                   "Config loop end at op 2 matches no loop begin"},
        RecordCase{"LoopNeverClosed", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.Node(2) + 6), 5); },
                   "Config loop begin at op 0 is never closed"},
        RecordCase{"NodeCycle",
                   [](Bytes &b, const Layout &l) {
                       const ULONG ops = b.Target(l.Node(1) + 6);
                       b.Put16(ops + 4, DISPATCH_OP_RUN_NODE);
                       b.Put16(ops + 6, 0);
                   },
                   "Config filter node 0 runs itself"},
        RecordCase{"RouteDepth", [](Bytes &b, const Layout &l) { b.Put16(l.routes + 2, 1); },
                   "nests 2 filter nodes, depth 1"},
        RecordCase{"RoutedIds", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 92, kMany); },
                   "Config routed event ids out of range"},
        RecordCase{"RouteRoots", [](Bytes &b, const Layout &l) { b.Put16(l.routes + 4, kMany); },
                   "Config route roots out of range"},
        RecordCase{"RouteRoot", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.routes + 8), 3); },
                   "Config route root index out of range: 3 / 3"},
        RecordCase{"RoutedIdsOrder", [](Bytes &b, const Layout &l) { b.Put32(l.ids + 4, 0x31000001); },
                   "Config routed event ids not ascending at 1"},
        RecordCase{"FieldTable", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 110, kMany); },
                   "Config field table out of range"},
        RecordCase{"EventTable", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 120, kMany); },
                   "Config event table out of range"},
        RecordCase{"EventOrder", [](Bytes &b, const Layout &l) { b.Put32(l.events + 16, 0x31000001); },
                   "Config event table not sorted at 1"},
        RecordCase{"EventFieldList", [](Bytes &b, const Layout &l) { b.Put16(l.events + 16 + 6, kMany); },
                   "Config event field list out of range"},
        RecordCase{"WideEventFieldList", [](Bytes &b, const Layout &l) { b.Put16(l.events + 6, kMany); },
                   "Config event field list out of range"},
        RecordCase{"EventFieldId", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.events + 16 + 8), 8); },
                   "Config event field index out of range: 8 / 8"},
        RecordCase{"WideEntryIndex", [](Bytes &b, const Layout &l) { b.Put16(b.Target(l.events + 8) + 8 + 6, 2); },
                   "Config index table index out of range: 2 / 2"},
        RecordCase{"CommonFields", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 130, kMany); },
                   "Config common fields out of range"},
        RecordCase{"CommonFieldId", [](Bytes &b, const Layout &l) { b.Put16(l.common, 0x1234); },
                   "Config common field index out of range"},
        RecordCase{"IndexTable", [](Bytes &b, const Layout &l) { b.Put16(l.sub + 140, kMany); },
                   "Config index table out of range"}),
    [](const ::testing::TestParamInfo<RecordCase> &param) { return std::string(param.param.Name); });

TEST(ConfigRecordTest, RefusesLoopsDeeperThanFourThroughNodes)
{
    // Node 1 runs inside four loop levels of node 0; giving it a loop of its
    // own would need a fifth level.
    const char *source = R"(
        module "m" version "" kind 1 flags 0 { class 0x11 }
        receiver r 0x11
        filter f 0x11
        event 9 E { }
        route E { node f { yes { loop 1 { loop 1 { loop 1 { loop 1 { now r node f { yes { nop nop } } } } } } } } }
    )";
    CompiledConfiguration plain(source);
    ASSERT_TRUE(plain.Ok()) << plain.Error();
    Bytes raw;
    std::string error;
    ASSERT_EQ(QvCompileConfiguration(source, &raw.b, &error), STATUS_SUCCESS) << error;
    const Layout layout(raw);
    const ULONG ops = raw.Target(layout.Node(1) + 6);
    raw.Put16(ops, DISPATCH_OP_LOOP_BEGIN);
    raw.Put16(ops + 4, DISPATCH_OP_LOOP_END);
    TraceCapture trace;
    Validated blob(raw.b);
    EXPECT_EQ(blob.status, STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("Config loops nested deeper than 4")) << trace.Text();
}

// ---- Preparing stored bytes ---------------------------------------------------

std::vector<UCHAR> Compile(const std::string &source)
{
    std::vector<UCHAR> blob;
    std::string error;
    EXPECT_EQ(QvCompileConfiguration(source, &blob, &error), STATUS_SUCCESS) << error;
    return blob;
}

std::string ReadSource(const char *name)
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t BlockSize(const void *block) { return QvGetPoolHeader(block)->SizeWord >> 16; }

TEST(PrepareConfigurationTest, UncompressedBlobIsCopiedToItsHeaderSize)
{
    std::vector<UCHAR> raw = Compile(kFullSource);
    const size_t size = raw.size();
    raw.resize(size + 100, 0xAA);
    void *blob = nullptr;
    ASSERT_EQ(PrepareConfiguration(raw.data(), static_cast<ULONG>(raw.size()), &blob), STATUS_SUCCESS);
    EXPECT_EQ(BlockSize(blob), size);
    ASSERT_NE(GetSubConfig(blob), nullptr);
    EXPECT_EQ(GetSubConfig(blob)->ReceiverCount, 1);
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
}

TEST(PrepareConfigurationTest, XzStreamIsDecodedAndFixedUp)
{
    const std::vector<UCHAR> raw = Compile(kFullSource);
    std::vector<UCHAR> xz;
    std::string error;
    ASSERT_EQ(QvCompressConfiguration(raw, &xz, &error), STATUS_SUCCESS) << error;
    void *fromXz = nullptr;
    void *fromRaw = nullptr;
    ASSERT_EQ(PrepareConfiguration(xz.data(), static_cast<ULONG>(xz.size()), &fromXz), STATUS_SUCCESS);
    ASSERT_EQ(PrepareConfiguration(raw.data(), static_cast<ULONG>(raw.size()), &fromRaw), STATUS_SUCCESS);
    EXPECT_EQ(BlockSize(fromXz), raw.size());
    EXPECT_EQ(QvGetPoolHeader(fromXz)->TagIndex, QV_TAG_CONFIG);
    EXPECT_EQ(GetSubConfig(fromXz)->DispatchCount, GetSubConfig(fromRaw)->DispatchCount);
    EXPECT_EQ(GetSubConfig(fromXz)->Manifest.EventCount, 2);
    ExFreePoolWithTag(fromXz, QV_TAG_CONFIG);
    ExFreePoolWithTag(fromRaw, QV_TAG_CONFIG);
}

TEST(PrepareConfigurationTest, RefusesShortOversizedCorruptAndInvalidInput)
{
    const std::vector<UCHAR> raw = Compile(kFullSource);
    void *blob = reinterpret_cast<void *>(1);
    EXPECT_EQ(PrepareConfiguration(raw.data(), 33, &blob), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(blob, nullptr);
    // The header claims more bytes than were given.
    EXPECT_EQ(PrepareConfiguration(raw.data(), static_cast<ULONG>(raw.size() - 1), &blob), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(blob, nullptr);

    TraceCapture trace;
    std::vector<UCHAR> xz;
    std::string error;
    ASSERT_EQ(QvCompressConfiguration(raw, &xz, &error), STATUS_SUCCESS);
    xz[xz.size() / 2] ^= 0xFF;
    EXPECT_FALSE(NT_SUCCESS(PrepareConfiguration(xz.data(), static_cast<ULONG>(xz.size()), &blob)));
    EXPECT_EQ(blob, nullptr);
    EXPECT_TRUE(trace.Contains("Couldn't decompress new config: ")) << trace.Text();

    std::vector<UCHAR> bad = raw;
    bad[4] = 12;
    EXPECT_EQ(PrepareConfiguration(bad.data(), static_cast<ULONG>(bad.size()), &blob), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(blob, nullptr);
    EXPECT_TRUE(trace.Contains("Couldn't validate / fixup config: ")) << trace.Text();
}

// ---- The built-in configurations ------------------------------------------

TEST(EmbeddedConfigurationTest, IndexesOtherThanOneAndFourFail)
{
    TraceCapture trace;
    const UCHAR *data = nullptr;
    ULONG length = 0;
    EXPECT_EQ(ReadEmbeddedConfiguration(2, &data, &length), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(trace.Contains("Bad embedded config index"));
    EXPECT_EQ(ReadEmbeddedConfiguration(3, &data, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Bad embedded config index: 3")) << trace.Text();
    EXPECT_EQ(ReadEmbeddedConfiguration(0, &data, &length), STATUS_INVALID_PARAMETER);
}

struct BuiltIn {
    ULONG Index;
    const char *Source;
    USHORT Id;
    USHORT SubValue;
    USHORT Restricted;
    USHORT Channels; // the channels it requires
    USHORT Early;    // early components: the error manager first
};
void PrintTo(const BuiltIn &c, std::ostream *out) { *out << c.Source; }

class EmbeddedRoundTripTest : public ::testing::TestWithParam<BuiltIn> {};

// The embedded stream, decoded and fixed up, is the source compiled again:
// every byte equal once each pointer is turned back into its offset.
TEST_P(EmbeddedRoundTripTest, MatchesTheSourceCompiledAgain)
{
    const BuiltIn &c = GetParam();
    const UCHAR *data = nullptr;
    ULONG length = 0;
    ASSERT_EQ(ReadEmbeddedConfiguration(c.Index, &data, &length), STATUS_SUCCESS);
    void *blob = nullptr;
    ASSERT_EQ(PrepareConfiguration(data, length, &blob), STATUS_SUCCESS);
    const Bytes again{Compile(ReadSource(c.Source))};
    ASSERT_EQ(BlockSize(blob), again.b.size());

    std::vector<UCHAR> back(static_cast<const UCHAR *>(blob), static_cast<const UCHAR *>(blob) + again.b.size());
    const uintptr_t base = reinterpret_cast<uintptr_t>(blob);
    ULONG slots = 0;
    for (ULONG slot = CONFIG_FIRST_SLOT_OFFSET;; ++slots) {
        const auto address = reinterpret_cast<uintptr_t>(SlotValue(blob, slot));
        const ULONG offset = address == 0 ? 0 : static_cast<ULONG>(address - base);
        ASSERT_EQ(offset, again.Target(slot)) << "slot at " << slot;
        memcpy(&back[slot], &again.b[slot], 8);
        const ULONG distance = again.U32(slot + 4);
        if (distance == 0) {
            break;
        }
        slot += distance;
    }
    EXPECT_GT(slots, 20u);
    EXPECT_EQ(back, again.b);

    // And the records read back as written in the source.
    const auto *header = static_cast<const ConfigBlobHeader *>(blob);
    EXPECT_EQ(header->ConfigurationId, c.Id);
    EXPECT_EQ(header->Build, 18909u);
    EXPECT_EQ(header->HeaderValue127, 15);
    EXPECT_EQ(header->HeaderValue129, 8u);
    const SubConfig *sub = GetSubConfig(blob);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sub) - base + sizeof(SubConfig), again.b.size());
    EXPECT_EQ(sub->Reserved, c.SubValue);
    ASSERT_EQ(sub->ModuleCount, 1);
    EXPECT_STREQ(sub->Modules[0].Name, "sarnel-sensor");
    EXPECT_EQ(sub->Modules[0].Kind, 1);
    EXPECT_EQ(sub->ChannelCount, c.Channels);
    // Only classes the build has: their providers bring the restricted
    // interfaces back.
    EXPECT_EQ(sub->RestrictedInterfaceCount, c.Restricted);
    const COMPONENT_MODULE_ENTRY module = sub->Modules[0];
    for (USHORT i = 0; i < module.ClassCount; ++i) {
        ULONG classId;
        memcpy(&classId, &module.ClassIds[i], sizeof(classId));
        EXPECT_NE(FindCatalogueEntry(classId), nullptr) << std::hex << classId;
    }

    // The error manager is the first early component, with its 8-entry
    // configuration (ConfigZero's second is the situational model).
    ASSERT_EQ(sub->EarlyComponentCount, c.Early);
    const ComponentEntry early = sub->EarlyComponents[0];
    EXPECT_EQ(early.ClassId, 0x3FCu);
    ASSERT_EQ(early.ConfigurationSize, 8 + 16 * 8);
    ULONG words[2 + 4 * 8];
    memcpy(words, early.Configuration, sizeof(words));
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(words[2], 0xE0120001u);
    EXPECT_EQ(words[5], 0x02u);
    EXPECT_EQ(words[2 + 3 * 4 + 2], 3u); // entry 4: severity 3 or more

    // ConfigModeSwitch reaches the loader through the no branch of a
    // capture-provisioning filter in mode 0, which answers no to every event.
    const EventInfoManifest &manifest = sub->Manifest;
    ULONG routed = 0;
    while (routed < sub->RoutedEventCount && sub->RoutedEventIds[routed] != 0x3100018B) {
        ++routed;
    }
    ASSERT_LT(routed, sub->RoutedEventCount);
    const EventRoute route = sub->Routes[routed];
    ASSERT_EQ(route.RootCount, 1);
    const FilterNode node = sub->FilterNodes[route.Roots[0]];
    const ComponentEntry filter = sub->Filters[node.FilterIndex];
    EXPECT_EQ(filter.ClassId, 0x472u);
    ASSERT_EQ(filter.ConfigurationSize, 4);
    ULONG filterMode = 1;
    memcpy(&filterMode, filter.Configuration, sizeof(filterMode));
    EXPECT_EQ(filterMode, 0u);
    EXPECT_EQ(node.Yes.OpCount, 0);
    ASSERT_EQ(node.No.OpCount, 1);
    EXPECT_EQ(node.No.Ops[0].Opcode, DISPATCH_OP_NOW);
    const DispatchEntry dispatch = sub->Dispatches[node.No.Ops[0].Argument];
    // A copy: the blob's entries are packed, not aligned.
    const ULONG receiverClass = sub->Receivers[dispatch.ReceiverIndex].ClassId;
    EXPECT_EQ(receiverClass, 0x3EBu);
    EXPECT_EQ(manifest.EventCount, sub->RoutedEventCount);
    EXPECT_EQ(manifest.Fields[6481].Type, 3);
    EXPECT_EQ(manifest.Fields[600].Type, 0x400F);
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(BuiltIns, EmbeddedRoundTripTest,
                         ::testing::Values(BuiltIn{1, "configzero.qvconf", 1007, 158, 2, 56, 4},
                                           BuiltIn{4, "safemode.qvconf", 1, 38, 0, 0, 1}),
                         [](const ::testing::TestParamInfo<BuiltIn> &param) {
                             return std::string(param.param.Index == 1 ? "ConfigZero" : "Safemode");
                         });

// Both configurations describe the same events; a field or event added to
// one source must be added to the other.
TEST(EmbeddedConfigurationTest, ConfigZeroAndSafemodeShareTheirManifest)
{
    CompiledConfiguration zero(ReadSource("configzero.qvconf"));
    CompiledConfiguration safe(ReadSource("safemode.qvconf"));
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    ASSERT_TRUE(safe.Ok()) << safe.Error();
    const EventInfoManifest *a = zero.Manifest();
    const EventInfoManifest *b = safe.Manifest();
    ASSERT_EQ(a->FieldCount, b->FieldCount);
    EXPECT_EQ(memcmp(a->Fields, b->Fields, a->FieldCount * sizeof(MANIFEST_FIELD_ENTRY)), 0);
    ASSERT_EQ(a->CommonFieldCount, b->CommonFieldCount);
    EXPECT_EQ(memcmp(a->CommonFields, b->CommonFields, a->CommonFieldCount * sizeof(EVENT_FIELD_ENTRY)), 0);
    ASSERT_EQ(a->IndexCount, b->IndexCount);
    EXPECT_EQ(memcmp(a->IndexTable, b->IndexTable, a->IndexCount * sizeof(ULONG64)), 0);
    ASSERT_EQ(a->EventCount, b->EventCount);
    for (ULONG i = 0; i < a->EventCount; ++i) {
        const MANIFEST_EVENT_ENTRY x = a->Events[i];
        const MANIFEST_EVENT_ENTRY y = b->Events[i];
        EXPECT_EQ(x.EventId, y.EventId);
        EXPECT_EQ(x.Flags, y.Flags);
        EXPECT_EQ(x.Attribute, y.Attribute);
        ASSERT_EQ(x.FieldCount, y.FieldCount);
        const size_t entry = (x.Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) ? 8 : 6;
        if (x.FieldCount != 0) {
            EXPECT_EQ(memcmp(x.Fields, y.Fields, x.FieldCount * entry), 0) << "event " << x.EventId;
        }
    }
}

// The classes an event's route dispatches to from its root nodes' branches.
std::set<ULONG> RootReceivers(const SubConfig *sub, ULONG eventId)
{
    std::set<ULONG> classes;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] != eventId) {
            continue;
        }
        const EventRoute route = sub->Routes[i];
        for (USHORT r = 0; r < route.RootCount; ++r) {
            const FilterNode node = sub->FilterNodes[route.Roots[r]];
            for (const FilterBranch &branch : {node.Yes, node.No}) {
                for (USHORT op = 0; op < branch.OpCount; ++op) {
                    if (branch.Ops[op].Opcode == DISPATCH_OP_NOW || branch.Ops[op].Opcode == DISPATCH_OP_DEFERRED) {
                        // Packed records: the id is copied out, not bound.
                        const ULONG classId =
                            sub->Receivers[sub->Dispatches[branch.Ops[op].Argument].ReceiverIndex].ClassId;
                        classes.insert(classId);
                    }
                }
            }
        }
    }
    return classes;
}

// The cloud-facing actors hear their triggers, and what they report goes to
// the cloud link.
TEST(EmbeddedConfigurationTest, ConfigZeroRoutesTheCloudActors)
{
    CompiledConfiguration zero(ReadSource("configzero.qvconf"));
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    const SubConfig *sub = zero.Sub();
    const struct {
        ULONG EventId;
        ULONG ClassId;
    } routes[] = {
        {0x3080034C, 0x400042E}, // host-name trigger (type 844): HostnameActor
        {0x30800126, 0x4000443}, // configuration activation (type 294): TagsConfigurationProcessor
        {0x33000139, 0x400049C}, // AgentConnect (type 313): LinkedAidActor
        {0x3080034D, 0x3EE},     // host name report: Comms
        {0x3080023D, 0x3EE},     // configured tags: Comms
        {0x30800FAB, 0x3EE},     // linked agent id: Comms
        {0x30800208, 0x400044D}, // the cloud's system tags (type 520): SystemTagActor
        {0x30800208, 0x480},     // and the eBPF event source, which selects its features by them
    };
    for (const auto &route : routes) {
        EXPECT_EQ(RootReceivers(sub, route.EventId).count(route.ClassId), 1u)
            << std::hex << "event 0x" << route.EventId << " does not reach class 0x" << route.ClassId;
    }
    // The tags processor gets a record it accepts: at least 16 bytes.
    bool found = false;
    for (USHORT i = 0; i < sub->ReceiverCount; ++i) {
        const ComponentEntry receiver = sub->Receivers[i];
        if (receiver.ClassId == 0x4000443) {
            found = true;
            const USHORT size = receiver.ConfigurationSize;
            const void *configuration = receiver.Configuration;
            EXPECT_GE(size, 16);
            EXPECT_NE(configuration, nullptr);
        }
    }
    EXPECT_TRUE(found);
}

// The timer source is started with the bus, and each event its record names
// reaches the component waiting for it; the timer request reaches the source
// and its answer the static analysis actor.
TEST(EmbeddedConfigurationTest, ConfigZeroTimersReachTheirReceivers)
{
    CompiledConfiguration zero(ReadSource("configzero.qvconf"));
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    const SubConfig *sub = zero.Sub();
    bool source = false;
    for (USHORT i = 0; i < sub->SourceCount; ++i) {
        source = source || sub->Sources[i].ClassId == CLID_EventTimerSource;
    }
    EXPECT_TRUE(source);
    EVENT_TIMER_CONFIG timers;
    bool configured = false;
    for (USHORT i = 0; i < sub->ReceiverCount; ++i) {
        const ComponentEntry receiver = sub->Receivers[i];
        if (receiver.ClassId == CLID_EventTimerSource) {
            ASSERT_EQ(ParseEventTimerConfiguration(receiver.Configuration, receiver.ConfigurationSize, &timers),
                      STATUS_SUCCESS);
            configured = true;
        }
    }
    ASSERT_TRUE(configured);
    const struct {
        ULONG EventId;
        ULONG ClassId;
    } waiting[] = {
        {0x30800FE7, 0x4000484}, // QueueDepthSample: SensorHealthReporter
        {0x30800B46, 0x40004BB}, // BtmpRecordCheck: LogonRecordMonitor
        {0x30800EE1, 0x40010B3}, // SystemdStateRequest: SystemdServiceActor
        {0x30800EE6, 0x437},     // UserInfoCacheExpiry: UserInfoResolver
        {0x30800E8D, 0x40003FF}, // UserIdentityScanRequest: UserIdentityActor
        {0x31800220, 0x4000466}, // SensorHeartbeat: HostMigrationActor
        {0x308006A0, 0x400045A}, // DiskCapacityPoll: DiskCapacityActor
    };
    ASSERT_EQ(timers.TimerCount, std::size(waiting));
    for (ULONG i = 0; i < timers.TimerCount; ++i) {
        EXPECT_EQ(timers.Timers[i].EventId, waiting[i].EventId) << i;
        EXPECT_NE(timers.Timers[i].PeriodMs, 0u) << i;
        EXPECT_EQ(RootReceivers(sub, waiting[i].EventId).count(waiting[i].ClassId), 1u)
            << std::hex << "event 0x" << waiting[i].EventId << " does not reach class 0x" << waiting[i].ClassId;
    }
    // The neighbour rundown (the cloud's request) runs only for a dispatch
    // value of 1.
    std::set<ULONG64> cookies;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] != 0x30800C5C) {
            continue;
        }
        for (USHORT r = 0; r < sub->Routes[i].RootCount; ++r) {
            const FilterNode node = sub->FilterNodes[sub->Routes[i].Roots[r]];
            for (const FilterBranch &branch : {node.Yes, node.No}) {
                for (USHORT op = 0; op < branch.OpCount; ++op) {
                    const DispatchEntry dispatch = sub->Dispatches[branch.Ops[op].Argument];
                    if (branch.Ops[op].Opcode == DISPATCH_OP_NOW &&
                        sub->Receivers[dispatch.ReceiverIndex].ClassId == 0x400042C) {
                        const ULONG64 cookie = dispatch.Cookie; // a packed member: no reference to it
                        cookies.insert(cookie);
                    }
                }
            }
        }
    }
    EXPECT_EQ(cookies, std::set<ULONG64>{1});
    ASSERT_EQ(timers.RequestCount, 1u);
    EXPECT_EQ(RootReceivers(sub, timers.Requests[0].RequestEventId).count(CLID_EventTimerSource), 1u);
    EXPECT_EQ(RootReceivers(sub, timers.Requests[0].AnswerEventId).count(0x4000428), 1u);
}

// The update actor compares a manifest's records with the running build:
// on ConfigurationLoaded the constant enhancer adds the build text (field
// 503) before the update actor is dispatched, in the same branch.
TEST(EmbeddedConfigurationTest, ConfigZeroGivesTheUpdateActorTheBuildText)
{
    CompiledConfiguration zero(ReadSource("configzero.qvconf"));
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    const SubConfig *sub = zero.Sub();
    constexpr ULONG kConfigurationLoaded = 0x348000AA;
    constexpr ULONG kConstantEnhancer = 0x80003EA;
    constexpr ULONG kSensorUpdateActor = 0x4000426;
    bool ordered = false;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] != kConfigurationLoaded) {
            continue;
        }
        const EventRoute route = sub->Routes[i];
        for (USHORT r = 0; r < route.RootCount; ++r) {
            const FilterNode node = sub->FilterNodes[route.Roots[r]];
            for (const FilterBranch &branch : {node.Yes, node.No}) {
                int enhancer = -1;
                for (USHORT op = 0; op < branch.OpCount; ++op) {
                    if (branch.Ops[op].Opcode != DISPATCH_OP_NOW) {
                        continue;
                    }
                    const ULONG classId =
                        sub->Receivers[sub->Dispatches[branch.Ops[op].Argument].ReceiverIndex].ClassId;
                    if (classId == kConstantEnhancer && enhancer < 0) {
                        enhancer = op;
                    }
                    if (classId == kSensorUpdateActor) {
                        ordered = ordered || enhancer >= 0;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(ordered);
}

// The id of an event the source declares ("event 0x... Name {"), 0 when none.
ULONG EventIdOf(const std::string &source, const std::string &name)
{
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, id, named;
        if (words >> keyword >> id >> named && keyword == "event" && named == name) {
            return static_cast<ULONG>(std::stoul(id, nullptr, 16));
        }
    }
    return 0;
}

// Where a route's dispatches and filters lie relative to its noise filter (a
// message filter of operation 17 whose automaton is a channel's).
enum class NoisePlace { Outside, Noisy, Quiet };

struct NoiseFilterSeen {
    ULONG Channel = 0;
    std::vector<USHORT> Fields; // the values before the automaton, by field id
};

struct RouteWalk {
    std::vector<NoiseFilterSeen> Filters;
    std::vector<std::pair<ULONG, NoisePlace>> Classes; // dispatched receivers and filter nodes
};

bool ReadNoiseFilter(const ComponentEntry &filter, NoiseFilterSeen *seen)
{
    const auto *record = static_cast<const UCHAR *>(filter.Configuration);
    if (filter.ClassId != 0x2000412 || record == nullptr || filter.ConfigurationSize < 4 || record[2] != 17) {
        return false;
    }
    const UCHAR count = record[3];
    auto payload = [&](UCHAR i) {
        const UCHAR *value = record + 4 + 11 * i;
        const UCHAR *target = nullptr;
        memcpy(&target, value + 3, sizeof(target));
        return std::make_pair(value[0], target);
    };
    const auto [source, channel] = payload(count - 1);
    if (source != 4) {
        return false;
    }
    memcpy(&seen->Channel, channel, sizeof(seen->Channel));
    for (UCHAR i = 0; i + 1 < count; ++i) {
        const auto [kind, field] = payload(i);
        USHORT id = 0;
        memcpy(&id, field + 2, sizeof(id));
        seen->Fields.push_back(kind == 1 || kind == 5 ? id : 0);
    }
    return true;
}

void WalkBranch(const SubConfig *sub, const FilterBranch &branch, NoisePlace place, RouteWalk *walk)
{
    for (USHORT op = 0; op < branch.OpCount; ++op) {
        const DispatchOp at = branch.Ops[op];
        if (at.Opcode == DISPATCH_OP_NOW || at.Opcode == DISPATCH_OP_DEFERRED) {
            // Packed members: copied, never bound to a reference.
            const ULONG classId = sub->Receivers[sub->Dispatches[at.Argument].ReceiverIndex].ClassId;
            walk->Classes.emplace_back(classId, place);
        } else if (at.Opcode == DISPATCH_OP_RUN_NODE) {
            const FilterNode node = sub->FilterNodes[at.Argument];
            const ComponentEntry filter = sub->Filters[node.FilterIndex];
            NoiseFilterSeen seen;
            const bool noise = ReadNoiseFilter(filter, &seen);
            if (noise) {
                walk->Filters.push_back(seen);
            } else {
                const ULONG classId = filter.ClassId;
                walk->Classes.emplace_back(classId, place);
            }
            WalkBranch(sub, node.Yes, noise ? NoisePlace::Noisy : place, walk);
            WalkBranch(sub, node.No, noise ? NoisePlace::Quiet : place, walk);
        }
    }
}

// Every kind with a string field passes a noise filter of its own channel
// before content: the kind's enhancers and matchers, the template's filter
// and engine and the cloud see only quiet events, while what the sensor
// itself needs of an event (the model, the persistence cache, the uprobe
// manager, the event-source diagnostics) sees noisy ones too.
TEST(EmbeddedConfigurationTest, ConfigZeroRoutesEveryKindThroughItsNoiseFilter)
{
    const std::string source = ReadSource("configzero.qvconf");
    CompiledConfiguration zero(source);
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    const SubConfig *sub = zero.Sub();
    constexpr ULONG kComms = 0x3EE, kEngine = 0x40004E1, kTemplateFilter = 0x2000414, kMatcher = 0x4000442;
    constexpr ULONG kModel = 0x3F3, kPersistence = 0x40010B4, kUprobes = 0x400048D, kDiagnostics = 0x4F4;
    const struct {
        const char *Event;
        ULONG Channel;
        std::vector<USHORT> Fields;
        ULONG Still; // a receiver that sees noisy events too, 0 for none
    } routes[] = {
        {"ProcessExecuted", 1700, {13}, kModel},
        {"FileCreateInfo", 1701, {15}, kDiagnostics},
        {"FileRenameInfo", 1701, {15}, kPersistence},
        {"FileWrittenOther", 1701, {15}, kPersistence},
        {"FileWrittenElf", 1701, {15}, 0},
        {"NetworkConnectIP4", 1717, {168, 169}, kDiagnostics},
        {"NetworkConnectIP6", 1717, {168, 169}, 0},
        {"NetworkAcceptIP4", 1717, {168, 169}, 0},
        {"NetworkAcceptIP6", 1717, {168, 169}, 0},
        {"NetworkListenIP4", 1717, {168, 169}, kDiagnostics},
        {"NetworkListenIP6", 1717, {168, 169}, 0},
        {"DnsQueryInfo", 1718, {297}, 0},
        {"HttpRequest", 1718, {4138}, 0},
        {"HttpResponse", 1718, {5371}, 0},
        {"LocalKernelModeLoadImage", 1719, {3510}, 0},
        {"BPFCommandIssued", 1719, {4555}, 0},
        {"InodeMapped", 1720, {15}, kUprobes},
        {"SharedObjectLoad", 1720, {15}, 0},
        {"SSHClientAuthenticated", 1721, {78}, 0},
        {"UserLogon", 1721, {78}, 0},
        {"UserLogoff", 1721, {78}, 0},
        {"UserLogonFailed", 1721, {78}, 0},
        {"UserAccountCreatedEvent", 1721, {78}, 0},
        {"UserAccountDeletedEvent", 1721, {78}, 0},
        {"UserAccountAddedToGroupEvent", 1721, {78}, 0},
        {"UserAccountRemovedFromGroupEvent", 1721, {78}, 0},
        {"UserGroupCreatedEvent", 1721, {4437}, 0},
        {"UserGroupDeletedEvent", 1721, {4437}, 0},
        {"ContainerStarted", 1722, {7199}, 0},
        {"ContainerRootChanged", 1722, {4147}, 0},
        {"PodCreated", 1722, {2398}, 0},
        {"PodRemoved", 1722, {2398}, 0},
        {"K8sPodInfo", 1722, {7426}, 0},
        {"K8sPodDeleted", 1722, {7426}, 0},
        {"FimHelperEvent", 1723, {3113}, 0},
        {"FimContentChange", 1723, {3113}, 0},
        {"ScriptContentReport", 1724, {896}, 0},
        {"ShellCommandLineInfo", 1724, {5821}, 0},
        {"PhpScriptExecuted", 1724, {15}, 0},
        {"PhpStringEvaluated", 1724, {15}, 0},
        {"PhpBase64Decoded", 1724, {15}, 0},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.Event);
        const ULONG eventId = EventIdOf(source, route.Event);
        ASSERT_NE(eventId, 0u);
        RouteWalk walk;
        for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
            if (sub->RoutedEventIds[i] == eventId) {
                for (USHORT r = 0; r < sub->Routes[i].RootCount; ++r) {
                    const FilterNode root = sub->FilterNodes[sub->Routes[i].Roots[r]];
                    WalkBranch(sub, root.Yes, NoisePlace::Outside, &walk);
                    WalkBranch(sub, root.No, NoisePlace::Outside, &walk);
                }
            }
        }
        ASSERT_EQ(walk.Filters.size(), 1u) << "one noise filter on the route";
        EXPECT_EQ(walk.Filters[0].Channel, route.Channel);
        EXPECT_EQ(walk.Filters[0].Fields, route.Fields);
        std::set<ULONG> quiet;
        bool still = route.Still == 0;
        for (const auto &[classId, place] : walk.Classes) {
            const bool content = classId == kComms || classId == kEngine || classId == kTemplateFilter ||
                                 classId == kMatcher || (classId & 0xF000000) == 0x8000000; // an enhancer
            if (content) {
                EXPECT_EQ(place, NoisePlace::Quiet) << std::hex << "class 0x" << classId << " sees noisy events";
                quiet.insert(classId);
            }
            still = still || (classId == route.Still && place != NoisePlace::Quiet);
        }
        EXPECT_EQ(quiet.count(kComms), 1u);
        EXPECT_EQ(quiet.count(kTemplateFilter), 1u);
        EXPECT_TRUE(still) << std::hex << "class 0x" << route.Still << " does not see noisy events";
    }
}

// A field number appears once in an event's wire form: the common fields'
// tags must not repeat an own field's, or a reader could not tell them apart.
TEST(EmbeddedConfigurationTest, NoEventRepeatsAFieldNumber)
{
    for (const char *source : {"configzero.qvconf", "safemode.qvconf"}) {
        CompiledConfiguration config(ReadSource(source));
        ASSERT_TRUE(config.Ok()) << config.Error();
        const EventInfoManifest *manifest = config.Manifest();
        for (ULONG i = 0; i < manifest->EventCount; ++i) {
            EventTypeDescriptor descriptor{};
            BuildEventTypeDescriptor(&descriptor, &manifest->Events[i], manifest);
            std::set<USHORT> tags;
            for (USHORT f = 0; f < descriptor.GetFieldCount(); ++f) {
                USHORT fieldId = 0;
                USHORT wireTag = 0;
                USHORT flags = 0;
                descriptor.GetFieldEntryAt(f, &fieldId, &wireTag, &flags);
                EXPECT_TRUE(tags.insert(wireTag).second)
                    << source << ": event 0x" << std::hex << descriptor.GetEventId() << " repeats tag " << std::dec
                    << wireTag << " (field " << fieldId << ")";
            }
        }
    }
}

} // namespace

// The receivers a route dispatches, in the order the bus runs them (the
// branches of nested filter nodes in place), as receiver indexes.
void CollectDispatches(const SubConfig *sub, const FilterBranch &branch, std::vector<USHORT> *receivers)
{
    for (USHORT op = 0; op < branch.OpCount; ++op) {
        const DispatchOp at = branch.Ops[op];
        if (at.Opcode == DISPATCH_OP_NOW || at.Opcode == DISPATCH_OP_DEFERRED) {
            const USHORT receiver = sub->Dispatches[at.Argument].ReceiverIndex; // packed: copied out
            receivers->push_back(receiver);
        } else if (at.Opcode == DISPATCH_OP_RUN_NODE) {
            const FilterNode node = sub->FilterNodes[at.Argument];
            CollectDispatches(sub, node.Yes, receivers);
            CollectDispatches(sub, node.No, receivers);
        }
    }
}

std::vector<USHORT> RouteReceivers(const SubConfig *sub, ULONG eventId)
{
    std::vector<USHORT> receivers;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] == eventId) {
            for (USHORT r = 0; r < sub->Routes[i].RootCount; ++r) {
                const FilterNode root = sub->FilterNodes[sub->Routes[i].Roots[r]];
                CollectDispatches(sub, root.Yes, &receivers);
                CollectDispatches(sub, root.No, &receivers);
            }
        }
    }
    return receivers;
}

// The enhancers that stamp, number, name and hash events run only on the
// routes chosen for them (each costs its work on every event it sees), ahead
// of the receiver that takes their fields on, and write fields the event
// declares.
TEST(EmbeddedConfigurationTest, ConfigZeroPlacesTheStateAndHashEnhancers)
{
    const std::string source = ReadSource("configzero.qvconf");
    CompiledConfiguration zero(source);
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    const SubConfig *sub = zero.Sub();
    constexpr ULONG kTimestamp = 0x80003EE, kSequence = 0x8000407, kUuid = 0x80003EC, kStateMap = 0x8000441,
                    kLibraryHash = 0x800040E;
    constexpr ULONG kComms = 0x3EE, kKill = 0x4000414, kTracker = 0x40004ED;
    const struct {
        const char *Event;
        ULONG ClassId;
        std::vector<USHORT> Fields; // the fields written, each at its u16 word of the record
        std::vector<ULONG> Words;
        ULONG Before; // the receiver that takes the fields on
    } placed[] = {
        {"ConfigStateReport", kTimestamp, {1}, {1}, kComms},
        {"ConfigStateReport", kSequence, {2824}, {1}, kComms},
        {"DiagnosticResult", kTimestamp, {1}, {1}, kComms},
        {"DiagnosticResult", kSequence, {2824}, {1}, kComms},
        {"DiagnosticRunSummary", kTimestamp, {1}, {1}, kComms},
        {"DiagnosticRunSummary", kSequence, {2824}, {1}, kComms},
        {"FimHelperEvent", kSequence, {2283}, {1}, kComms},
        {"FimContentChange", kSequence, {2283}, {1}, kComms},
        // The state map's record names its two fixed fields.
        {"AgentOnline", kStateMap, {6848, 7118}, {1, 2}, kComms},
        // The kill actor copies the id into its reply.
        {"LocalKillProcessRequest", kUuid, {6525}, {1}, kKill},
        // SHA-256 at word 4, MD5 at word 6.
        {"SharedObjectLoad", kLibraryHash, {46, 51}, {4, 6}, kComms},
        {"SyntheticSharedObjectLoad", kLibraryHash, {46, 51}, {4, 6}, kComms},
    };
    const EventInfoManifest *manifest = zero.Manifest();
    std::set<std::pair<ULONG, ULONG>> expected;
    for (const auto &place : placed) {
        SCOPED_TRACE(std::string(place.Event) + " " + std::to_string(place.ClassId));
        const ULONG eventId = EventIdOf(source, place.Event);
        ASSERT_NE(eventId, 0u);
        expected.emplace(eventId, place.ClassId);
        const std::vector<USHORT> receivers = RouteReceivers(sub, eventId);
        int enhancer = -1;
        int taker = -1;
        for (size_t i = 0; i < receivers.size(); ++i) {
            const ULONG classId = sub->Receivers[receivers[i]].ClassId;
            if (classId == place.ClassId && enhancer < 0) {
                enhancer = static_cast<int>(i);
            }
            if (classId == place.Before && taker < 0) {
                taker = static_cast<int>(i);
            }
        }
        ASSERT_GE(enhancer, 0) << "not on the route";
        ASSERT_GE(taker, 0);
        EXPECT_LT(enhancer, taker);
        const ComponentEntry receiver = sub->Receivers[receivers[enhancer]];
        const USHORT size = receiver.ConfigurationSize;
        const auto *record = static_cast<const UCHAR *>(receiver.Configuration);
        ASSERT_NE(record, nullptr);
        std::set<USHORT> declared;
        for (ULONG e = 0; e < manifest->EventCount; ++e) {
            if (manifest->Events[e].EventId == eventId) {
                EventTypeDescriptor descriptor{};
                BuildEventTypeDescriptor(&descriptor, &manifest->Events[e], manifest);
                for (USHORT f = 0; f < descriptor.GetFieldCount(); ++f) {
                    USHORT fieldId = 0, wireTag = 0, flags = 0;
                    descriptor.GetFieldEntryAt(f, &fieldId, &wireTag, &flags);
                    declared.insert(fieldId);
                }
            }
        }
        for (size_t f = 0; f < place.Fields.size(); ++f) {
            ASSERT_GE(size, 2 * place.Words[f] + 2);
            USHORT field = 0;
            memcpy(&field, record + 2 * place.Words[f], sizeof(field));
            EXPECT_EQ(field, place.Fields[f]);
            EXPECT_EQ(declared.count(field), 1u) << "the event does not declare field " << field;
        }
    }
    // No other route runs them.
    std::set<std::pair<ULONG, ULONG>> found;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        const ULONG eventId = sub->RoutedEventIds[i];
        for (const USHORT receiver : RouteReceivers(sub, eventId)) {
            const ULONG classId = sub->Receivers[receiver].ClassId;
            if (classId == kTimestamp || classId == kSequence || classId == kUuid || classId == kStateMap ||
                classId == kLibraryHash) {
                found.emplace(eventId, classId);
            }
        }
    }
    EXPECT_EQ(found, expected);
    // A content-monitored write reaches the enhancer and the tracker: the
    // relay after the cloud link on the helper event; on the rule-matched
    // one a filter of FimOperation equal to 2 (content written) hands those
    // to the enhancer and then the cloud link, the others (the open for
    // write, 8) to the tracker.
    const std::vector<USHORT> helper = RouteReceivers(sub, EventIdOf(source, "FimHelperEvent"));
    ASSERT_FALSE(helper.empty());
    EXPECT_EQ(ULONG{sub->Receivers[helper.back()].ClassId}, 0x40010C2u); // packed: copied out
    constexpr ULONG kEnhancer = 0x800040F;
    const ULONG matchedId = EventIdOf(source, "FimRuleMatchedEvent");
    std::vector<const FilterNode *> parting;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] != matchedId) {
            continue;
        }
        for (USHORT r = 0; r < sub->Routes[i].RootCount; ++r) {
            const FilterNode &root = sub->FilterNodes[sub->Routes[i].Roots[r]];
            for (const FilterBranch &branch : {root.Yes, root.No}) {
                for (USHORT op = 0; op < branch.OpCount; ++op) {
                    if (branch.Ops[op].Opcode == DISPATCH_OP_RUN_NODE) {
                        parting.push_back(&sub->FilterNodes[branch.Ops[op].Argument]);
                    }
                }
            }
        }
    }
    ASSERT_EQ(parting.size(), 1u);
    const FilterNode &node = *parting[0];
    const ComponentEntry filter = sub->Filters[node.FilterIndex];
    ASSERT_EQ(ULONG{filter.ClassId}, 0x2000412u);
    const auto *record = static_cast<const UCHAR *>(filter.Configuration);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(filter.ConfigurationSize, 4 + 2 * 11);
    EXPECT_EQ(record[1], 0) << "not negated";
    EXPECT_EQ(record[2], 1) << "equal";
    EXPECT_EQ(record[3], 2);
    auto value = [&](int i) {
        const UCHAR *at = record + 4 + 11 * i;
        USHORT type = 0;
        const UCHAR *target = nullptr;
        memcpy(&type, at + 1, sizeof(type));
        memcpy(&target, at + 3, sizeof(target));
        return std::make_tuple(at[0], type, target);
    };
    const auto [fieldSource, fieldType, field] = value(0);
    const auto [constantSource, constantType, constant] = value(1);
    EXPECT_EQ(fieldSource, 1);
    EXPECT_EQ(constantSource, 2);
    EXPECT_EQ(fieldType, 11);
    EXPECT_EQ(constantType, 11);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(constant, nullptr);
    USHORT words[2] = {};
    memcpy(words, field, sizeof(words));
    EXPECT_EQ(words[0], 2) << "a u16";
    EXPECT_EQ(words[1], 3115) << "FimOperation";
    USHORT length = 0;
    const UCHAR *data = nullptr;
    memcpy(&length, constant, sizeof(length));
    memcpy(&data, constant + 2, sizeof(data));
    ASSERT_EQ(length, 2);
    ASSERT_NE(data, nullptr);
    USHORT two = 0;
    memcpy(&two, data, sizeof(two));
    EXPECT_EQ(two, 2) << "content written";
    auto classes = [&](const FilterBranch &branch) {
        std::vector<USHORT> receivers;
        CollectDispatches(sub, branch, &receivers);
        std::vector<ULONG> ids;
        for (const USHORT receiver : receivers) {
            ids.push_back(ULONG{sub->Receivers[receiver].ClassId});
        }
        return ids;
    };
    EXPECT_EQ(classes(node.Yes), (std::vector<ULONG>{kEnhancer, kComms}));
    EXPECT_EQ(classes(node.No), (std::vector<ULONG>{kTracker}));
}
