// The metadata answer checks and splitters, and the request texts: tables of
// bodies with what each check makes of them.

#include <gtest/gtest.h>

#include <string>

#include "visibility/metadata/metadata_checks.h"

namespace {

TEST(MetadataChecksTest, ValidationKinds)
{
    struct Case {
        ULONG Kind;
        std::string Body;
        const char *Key;
        NTSTATUS Expected;
    } cases[] = {
        {METADATA_CHECK_NONE, "anything at all", nullptr, STATUS_SUCCESS},
        {METADATA_CHECK_NONE, "", nullptr, STATUS_FAIL_CHECK},
        {METADATA_CHECK_NONE, std::string(32769, 'a'), nullptr, STATUS_FAIL_CHECK},
        {METADATA_CHECK_NONE, std::string(32768, 'a'), nullptr, STATUS_SUCCESS},
        {METADATA_CHECK_JSON_KEY, R"({"instanceId" : "i-1"})", "instanceId", STATUS_SUCCESS},
        {METADATA_CHECK_JSON_KEY, "{\"instanceId\"\r\n\t:1}", "instanceId", STATUS_SUCCESS},
        // The key first as the start of a longer quoted name, then its own.
        {METADATA_CHECK_JSON_KEY, R"({"instanceIdentity":"x","instanceId":"i-1"})", "instanceId", STATUS_SUCCESS},
        {METADATA_CHECK_JSON_KEY, R"({"myinstanceId":"x","instanceId":"i-1"})", "instanceId", STATUS_SUCCESS},
        // The first quoted occurrence decides: a value, not a name.
        {METADATA_CHECK_JSON_KEY, R"({"a":"instanceId","instanceId":"i"})", "instanceId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"({"instanceIdentity":"x"})", "instanceId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"({"region":"eu-west-1"})", "instanceId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"(["instanceId":1])", "instanceId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"({"vmId"})", "vmId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"({"vmId":1)", "vmId", STATUS_FAIL_CHECK},
        {METADATA_CHECK_JSON_KEY, R"({"vmId":1})", "", STATUS_INVALID_PARAMETER},
        {METADATA_CHECK_JSON_KEY, R"({"vmId":})", "vmId", STATUS_FAIL_CHECK}, // five bytes longer only
        {METADATA_CHECK_DIGITS, "1234567890", nullptr, STATUS_SUCCESS},
        {METADATA_CHECK_DIGITS, "12a4", nullptr, STATUS_FAIL_CHECK},
        {METADATA_CHECK_ALNUM, "abcXYZ09", nullptr, STATUS_SUCCESS},
        {METADATA_CHECK_ALNUM, "abc-1", nullptr, STATUS_FAIL_CHECK},
        {METADATA_CHECK_ALNUM_DASH, "vpc-0a1b", nullptr, STATUS_SUCCESS},
        {METADATA_CHECK_ALNUM_DASH, "vpc 0a1b", nullptr, STATUS_FAIL_CHECK},
        {9, "x", nullptr, STATUS_FAIL_CHECK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ValidateMetadata(c.Kind, c.Body.c_str(), static_cast<ULONG>(c.Body.size()), c.Key), c.Expected)
            << c.Kind << " " << c.Body.substr(0, 60);
    }
    // A body whose next byte is not NUL.
    const char unterminated[] = {'{', '"', 'v', 'm', 'I', 'd', '"', ':', '1', '}', 'x'};
    EXPECT_EQ(ValidateMetadata(METADATA_CHECK_JSON_KEY, unterminated, 10, "vmId"), STATUS_INVALID_PARAMETER);
}

TEST(MetadataChecksTest, TagKeysAreCutCountedAndJudged)
{
    std::string listing;
    for (int i = 0; i < 60; ++i) {
        listing += "key" + std::to_string(i) + "\n";
    }
    auto keys = SplitTagKeys(listing.data(), static_cast<ULONG>(listing.size()));
    ASSERT_EQ(keys.size(), 50u);
    EXPECT_EQ(keys[49].Raw, "key49");

    const std::string mixed = "Name\n\nbad key\n" + std::string(200, 'k') + "\nok+,-.:=@_\nline\r";
    keys = SplitTagKeys(mixed.data(), static_cast<ULONG>(mixed.size()));
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_TRUE(keys[0].Valid);
    EXPECT_FALSE(keys[1].Valid);
    EXPECT_EQ(keys[1].Raw, "bad key");
    EXPECT_EQ(keys[2].Raw.size(), METADATA_MAX_TAG_KEY);
    EXPECT_TRUE(keys[3].Valid);
    EXPECT_FALSE(keys[4].Valid); // a CR is no key byte
}

TEST(MetadataChecksTest, MacListItems)
{
    const std::string mac = "0a:1b:2c:3d:4e:5f";
    struct Case {
        std::string Body;
        NTSTATUS Expected;
        size_t Count;
        bool More;
    } cases[] = {
        {mac + "/\n", STATUS_SUCCESS, 1, false},
        {mac + "/", STATUS_SUCCESS, 1, false},
        {mac + "/\n" + mac + "/\n", STATUS_SUCCESS, 2, false},
        {mac + "/\n" + mac + "0a/\n" + mac + "/\n", STATUS_SUCCESS, 1, false}, // a longer item ends the list
        {"0a:1b/\n", STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"0a:1b:2c:3d\r\n:5f/\n", STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"", STATUS_SUCCESS, 0, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> macs;
        bool more = false;
        EXPECT_EQ(SplitMacList(c.Body.data(), static_cast<ULONG>(c.Body.size()), &macs, &more), c.Expected) << c.Body;
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(macs.size(), c.Count) << c.Body;
            EXPECT_EQ(more, c.More);
        }
    }
    std::string six;
    for (int i = 0; i < 6; ++i) {
        six += mac + "/\n";
    }
    std::vector<std::string> macs;
    bool more = false;
    EXPECT_EQ(SplitMacList(six.data(), static_cast<ULONG>(six.size()), &macs, &more), STATUS_SUCCESS);
    EXPECT_EQ(macs.size(), 5u);
    EXPECT_TRUE(more);
}

TEST(MetadataChecksTest, RequestTexts)
{
    EXPECT_EQ(BuildMetadataRequest("GET", "/opc/v2/instance/id", "h", "Authorization: Bearer Oracle"),
              "GET /opc/v2/instance/id HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: Bearer "
              "Oracle\r\n\r\n");
    std::string request;
    ASSERT_EQ(BuildTagRequest("a b\r\nX: y", "169.254.169.254", 476, &request), STATUS_SUCCESS);
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /latest/meta-data/tags/instance/a%20b%0D%0AX%3A%20y HTTP/1.1");
    EXPECT_EQ(BuildTagRequest(std::string(129, 'k'), "h", 476, &request), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(BuildTagRequest(std::string(128, ' '), "h", 220, &request), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BuildTagRequest(std::string(128, ' '), "169.254.169.254", 476, &request), STATUS_SUCCESS);
    EXPECT_EQ(PercentEncode("-._~Az9", 7), "-._~Az9");

    std::string withToken;
    ASSERT_EQ(AttachMetadataToken("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "tok", 3, &withToken), STATUS_SUCCESS);
    EXPECT_EQ(withToken, "GET / HTTP/1.1\r\nHost: h\r\nX-aws-ec2-metadata-token: tok\r\n\r\n");
    EXPECT_EQ(AttachMetadataToken("GET / HTTP/1.1\r\n\r\n", "t\r\nX", 4, &withToken), STATUS_FAIL_CHECK);
}

} // namespace
