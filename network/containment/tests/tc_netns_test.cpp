// Traffic-control helpers against the kernel, always inside a network
// namespace of the test's own with a veth pair and its own sysfs mount: a
// forked child makes both, runs the helpers and reports what failed.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "network/containment/bpf_network_interface.h"
#include "network/containment/netcontain_object.h"
#include "network/containment/tc_filters.h"

namespace {

// Findings of the child, one line each; "SKIP " first means the namespace
// could not be made.
class Findings {
public:
    void Check(bool ok, const std::string &what)
    {
        if (!ok) {
            m_Text += what + "\n";
        }
    }
    void Skip(const std::string &why) { m_Text = "SKIP " + why; }
    const std::string &Text() const { return m_Text; }

private:
    std::string m_Text;
};

ULONG ProgramId(int fd)
{
    bpf_prog_info info{};
    __u32 length = sizeof(info);
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

void InNamespace(Findings &f)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        f.Skip("unshare(CLONE_NEWNET | CLONE_NEWNS) failed");
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        f.Skip("cannot make the mounts private");
        return;
    }
    char dir[] = "/tmp/qvncsys.XXXXXX";
    if (mkdtemp(dir) == nullptr || mount("sysfs", dir, "sysfs", 0, nullptr) != 0) {
        f.Skip("cannot mount sysfs");
        return;
    }
    const std::string classNet = std::string(dir) + "/class/net";
    if (system("ip link add nca0 type veth peer name ncb0 && ip link set nca0 up && ip link set ncb0 up") != 0) {
        f.Skip("cannot make a veth pair");
        return;
    }
    const ULONG a = if_nametoindex("nca0");
    const ULONG b = if_nametoindex("ncb0");
    f.Check(a != 0 && b != 0, "veth indexes");

    // The namespace's own sysfs: its veth pair, not the machine's eth0.
    NetSysfs sysfs(classNet.c_str());
    f.Check(std::filesystem::exists(classNet + "/nca0"), "nca0 in the namespace's sysfs");
    f.Check(!std::filesystem::exists(classNet + "/eth0"), "no eth0 in the namespace's sysfs");
    BOOLEAN isVirtual = FALSE;
    f.Check(IsVirtInterface(a, &isVirtual, sysfs) == STATUS_SUCCESS && isVirtual, "a veth is virtual");
    InterfaceIndexList physical;
    f.Check(ListPhysicalInterfaces(&physical, sysfs) == STATUS_SUCCESS && physical.Count() == 0,
            "no physical interface in the namespace");

    f.Check(CreateClsactQdisc(a) == STATUS_SUCCESS, "clsact created");
    f.Check(CreateClsactQdisc(a) == STATUS_OBJECT_NAME_EXISTS, "clsact already there");
    f.Check(CreateClsactQdisc(999999) == STATUS_UNSUCCESSFUL, "clsact on a missing interface");

    NetContainObject object;
    if (object.Load(NetContainVariant::V1) != STATUS_SUCCESS) {
        f.Check(false, "object load");
        return;
    }
    const ULONG ingressId = ProgramId(object.IngressFd());
    const ULONG egressId = ProgramId(object.EgressFd());
    f.Check(ingressId != 0 && egressId != 0 && ingressId != egressId, "program ids");

    LIBBPF_OPTS(bpf_tc_hook, ingress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_INGRESS);
    LIBBPF_OPTS(bpf_tc_hook, egress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_EGRESS);
    LIBBPF_OPTS(bpf_tc_opts, in, .prog_fd = object.IngressFd(), .priority = 1);
    LIBBPF_OPTS(bpf_tc_opts, out, .prog_fd = object.EgressFd(), .priority = 1);
    if (bpf_tc_attach(&ingress, &in) != 0 || bpf_tc_attach(&egress, &out) != 0) {
        f.Check(false, "attach");
        return;
    }

    ULONG handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_INGRESS, ingressId, &handle) == STATUS_SUCCESS && handle == in.handle,
            "ingress handle by program id");
    handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_EGRESS, egressId, &handle) == STATUS_SUCCESS && handle == out.handle,
            "egress handle by program id");
    handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_INGRESS, egressId, &handle) == STATUS_SUCCESS && handle == 0xDEAD,
            "another program's id leaves the handle alone");

    BOOLEAN found = FALSE;
    f.Check(HasTcFilter(a, TC_ATTACH_EGRESS, nullptr, &found) == STATUS_SUCCESS && found, "any filter on egress");
    f.Check(HasTcFilter(a, TC_ATTACH_EGRESS, &egressId, &found) == STATUS_SUCCESS && found, "egress filter by id");
    f.Check(HasTcFilter(a, TC_ATTACH_INGRESS, &egressId, &found) == STATUS_SUCCESS && !found,
            "no ingress filter with the egress id");
    f.Check(CreateClsactQdisc(b) == STATUS_SUCCESS, "clsact on the peer");
    f.Check(HasTcFilter(b, TC_ATTACH_INGRESS, nullptr, &found) == STATUS_SUCCESS && !found,
            "a hook without filters");

    in.flags = in.prog_fd = in.prog_id = 0;
    bpf_tc_detach(&ingress, &in);
    found = TRUE;
    f.Check(HasTcFilter(a, TC_ATTACH_INGRESS, &ingressId, &found) == STATUS_SUCCESS && !found,
            "gone after the detach");
    umount2(dir, MNT_DETACH);
    rmdir(dir);
}

TEST(TcNamespace, ClsactAndFiltersByProgramId)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) {
        GTEST_SKIP() << "needs ip (iproute2) for the veth pair";
    }
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipes[0]);
        libbpf_set_print(nullptr);
        Findings findings;
        InNamespace(findings);
        const std::string &text = findings.Text();
        ssize_t written = write(pipes[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipes[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipes[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(pipes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (text.rfind("SKIP ", 0) == 0) {
        GTEST_SKIP() << text.substr(5);
    }
    EXPECT_EQ(text, "") << "failed in the namespace:\n" << text;
}

} // namespace
