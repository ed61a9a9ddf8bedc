// Declaration tag texts and the "loader_settings" grammar: what is accepted
// and what is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpf/probes/probe_tag.h"

namespace {

struct TagCase {
    std::string Text;
    NTSTATUS Status;
    std::string Key;
    std::string Value;
};

TEST(ProbeTagTest, ParsesKeyAndValueOrRefuses)
{
    const std::vector<TagCase> cases = {
        {"optional:yes", STATUS_SUCCESS, "optional", "yes"},
        {"no_colon", STATUS_SUCCESS, "no_colon", ""},
        {"empty_value:", STATUS_SUCCESS, "empty_value", ""},
        {":value_only", STATUS_SUCCESS, "", "value_only"},
        {"", STATUS_SUCCESS, "", ""},
        {"colons:a:b:c", STATUS_SUCCESS, "colons", "a:b:c"},
        {"tracepoint_fallback:yes", STATUS_SUCCESS, "tracepoint_fallback", "yes"},
        {"group:capability.bpf.c|security_capset|1", STATUS_SUCCESS, "group", "capability.bpf.c|security_capset|1"},
        {std::string(63, 'k') + ":v", STATUS_SUCCESS, std::string(63, 'k'), "v"},
        {std::string(64, 'k') + ":v", STATUS_NAME_TOO_LONG, "", ""},
        {std::string(64, 'k'), STATUS_NAME_TOO_LONG, "", ""},
        {"k:" + std::string(255, 'v'), STATUS_SUCCESS, "k", std::string(255, 'v')},
        {"k:" + std::string(256, 'v'), STATUS_NAME_TOO_LONG, "", ""},
    };
    for (const TagCase &c : cases) {
        ProbeTag tag;
        ASSERT_EQ(tag.Parse("valid:before"), STATUS_SUCCESS);
        EXPECT_EQ(tag.Parse(c.Text.c_str()), c.Status) << c.Text;
        EXPECT_EQ(tag.IsValid(), c.Status == STATUS_SUCCESS) << c.Text;
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(tag.GetKey(), c.Key) << c.Text;
            EXPECT_EQ(tag.GetValue(), c.Value) << c.Text;
            EXPECT_EQ(tag.m_KeyLength, c.Key.size()) << c.Text;
            EXPECT_EQ(tag.m_ValueLength, c.Value.size()) << c.Text;
        }
    }
    ProbeTag tag;
    EXPECT_EQ(tag.Parse(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(tag.IsValid());
}

TEST(ProbeTagTest, EqualityNeedsTwoValidTagsOfTheSameText)
{
    ProbeTag a;
    ProbeTag b;
    EXPECT_FALSE(a.Equals(b)); // neither is valid
    ASSERT_EQ(a.Parse("optional_without_config:CONFIG_IPV6=y"), STATUS_SUCCESS);
    ASSERT_EQ(b.Parse("optional_without_config:CONFIG_IPV6=y"), STATUS_SUCCESS);
    EXPECT_TRUE(a.Equals(b));
    ASSERT_EQ(b.Parse("optional_without_config:CONFIG_IPV6=m"), STATUS_SUCCESS);
    EXPECT_FALSE(a.Equals(b));
}

struct SettingsCase {
    std::string Text;
    NTSTATUS Status;
    ULONG Operation;
    std::vector<ULONG> Features;
};

TEST(ProbeTagTest, LoaderSettingsGrammar)
{
    const std::vector<SettingsCase> cases = {
        {"loader_settings:any_feature:fs,net", STATUS_SUCCESS, LOADER_SETTINGS_ANY_FEATURE, {7, 22}},
        {"loader_settings:any_feature:cf", STATUS_SUCCESS, LOADER_SETTINGS_ANY_FEATURE, {0}},
        {"loader_settings:any_feature:uprobe_core,def", STATUS_SUCCESS, LOADER_SETTINGS_ANY_FEATURE, {47, 4}},
        {"loader_settings:any_feature:reserved_44", STATUS_SUCCESS, LOADER_SETTINGS_ANY_FEATURE, {44}},
        {"loader_settings:no_feature:", STATUS_SUCCESS, LOADER_SETTINGS_NO_FEATURE, {}},
        {"loader_settings:no_feature:ignored", STATUS_SUCCESS, LOADER_SETTINGS_NO_FEATURE, {}},
        // Three segments, one segment, an empty argument, an empty name.
        {"loader_settings:any_feature:fs:net", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:no_feature", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:any_feature:", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:any_feature:fs,,net", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:any_feature:fs,", STATUS_INVALID_PARAMETER, 0, {}},
        // Names are exact.
        {"loader_settings:any_feature:FS", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:any_feature:fs ", STATUS_INVALID_PARAMETER, 0, {}},
        {"loader_settings:some_feature:fs", STATUS_INVALID_PARAMETER, LOADER_SETTINGS_NONE, {}},
        {"loader_setting:any_feature:fs", STATUS_INVALID_PARAMETER, LOADER_SETTINGS_NONE, {}},
    };
    for (const SettingsCase &c : cases) {
        ProbeTag tag;
        ASSERT_EQ(tag.Parse(c.Text.c_str()), STATUS_SUCCESS) << c.Text;
        LoaderSettings settings;
        EXPECT_EQ(ParseLoaderSettings(tag, &settings), c.Status) << c.Text;
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(settings.m_Operation, c.Operation) << c.Text;
            std::vector<ULONG> features(settings.m_Features.begin(), settings.m_Features.end());
            EXPECT_EQ(features, c.Features) << c.Text;
        } else {
            EXPECT_EQ(settings.m_Features.Count(), 0u) << c.Text;
        }
    }
}

TEST(ProbeTagTest, FeatureNamesFollowTheFeatureIds)
{
    ULONG id = 0;
    for (ULONG i = 0; i < BPF_FEATURE_COUNT; ++i) {
        ASSERT_TRUE(LookupBpfFeatureId(BpfFeatureNames[i], &id)) << i;
        EXPECT_EQ(id, i);
    }
    EXPECT_STREQ(BpfFeatureNames[0], "cf");
    EXPECT_STREQ(BpfFeatureNames[36], "not_loaded");
    EXPECT_STREQ(BpfFeatureNames[41], "surface");
    EXPECT_STREQ(BpfFeatureNames[47], "uprobe_core");
    EXPECT_FALSE(LookupBpfFeatureId("", &id));
    EXPECT_FALSE(LookupBpfFeatureId("reserved_47", &id));
}

} // namespace
