#pragma once
// The kernel record tests' fixture: sarnel_bpf loaded by SarnelObject with a
// RingPoller that keeps every record, waits for the records a case expects,
// and readers of a record's TLVs; children that run a body or an exec, and
// the watched cgroup hierarchy. SuiteObject shares one loaded object between
// the cases of a suite.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "bpf/gpl/testing/sarnel_object.h"

namespace qv::bpf_records {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The TLVs of a record behind its fixed part, in order.
struct Tlv {
    uint16_t type;
    std::string value;
};

inline std::vector<Tlv> ReadTlvs(const Bytes &record, size_t fixed, uint32_t tlvSize)
{
    std::vector<Tlv> tlvs;
    size_t at = fixed;
    const size_t end = std::min(record.size(), fixed + tlvSize);
    while (at + 4 <= end) {
        tlv_t header{};
        memcpy(&header, record.data() + at, sizeof(header));
        if (at + 4 + header.length > end) {
            ADD_FAILURE() << "TLV " << header.type << " runs past the record";
            break;
        }
        tlvs.push_back({header.type, std::string(reinterpret_cast<const char *>(record.data() + at + 4), header.length)});
        at += 4 + header.length;
    }
    EXPECT_EQ(at, end) << "TLV area not consumed whole";
    return tlvs;
}

// ReadTlvs for a record whose TLVs end it: tlv_size must reach its last
// byte.
inline std::vector<Tlv> ReadTrailingTlvs(const Bytes &record, size_t fixed, uint32_t tlvSize)
{
    EXPECT_EQ(fixed + tlvSize, record.size()) << "tlv_size and the record's size differ";
    return ReadTlvs(record, fixed, tlvSize);
}

inline std::optional<std::string> FindTlv(const std::vector<Tlv> &tlvs, uint16_t type)
{
    for (const Tlv &tlv : tlvs) {
        if (tlv.type == type) {
            return tlv.value;
        }
    }
    return std::nullopt;
}

inline std::vector<uint16_t> TlvTypes(const std::vector<Tlv> &tlvs)
{
    std::vector<uint16_t> types;
    for (const Tlv &tlv : tlvs) {
        types.push_back(tlv.type);
    }
    return types;
}

inline std::string Text(const std::string &path) { return path + std::string(1, '\0'); }

template <typename T> inline T As(const Bytes &record)
{
    T value{};
    memcpy(&value, record.data(), std::min(sizeof(T), record.size()));
    return value;
}

inline uint64_t RealNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The programs date records by CLOCK_TAI; the allowance covers its offset.
inline uint64_t ClockSlackNs()
{
    timex tx{};
    adjtimex(&tx);
    return (static_cast<uint64_t>(std::abs(tx.tai)) + 2) * 1000000000ull;
}

inline std::string Marker()
{
    std::random_device random;
    return "mk-" + std::to_string(random());
}

// A child that runs body and exits with its result; returns its pid after
// it was reaped.
inline pid_t RunChild(const std::function<int()> &body, int *exitCode = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitCode != nullptr) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return pid;
}

// A child making int 0x80 calls. Without ia32 emulation the call faults
// (caught here also under a sanitizer's own fault handler) or gives ENOSYS;
// the body returns kIa32NoSys for the latter.
constexpr int kIa32NoSys = 3;
constexpr int kIa32Fault = 5;

inline pid_t RunIa32Child(const std::function<int()> &body, int *exitCode)
{
    return RunChild(
        [&] {
            struct sigaction fault {};
            fault.sa_handler = [](int) { _exit(kIa32Fault); };
            sigaction(SIGSEGV, &fault, nullptr);
            return body();
        },
        exitCode);
}

// Why a RunIa32Child child could not make its calls, or nullptr.
inline const char *Ia32Missing(int exitCode)
{
    return exitCode == kIa32NoSys   ? "int 0x80 gives ENOSYS: ia32 emulation is off on this kernel"
           : exitCode == kIa32Fault ? "int 0x80 faults: ia32 emulation is off on this kernel"
                                    : nullptr;
}

