// The channel-801 writer: golden bytes of small layouts (header, reference
// chain, entry and lists), base-path expressions, and JSON descriptions.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/content/fim_policy_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t U32(const Bytes &b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(FimPolicyWriterTest, EmptyPolicyIsTheBareHeader)
{
    const Bytes expected = {
        0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x00, 0x21, 0x03, 0x00, 0x00, 0x16, 0x00, 0, 0, 0, 0, 0,
        0,    0,    0,    0x67, 0x77, 0x73, 0x70, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0,
        0,    0,    0,    0,    0,    0,    0x00, 0x00, 0,    0,    0,    0,    0, 0, 0, 0,
    };
    EXPECT_EQ(qvsim::WriteFimLayout(qvsim::FimFileLayout{}), expected);
}

TEST(FimPolicyWriterTest, OneRuleFormatOneGoldenBytes)
{
    qvsim::FimFileLayout layout;
    layout.PolicyId[0] = 0x11;
    layout.Formats = {{1, 0}};
    qvsim::FimEntryLayout entry;
    entry.Format = 1;
    entry.Groups = {qvsim::FimId{0x22}};
    qvsim::FimDescriptorLayout blob;
    blob.Blob = Bytes(41, 0x5B);
    entry.BasePaths = {blob};
    qvsim::FimRuleLayout rule;
    rule.Id[0] = 0x33;
    rule.Severity = 2;
    rule.Value = 0x0102030405060708ull;
    rule.Filters[1] = blob;
    entry.Rules = {rule};
    layout.Entries = {entry};
    const Bytes file = qvsim::WriteFimLayout(layout);
    // header 50 | format table 10 @50 | entry 34 @60 | groups 16 @94 |
    // base-path list 12 @110 and its blob 41 @122 | rule list 75 @163 and
    // the inclusion filter 41 @238: a blob follows the record naming it.
    ASSERT_EQ(file.size(), 279u);
    EXPECT_EQ(file[24], 0x11);
    EXPECT_EQ(file[40], 1);              // one format
    EXPECT_EQ(U32(file, 42), 50u);       // table
    EXPECT_EQ(U32(file, 46), 52u - 42u); // next slot: the row's reference
    EXPECT_EQ(file[50], 1);
    EXPECT_EQ(U32(file, 52), 60u); // the entry
    EXPECT_EQ(file[62], 6);        // DFA version
    EXPECT_EQ(U32(file, 66), 94u); // groups
    EXPECT_EQ(file[94], 0x22);
    EXPECT_EQ(U32(file, 76), 110u); // base-path descriptors
    EXPECT_EQ(U32(file, 110), 41u);
    EXPECT_EQ(U32(file, 114), 122u);
    EXPECT_EQ(file[122], 0x5B);
    EXPECT_EQ(U32(file, 86), 163u); // rules
    EXPECT_EQ(file[163], 0x33);
    EXPECT_EQ(file[163 + 16], 2);        // severity
    EXPECT_EQ(file[163 + 19], 0x08);     // value, little-endian
    EXPECT_EQ(U32(file, 163 + 27), 0u);  // no first exclusion
    EXPECT_EQ(U32(file, 163 + 39), 41u); // first inclusion
    EXPECT_EQ(U32(file, 163 + 43), 238u);
    EXPECT_EQ(file[238], 0x5B);
    // The chain ends at the last rule descriptor's reference.
    EXPECT_EQ(U32(file, 163 + 71), 0u);
}

TEST(FimPolicyWriterTest, BasePathExpressions)
{
    EXPECT_EQ(qvsim::FimBasePathRegex("/etc/**"), "^[FR]\\x00[LP][A-Z]\\x00/etc/[^\\x00]*\\x00#$");
    EXPECT_EQ(qvsim::FimBasePathRegex("/a/*.c?"), "^[FR]\\x00[LP][A-Z]\\x00/a/[^\\x00/]*\\.c[^\\x00/]\\x00#$");
}

TEST(FimPolicyWriterTest, JsonDescriptions)
{
    qvsim::FimPolicySpec spec;
    std::string error;
    ASSERT_TRUE(qvsim::ParseFimPolicyJson(R"({"format": 3, "policy_id": "000102030405060708090a0b0c0d0e0f",
        "groups": ["ffffffffffffffffffffffffffffffff"], "prefilter": ["/etc/**"],
        "rules": [{"id": "aa000000000000000000000000000000", "severity": 4, "value": 9, "base_path": "/etc/**",
                   "exclude": ["\\.swp$"], "user_include": ["^0$"], "flags": 1}]})",
                                          &spec, &error))
        << error;
    EXPECT_EQ(spec.Format, 3);
    EXPECT_EQ(spec.PolicyId[15], 0x0F);
    ASSERT_EQ(spec.Rules.size(), 1u);
    EXPECT_EQ(spec.Rules[0].Id[0], 0xAA);
    EXPECT_EQ(spec.Rules[0].Severity, 4);
    EXPECT_EQ(spec.Rules[0].Exclude, std::vector<std::string>{"\\.swp$"});
    EXPECT_EQ(spec.Rules[0].Include, std::vector<std::string>{"\\x00"});
    Bytes file;
    ASSERT_TRUE(qvsim::WriteFimPolicy(spec, &file, &error)) << error;
    EXPECT_EQ(U32(file, 6), 801u);
    // No versions given: 0 to 1, a range the sensor's channel store records.
    EXPECT_EQ(U32(file, 12), 0u);
    EXPECT_EQ(U32(file, 16), 1u);
    ASSERT_TRUE(qvsim::ParseFimPolicyJson(R"({"versions": [4, 9]})", &spec, &error)) << error;
    EXPECT_EQ(spec.FirstVersion, 4u);
    EXPECT_EQ(spec.LastVersion, 9u);

    // A format the writer has no layout of is refused when written.
    for (const char *format : {R"({"format": 0})", R"({"format": 5})"}) {
        ASSERT_TRUE(qvsim::ParseFimPolicyJson(format, &spec, &error)) << error;
        EXPECT_FALSE(qvsim::WriteFimPolicy(spec, &file, &error)) << format;
    }

    for (const char *bad : {"[]", "{\"policy_id\": \"12\"}", "{\"rules\": [{\"include\": 5}]}",
                            "{\"versions\": [0, 0]}", "{\"versions\": [3, 2]}", "{\"groups\": 5}",
                            "{\"rules\": {\"id\": 1}}", "{\"rules\": [7]}", "{\"rules\": [{\"base_path\": null}]}",
                            "{\"prefilter\": [null]}", "{\"rules\": [{\"exclude\": [\"a\", 3]}]}"}) {
        EXPECT_FALSE(qvsim::ParseFimPolicyJson(bad, &spec, &error)) << bad;
    }
}

} // namespace
