// The containerd client against a stand-in ctr: the socket and namespace it
// settles on, the argument vectors, the readers of ctr's outputs, the growing
// output buffer and the failure reasons.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/text/strings.h"
#include "visibility/containers/containerd_helper.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/tests/fake_tool.h"
#include "visibility/containers/tests/test_strings.h"

namespace {

using qv::testing::FakeEngine;

const std::string kId = "c0ffee" + std::string(58, '0');
const std::string kDigest = std::string(64, 'a');

TEST(CtrReadersTest, VersionTaskAndContentLines)
{
    struct VersionCase {
        const char *Text;
        NTSTATUS Status;
        const char *Value;
    };
    const VersionCase versions[] = {
        {"Client:\n  Version:  v1.7.2\nServer:\n  Version:  v1.7.1\n  UUID: x\n", STATUS_SUCCESS, "v1.7.1"},
        {"Server:\n  Version:\tv2 rc\r\n", STATUS_SUCCESS, "v2 rc"},
        {"Client:\n  Version:  v1.7.2\n", STATUS_NOT_FOUND, nullptr},
        {"Server:\n  Revision: 1\n", STATUS_NOT_FOUND, nullptr},
    };
    for (const VersionCase &c : versions) {
        const char *value = nullptr;
        ULONG length = 0;
        EXPECT_EQ(ReadCtrVersion(c.Text, static_cast<ULONG>(strlen(c.Text)), &value, &length), c.Status) << c.Text;
        if (c.Value != nullptr) {
            EXPECT_EQ(std::string(value, length), c.Value);
        }
    }
    struct PidCase {
        std::string Text;
        NTSTATUS Status;
        ULONG Pid;
    };
    const std::string header = "TASK    PID    STATUS\n";
    const PidCase pids[] = {
        {header + "other 5 RUNNING\n" + kId + "    4242    RUNNING\n", STATUS_SUCCESS, 4242},
        {header + kId + "    0    STOPPED\n", STATUS_UNSUCCESSFUL, 0},
        {header + kId + "    77", STATUS_UNSUCCESSFUL, 0}, // no white space after the number
        {header + kId + "    RUNNING\n", STATUS_UNSUCCESSFUL, 0},
        {header + kId + "  99999999999 RUNNING\n", STATUS_UNSUCCESSFUL, 0},
        {header + "other 5 RUNNING\n", STATUS_NOT_FOUND, 0},
    };
    for (const PidCase &c : pids) {
        ULONG pid = 0;
        EXPECT_EQ(ReadTaskPid(c.Text.data(), static_cast<ULONG>(c.Text.size()), kId.c_str(), &pid), c.Status) << c.Text;
        EXPECT_EQ(pid, c.Pid);
    }
    struct DigestCase {
        std::string Text;
        NTSTATUS Status;
        std::string Value;
    };
    const std::string table = "DIGEST  SIZE  AGE  LABELS\n";
    const DigestCase digests[] = {
        {table + "sha256:" + kDigest + " 1kB 1d containerd.io/gc.ref.snapshot.overlayfs=sha256:p1\n", STATUS_SUCCESS,
         kDigest},
        {table + "  sha256:" + kDigest + "\t1kB overlayfs=sha256:p1,x=y\n", STATUS_SUCCESS, kDigest},
        {table + "md5:abc 1kB overlayfs=sha256:p1\n", STATUS_UNSUCCESSFUL, ""},
        {table + "sha256:" + kDigest + " 1kB overlayfs=sha256:p2\n", STATUS_NOT_FOUND, ""},
        {std::string(5000, 'x') + "\nsha256:" + kDigest + " overlayfs=sha256:p1", STATUS_SUCCESS, kDigest},
    };
    for (const DigestCase &c : digests) {
        const char *value = nullptr;
        ULONG length = 0;
        EXPECT_EQ(
            ReadContentDigest(c.Text.data(), static_cast<ULONG>(c.Text.size()), "overlayfs=sha256:p1", &value, &length),
            c.Status)
            << c.Text;
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(std::string(value, length), c.Value);
        }
    }
}