// Exec in a child with stdout/stderr on /dev/null, optionally in cwd, with
// PATH alone in the environment (before may add to it): the runner's own
// variables would give the record an ENV TLV.
inline pid_t RunExec(const std::string &path, const std::vector<std::string> &args, const std::string &cwd = "",
              const std::function<void()> &before = nullptr)
{
    return RunChild([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            return 120;
        }
        clearenv();
        setenv("PATH", "/usr/bin:/bin", 1);
        if (before) {
            before();
        }
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        return 121;
    });
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/sarnel-proc-XXXXXX";
        m_Path = mkdtemp(pattern);
        m_Path = fs::canonical(m_Path).string();
    }
    ~TempDir() { fs::remove_all(m_Path); }
    const std::string &Path() const { return m_Path; }

private:
    std::string m_Path;
};

// The hierarchy the container programs watch, as the loader finds it: the
// v1 "cpu" hierarchy's id from /proc/cgroups, else the unified one (0).
inline cgroup_version CgroupVersion()
{
    std::ifstream in("/proc/cgroups");
    std::string name;
    unsigned hierarchy = 0, groups = 0, enabled = 0;
    std::string header;
    std::getline(in, header);
    while (in >> name >> hierarchy >> groups >> enabled) {
        if (name == "cpu" && hierarchy != 0) {
            return {1, hierarchy};
        }
    }
    return {2, 0};
}

// The mount point of the watched hierarchy.
inline std::string WatchedCgroupMount()
{
    const bool v1 = CgroupVersion().hid != 0;
    std::ifstream in("/proc/mounts");
    std::string device, mount, type, options, rest;
    while (in >> device >> mount >> type >> options && std::getline(in, rest)) {
        if (v1 && type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos) {
            return mount;
        }
        if (!v1 && type == "cgroup2") {
            return mount;
        }
    }
    return "";
}

// How long a test waits for records it expects: a wait ends as soon as they
// are in, so only a slow machine (a sanitizer build beside other tests)
// ever uses much of it.
inline constexpr std::chrono::milliseconds kRecordWait{15000};

// The loaded object, with every record of its ring kept.
class ProcessObject : public SarnelObject {
public:
    ~ProcessObject() { StopPolling(); }

    // tgidExcluded: the thread group the programs skip (0: none); poll:
    // whether the ring is read at all.
    bool Load(int32_t tgidExcluded, std::string &error, ULONG ringSize = 4u << 20, bool poll = true)
    {
        SarnelObjectOptions options;
        options.ringSize = ringSize;
        options.tgidExcluded = tgidExcluded;
        options.cgroupVersion = CgroupVersion();
        if (!Load(std::move(options), error, poll)) {
            return false;
        }
        features &f = Features();
        f.def_enabled = 1;
        f.container_support_enabled = 1;
        f.k8s_visibility_enabled = 1;
        return true;
    }

    // As options say, with no feature switched on.
    bool Load(SarnelObjectOptions options, std::string &error, bool poll = true)
    {
        options.handler = poll ? Keep : nullptr;
        options.context = this;
        return SarnelObject::Load(options, error);
    }

