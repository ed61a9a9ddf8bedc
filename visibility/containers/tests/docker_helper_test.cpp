// The Docker client against a fake engine on a Unix socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/containers/docker_helper.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/tests/test_strings.h"

namespace {

using qv::testing::FakeEngine;

const char kContainerReply[] =
    R"({"Id":"abc","Name":"/web","Image":"sha256:)"
    R"(0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("State":{"Pid":4242,"OOMKilled":true},)"
    R"("HostConfig":{"Privileged":true,"ReadonlyRootfs":false,"Cgroup":"host","Links":["a:b"],)"
    R"("Devices":[{"PathOnHost":"/dev/fuse","PathInContainer":"/dev/fuse","CgroupPermissions":"rwm"}]},)"
    R"("Mounts":[{"Type":"bind","Source":"/a","Destination":"/b","RW":true}],)"
    R"("Config":{"User":"1000","Image":"nginx:1","Tty":true,"Env":["A=1","B=2"],"Labels":{"x":"1","y":"2"}},)"
    R"("NetworkSettings":{"IPAddress":"172.17.0.2"}})";

class DockerHelperTest : public ::testing::Test {
protected:
    std::string SocketPath() const { return (m_Root.Path() / "docker.sock").string(); }

    qv::testing::TempRoot m_Root;
    UCHAR m_Id[OCI_ID_SIZE] = {0x01, 0x02, 0xAB};
};

TEST_F(DockerHelperTest, ContainerReplyFillsTheRecord)
{
    for (size_t piece : {size_t{0}, size_t{7}}) {
        FakeEngine engine(SocketPath());
        ASSERT_TRUE(engine.Ok());
        engine.Add({"GET /containers/", FakeEngine::Ok200(kContainerReply), piece});
        DockerHelper docker(nullptr, SocketPath().c_str());
        ContainerInfo *info = nullptr;
        USHORT reason = 99;
        ASSERT_EQ(docker.GetContainerInfo(m_Id, true, &info, &reason), STATUS_SUCCESS);
        EXPECT_EQ(reason, OCI_REASON_NONE);
        EXPECT_EQ(Narrow(info->Name), "/web");
        EXPECT_EQ(Narrow(info->Image), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        EXPECT_EQ(Narrow(info->Mounts), "bind,/a,/b,true");
        EXPECT_EQ(Narrow(info->Env), "A=1|B=2");
        EXPECT_EQ(Narrow(info->Labels), "x:1|y:2");
        EXPECT_EQ(Narrow(info->Links), "a:b");
        EXPECT_EQ(Narrow(info->Devices), "/dev/fuse,/dev/fuse,rwm");
        EXPECT_EQ(Narrow(info->User), "1000");
        EXPECT_EQ(Narrow(info->ConfigImage), "nginx:1");
        EXPECT_EQ(Narrow(info->CgroupPath), "host");
        EXPECT_EQ(Narrow(info->IPAddress), "172.17.0.2");
        EXPECT_EQ(info->IPv4, 0xAC110002u);
        EXPECT_EQ(info->Pid, 4242u);
        EXPECT_EQ(info->OOMKilled, 1);
        EXPECT_EQ(info->Privileged, 1);
        EXPECT_EQ(info->Tty, 1);
        EXPECT_EQ(info->ComplianceResult & 1u, 1u);
        EXPECT_EQ((info->ComplianceResult >> 5) & 1u, 1u);
        FreeContainerInfo(info);
        const auto requests = engine.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0],
                  "GET /containers/0102ab" + std::string(58, '0') + "/json HTTP/1.1\r\nHost: sarnel-sensor\r\n\r\n");
    }
}

TEST_F(DockerHelperTest, FailuresGiveReason13)
{
    qv::testing::TraceCapture trace;
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    {
        DockerHelper missing(nullptr, SocketPath().c_str());
        EXPECT_FALSE(NT_SUCCESS(missing.GetContainerInfo(m_Id, false, &info, &reason)));
        EXPECT_EQ(reason, OCI_REASON_DOCKER_FAILED);
    }
    FakeEngine engine(SocketPath());
    ASSERT_TRUE(engine.Ok());
    DockerHelper docker(nullptr, SocketPath().c_str());
    reason = 0;
    EXPECT_EQ(docker.GetContainerInfo(m_Id, false, &info, &reason), static_cast<NTSTATUS>(0xC0000272));
    EXPECT_EQ(reason, OCI_REASON_DOCKER_FAILED);
    EXPECT_TRUE(trace.Contains("Invalid Status Code: 404"));
    EXPECT_EQ(info, nullptr);

    engine.Add({"GET /images/", FakeEngine::Ok200("{\"RepoTags\":[\"a\""), 0});
    ImageInfo *image = nullptr;
    reason = 0;
    EXPECT_FALSE(NT_SUCCESS(docker.GetImageInfo(m_Id, &image, &reason)));
    EXPECT_EQ(reason, OCI_REASON_DOCKER_FAILED);
    EXPECT_EQ(image, nullptr);
}