TEST(CtrReadersTest, SnapshotParentAndImageTable)
{
    const struct {
        const char *Text;
        NTSTATUS Status;
        const char *Parent;
    } parents[] = {
        {R"({"Kind":"Active","Name":"c","Parent":"sha256:p1","Labels":{"Parent":"no"}})", STATUS_SUCCESS, "sha256:p1"},
        {R"({"Kind":"Active","Labels":{"Parent":"nested only"}})", STATUS_NOT_FOUND, nullptr},
        {R"({"Parent":7})", STATUS_UNSUCCESSFUL, nullptr},
        {R"({"Parent":"a"}}})", STATUS_UNSUCCESSFUL, nullptr},
    };
    for (const auto &c : parents) {
        const char *value = nullptr;
        ULONG length = 0;
        const NTSTATUS status = ReadSnapshotParent(c.Text, static_cast<ULONG>(strlen(c.Text)), &value, &length);
        if (c.Parent != nullptr) {
            ASSERT_EQ(status, STATUS_SUCCESS) << c.Text;
            EXPECT_EQ(std::string(value, length), c.Parent);
        } else {
            EXPECT_FALSE(NT_SUCCESS(status)) << c.Text;
        }
    }
    const std::string header = "REF TYPE DIGEST SIZE PLATFORMS LABELS\n";
    const struct {
        std::string Text;
        NTSTATUS Status;
        const char *Tags;
        const char *Digests;
        const char *Labels;
    } images[] = {
        {header + "docker.io/nginx:1 application/vnd.oci.image.index.v1+json sha256:" + kDigest +
             " 1.2 MiB linux/amd64 io.cri-containerd.image=managed\n",
         STATUS_SUCCESS, "docker.io/nginx:1", "sha256:", "io.cri-containerd.image=managed"},
        {header + "nginx:1 app sha256:" + kDigest + " 1 MiB linux/amd64 -\n", STATUS_SUCCESS, "nginx:1", "sha256:", ""},
        {header + "nginx:1 app md5:x 1 MiB linux/amd64 -\n", STATUS_UNSUCCESSFUL, "", "", ""},
        {header, STATUS_UNSUCCESSFUL, "", "", ""},
        {header + "nginx:1\n", STATUS_UNSUCCESSFUL, "", "", ""},
    };
    for (const auto &c : images) {
        ImageInfo *info = AllocateImageInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(ReadImageList(c.Text.data(), static_cast<ULONG>(c.Text.size()), info), c.Status) << c.Text;
        EXPECT_EQ(Narrow(info->RepoTags), c.Tags);
        EXPECT_EQ(Narrow(info->RepoDigests).substr(0, 7), c.Digests);
        EXPECT_EQ(Narrow(info->Labels), c.Labels);
        FreeImageInfo(info);
    }
}

class ContainerdHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "ctr runs with set credentials, which needs root";
        }
        unsetenv("CTR_CONTAINER_RUNTIME_ENDPOINT");
        unsetenv("CTR_NAMESPACE");
        ContainerdHelper::SetTaskPauseForTest(1);
        CtrOutputSize = CTR_INITIAL_OUTPUT_SIZE;
    }
    void TearDown() override
    {
        unsetenv("CTR_CONTAINER_RUNTIME_ENDPOINT");
        unsetenv("CTR_NAMESPACE");
        ContainerdHelper::SetTaskPauseForTest(300);
        CtrOutputSize = CTR_INITIAL_OUTPUT_SIZE;
    }
    std::string Words(const std::string &socket, const std::string &rest, const char *ns = "k8s.io") const
    {
        return "-a " + socket + " -n " + ns + " " + rest;
    }
    // A container whose description, snapshot, content and task are known.
    void ReplyContainer(const std::string &socket, const std::string &description, const std::string &pid = "4242")
    {
        m_Tool.Reply(Words(socket, "c info " + kId), description);
        m_Tool.Reply(Words(socket, "snapshot info " + kId), R"({"Kind":"Active","Parent":"sha256:p1"})");
        m_Tool.Reply(Words(socket, "content ls"), "DIGEST SIZE AGE LABELS\nsha256:" + std::string(64, 'f') +
                                                      " 1kB 1d x=y\nsha256:" + kDigest +
                                                      " 1kB 1d containerd.io/gc.ref.snapshot.overlayfs=sha256:p1\n");
        m_Tool.Reply(Words(socket, "t ls"),
                     "TASK PID STATUS\nweb-0 31 RUNNING\n" + kId + "    " + pid + "    RUNNING\n");
    }

    FakeTool m_Tool{"ctr"};
    std::string m_Dir = fs::path(m_Tool.Candidates()[0]).parent_path().string();
    std::string m_Standard = m_Dir + "/containerd.sock";
    std::string m_K3s = m_Dir + "/k3s.sock";
    std::string m_Garden = m_Dir + "/garden.sock";
    const char *m_Sockets[4] = {m_Standard.c_str(), m_K3s.c_str(), m_Garden.c_str(), nullptr};
    UCHAR m_Id[OCI_ID_SIZE] = {0xC0, 0xFF, 0xEE};
};