    // Records of kind for which match holds, once count of them arrived (or
    // after the wait).
    std::vector<Bytes> WaitFor(uint32_t kind, const std::function<bool(const Bytes &)> &match, size_t count = 1,
                               std::chrono::milliseconds wait = kRecordWait)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::vector<Bytes> found = Matching(kind, match);
            if (found.size() >= count || std::chrono::steady_clock::now() > until) {
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // What a case sharing the object may change and Restore puts back: the
    // links made so far and the feature bytes as they are now.
    void Baseline()
    {
        m_BaseLinks = LinkCount();
        m_BaseFeatures = Features();
    }

    // Before a case on a shared object: the links made since Baseline go,
    // the feature bytes are as they were then, and the records of earlier
    // cases are dropped once the ring has handed over all it holds.
    void Restore()
    {
        DetachFrom(m_BaseLinks);
        Features() = m_BaseFeatures;
        const auto until = std::chrono::steady_clock::now() + kRecordWait;
        while (UnreadBytes() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(m_Lock);
        m_Records.clear();
    }

    // Empties a map a case filled: a hash or trie loses its keys, an
    // array's entries go back to zero, as the load left them.
    static bool ClearMap(bpf_map *map)
    {
        const int fd = bpf_map__fd(map);
        const bpf_map_type type = bpf_map__type(map);
        if (type == BPF_MAP_TYPE_ARRAY || type == BPF_MAP_TYPE_PERCPU_ARRAY) {
            const size_t cpus = type == BPF_MAP_TYPE_PERCPU_ARRAY ? static_cast<size_t>(libbpf_num_possible_cpus()) : 1;
            const std::vector<unsigned char> zero(((bpf_map__value_size(map) + 7) & ~7u) * cpus, 0);
            for (__u32 key = 0; key < bpf_map__max_entries(map); ++key) {
                if (bpf_map_update_elem(fd, &key, zero.data(), BPF_ANY) != 0) {
                    return false;
                }
            }
            return true;
        }
        std::vector<unsigned char> key(bpf_map__key_size(map));
        // Each pass takes the first key left; deleting as the walk goes
        // would restart a trie's walk anyway.
        while (bpf_map_get_next_key(fd, nullptr, key.data()) == 0) {
            if (bpf_map_delete_elem(fd, key.data()) != 0) {
                return false;
            }
        }
        return true;
    }

    std::vector<Bytes> Matching(uint32_t kind, const std::function<bool(const Bytes &)> &match)
    {
        std::lock_guard lock(m_Lock);
        std::vector<Bytes> found;
        for (const Bytes &record : m_Records) {
            if (record.size() >= 8 && As<sarnel_msg_header_t>(record).kind == kind && match(record)) {
                found.push_back(record);
            }
        }
        return found;
    }

private:
    static int Keep(ULONG, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<ProcessObject *>(context);
        const auto *bytes = static_cast<const unsigned char *>(record);
        std::lock_guard lock(self->m_Lock);
        self->m_Records.emplace_back(bytes, bytes + size);
        return 0;
    }

    std::mutex m_Lock;
    std::vector<Bytes> m_Records;
    size_t m_BaseLinks = 0;
    features m_BaseFeatures{};
};

// One object for the cases of a suite: loading and verifying the whole of
// sarnel_bpf takes seconds, so the first case that asks loads it (and
// attaches what the suite runs), later ones find it restored, and the
// suite's end frees it. A fixture holds it in a static member, takes
// Object() by reference, calls Start in SetUp and Free in
// TearDownTestSuite.
template <typename Object> class SuiteObject {
public:
    // Made on the first call, loaded or not.
    Object &Get()
    {
        if (!m_Object) {
            m_Object = std::make_unique<Object>();
        }
        return *m_Object;
    }

    // setup loads and attaches, filling skip (the cases skip) or failure
    // (they fail) when it cannot; it runs once, and every later call gives
    // its outcome again. Loaded, the object is restored for the case.
    void Start(const std::function<void(Object &, std::string &skip, std::string &failure)> &setup,
               std::string &skip, std::string &failure)
    {
        Object &object = Get();
        if (!m_Tried) {
            m_Tried = true;
            setup(object, m_Skip, m_Failure);
            if (m_Skip.empty() && m_Failure.empty()) {
                object.Baseline();
            }
        }
        skip = m_Skip;
        failure = m_Failure;
        if (skip.empty() && failure.empty()) {
            object.Restore();
        }
    }

    void Free()
    {
        m_Object.reset();
        m_Tried = false;
        m_Skip.clear();
        m_Failure.clear();
    }

private:
    std::unique_ptr<Object> m_Object;
    bool m_Tried = false;
    std::string m_Skip;
    std::string m_Failure;
};

} // namespace qv::bpf_records
