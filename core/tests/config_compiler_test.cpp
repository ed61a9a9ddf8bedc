#include "core/confc/config_compiler.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_blob.h"
#include "core/testing/compiled_configuration.h"

namespace {

using qv::testing::CompiledConfiguration;

// An expected blob written by hand: fields at explicit offsets, pointer
// slots listed with their targets; the chain links the slots in order.
class ExpectedBlob {
public:
    explicit ExpectedBlob(size_t size) : m_Bytes(size, 0) {}
    ExpectedBlob &Put(ULONG offset, ULONG64 value, int bytes)
    {
        for (int i = 0; i < bytes; ++i) {
            m_Bytes.at(offset + i) = static_cast<UCHAR>(value >> (8 * i));
        }
        return *this;
    }
    ExpectedBlob &U8(ULONG offset, ULONG64 value) { return Put(offset, value, 1); }
    ExpectedBlob &U16(ULONG offset, ULONG64 value) { return Put(offset, value, 2); }
    ExpectedBlob &U32(ULONG offset, ULONG64 value) { return Put(offset, value, 4); }
    ExpectedBlob &U64(ULONG offset, ULONG64 value) { return Put(offset, value, 8); }
    ExpectedBlob &Slot(ULONG offset, ULONG target)
    {
        m_Slots.push_back(offset);
        return U32(offset, target);
    }
    std::vector<UCHAR> Bytes()
    {
        for (size_t i = 0; i + 1 < m_Slots.size(); ++i) {
            U32(m_Slots[i] + 4, m_Slots[i + 1] - m_Slots[i]);
        }
        return m_Bytes;
    }

private:
    std::vector<UCHAR> m_Bytes;
    std::vector<ULONG> m_Slots;
};

constexpr const char *kTinySource = R"(
    configuration-id 7
    build 2
    header-value-127 3
    header-value-129 4
    subconfig-value 5
    module "m" version "" kind 1 flags 0 { class 0x11 }
    receiver r 0x11
    filter f 0x11
    field 2 F type 3 wire 0
    event 0x100 E { F }
    route E { node f { yes { now r cookie 9 } } }
)";

TEST(ConfigCompilerTest, TinyConfigurationCompilesToTheExpectedBytes)
{
    ExpectedBlob expected(454);
    // Header.
    expected.U32(0, 0xEFBEADDE).U32(4, 11).U16(8, 3).U16(10, 7).U32(12, 2).U32(16, 4).U32(20, 454).U16(24, 1);
    expected.Slot(26, 304);
    // Module texts, class list, module record.
    expected.U8(40, 'm').U8(41, 0).U8(42, 0).U32(48, 0x11);
    expected.U16(56, 2).Slot(58, 40).U16(66, 1).Slot(68, 42).U16(76, 1).U16(78, 0).U16(80, 1).Slot(82, 48);
    // Receiver and filter entries: class, no push list, no configuration.
    expected.U32(96, 0x11).Slot(104, 0).Slot(114, 0);
    expected.U32(128, 0x11).Slot(136, 0).Slot(146, 0);
    // Dispatch 0: receiver 0, cookie 9.
    expected.U16(160, 0).U64(162, 9);
    // Node 0's yes branch: dispatch now 0; the node: filter 0, yes 1 op, no none.
    expected.U16(176, DISPATCH_OP_NOW).U16(178, 0);
    expected.U16(184, 0).U16(186, 1).U16(188, 4).Slot(190, 176).Slot(202, 0);
    // Route roots, routed ids, routes (depth 1, one root).
    expected.U16(216, 0).U32(224, 0x100);
    expected.U16(232, 0).U16(234, 1).U16(236, 1).Slot(240, 216);
    // Field table (ids 0..2; field 2 has type 3), E's field list (tag 1), event table.
    expected.U16(260, 3);
    expected.U16(272, 2).U16(274, 1).U16(276, 0);
    expected.U32(280, 0x100).U16(286, 1).Slot(288, 272);
    // Index table: entry 0.
    expected.U64(296, 0);
    // The directory.
    expected.U16(304, 5).U16(306, 1).Slot(308, 56).Slot(318, 0).Slot(328, 0).Slot(338, 0).Slot(348, 0);
    expected.U16(356, 1).Slot(358, 96).U16(366, 1).Slot(368, 128).U16(376, 1).Slot(378, 160);
    expected.U16(386, 1).Slot(388, 184).U16(396, 1).Slot(398, 224).Slot(406, 232);
    expected.U16(414, 3).Slot(416, 248).U16(424, 1).Slot(426, 280).Slot(436, 0).U16(444, 1).Slot(446, 296);

    std::vector<UCHAR> blob;
    std::string error;
    ASSERT_EQ(QvCompileConfiguration(kTinySource, &blob, &error), STATUS_SUCCESS) << error;
    const std::vector<UCHAR> want = expected.Bytes();
    ASSERT_EQ(blob.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(blob[i], want[i]) << "at offset " << i;
    }
}

