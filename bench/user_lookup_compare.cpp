// User lookups through the resolver's cache beside getpwuid_r/getpwnam_r on
// 1,000 and 10,000 fixture accounts (bound over /etc/passwd in a mount
// namespace of this process); the identity scan of /proc beside a bare loop
// reading each status file, with 1,000 extra sleeping processes; and the
// utmp difference of 1,000 records. Goals: cached lookups at least 20 times
// the name service; the scan at least 0.9 of the bare loop.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/base/pool.h"
#include "visibility/users/logon_records.h"
#include "visibility/users/testing/logon_record_writer.h"
#include "visibility/users/user_identity_actor.h"
#include "visibility/users/user_info.h"

namespace {

// Binds a passwd of n accounts over /etc/passwd; false without namespaces.
bool UseAccounts(int count)
{
    static bool entered = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!entered) {
        return false;
    }
    const std::string path = "/tmp/qvbench.passwd." + std::to_string(count);
    {
        std::ofstream out(path, std::ios::trunc);
        for (int index = 0; index < count; ++index) {
            out << "user" << index << ":x:" << 20000 + index << ":100::/home/u:/bin/sh\n";
        }
    }
    static const char kSwitch[] = "/tmp/qvbench.nsswitch";
    {
        std::ofstream out(kSwitch, std::ios::trunc);
        out << "passwd: files\ngroup: files\nshadow: files\n";
    }
    umount2("/etc/passwd", MNT_DETACH);
    return mount(path.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           (mount(kSwitch, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0 || true);
}

UserInfoResolver *MakeResolver()
{
    auto *resolver = new (QvNonPaged, QV_TAG_OBJECT) UserInfoResolver(nullptr);
    (void)resolver->InitializeForTest(true, true);
    return resolver;
}

void CachedByUid(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    if (!UseAccounts(count)) {
        state.SkipWithError("no mount namespace");
        return;
    }
    UserInfoResolver *resolver = MakeResolver();
    for (int index = 0; index < count; ++index) { // warm: every account cached
        IntrusivePtr<UserInfo> holder;
        (void)resolver->LookupByUid(20000 + static_cast<ULONG>(index), &holder);
    }
    ULONG index = 0;
    for (auto _ : state) {
        IntrusivePtr<UserInfo> holder;
        benchmark::DoNotOptimize(resolver->LookupByUid(20000 + index, &holder));
        index = (index + 7919) % static_cast<ULONG>(count);
    }
    resolver->Release();
}

void NameServiceByUid(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    if (!UseAccounts(count)) {
        state.SkipWithError("no mount namespace");
        return;
    }
    std::vector<char> buffer(8192);
    ULONG index = 0;
    for (auto _ : state) {
        struct passwd entry {};
        struct passwd *result = nullptr;
        benchmark::DoNotOptimize(getpwuid_r(20000 + index, &entry, buffer.data(), buffer.size(), &result));
        index = (index + 7919) % static_cast<ULONG>(count);
    }
}

std::vector<std::string> Names(int count)
{
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        names.push_back("user" + std::to_string(index));
    }
    return names;
}

void CachedByName(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    if (!UseAccounts(count)) {
        state.SkipWithError("no mount namespace");
        return;
    }
    const std::vector<std::string> names = Names(count);
    UserInfoResolver *resolver = MakeResolver();
    for (const std::string &name : names) { // warm: every account cached
        const ANSI_STRING text{static_cast<USHORT>(name.size()), static_cast<USHORT>(name.size()),
                               const_cast<char *>(name.data())};
        IntrusivePtr<UserInfo> holder;
        (void)resolver->LookupByUserName(&text, &holder);
    }
    size_t index = 0;
    for (auto _ : state) {
        const std::string &name = names[index];
        const ANSI_STRING text{static_cast<USHORT>(name.size()), static_cast<USHORT>(name.size()),
                               const_cast<char *>(name.data())};
        IntrusivePtr<UserInfo> holder;
        benchmark::DoNotOptimize(resolver->LookupByUserName(&text, &holder));
        index = (index + 7919) % names.size();
    }
    resolver->Release();
}

void NameServiceByName(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    if (!UseAccounts(count)) {
        state.SkipWithError("no mount namespace");
        return;
    }
    const std::vector<std::string> names = Names(count);
    std::vector<char> buffer(8192);
    size_t index = 0;
    for (auto _ : state) {
        struct passwd entry {};
        struct passwd *result = nullptr;
        benchmark::DoNotOptimize(getpwnam_r(names[index].c_str(), &entry, buffer.data(), buffer.size(), &result));
        index = (index + 7919) % names.size();
    }
}

// Extra sleeping processes for the scans, topped up to the largest count
// asked for so far (a smaller run after a larger one scans more).
void StartSleepers(int count)
{
    static int started = 0;
    for (; started < count; ++started) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with the benchmark
            pause();
            _exit(0);
        }
    }
}

void ProcScan(benchmark::State &state)
{
    StartSleepers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ActiveIdSet set;
        benchmark::DoNotOptimize(EnumerateActiveIds("/proc/", &set));
    }
}

void BareStatusLoop(benchmark::State &state)
{
    StartSleepers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DIR *directory = opendir("/proc");
        std::vector<ULONG> ids;
        while (struct dirent *entry = readdir(directory)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                continue;
            }
            const std::string path = std::string("/proc/") + entry->d_name + "/status";
            FILE *file = fopen(path.c_str(), "re");
            if (file == nullptr) {
                continue;
            }
            char line[512];
            while (fgets(line, sizeof(line), file) != nullptr) {
                unsigned real = 0;
                unsigned effective = 0;
                if (sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
                    ids.push_back(real);
                    ids.push_back(effective);
                    break;
                }
            }
            fclose(file);
        }
        closedir(directory);
        benchmark::DoNotOptimize(ids.data());
    }
}

void UtmpDifference(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    UtmpxAvlSet old;
    UtmpxAvlSet fresh;
    for (int index = 0; index < count; ++index) {
        const LogonRecord record =
            qv::testing::MakeLogonRecord({LOGON_USER_PROCESS, index, "user" + std::to_string(index), index, 0, {}});
        (void)old.Insert(&record);
        const LogonRecord shifted = qv::testing::MakeLogonRecord(
            {LOGON_USER_PROCESS, index + count / 10, "user" + std::to_string(index + count / 10), index, 0, {}});
        (void)fresh.Insert(&shifted);
    }
    for (auto _ : state) {
        RecordList added(QV_TAG_UTMP_SET);
        RecordList removed(QV_TAG_UTMP_SET);
        benchmark::DoNotOptimize(AvlSet::Difference(&fresh, &old, &added));
        benchmark::DoNotOptimize(AvlSet::Difference(&old, &fresh, &removed));
    }
}

} // namespace

BENCHMARK(CachedByUid)->Arg(1000)->Arg(10000);
BENCHMARK(NameServiceByUid)->Arg(1000)->Arg(10000);
BENCHMARK(CachedByName)->Arg(1000)->Arg(10000);
BENCHMARK(NameServiceByName)->Arg(1000)->Arg(10000);
// Paired by size: the sleepers only grow, so both scans of a size see the same host.
BENCHMARK(ProcScan)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareStatusLoop)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ProcScan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareStatusLoop)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(UtmpDifference)->Arg(1000)->Unit(benchmark::kMicrosecond);