TEST_F(ContainerdHelperTest, SocketNamespaceAndBinary)
{
    FakeEngine garden(m_Garden);
    ASSERT_TRUE(garden.Ok());
    {
        ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
        ASSERT_TRUE(ctr.Ready());
        EXPECT_EQ(std::string(ctr.RuntimeEndpoint()), m_Garden);
        EXPECT_EQ(std::string(ctr.Namespace()), "garden");
    }
    FakeEngine k3s(m_K3s);
    ASSERT_TRUE(k3s.Ok());
    const std::string given = m_Dir + "/given.sock";
    FakeEngine other(given);
    ASSERT_TRUE(other.Ok());
    struct Case {
        const char *Endpoint; // CTR_CONTAINER_RUNTIME_ENDPOINT, null: unset
        const char *Namespace;
        std::string Socket;
        std::string Ns;
    };
    const std::string prefixed = "unix://" + given;
    const Case cases[] = {
        {nullptr, nullptr, m_K3s, "k8s.io"},
        {prefixed.c_str(), nullptr, given, "k8s.io"},
        {given.c_str(), "moby", given, "moby"},
        {m_Tool.Candidates()[0], nullptr, m_K3s, "k8s.io"}, // not a socket: the candidate stays
    };
    for (const Case &c : cases) {
        if (c.Endpoint != nullptr) {
            setenv("CTR_CONTAINER_RUNTIME_ENDPOINT", c.Endpoint, 1);
        }
        if (c.Namespace != nullptr) {
            setenv("CTR_NAMESPACE", c.Namespace, 1);
        }
        ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
        EXPECT_TRUE(ctr.Ready());
        EXPECT_EQ(std::string(ctr.RuntimeEndpoint()), c.Socket);
        EXPECT_EQ(std::string(ctr.Namespace()), c.Ns);
        unsetenv("CTR_CONTAINER_RUNTIME_ENDPOINT");
        unsetenv("CTR_NAMESPACE");
    }
    // No trusted ctr: reason 3 at once, nothing runs.
    const char *const none[] = {"/nonexistent/ctr", nullptr};
    ContainerdHelper missing(none, m_Sockets);
    EXPECT_FALSE(missing.Ready());
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    EXPECT_EQ(missing.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(reason, OCI_REASON_NO_CTR);
    ImageInfo *image = nullptr;
    EXPECT_EQ(missing.GetImageInfo(nullptr, &image, &reason), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(reason, OCI_REASON_NO_CTR);
}

TEST_F(ContainerdHelperTest, NoSocketGivesReason8)
{
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    EXPECT_FALSE(ctr.Ready());
    EXPECT_EQ(ctr.RuntimeEndpoint(), nullptr);
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    EXPECT_EQ(ctr.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(reason, OCI_REASON_NO_CONTAINERD_ENDPOINT);
    EngineInfo *engine = nullptr;
    EXPECT_EQ(ctr.GetEngineInfo(&engine), STATUS_INTERNAL_ERROR);
}

TEST_F(ContainerdHelperTest, ContainerLookupFillsTheRecord)
{
    FakeEngine socket(m_Standard);
    ASSERT_TRUE(socket.Ok());
    ReplyContainer(
        m_Standard,
        R"({"ID":")" + kId +
            R"(","Labels":{"io.kubernetes.container.name":"web","tier":"front"},)"
            R"("Image":"docker.io/library/nginx:1","Spec":{"root":{"readonly":true},)"
            R"("process":{"terminal":true,"user":{"uid":1000,"gid":1001},"env":["PATH=/bin","A=b"]},)"
            R"("linux":{"cgroupsPath":"kubepods:cri:x","resources":{"devices":[{"allow":true,"access":"rwm"}]}}}})");
    m_Tool.Reply(Words(m_Standard, "version"), "Client:\n  Version:  v9\nServer:\n  Version:  v1.7.1\n");
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    ASSERT_TRUE(ctr.Ready());
    for (bool compliance : {false, true}) {
        ContainerInfo *info = nullptr;
        USHORT reason = 7;
        ASSERT_EQ(ctr.GetContainerInfo(m_Id, nullptr, compliance, &info, &reason), STATUS_SUCCESS) << m_Tool.Log();
        EXPECT_EQ(reason, OCI_REASON_NONE);
        EXPECT_EQ(Narrow(info->Id), kId);
        EXPECT_EQ(Narrow(info->Name), "web");
        EXPECT_EQ(Narrow(info->Image), kDigest);
        EXPECT_EQ(info->Pid, 4242u);
        EXPECT_EQ(info->Privileged, 1);
        EXPECT_EQ(info->ReadonlyRootfs, 1);
        EXPECT_EQ(info->Tty, 1);
        EXPECT_EQ(Narrow(info->User), "1000:1001");
        EXPECT_EQ(Narrow(info->Env), "PATH=/bin|A=b");
        EXPECT_EQ(Narrow(info->ConfigImage), "docker.io/library/nginx:1");
        EXPECT_EQ(Narrow(info->CgroupPath), "kubepods:cri:x");
        EXPECT_EQ(info->ComplianceResult & 1, compliance ? 1u : 0u);
        FreeContainerInfo(info);
    }
    EngineInfo *engine = nullptr;
    ASSERT_EQ(ctr.GetEngineInfo(&engine), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(engine->Version), "v1.7.1");
    FreeEngineInfo(engine);
    // The request's name replaces the id, and a description without the
    // name label takes its id as the name.
    const std::string named = "web-0";
    m_Tool.Reply(Words(m_Standard, "c info web-0"), R"({"ID":"web-0"})");
    std::u16string wide(named.begin(), named.end());
    UNICODE_STRING name = {static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                           reinterpret_cast<PWSTR>(wide.data())};
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    ASSERT_EQ(ctr.GetContainerInfo(m_Id, &name, false, &info, &reason), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(Narrow(info->Name), "web-0");
    EXPECT_EQ(info->Pid, 31u);
    EXPECT_EQ(Narrow(info->Image), ""); // no snapshot of that name
    FreeContainerInfo(info);
}

TEST_F(ContainerdHelperTest, GardenSkipsTheImageAndHasAnEmptyEngineRecord)
{
    FakeEngine socket(m_Garden);
    ASSERT_TRUE(socket.Ok());
    m_Tool.Reply(Words(m_Garden, "c info " + kId, "garden"), R"({"ID":")" + kId + R"("})");
    m_Tool.Reply(Words(m_Garden, "t ls", "garden"), kId + " 9 RUNNING\n");
    m_Tool.Reply(Words(m_Garden, "info", "garden"), "{}");
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    ASSERT_EQ(ctr.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(Narrow(info->Image), "");
    EXPECT_EQ(info->Pid, 9u);
    FreeContainerInfo(info);
    EngineInfo *engine = nullptr;
    ASSERT_EQ(ctr.GetEngineInfo(&engine), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(engine->Version.Length, 0);
    FreeEngineInfo(engine);
    EXPECT_EQ(m_Tool.Log().find("snapshot"), std::string::npos);
}

TEST_F(ContainerdHelperTest, FailuresGiveReasons9And6)
{
    FakeEngine socket(m_Standard);
    ASSERT_TRUE(socket.Ok());
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    ContainerInfo *info = nullptr;
    USHORT reason = 0;
    // Unknown container: ctr exits 1.
    EXPECT_EQ(ctr.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason, OCI_REASON_CTR_FAILED);
    // Process id 0 on the task line.
    ReplyContainer(m_Standard, R"({"ID":")" + kId + R"("})", "0");
    EXPECT_EQ(ctr.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason, OCI_REASON_CTR_FAILED);
    EXPECT_EQ(info, nullptr);
    // A ctr that the filter kills: reason 6.
    m_Tool.Reply(Words(m_Standard, "i ls name=="), "!forbidden");
    ImageInfo *image = nullptr;
    EXPECT_EQ(ctr.GetImageInfo(nullptr, &image, &reason), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason, OCI_REASON_SECCOMP_KILL);
}

TEST_F(ContainerdHelperTest, TheOutputGrowsOnceAndKeepsItsSize)
{
    FakeEngine socket(m_Standard);
    ASSERT_TRUE(socket.Ok());
    // About 3 MiB of a member nobody reads.
    std::string pad;
    for (int i = 0; i < 30000; ++i) {
        pad += (i != 0 ? ",\"" : "\"") + std::string(100, 'p') + "\"";
    }
    const std::string big = R"({"ID":")" + kId + R"(","Extensions":[)" + pad + "]}";
    ReplyContainer(m_Standard, big);
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    auto count = [&] {
        const std::string log = m_Tool.Log();
        size_t n = 0;
        for (size_t at = log.find(" c info "); at != std::string::npos; at = log.find(" c info ", at + 1)) {
            ++n;
        }
        return n;
    };
    // The whole description is read and searched, compliance too.
    ContainerInfo *info = nullptr;
    USHORT reason = 9;
    ASSERT_EQ(ctr.GetContainerInfo(m_Id, nullptr, true, &info, &reason), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(reason, OCI_REASON_NONE);
    EXPECT_EQ(Narrow(info->Id), kId);
    EXPECT_EQ(info->Pid, 4242u);
    EXPECT_EQ(info->ComplianceResult & 1, 1u);
    FreeContainerInfo(info);
    EXPECT_EQ(CtrOutputSize, 4u << 20);
    EXPECT_EQ(count(), 4u); // 512 KiB, 1, 2 and 4 MiB
    // A later lookup starts at 4 MiB: one run.
    info = nullptr;
    ASSERT_EQ(ctr.GetContainerInfo(m_Id, nullptr, false, &info, &reason), STATUS_SUCCESS);
    FreeContainerInfo(info);
    EXPECT_EQ(count(), 5u);
    EXPECT_EQ(CtrOutputSize, 4u << 20);
}

TEST_F(ContainerdHelperTest, ImageListByNameAndAnEmptyName)
{
    FakeEngine socket(m_Standard);
    ASSERT_TRUE(socket.Ok());
    const std::string header = "REF TYPE DIGEST SIZE PLATFORMS LABELS\n";
    m_Tool.Reply(Words(m_Standard, "i ls name==nginx:1"),
                 header + "nginx:1 app sha256:" + kDigest + " 1 MiB linux/amd64 a=b\n");
    m_Tool.Reply(Words(m_Standard, "i ls name=="), header + "busybox:1 app sha256:" + kDigest + " 1 MiB linux -\n");
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    const std::u16string wide = u"nginx:1";
    UNICODE_STRING name = {static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                           const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(wide.data()))};
    UNICODE_STRING empty = {};
    const struct {
        PCUNICODE_STRING Name;
        const char *Tags;
        const char *Labels;
    } cases[] = {{&name, "nginx:1", "a=b"}, {&empty, "busybox:1", ""}, {nullptr, "busybox:1", ""}};
    for (const auto &c : cases) {
        ImageInfo *info = nullptr;
        USHORT reason = 9;
        ASSERT_EQ(ctr.GetImageInfo(c.Name, &info, &reason), STATUS_SUCCESS) << m_Tool.Log();
        EXPECT_EQ(reason, OCI_REASON_NONE);
        EXPECT_EQ(Narrow(info->RepoTags), c.Tags);
        EXPECT_EQ(Narrow(info->RepoDigests), "sha256:" + kDigest);
        EXPECT_EQ(Narrow(info->Labels), c.Labels);
        FreeImageInfo(info);
    }
}

TEST_F(ContainerdHelperTest, AnEndpointIsOneArgumentWhateverItHolds)
{
    const std::string odd = m_Dir + "/a b;$(touch x)`id`";
    FakeEngine socket(odd);
    ASSERT_TRUE(socket.Ok());
    setenv("CTR_CONTAINER_RUNTIME_ENDPOINT", odd.c_str(), 1);
    m_Tool.Reply(Words(odd, "version"), "Server:\n  Version:  v1\n");
    ContainerdHelper ctr(m_Tool.Candidates(), m_Sockets);
    EngineInfo *engine = nullptr;
    ASSERT_EQ(ctr.GetEngineInfo(&engine), STATUS_SUCCESS) << m_Tool.Log();
    EXPECT_EQ(Narrow(engine->Version), "v1");
    FreeEngineInfo(engine);
    EXPECT_FALSE(fs::exists(fs::path("x")));
}

} // namespace
