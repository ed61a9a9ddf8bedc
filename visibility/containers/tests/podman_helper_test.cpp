// The Podman client against a stand-in podman: commands, credentials,
// --root, the inspection forms and the failure reasons.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/testing/manifest_bus.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/containers/engine_binary.h"
#include "visibility/containers/podman_helper.h"
#include "visibility/containers/tests/fake_tool.h"
#include "visibility/containers/tests/test_strings.h"

namespace {

using FakePodman = FakeTool;

const std::string kId = "c0ffee" + std::string(58, '0');

class PodmanHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "podman lookups run with set credentials, which needs root";
        }
    }
    UCHAR m_Id[OCI_ID_SIZE] = {0xC0, 0xFF, 0xEE};
};

TEST_F(PodmanHelperTest, RootlessContainerRunsAsItsOwnerWithItsRoot)
{
    FakePodman tool("podman");
    const std::u16string root16 = u"/home/u/.local/share/containers/storage";
    UNICODE_STRING root{static_cast<USHORT>(root16.size() * 2), static_cast<USHORT>(root16.size() * 2),
                        reinterpret_cast<PWSTR>(const_cast<char16_t *>(root16.data()))};
    tool.Reply(
        "--root /home/u/.local/share/containers/storage container inspect " + kId,
        R"([{"Name":"web","Image":")" + std::string(64, 'a') +
            R"(","State":{"Pid":99,"OOMKilled":false},"HostConfig":{"Privileged":true,)"
            R"("Devices":[{"path":"/dev/fuse","type":"c","major":10,"minor":229,"fileMode":8630,"uid":0,"gid":0}]},)"
            R"("Config":{"Env":["A=1"],"Labels":{"k":"v"},"Tty":true},)"
            R"("Mounts":[{"destination":"/d","type":"bind","source":"/s","options":["rbind"]}]}])");
    tool.Reply("container inspect " + kId, R"([{"Name":"plain","State":{"Pid":1}}])");
    PodmanHelper podman(tool.Candidates());
    ASSERT_TRUE(podman.Ready());
    ContainerInfo *info = nullptr;
    USHORT reason = 99;
    ASSERT_EQ(podman.GetContainerInfo(m_Id, &root, 1000, 1000, &info, &reason), STATUS_SUCCESS);
    EXPECT_EQ(reason, OCI_REASON_NONE);
    EXPECT_EQ(Narrow(info->Name), "web");
    EXPECT_EQ(info->Pid, 99u);
    EXPECT_EQ(info->Privileged, 1);
    EXPECT_EQ(info->Tty, 1);
    EXPECT_EQ(Narrow(info->Env), "A=1");
    EXPECT_EQ(Narrow(info->Labels), "k:v");
    EXPECT_EQ(Narrow(info->Devices), "/dev/fuse,c,10,229,8630,0,0");
    EXPECT_EQ(Narrow(info->Mounts), "/d,bind,/s,[rbind]");
    FreeContainerInfo(info);

    // No state location: no --root; a missing Env reaches the error manager.
    qv::testing::RecordingErrorManager errors;
    ASSERT_EQ(podman.GetContainerInfo(m_Id, nullptr, 0, 0, &info, &reason), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(info->Name), "plain");
    FreeContainerInfo(info);
    ASSERT_EQ(errors.Reports().size(), 1u);
    EXPECT_EQ(errors.Reports()[0].Status, static_cast<NTSTATUS>(0xE0120067));
    EXPECT_EQ(errors.Reports()[0].Line, 307u);

    const std::string log = tool.Log();
    EXPECT_NE(log.find("--root /home/u/.local/share/containers/storage container inspect " + kId +
                       "|uid=1000|gid=1000|env=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin;\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\ncontainer inspect " + kId + "|uid=0|gid=0|"), std::string::npos) << log;
}

TEST_F(PodmanHelperTest, VersionImagesAndFailures)
{
    FakePodman tool("podman");
    tool.Reply("version -f=json", R"({"Client":{"Version":"4.9.3"}})");
    tool.Reply("image inspect " + kId, R"([{"RepoTags":["a:1","a:2"],"RepoDigests":["a@sha256:x"],"Labels":null}])");
    PodmanHelper podman(tool.Candidates());
    EngineInfo *engine = nullptr;
    ASSERT_EQ(podman.GetEngineInfo(&engine), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(engine->Version), "4.9.3");
    FreeEngineInfo(engine);
    ImageInfo *image = nullptr;
    USHORT reason = 99;
    ASSERT_EQ(podman.GetImageInfo(m_Id, nullptr, 0, 0, &image, &reason), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(image->RepoTags), "a:1|a:2");
    FreeImageInfo(image);

    UCHAR other[OCI_ID_SIZE] = {1};
    ContainerInfo *info = nullptr;
    EXPECT_EQ(podman.GetContainerInfo(other, nullptr, 0, 0, &info, &reason), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason, OCI_REASON_PODMAN_FAILED);

    const char *const none[] = {"/nonexistent/podman", nullptr};
    PodmanHelper missing(none);
    EXPECT_EQ(missing.InitState(), OCI_REASON_NO_PODMAN);
    EXPECT_EQ(missing.GetContainerInfo(m_Id, nullptr, 0, 0, &info, &reason), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(reason, OCI_REASON_NO_PODMAN);
    EXPECT_FALSE(NT_SUCCESS(missing.GetImageInfo(m_Id, nullptr, 0, 0, &image, &reason)));
    EXPECT_EQ(reason, OCI_REASON_PODMAN_FAILED);
}

TEST_F(PodmanHelperTest, ToolsInFoldersOthersMayWriteAreRefused)
{
    FakePodman tool("podman");
    EXPECT_TRUE(IsTrustedEngineBinary(tool.Candidates()[0]));
    chmod(tool.Candidates()[0], 0775);
    EXPECT_FALSE(IsTrustedEngineBinary(tool.Candidates()[0]));
    chmod(tool.Candidates()[0], 0755);
    const std::string tmpCopy = (fs::temp_directory_path() / ("podman." + std::to_string(getpid()))).string();
    fs::copy_file(tool.Candidates()[0], tmpCopy, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(IsTrustedEngineBinary(tmpCopy.c_str())); // /tmp is everybody's
    fs::remove(tmpCopy);
    const std::string link = (fs::path(tool.Candidates()[0]).parent_path() / "link").string();
    fs::create_symlink(tool.Candidates()[0], link);
    EXPECT_FALSE(IsTrustedEngineBinary(link.c_str()));
}

} // namespace