TEST(ConfigCompilerTest, RoutesShareDispatchesAndNumberNodesInOrder)
{
    CompiledConfiguration config(R"(
        module "m" version "1" kind 1 flags 0 { class 0x11 class 0x12 }
        receiver a 0x11
        receiver b 0x12
        filter f 0x11
        filter g 0x12
        event 5 Five { }
        event 3 Three { }
        event 9 Nine { }
        route Nine flags 1 {
            node f { yes { now a node g { no { deferred b cookie 4 loop 3 { now a } } } } no { end } }
            node g { yes { now a cookie 1 } }
        }
        route 3 { node g { yes { deferred b cookie 4 } } }
    )");
    ASSERT_TRUE(config.Ok()) << config.Error();
    const SubConfig *sub = config.Sub();
    // (a, 0), (b, 4), (a, 1) in first-use order.
    ASSERT_EQ(sub->DispatchCount, 3);
    EXPECT_EQ(sub->Dispatches[0].ReceiverIndex, 0);
    EXPECT_EQ(sub->Dispatches[1].ReceiverIndex, 1);
    const ULONG64 cookie1 = sub->Dispatches[1].Cookie;
    const ULONG64 cookie2 = sub->Dispatches[2].Cookie;
    EXPECT_EQ(cookie1, 4u);
    EXPECT_EQ(cookie2, 1u);
    // Every event is routed, ids ascending; Five has no route.
    ASSERT_EQ(sub->RoutedEventCount, 3);
    EXPECT_EQ(sub->RoutedEventIds[0], 3u);
    EXPECT_EQ(sub->RoutedEventIds[1], 5u);
    EXPECT_EQ(sub->RoutedEventIds[2], 9u);
    EXPECT_EQ(sub->Routes[1].RootCount, 0);
    const EventRoute nine = sub->Routes[2];
    EXPECT_EQ(nine.Flags, 1);
    EXPECT_EQ(nine.Depth, 2);
    ASSERT_EQ(nine.RootCount, 2);
    EXPECT_EQ(nine.Roots[0], 0);
    EXPECT_EQ(nine.Roots[1], 2);
    EXPECT_EQ(sub->Routes[0].Depth, 1);
    EXPECT_EQ(sub->Routes[0].Roots[0], 3);
    // Node 1 (g inside f): no branch = deferred 1, loop begin 3, now 0, loop end 1.
    ASSERT_EQ(sub->FilterNodeCount, 4);
    const FilterNode inner = sub->FilterNodes[1];
    EXPECT_EQ(inner.FilterIndex, 1);
    ASSERT_EQ(inner.No.OpCount, 4);
    const DispatchOp *ops = inner.No.Ops;
    EXPECT_EQ(ops[0].Opcode, DISPATCH_OP_DEFERRED);
    EXPECT_EQ(ops[1].Opcode, DISPATCH_OP_LOOP_BEGIN);
    EXPECT_EQ(ops[1].Argument, 3);
    EXPECT_EQ(ops[2].Opcode, DISPATCH_OP_NOW);
    EXPECT_EQ(ops[3].Opcode, DISPATCH_OP_LOOP_END);
    EXPECT_EQ(ops[3].Argument, 1);
    const FilterNode outer = sub->FilterNodes[0];
    ASSERT_EQ(outer.Yes.OpCount, 2);
    EXPECT_EQ(outer.Yes.Ops[1].Opcode, DISPATCH_OP_RUN_NODE);
    EXPECT_EQ(outer.Yes.Ops[1].Argument, 1);
    EXPECT_EQ(outer.No.Ops[0].Opcode, DISPATCH_OP_END);
}

