// The bounding channel-file writer: the exact bytes of a small record, and a
// selector and method whose references all resolve through the chain.

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "runtime/formats/fixup.h"
#include "sim/content/bounding_source.h"

namespace {

using namespace qv::content;

TEST(BoundingSourceTest, EmptyRecordBytes)
{
    BmConfigSpec config;
    config.StackDepth = 3;
    const std::vector<uint8_t> bytes = WriteBoundingChannelFile(config);
    const std::vector<uint8_t> golden = {
        0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, // header
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // slot -> 28, end
        0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,                                     // version, depth
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // no id lists
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // no selectors
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // no methods
    };
    EXPECT_EQ(bytes, golden);
}

TEST(BoundingSourceTest, ReferencesResolveInChainOrder)
{
    BmConfigSpec config;
    config.IdList.push_back(UShorts({0x10, 0x20}));
    BmSelectorSpec selector;
    selector.Name = u"sel";
    selector.Flag = 1;
    selector.Class = 7;
    selector.Root.Code = 102;
    selector.Root.MinArgs = 2;
    selector.Root.Args = {Immediate(9, 7), Immediate(0x81, 7)};
    config.Selectors.push_back(selector);
    BmMethodSpec method;
    method.Name = u"m";
    method.ClassId = 0x10000001;
    method.Parameter = Rows({{Immediate(5, 7, 12)}});
    config.Methods.push_back(method);
    std::vector<uint8_t> bytes = WriteBoundingChannelFile(config);
    ASSERT_EQ(ValidateFixupObject(bytes.data(), bytes.size(), 20), STATUS_SUCCESS);
    const auto pointer = [&](const uint8_t *at) {
        uint64_t value;
        std::memcpy(&value, at, 8);
        return reinterpret_cast<const uint8_t *>(value);
    };
    const uint8_t *record = pointer(bytes.data() + 20);
    EXPECT_EQ(record, bytes.data() + 28);
    const uint8_t *ids = pointer(record + 12);
    EXPECT_EQ(ids[0], 4);
    const uint8_t *list = pointer(ids + 5);
    uint32_t count;
    std::memcpy(&count, list, 4);
    EXPECT_EQ(count, 2u);
    uint16_t second;
    std::memcpy(&second, pointer(list + 4) + 2, 2);
    EXPECT_EQ(second, 0x20);
    const uint8_t *sel = pointer(record + 24);
    EXPECT_EQ(std::memcmp(pointer(sel + 2), u"sel", 6), 0);
    EXPECT_EQ(sel[14], 102);
    const uint8_t *args = pointer(sel + 21);
    uint64_t flags;
    std::memcpy(&flags, args + 13 + 5, 8);
    EXPECT_EQ(flags, 0x81u);
    const uint8_t *methods = pointer(record + 36);
    uint32_t classId;
    std::memcpy(&classId, methods + 12, 4);
    EXPECT_EQ(classId, 0x10000001u);
    EXPECT_EQ(methods[16], 7); // the parameter: rows
}

TEST(BoundingSourceTest, JsonDescriptionsWriteTheSameBytes)
{
    BmConfigSpec built;
    built.IdList.push_back(UShorts({0x10, 0x20}));
    BmSelectorSpec selector;
    selector.Name = u"sel";
    selector.Flag = 1;
    selector.Root.Code = 102;
    selector.Root.MinArgs = 2;
    selector.Root.Args = {Immediate(9, 7), Immediate(0x81, 14)};
    built.Selectors.push_back(selector);
    BmMethodSpec method;
    method.Name = u"Rate";
    method.ClassId = 0x10000002;
    method.Parameter = Rows({{IdIndex(0, 1), Immediate(1, 7, 14), Rows({{Immediate(5, 7, 0)}}, 8)}});
    built.Methods.push_back(method);
    const std::string json = R"({
        "stack_depth": 16,
        "id_lists": [{"kind": "ushorts", "values": [16, "0x20"]}],
        "selectors": [{"name": "sel", "flag": 1, "ids": 0,
                       "root": {"code": 102, "min": 2, "args": [{"kind": "immediate", "value": 9},
                                                                 {"kind": "immediate", "onto": 14, "value": 129}]}}],
        "methods": [{"name": "Rate", "class": "0x10000002",
                     "parameter": {"kind": "rows", "rows": [[{"kind": "index", "id": 1, "value": 0},
                                                             {"kind": "immediate", "id": 14, "value": 1},
                                                             {"kind": "rows", "id": 8, "rows": [[{"kind": "immediate", "value": 5}]]}]]}}]
    })";
    BmConfigSpec parsed;
    std::string error;
    ASSERT_TRUE(ParseBoundingJson(json, &parsed, &error)) << error;
    EXPECT_EQ(WriteBoundingChannelFile(parsed), WriteBoundingChannelFile(built));
}

TEST(BoundingSourceTest, QvconfDataBlocks)
{
    BmConfigSpec config;
    config.IdList.push_back(UShorts({0x10}));
    const std::string zeros24 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    EXPECT_EQ(WriteBoundingQvconf(config, "bm"),
              "data bm { hex \"01 00 00 00 10 00 00 00 01 00 00 00\" ptr bm_1 hex \"" + zeros24 +
                  "\" }\n"
                  "data bm_1 { hex \"04 00 00 0b 00\" ptr bm_2 }\n"
                  "data bm_2 { hex \"01 00 00 00\" ptr bm_3 }\n"
                  "data bm_3 { hex \"10 00\" }\n");
}

TEST(BoundingSourceTest, JsonThatIsNoDescription)
{
    const char *cases[] = {
        "",
        "[]",
        "{\"selectors\": 3}",
        "{\"id_lists\": [{\"kind\": \"nope\"}]}",
        "{\"selectors\": [{\"root\": 5}]}",
        "{\"methods\": [{\"name\": \"m\"}]}",
        "{\"stack_depth\": \"x\"}",
    };
    for (const char *text : cases) {
        BmConfigSpec parsed;
        std::string error;
        EXPECT_FALSE(ParseBoundingJson(text, &parsed, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// ConfigZero's own bounding record is the one its description gives, and
// names a method of each kind.
TEST(BoundingSourceTest, ConfigZeroCarriesItsDescription)
{
    const auto read = [](const char *path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string zero = read(QV_CONFIGZERO_SOURCE);
    const std::string json = read(QV_CONFIGZERO_BOUNDING);
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    BmConfigSpec config;
    std::string error;
    ASSERT_TRUE(ParseBoundingJson(json, &config, &error)) << QV_CONFIGZERO_BOUNDING << ": " << error;
    std::vector<uint32_t> classes;
    for (const BmMethodSpec &method : config.Methods) {
        classes.push_back(method.ClassId);
    }
    EXPECT_EQ(classes, (std::vector<uint32_t>{0x10000001, 0x10000002, 0x10000003}));
    const std::string blocks = WriteBoundingQvconf(config, "bm_config");
    EXPECT_NE(zero.find(blocks + "early BoundingManager config bm_config\n"), std::string::npos)
        << "ConfigZero's bounding record differs from its description:\n"
        << blocks;
}

} // namespace
