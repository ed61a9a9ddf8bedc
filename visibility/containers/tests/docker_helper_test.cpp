// The Docker client against a fake engine on a Unix socket.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "runtime/formats/json_tokenizer.h"
#include "runtime/testing/json_reference_tokenizer.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/containers/docker_helper.h"
#include "visibility/containers/testing/fake_engine.h"
#include "visibility/containers/testing/nginx_container_json.h"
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

// The record's strings (whether each has a buffer, its units) and values.
std::string Describe(const ContainerInfo &info)
{
    std::string out;
    auto text = [&](const char *name, const UNICODE_STRING &s) {
        out += name;
        if (s.Buffer == nullptr) {
            out += "=none;";
            return;
        }
        out += "=";
        for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) {
            out += std::to_string(s.Buffer[i]) + ".";
        }
        out += ";";
    };
    text("Id", info.Id);
    text("Name", info.Name);
    text("Image", info.Image);
    text("Mounts", info.Mounts);
    text("User", info.User);
    text("ConfigImage", info.ConfigImage);
    text("Labels", info.Labels);
    text("Env", info.Env);
    text("CgroupPath", info.CgroupPath);
    text("Links", info.Links);
    text("Devices", info.Devices);
    text("IPAddress", info.IPAddress);
    text("Mount", info.Parse.Mount);
    text("Device", info.Parse.Device);
    for (ULONG value : {ULONG{info.Tty}, ULONG{info.OOMKilled}, info.Pid, ULONG{info.PublishAllPorts},
                        ULONG{info.Privileged}, ULONG{info.ReadonlyRootfs}, ULONG{info.OomKillDisable}, info.IPv4,
                        info.ComplianceResult, info.Parse.Depth, ULONG{info.Parse.InConfig}, ULONG{info.Parse.InState},
                        ULONG{info.Parse.InHostConfig}, ULONG{info.Parse.InNetworkSettings}}) {
        out += std::to_string(value) + ",";
    }
    return out;
}

// Where the reader's list pointers point, as field offsets in the record.
std::string Targets(const ContainerInfo &info)
{
    auto at = [&](const void *p) {
        return p == nullptr ? std::string("none")
                            : std::to_string(static_cast<const char *>(p) - reinterpret_cast<const char *>(&info));
    };
    return at(info.Parse.LabelsTarget) + "/" + at(info.Parse.ListTarget);
}

// A reply read by the product's path and by the callback over the tokenizer
// as first written: the same result and the same record.
void ExpectSameReading(const std::string &reply)
{
    ContainerInfo *actual = AllocateContainerInfo();
    ContainerInfo *expected = AllocateContainerInfo();
    ASSERT_NE(actual, nullptr);
    ASSERT_NE(expected, nullptr);
    const auto length = static_cast<ULONG>(reply.size());
    const NTSTATUS status = DockerReadContainerReply(reply.data(), length, actual);
    const NTSTATUS reference =
        qv::testing::ReferenceJsonParse(reply.data(), length, DockerContainerJsonCallback, expected);
    EXPECT_EQ(status, reference) << reply;
    EXPECT_EQ(Describe(*actual), Describe(*expected)) << reply;
    EXPECT_EQ(Targets(*actual), Targets(*expected)) << reply;
    FreeContainerInfo(actual);
    FreeContainerInfo(expected);
}

// Recorded replies, compact and indented, with texts that are not plain
// ASCII, and each of them edited at random places.
TEST(DockerReplyReadingTest, SameRecordsAsTheCallbackOverTheFirstTokenizer)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    const std::string inspect = qv::testing::NginxContainerJson();
    const std::string indented = R"({
  "Id" : "abc",
  "Name": "/caf\u00e9",
  "State": { "Pid": 17, "OOMKilled": true },
  "HostConfig": {
    "Privileged": true, "OomKillDisable": true, "PublishAllPorts": true, "ReadonlyRootfs": true,
    "Cgroup": "host", "Links": [ "a:b", "c:d" ],
    "Devices": [ { "PathOnHost": "/dev/fuse", "PathInContainer": "/dev/fuse", "CgroupPermissions": "rwm" },
                 { "PathOnHost": "/dev/kvm" } ]
  },
  "Mounts": [ { "Type": "volume", "Source": "/v\"x", "RW": false }, { "Type": "bind" } ],
  "Config": { "User": "1000:1000", "Image": "img", "Tty": true,
              "Env": [ "LANG=caf)"
                                 "\xC3\xA9"
                                 R"(", "", "X=\u0041" ],
              "Labels": { "k)"
                                 "\xE6\x97\xA5"
                                 R"(": "v", "": "", "n": 1 } },
  "NetworkSettings": { "IPAddress": "10.0.0.300" }
}
)";
    std::vector<std::string> replies = {kContainerReply,
                                        inspect,
                                        indented,
                                        R"({"Config":{"Env":[{"a":"b"},["c"]],"Labels":{"x":{"y":"z"}}}})",
                                        R"({"Mounts":[{"Type":"t"}],"Mounts":[{"Type":"u"}]})",
                                        "[]",
                                        ""};
    std::mt19937 random(121);
    static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', 't', '\0', '\xC3', 'x'};
    const size_t recorded = replies.size();
    for (size_t r = 0; r < recorded; ++r) {
        for (int m = 0; m < 400 && !replies[r].empty(); ++m) {
            std::string edited = replies[r];
            for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !edited.empty(); --edits) {
                const size_t at = random() % edited.size();
                switch (random() % 4) {
                case 0:
                    edited[at] = kBytes[random() % sizeof(kBytes)];
                    break;
                case 1:
                    edited.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    edited.insert(at, 1, kBytes[random() % sizeof(kBytes)]);
                    break;
                default:
                    edited.resize(at);
                    break;
                }
            }
            replies.push_back(edited);
        }
    }
    for (const std::string &reply : replies) {
        ExpectSameReading(reply);
    }
    EXPECT_EQ(pool.Objects(QV_TAG_STRING), 0);
}