TEST(ConfigCompilerTest, ManifestEntriesAndDataRecords)
{
    CompiledConfiguration config(R"(
        module "m" version "" kind 1 flags 0 { class 0x11 class 0x12 }
        restricted 0x12 2000
        data inner { utf16 "hé" }
        data outer { u8 1 u16 2 u32 3 u64 4 hex "ab cd" utf8 "x" ptr inner ptr null }
        early 0x12 config outer
        source 0x12 push 0
        receiver r 0x11 push 0 0 config inner
        filter f 0x11
        field 1 Time type 1 wire 0
        field 9 Name type 0x2000 wire 2
        field 30 Collection type 0x400 wire 2
        common Time optional tag 1
        event 0x31000001 Plain attribute 2 flags 1 { Name optional tag 7 flags 4 Time }
        event 0x31000002 Wide { Name Collection requires 37300 }
        route Plain { node f { yes { now r } } }
    )");
    ASSERT_TRUE(config.Ok()) << config.Error();
    const SubConfig *sub = config.Sub();
    const EventInfoManifest *manifest = config.Manifest();
    ASSERT_EQ(manifest->FieldCount, 31);
    EXPECT_EQ(manifest->Fields[9].Type, 0x2000);
    EXPECT_EQ(manifest->Fields[9].WireType, 2);
    EXPECT_EQ(manifest->Fields[10].Type, 0);
    ASSERT_EQ(manifest->CommonFieldCount, 1);
    EXPECT_EQ(manifest->CommonFields[0].FieldId, 1);
    EXPECT_EQ(manifest->CommonFields[0].Flags, EVENT_FIELD_OPTIONAL);
    ASSERT_EQ(manifest->IndexCount, 2);
    EXPECT_EQ(manifest->IndexTable[0], 0u);
    EXPECT_EQ(manifest->IndexTable[1], 37300u);
    ASSERT_EQ(manifest->EventCount, 2);
    const MANIFEST_EVENT_ENTRY plain = manifest->Events[0];
    EXPECT_EQ(plain.Attribute, 2);
    EXPECT_EQ(plain.Flags, 1);
    ASSERT_EQ(plain.FieldCount, 2);
    const auto *narrow = static_cast<const EVENT_FIELD_ENTRY *>(plain.Fields);
    EXPECT_EQ(narrow[0].FieldId, 9);
    EXPECT_EQ(narrow[0].WireTag, 7);
    EXPECT_EQ(narrow[0].Flags, EVENT_FIELD_OPTIONAL | 4);
    EXPECT_EQ(narrow[1].WireTag, 2); // its position
    const MANIFEST_EVENT_ENTRY wide = manifest->Events[1];
    EXPECT_EQ(wide.Flags, EVENT_FLAG_WIDE_FIELD_ENTRIES);
    const auto *entries = static_cast<const EVENT_FIELD_ENTRY_WIDE *>(wide.Fields);
    EXPECT_EQ(entries[0].IndexTableIndex, 0);
    EXPECT_EQ(entries[1].FieldId, 30);
    EXPECT_EQ(entries[1].IndexTableIndex, 1);

    // The early component's record, its pointers fixed up into the blob.
    ASSERT_EQ(sub->EarlyComponentCount, 1);
    const ComponentEntry early = sub->EarlyComponents[0];
    ASSERT_EQ(early.ConfigurationSize, 1 + 2 + 4 + 8 + 2 + 1 + 8 + 8);
    const auto *record = static_cast<const UCHAR *>(early.Configuration);
    const UCHAR head[] = {1, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 'x'};
    EXPECT_EQ(memcmp(record, head, sizeof(head)), 0);
    const void *inner;
    const void *null;
    memcpy(&inner, record + sizeof(head), sizeof(inner));
    memcpy(&null, record + sizeof(head) + 8, sizeof(null));
    EXPECT_EQ(null, nullptr);
    const ComponentEntry receiver = sub->Receivers[0];
    const void *receiverConfiguration = receiver.Configuration;
    EXPECT_EQ(inner, receiverConfiguration);
    ASSERT_EQ(receiver.ConfigurationSize, 4);
    EXPECT_EQ(memcmp(inner, "h\0\xe9\0", 4), 0);
    ASSERT_EQ(receiver.PushCount, 2);
    EXPECT_EQ(receiver.PushListSize, 4);
    ASSERT_EQ(sub->SourceCount, 1);
    EXPECT_EQ(sub->Sources[0].PushCount, 1);
    const void *filterConfiguration = sub->Filters[0].Configuration;
    EXPECT_EQ(filterConfiguration, nullptr);
    ASSERT_EQ(sub->ModuleCount, 1);
    const COMPONENT_MODULE_ENTRY module = sub->Modules[0];
    EXPECT_EQ(module.NameSize, 2);
    EXPECT_STREQ(module.Name, "m");
    EXPECT_EQ(module.VersionSize, 1);
    EXPECT_STREQ(module.Version, "");
}

