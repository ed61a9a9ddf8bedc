// The CRI-O client against a stand-in crictl: endpoints from the
// environment, the argument vector, the version and pod-list readers, the
// inspection forms and the failure reasons.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "visibility/containers/crio_helper.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/tests/fake_tool.h"
#include "visibility/containers/tests/test_strings.h"

namespace {

using qv::testing::FakeEngine;

const std::string kId = "c0ffee" + std::string(58, '0');

class CrioHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "crictl runs with set credentials, which needs root";
        }
        unsetenv("CRIO_CONTAINER_RUNTIME_ENDPOINT");
        unsetenv("CRIO_IMAGE_SERVICE_ENDPOINT");
    }
    void TearDown() override
    {
        unsetenv("CRIO_CONTAINER_RUNTIME_ENDPOINT");
        unsetenv("CRIO_IMAGE_SERVICE_ENDPOINT");
    }
    std::string Words(const std::string &endpoint, const std::string &rest) const
    {
        return "-r " + endpoint + " -i " + endpoint + " " + rest;
    }

    FakeTool m_Tool{"crictl"};
    std::string m_Dir = fs::path(m_Tool.Candidates()[0]).parent_path().string();
    UCHAR m_Id[OCI_ID_SIZE] = {0xC0, 0xFF, 0xEE};
};

TEST(FindKeyValueTest, LinesOfKeyColonValue)
{
    struct Case {
        const char *Text;
        const char *Key;
        NTSTATUS Status;
        const char *Value;
    };
    const Case cases[] = {
        {"RuntimeName: cri-o\n", "RuntimeName", STATUS_SUCCESS, "cri-o"},
        {"RuntimeName:\tcri-o tail", "RuntimeName", STATUS_SUCCESS, "cri-o"},
        {"RuntimeName:\nnext", "RuntimeName", STATUS_NOT_FOUND, nullptr},
        {"RuntimeNameX: a", "RuntimeName", STATUS_NOT_FOUND, nullptr},
        {"ID", "ID", STATUS_BUFFER_TOO_SMALL, nullptr},
        {"ID:", "ID", STATUS_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        ULONG position = 0;
        const char *value = nullptr;
        ULONG length = 0;
        const std::string text = c.Text;
        EXPECT_EQ(FindKeyValue(text.data(), static_cast<ULONG>(text.size()), &position, c.Key,
                               static_cast<ULONG>(strlen(c.Key)), &value, &length),
                  c.Status)
            << c.Text;
        if (c.Value != nullptr) {
            EXPECT_EQ(std::string(value, length), c.Value);
        }
    }
}

TEST_F(CrioHelperTest, EndpointsFromTheEnvironment)
{
    const std::string socket = m_Dir + "/crio.sock";
    FakeEngine listener(socket);
    ASSERT_TRUE(listener.Ok());
    const std::string missingDefault = m_Dir + "/none.sock";
    // Only the runtime variable: the default socket must exist too.
    setenv("CRIO_CONTAINER_RUNTIME_ENDPOINT", ("unix://" + socket).c_str(), 1);
    {
        CrioHelper crio(m_Tool.Candidates(), missingDefault.c_str());
        USHORT reason = 0;
        EXPECT_EQ(crio.CheckEndpoint(&reason), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reason, OCI_REASON_NO_CRIO_ENDPOINT);
    }
    setenv("CRIO_IMAGE_SERVICE_ENDPOINT", socket.c_str(), 1);
    {
        CrioHelper crio(m_Tool.Candidates(), missingDefault.c_str());
        USHORT reason = 9;
        EXPECT_EQ(crio.CheckEndpoint(&reason), STATUS_SUCCESS);
        EXPECT_EQ(reason, OCI_REASON_NONE);
        EXPECT_EQ(std::string(crio.RuntimeEndpoint()), "unix://" + socket);
    }
    // An image endpoint that is a regular file disables the client.
    setenv("CRIO_IMAGE_SERVICE_ENDPOINT", m_Tool.Candidates()[0], 1);
    {
        CrioHelper crio(m_Tool.Candidates(), socket.c_str());
        USHORT reason = 0;
        EXPECT_EQ(crio.CheckEndpoint(&reason), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reason, OCI_REASON_NO_CRIO_ENDPOINT);
    }
}

TEST_F(CrioHelperTest, AnEndpointIsOneArgumentWhateverItHolds)
{
    const std::string socket = m_Dir + "/a b;$(touch x)`id`";
    FakeEngine listener(socket);
    ASSERT_TRUE(listener.Ok());
    setenv("CRIO_CONTAINER_RUNTIME_ENDPOINT", socket.c_str(), 1);
    setenv("CRIO_IMAGE_SERVICE_ENDPOINT", socket.c_str(), 1);
    m_Tool.Reply(Words(socket, "version"), "Version:  0.1.0\nRuntimeName:  cri-o\nRuntimeVersion:  1.28.1\n");
    CrioHelper crio(m_Tool.Candidates());
    USHORT reason = 0;
    ASSERT_EQ(crio.CheckEndpoint(&reason), STATUS_SUCCESS);
    EngineInfo *info = nullptr;
    ASSERT_EQ(crio.GetEngineInfo(&info), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(Narrow(info->Version), "cri-o 1.28.1");
    FreeEngineInfo(info);
    // The filter lets crictl open files only for reading, so the stand-in
    // cannot log here; nothing of the endpoint ran as a command.
    EXPECT_FALSE(fs::exists(fs::path("/x")));
}

TEST_F(CrioHelperTest, PodSandboxesInspectionsAndReasons)
{
    const std::string socket = m_Dir + "/crio.sock";
    FakeEngine listener(socket);
    ASSERT_TRUE(listener.Ok());
    m_Tool.Reply(Words(socket, "pods --verbose"), "ID: " + kId + "\nName: pod\n");
    m_Tool.Reply(Words(socket, "inspect " + kId),
                 R"({"status":{"metadata":{"name":"web"},"image":{"image":"nginx:1"},"labels":{"a":"b"}},)"
                 R"("info":{"pid":321,"privileged":true,"runtimeSpec":{"annotations":{)"
                 R"("io.kubernetes.cri-o.TTY":"true","io.kubernetes.cri-o.IP.0":"10.0.0.5"},)"
                 R"("process":{"user":{"uid":1000,"gid":1001},"env":["PATH=/bin"]},"root":{"readonly":true}}}})");
    CrioHelper crio(m_Tool.Candidates(), socket.c_str());
    USHORT reason = 0;
    ASSERT_EQ(crio.CheckEndpoint(&reason), STATUS_SUCCESS);
    EXPECT_EQ(crio.IsPodSandbox(m_Id), STATUS_SUCCESS);
    UCHAR other[OCI_ID_SIZE] = {1};
    EXPECT_EQ(crio.IsPodSandbox(other), STATUS_UNSUCCESSFUL);
    ContainerInfo *info = nullptr;
    ASSERT_EQ(crio.InspectContainer(m_Id, &info, &reason), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(info->Name), "web");
    EXPECT_EQ(info->Pid, 321u);
    EXPECT_EQ(info->Tty, 1);
    EXPECT_EQ(info->ReadonlyRootfs, 1);
    EXPECT_EQ(Narrow(info->User), "1000:1001");
    EXPECT_EQ(Narrow(info->Env), "PATH=/bin");
    EXPECT_EQ(Narrow(info->Labels), "a:b");
    EXPECT_EQ(info->IPv4, 0x0A000005u);
    FreeContainerInfo(info);
    EXPECT_EQ(crio.InspectContainer(other, &info, &reason), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason, OCI_REASON_CRICTL_FAILED);
}

} // namespace