// Keys one level below a section are not the section's members: objects
// such as HostConfig's "Annotations" hold keys the container's creator picks.
TEST(DockerReplyReadingTest, SectionMembersOnlyAtTheirOwnDepth)
{
    struct Case {
        const char *What;
        const char *Reply;
        std::string (*Read)(const ContainerInfo &);
        const char *Expected;
    };
    const Case cases[] = {
        {"Annotations after the real Cgroup", R"({"HostConfig":{"Cgroup":"host","Annotations":{"Cgroup":"x"}}})",
         [](const ContainerInfo &i) { return Narrow(i.CgroupPath); }, "host"},
        {"Annotations alone", R"({"HostConfig":{"Annotations":{"Cgroup":"x"}}})",
         [](const ContainerInfo &i) { return Narrow(i.CgroupPath); }, ""},
        {"a nested User", R"({"Config":{"User":"1000","Healthcheck":{"User":"0"}}})",
         [](const ContainerInfo &i) { return Narrow(i.User); }, "1000"},
        {"a nested Image", R"({"Config":{"Image":"a","X":{"Image":"b"}}})",
         [](const ContainerInfo &i) { return Narrow(i.ConfigImage); }, "a"},
        {"a network's IPAddress", R"({"NetworkSettings":{"Networks":{"n":{"IPAddress":"10.9.9.9"}}}})",
         [](const ContainerInfo &i) { return Narrow(i.IPAddress) + "/" + std::to_string(i.IPv4); }, "/0"},
        {"a nested Privileged", R"({"HostConfig":{"Privileged":false,"X":{"Privileged":true}}})",
         [](const ContainerInfo &i) { return std::to_string(i.Privileged); }, "0"},
        {"a nested OOMKilled", R"({"State":{"Health":{"OOMKilled":true}}})",
         [](const ContainerInfo &i) { return std::to_string(i.OOMKilled); }, "0"},
        {"a nested Tty", R"({"Config":{"X":{"Tty":true}}})",
         [](const ContainerInfo &i) { return std::to_string(i.Tty); }, "0"},
        {"a nested Pid", R"({"State":{"Pid":7,"Health":{"Pid":9}}})",
         [](const ContainerInfo &i) { return std::to_string(i.Pid); }, "7"},
        {"a nested Labels", R"({"Config":{"X":{"Labels":{"k":"v"}},"Labels":{"a":"1"}}})",
         [](const ContainerInfo &i) { return Narrow(i.Labels); }, "a:1"},
        {"a nested Env", R"({"Config":{"X":{"Env":["E=1"]},"Env":["A=1"]}})",
         [](const ContainerInfo &i) { return Narrow(i.Env); }, "A=1"},
        {"nested Links and Devices", R"({"HostConfig":{"X":{"Links":["l"],"Devices":[{"PathOnHost":"/dev/x"}]}}})",
         [](const ContainerInfo &i) { return Narrow(i.Links) + "/" + Narrow(i.Devices); }, "/"},
        {"the members themselves",
         R"({"Id":"i","HostConfig":{"Cgroup":"c","Privileged":true},"State":{"Pid":3},)"
         R"("NetworkSettings":{"IPAddress":"10.0.0.1"}})",
         [](const ContainerInfo &i) {
             return Narrow(i.Id) + Narrow(i.CgroupPath) + std::to_string(i.Privileged) + std::to_string(i.Pid) +
                    Narrow(i.IPAddress);
         },
         "ic1310.0.0.1"},
    };
    for (const Case &c : cases) {
        ContainerInfo *info = AllocateContainerInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(DockerReadContainerReply(c.Reply, static_cast<ULONG>(strlen(c.Reply)), info), STATUS_SUCCESS)
            << c.What;
        EXPECT_EQ(c.Read(*info), c.Expected) << c.What;
        FreeContainerInfo(info);
        ExpectSameReading(c.Reply);
    }

    // Image labels: Config's own "Labels" only, and strings after a nested
    // one are not labels.
    const char *image = R"({"Config":{"Healthcheck":{"Labels":{"k":"v"},"Test":"x"},"Labels":{"a":"1"}}})";
    ImageInfo *info = AllocateImageInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(JsonParse(image, static_cast<ULONG>(strlen(image)), DockerImageJsonCallback, info), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(info->Labels), "a:1");
    FreeImageInfo(info);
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