TEST_F(DockerHelperTest, SilentEngineTimesOut)
{
    FakeEngine engine(SocketPath());
    ASSERT_TRUE(engine.Ok());
    engine.Add({"GET /version", "", 0});
    engine.Add({"GET /containers/", "", 0});
    DockerHelper docker(nullptr, SocketPath().c_str());
    // Milliseconds a call took.
    const auto timed = [](const auto &call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    EngineInfo *info = nullptr;
    const auto engineSpent = timed([&] { EXPECT_EQ(docker.GetEngineInfo(&info), STATUS_IO_TIMEOUT); });
    EXPECT_EQ(info, nullptr);
    ContainerInfo *container = nullptr;
    USHORT reason = 0;
    const auto containerSpent =
        timed([&] { EXPECT_EQ(docker.GetContainerInfo(m_Id, false, &container, &reason), STATUS_IO_TIMEOUT); });
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(reason, OCI_REASON_DOCKER_FAILED);
    // The 2-s receive limit, once for the whole answer.
    for (const auto spent : {engineSpent, containerSpent}) {
        EXPECT_GE(spent, 1990);
        EXPECT_LT(spent, 3500) << "not a limit per read and another for the wait after it";
    }
}

TEST_F(DockerHelperTest, ImageAndEngineReplies)
{
    FakeEngine engine(SocketPath());
    ASSERT_TRUE(engine.Ok());
    engine.Add({"GET /images/",
                FakeEngine::Ok200(R"({"RepoTags":["nginx:1","nginx:latest"],"RepoDigests":["nginx@sha256:aa"],)"
                                  R"("ContainerConfig":{"Labels":{"a":"1"}},"Config":{"Labels":{"b":"2"}}})"),
                3});
    engine.Add({"GET /version", FakeEngine::Ok200(R"({"Version":"24.0.7","Components":[{"Version":"x"}]})"), 0});
    engine.Add({"GET /info", FakeEngine::Ok200(R"({"ID":"q"})"), 0});
    DockerHelper docker(nullptr, SocketPath().c_str());
    ImageInfo *image = nullptr;
    USHORT reason = 99;
    ASSERT_EQ(docker.GetImageInfo(m_Id, &image, &reason), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(image->RepoTags), "nginx:1|nginx:latest");
    EXPECT_EQ(Narrow(image->RepoDigests), "nginx@sha256:aa");
    EXPECT_EQ(Narrow(image->Labels), "a:1");
    FreeImageInfo(image);
    EngineInfo *info = nullptr;
    qv::testing::TraceCapture trace;
    ASSERT_EQ(docker.GetEngineInfo(&info), STATUS_SUCCESS) << trace.Text();
    EXPECT_EQ(Narrow(info->Version), "24.0.7");
    EXPECT_EQ(info->IndexServerAddress.Length, 0);
    FreeEngineInfo(info);
}

TEST(DockerImageIdTest, DigestsWithOrWithoutThePrefix)
{
    const std::string digits(64, 'a');
    const char *out = nullptr;
    EXPECT_EQ(DockerImageIdDigits(digits.data(), 64, &out), STATUS_SUCCESS);
    const std::string prefixed = "sha256:" + digits;
    EXPECT_EQ(DockerImageIdDigits(prefixed.data(), 71, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, prefixed.data() + 7);
    EXPECT_EQ(DockerImageIdDigits("abc", 3, &out), STATUS_INVALID_PARAMETER);
    const std::string bad = "sha256:" + std::string(63, 'a') + "z";
    EXPECT_EQ(DockerImageIdDigits(bad.data(), 71, &out), STATUS_INVALID_PARAMETER);
}

} // namespace
