// Container ids in cgroup paths: the path table (engines and id positions),
// the id forms and the byte and text conversions.

#include <gtest/gtest.h>

#include <string>

#include "bpf/events/container_ids.h"
#include "runtime/text/strings.h"

namespace {

const std::string kHex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string kUuid = "1f2e3d4c-5b6a-7980-a1b2-c3d4e5f60718";

struct PathCase {
    const char *Name;
    std::string Path;
    ULONG Engine;
    std::string Id; // expected id text, empty when none
    ULONG Form;
};

TEST(ContainerIdsTest, CgroupPathsGiveTheirEngineAndId)
{
    const PathCase cases[] = {
        {"docker", "/docker/" + kHex, ContainerEngineDocker, kHex, ContainerIdFormHex},
        {"docker with a scope suffix", "/docker/" + kHex + ".scope", ContainerEngineDocker, kHex, ContainerIdFormHex},
        {"libpod", "/libpod/" + kHex, ContainerEnginePodman, kHex, ContainerIdFormHex},
        {"libpod parent", "/libpod_parent/libpod-" + kHex, ContainerEnginePodman, kHex, ContainerIdFormHex},
        {"crio", "/crio-" + kHex, ContainerEngineCrio, kHex, ContainerIdFormHex},
        {"containerd uuid", "/cri-containerd/" + kUuid, ContainerEngineContainerd, kUuid, ContainerIdFormUuid},
        {"kubepods crio scope", "/kubepods/besteffort/pod" + kUuid + "/crio-" + kHex + ".scope", ContainerEngineCrio,
         kHex, ContainerIdFormHex},
        {"kubepods bare id", "/kubepods/burstable/pod" + kUuid + "/" + kHex, ContainerEngineKubernetes, kHex,
         ContainerIdFormHex},
        {"kubepods slice containerd",
         "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1.slice/cri-containerd-" + kHex + ".scope",
         ContainerEngineContainerd, kHex, ContainerIdFormHex},
        {"systemd slice docker scope", "/system.slice/docker-" + kHex + ".scope", ContainerEngineDocker, kHex,
         ContainerIdFormHex},
        {"machine slice libpod scope", "/machine.slice/libpod-" + kHex + ".scope", ContainerEnginePodman, kHex,
         ContainerIdFormHex},
        {"last component before container", "/a/b/c/" + kHex + "/container", ContainerEngineKubernetes, kHex,
         ContainerIdFormHex},
        {"podman at the root", "/libpod-" + kHex, ContainerEnginePodman, kHex, ContainerIdFormHex},
        {"podman payload deep", "/user.slice/x/y/libpod-payload-" + kHex, ContainerEnginePodman, kHex,
         ContainerIdFormHex},
        // Refusals.
        {"docker with a short id", "/docker/abc", ContainerEngineNone, "", 0},
        {"prefix alone", "/docker/", ContainerEngineNone, "", 0},
        {"kubepods too shallow", "/kubepods/pod" + kUuid + "/" + kHex, ContainerEngineNone, "", 0},
        {"kubepods ends after the pod", "/kubepods/besteffort/pod1/", ContainerEngineNone, "", 0},
        {"a docker scope deep down", "/a/b/docker-" + kHex, ContainerEngineNone, "", 0},
        {"63 hex characters last", "/a/b/" + kHex.substr(1), ContainerEngineNone, "", 0},
        {"hex followed by junk", "/a/b/" + kHex + "x", ContainerEngineNone, "", 0},
        {"plain path", "/user.slice/user-0.slice", ContainerEngineNone, "", 0},
        {"empty", "", ContainerEngineNone, "", 0},
        {"root", "/", ContainerEngineNone, "", 0},
    };
    for (const PathCase &c : cases) {
        const ContainerCgroupMatch match = ParseContainerCgroupPath(c.Path.data(), static_cast<ULONG>(c.Path.size()));
        EXPECT_EQ(match.Engine, c.Engine) << c.Name;
        if (c.Engine != ContainerEngineNone) {
            ASSERT_LE(match.IdOffset + match.IdLength, c.Path.size()) << c.Name;
            EXPECT_EQ(c.Path.substr(match.IdOffset, match.IdLength), c.Id) << c.Name;
            EXPECT_EQ(match.Form, c.Form) << c.Name;
        }
    }
}

TEST(ContainerIdsTest, IdFormsAndTheirCanonicalText)
{
    struct IdCase {
        std::string Text;
        ULONG Form;
        ULONG Length;
    };
    const IdCase cases[] = {
        {kHex, ContainerIdFormHex, 64},
        {kHex + "ffff", ContainerIdFormHex, 64},
        {kUuid, ContainerIdFormUuid, 36},
        {kUuid + ".scope", ContainerIdFormUuid, 36},
        {"12345678-abcd", ContainerIdFormUuid, 13},
        {"1234-567", ContainerIdFormUuid, 8},      // 8 characters is enough ...
        {"123-567", ContainerIdFormNone, 0},       // ... 7 is not
        {"-12345678", ContainerIdFormNone, 0},     // dash first
        {"123456789", ContainerIdFormNone, 0},     // no dash, not 64
        {"1234-5678-xyz", ContainerIdFormNone, 0}, // not hexadecimal
        {".scope", ContainerIdFormNone, 0},
        {"", ContainerIdFormNone, 0},
    };
    for (const IdCase &c : cases) {
        ULONG length = 99;
        EXPECT_EQ(MatchContainerId(c.Text.data(), static_cast<ULONG>(c.Text.size()), &length), c.Form) << c.Text;
        EXPECT_EQ(length, c.Length) << c.Text;
    }

    char canonical[65];
    NormalizeContainerId("12345678-abcd", 13, canonical);
    EXPECT_EQ(std::string(canonical), "12345678abcd" + std::string(52, '0'));
}

TEST(ContainerIdsTest, ByteAndTextConversions)
{
    UCHAR bytes[32] = {};
    ASSERT_EQ(ConvertContainerIdToBytes(kHex.data(), 64, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[13], 0xAB);
    EXPECT_EQ(bytes[31], 0xEF);

    // The UUID form: dashes dropped, '0' padding.
    ASSERT_EQ(ConvertContainerIdToBytes("12345678-abcd", 13, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[5], 0xCD);
    EXPECT_EQ(bytes[6], 0x00);

    const struct {
        std::string Text;
    } refused[] = {{kHex.substr(1)}, {"-1234567890"}, {"1234567"}, {kHex + "0"}, {std::string(63, 'a') + "g"},
                   {std::string(64, 'g')}, {"1234-zzzz"}};
    for (const auto &c : refused) {
        EXPECT_EQ(ConvertContainerIdToBytes(c.Text.data(), static_cast<ULONG>(c.Text.size()), bytes),
                  STATUS_INVALID_PARAMETER)
            << c.Text;
    }

    UNICODE_STRING text{};
    ASSERT_EQ(ConvertContainerIdToText(kHex.data(), 64, ContainerIdFormHex, &text), STATUS_SUCCESS);
    EXPECT_EQ(text.Length, 128);
    EXPECT_EQ(text.Buffer[26], u'A');
    RtlFreeUnicodeString(&text);
    ASSERT_EQ(ConvertContainerIdToText(kUuid.data(), static_cast<ULONG>(kUuid.size()), ContainerIdFormUuid, &text),
              STATUS_SUCCESS);
    EXPECT_EQ(text.Length, 128);
    EXPECT_EQ(text.Buffer[8], u'5');
    EXPECT_EQ(text.Buffer[63], u'0');
    RtlFreeUnicodeString(&text);
    EXPECT_EQ(ConvertContainerIdToText(kHex.data(), 63, ContainerIdFormHex, &text), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(text.Buffer, nullptr);
}

} // namespace