struct ErrorCase {
    const char *Name;
    const char *Source;
    const char *Error;
};
// Shown by its name in the test listing.
void PrintTo(const ErrorCase &c, std::ostream *out) { *out << c.Name; }

// Lines of every source: 1 is empty, the module is on line 2.
constexpr const char *kModule = "\nmodule \"m\" version \"\" kind 1 flags 0 { class 0x11 class FileType }\n";

class ConfigCompilerErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigCompilerErrorTest, RefusesWithTheLine)
{
    const ErrorCase &c = GetParam();
    const std::string source = std::string(kModule) + c.Source +
                               "\nreceiver zz_r 0x11\nfilter zz_f 0x11\nevent 0x7FFFFFFF ZzE { }\n"
                               "route ZzE { node zz_f { yes { now zz_r } } }\n";
    std::vector<UCHAR> blob;
    std::string error;
    EXPECT_EQ(QvCompileConfiguration(source, &blob, &error), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(error, c.Error);
    EXPECT_TRUE(blob.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCompilerErrorTest,
    ::testing::Values(
        ErrorCase{"UnknownStatement", "bogus 1", "line 3: unknown statement 'bogus'"},
        ErrorCase{"UnknownClass", "early NoSuchClass", "line 3: unknown class 'NoSuchClass'"},
        ErrorCase{"AmbiguousClass", "\nearly FileHashEnhancer",
                  "line 4: class name 'FileHashEnhancer' names several classes; write its id"},
        ErrorCase{"ClassNotInModule", "early EventBus", "line 3: class 0x3EC ('EventBus') is not in a module"},
        ErrorCase{"DuplicateFieldId", "field 4 A type 3 wire 0\nfield 4 B type 3 wire 0",
                  "line 4: duplicate field id 4 (also 'A')"},
        ErrorCase{"UndeclaredField", "event 0x31000001 E {\n  Missing }", "line 4: field 'Missing' is not declared"},
        ErrorCase{"DuplicateEventId", "event 9 A { }\nevent 9 B { }", "line 4: duplicate event id 0x9 (also 'A')"},
        ErrorCase{"DuplicateChannel", "channel 7\nchannel 8 minimum 2\nchannel 7 minimum 1", "line 5: duplicate channel 7"},
        ErrorCase{"UnknownReceiver", "filter f 0x11\nevent 9 E { }\nroute E { node f { yes { now nobody } } }",
                  "line 5: unknown receiver 'nobody'"},
        ErrorCase{"UnknownFilter", "event 9 E { }\nroute E { node nothing { } }", "line 4: unknown filter 'nothing'"},
        ErrorCase{"RouteForUndeclaredEvent", "route Nope { }", "line 3: route for an undeclared event 'Nope'"},
        ErrorCase{"SecondRoute", "event 9 E { }\nroute E { }\nroute 9 { }",
                  "line 5: second route for event 'E' (first at line 4)"},
        ErrorCase{"UnterminatedString", "module \"m2 version", "line 3: unterminated string"},
        ErrorCase{"NumberTooLarge", "field 70000 A type 3 wire 0", "line 3: the field id 70000 is above 65534"},
        ErrorCase{"BadWireType", "field 4 A type 3 wire 3", "line 3: wire type must be 0, 1, 2 or 5"},
        ErrorCase{"PushWithoutRestricted", "source 0x11 push 0",
                  "line 3: push index 0: only 0 restricted interfaces are declared"},
        ErrorCase{"UnknownData", "early 0x11 config none", "line 3: unknown data block 'none'"},
        ErrorCase{"PtrToUnknownData", "data d {\n ptr elsewhere }", "line 4: ptr to unknown data block 'elsewhere'"},
        ErrorCase{"LoopsTooDeep",
                  "filter f 0x11\nevent 9 E { }\nroute E { node f { yes { loop 1 { loop 1 { loop 1 { loop 1 {\n"
                  "node f { yes { loop 1 { } } } } } } } } } }",
                  "line 6: loops nested deeper than 4 levels"},
        ErrorCase{"KeywordAsName", "receiver push 0x11", "line 3: 'push' is a keyword, not a name"},
        ErrorCase{"MissingBrace", "event 9 E Name", "line 3: expected '{' after the event, found 'Name'"}),
    [](const ::testing::TestParamInfo<ErrorCase> &param) { return std::string(param.param.Name); });

TEST(ConfigCompilerTest, RefusesAConfigurationWithoutDispatches)
{
    std::vector<UCHAR> blob;
    std::string error;
    EXPECT_EQ(QvCompileConfiguration(std::string(kModule) + "event 9 E { }\n", &blob, &error),
              STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(error, "line 4: no dispatches: the event bus refuses a configuration whose routes dispatch to nothing");
}

TEST(ConfigCompilerTest, RefusesCountsAbove65535)
{
    std::string source = kModule;
    for (int i = 0; i < 65536; ++i) {
        source += "channel " + std::to_string(i) + "\n";
    }
    std::vector<UCHAR> blob;
    std::string error;
    EXPECT_EQ(QvCompileConfiguration(source, &blob, &error), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(error, "line 65538: more than 65535 channels");
}

TEST(ConfigCompilerTest, CompressedFormIsOneBlockWithATwelveByteHeader)
{
    std::vector<UCHAR> blob;
    std::string error;
    ASSERT_EQ(QvCompileConfiguration(kTinySource, &blob, &error), STATUS_SUCCESS) << error;
    std::vector<UCHAR> xz;
    ASSERT_EQ(QvCompressConfiguration(blob, &xz, &error), STATUS_SUCCESS) << error;
    ASSERT_GT(xz.size(), 24u);
    const UCHAR magic[] = {0xFD, '7', 'z', 'X', 'Z', 0};
    EXPECT_EQ(memcmp(xz.data(), magic, sizeof(magic)), 0);
    EXPECT_EQ(xz[7], LZMA_CHECK_CRC64);
    // Block header size byte: (size / 4) - 1; no size fields (flags 0: one filter).
    EXPECT_EQ(xz[12], 12 / 4 - 1);
    EXPECT_EQ(xz[13], 0x00);
    EXPECT_EQ(xz[14], 0x21); // LZMA2
    EXPECT_EQ(xz[15], 1);    // properties size
    // lc=3 lp=0 pb=2 is LZMA2's fixed literal setting; the dictionary is preset 6's 8 MiB.
    EXPECT_EQ(xz[16], 22);

    std::vector<UCHAR> decoded(blob.size() + 1);
    size_t inPos = 0, outPos = 0;
    uint64_t memlimit = UINT64_MAX;
    ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &inPos, xz.size(), decoded.data(), &outPos,
                                        decoded.size()),
              LZMA_OK);
    decoded.resize(outPos);
    EXPECT_EQ(decoded, blob);
}

// The manifest JSON the stand-in cloud decodes with: fields sorted by id with
// their scalar widths, and each layout as the bus resolves it (own fields,
// then the common ones unless the event is of class 0 or opts out).
TEST(ConfigCompilerTest, ManifestJsonGivesFieldsAndResolvedLayouts)
{
    const char *const source = R"(
        module "m" version "" kind 1 flags 0 { class 0x11 }
        receiver r 0x11
        filter f 0x11
        field 9 Name type 0x2006 wire 2
        field 1 Time type 1 wire 0
        field 4 Short type 11 wire 5
        common Time optional tag 1
        event 0x31000002 Plain { Name optional Short tag 9 }
        event 0x31000001 Quiet flags 2 { Short }
        event 0x00000005 ClassZero { Name }
        route Plain { node f { yes { now r } } }
    )";
    std::string json;
    std::string error;
    ASSERT_EQ(QvConfigurationManifestJson(source, &json, &error), STATUS_SUCCESS) << error;
    EXPECT_EQ(json, R"({
  "configuration_id": 0,
  "fields": [
    {"id": 1, "name": "Time", "type": 1, "wire": 0, "size": 8},
    {"id": 4, "name": "Short", "type": 11, "wire": 5, "size": 2},
    {"id": 9, "name": "Name", "type": 8198, "wire": 2, "size": 0}
  ],
  "common": [{"field": 1, "tag": 1, "flags": 1}],
  "events": [
    {"id": 5, "name": "ClassZero", "flags": 0, "layout": [{"field": 9, "tag": 1, "flags": 0}]},
    {"id": 822083585, "name": "Quiet", "flags": 2, "layout": [{"field": 4, "tag": 1, "flags": 0}]},
    {"id": 822083586, "name": "Plain", "flags": 0, "layout": [{"field": 9, "tag": 1, "flags": 1}, {"field": 4, "tag": 9, "flags": 0}, {"field": 1, "tag": 1, "flags": 1}]}
  ]
}
)");
    // A source error is the compiler's own.
    EXPECT_EQ(QvConfigurationManifestJson("field 0 X type 1 wire 0", &json, &error), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
    EXPECT_TRUE(json.empty());
}

} // namespace
