#pragma once
// Test equipment of the application inventory: a rules source that allows
// every system call (or kills one), providers whose records the test sets,
// and a poll wait that lets the watcher poll only when the test says so.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/packages/eia_engine.h"

namespace VCI::testing {

inline std::string Narrow(const VciWString &text)
{
    std::string out;
    for (char16_t unit : text) {
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}
inline VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

class AllowAllRules final : public ISandboxRulesSource {
public:
    NTSTATUS GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        UseCases.emplace_back(useCase.data(), useCase.size());
        if (Refuse) {
            return STATUS_NOT_FOUND;
        }
        rules.MountPaths.clear();
        rules.SeccompProgram.clear();
        if (NoProgram) {
            return STATUS_SUCCESS;
        }
        const auto add = [&](USHORT code, UCHAR jt, UCHAR jf, ULONG k) {
            sock_filter instruction{code, jt, jf, k};
            ULONG64 word = 0;
            memcpy(&word, &instruction, sizeof(word));
            rules.SeccompProgram.push_back(word);
        };
        add(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr));
        if (KilledSyscall >= 0) {
            add(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<ULONG>(KilledSyscall));
            add(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS);
        }
        add(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
        return STATUS_SUCCESS;
    }

    bool Refuse = false;
    bool NoProgram = false;
    int KilledSyscall = -1;
    std::vector<std::string> UseCases;

private:
    std::mutex m_Lock;
};

inline EiaEntry Record(const std::string &name, const std::string &version, const std::string &architecture = "amd64",
                       LONG64 installTime = 1700000000, bool timePresent = true)
{
    EiaEntry record;
    record.Name = Wide(name);
    record.Version = Wide(version);
    record.Architecture = Wide(architecture);
    record.Source = Wide(name + " " + version);
    record.Vendor = Wide("Maintainer <m@example.org>");
    record.InstallTime = installTime;
    record.InstallTimePresent = timePresent;
    return record;
}

// A provider whose next runs the test scripts: the records to hand out and
// the status to end with; a run may wait until the cancel descriptor fires.
class FakeProvider final : public PackageProvider {
public:
    struct Run {
        std::vector<EiaEntry> Records;
        NTSTATUS End = STATUS_EIA_COMPLETE;
        int ExitCode = 0;
        bool WaitForCancel = false;
    };
    struct Shared {
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<Run> Runs; // consumed one per run; the last one repeats
        std::vector<std::string> WatchPaths;
        std::vector<std::string> WatchDirectories;
        bool Available = true;
        int Started = 0; // runs begun
        int Waiting = 0; // runs waiting for the cancel
        std::vector<NTSTATUS> SinkResults;

        void Script(std::vector<Run> runs)
        {
            std::lock_guard<std::mutex> lock(Lock);
            Runs.assign(runs.begin(), runs.end());
        }
        bool WaitFor(const std::function<bool()> &condition)
        {
            std::unique_lock<std::mutex> lock(Lock);
            return Changed.wait_for(lock, std::chrono::seconds(20), condition);
        }
    };

    FakeProvider(ULONG id, Shared &shared) : m_Id(id), m_Shared(shared) {}

    ULONG GetId() const override { return m_Id; }
    NTSTATUS IsAvailable() override { return m_Shared.Available ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }
    NTSTATUS Subscribe(WatchRegistration &registration) override
    {
        for (const std::string &path : m_Shared.WatchPaths) {
            const NTSTATUS status = registration.AddFileWatch(path);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        for (const std::string &path : m_Shared.WatchDirectories) {
            const NTSTATUS status = registration.AddDirectoryWatch(path);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateIterator(std::unique_ptr<PackageIterator> &iterator) override
    {
        iterator = std::make_unique<Iterator>(m_Shared);
        return STATUS_SUCCESS;
    }

private:
    class Iterator final : public PackageIterator {
    public:
        explicit Iterator(Shared &shared) : m_Shared(shared) {}
        NTSTATUS Start() override { return STATUS_SUCCESS; }
        NTSTATUS Run(const PackageRecordSink &sink, int cancelFd, int *exitCode, NTSTATUS *completion) override
        {
            FakeProvider::Run run;
            {
                std::lock_guard<std::mutex> lock(m_Shared.Lock);
                ++m_Shared.Started;
                if (!m_Shared.Runs.empty()) {
                    run = m_Shared.Runs.front();
                    if (m_Shared.Runs.size() > 1) {
                        m_Shared.Runs.pop_front();
                    }
                }
                m_Shared.Changed.notify_all();
            }
            for (EiaEntry &record : run.Records) {
                const NTSTATUS status = sink(std::move(record));
                if (!NT_SUCCESS(status)) {
                    std::lock_guard<std::mutex> lock(m_Shared.Lock);
                    m_Shared.SinkResults.push_back(status);
                    return status;
                }
            }
            if (run.WaitForCancel) {
                {
                    std::lock_guard<std::mutex> lock(m_Shared.Lock);
                    ++m_Shared.Waiting;
                    m_Shared.Changed.notify_all();
                }
                pollfd entry{cancelFd, POLLIN, 0};
                const int ready = poll(&entry, 1, 20000);
                std::lock_guard<std::mutex> lock(m_Shared.Lock);
                --m_Shared.Waiting;
                if (ready == 1) {
                    return STATUS_CANCELLED;
                }
            }
            *exitCode = run.ExitCode;
            *completion = STATUS_SUCCESS;
            return run.End;
        }

    private:
        Shared &m_Shared;
    };

    ULONG m_Id;
    Shared &m_Shared;
};

// The watcher's wait: each poll is followed by a wait that ends only when
// the test releases it (or at shutdown).
class SteppedPolls {
public:
    EiaPollWait Wait()
    {
        return [this](int shutdownFd, ULONG) {
            std::unique_lock<std::mutex> lock(m_Lock);
            ++m_Polls;
            m_Changed.notify_all();
            for (;;) {
                if (m_Released > 0) {
                    --m_Released;
                    return true;
                }
                pollfd entry{shutdownFd, POLLIN, 0};
                if (poll(&entry, 1, 0) == 1) {
                    return false;
                }
                m_Changed.wait_for(lock, std::chrono::milliseconds(20));
            }
        };
    }
    // Lets the watcher poll once more and waits until that poll is done.
    bool Step()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        const int target = m_Polls + 1;
        ++m_Released;
        m_Changed.notify_all();
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Polls >= target; });
    }
    bool WaitForFirstPoll()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Polls >= 1; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Polls = 0;
    int m_Released = 0;
};

// The records of the full and change enumerations, as the engine's
// routines got them.
struct Seen {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<NTSTATUS, EnumerationResult>> Full;
    std::vector<std::pair<EnumerationResult, EnumerationResult>> Changes; // added, removed

    static void OnFull(NTSTATUS status, EnumerationResult &result, void *context)
    {
        auto *seen = static_cast<Seen *>(context);
        std::lock_guard<std::mutex> lock(seen->Lock);
        seen->Full.emplace_back(status, result);
        seen->Changed.notify_all();
    }
    static void OnChange(NTSTATUS, EnumerationResult &added, EnumerationResult &removed, void *context)
    {
        auto *seen = static_cast<Seen *>(context);
        std::lock_guard<std::mutex> lock(seen->Lock);
        seen->Changes.emplace_back(added, removed);
        seen->Changed.notify_all();
    }
    bool WaitFor(size_t full, size_t changes)
    {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return Full.size() >= full && Changes.size() >= changes; });
    }
    size_t ChangeCount()
    {
        std::lock_guard<std::mutex> lock(Lock);
        return Changes.size();
    }
};

} // namespace VCI::testing
