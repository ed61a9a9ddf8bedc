#pragma once
// The sandboxed runs of the collection and query actors: CollectorTask runs
// the application-security collector and copies its standard error into the
// results file; QueryTask runs the query engine and copies its standard
// output. Each owns its Task, optional cgroup and the "pollosq" thread that
// calls the completion once the child ends, its memory notification fires or
// the task is stopped.

#include <atomic>
#include <string>
#include <vector>

#include "response/collection/command_line.h"
#include "response/tasks/seccomp_filter.h"
#include "response/tasks/task.h"
#include "runtime/sync/thread.h"

class SensorCgroup;

inline constexpr ULONG QV_TAG_COLLECTOR_TASK = 1978;
inline constexpr ULONG QV_TAG_QUERY_TASK = 1875;

// Results beyond this are dropped; the collection still completes.
inline constexpr ULONG64 COLLECTOR_OUTPUT_LIMIT = 1048576;
inline constexpr ULONG COLLECTOR_READ_SIZE = 1023;
inline constexpr ULONG QUERY_READ_SIZE = 16383;
inline constexpr ULONG COLLECTION_WAIT_MS = 10000;

struct CollectionLimits {
    ULONG64 MemoryThreshold; // bytes
    ULONG TimeoutMs;
    UCHAR CpuPercent;
};

// Called once on the poll thread: the run's status, the owner's context, a
// telemetry record and the location of a failure (0: none).
using CollectionCompletion = void (*)(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);

// The seccomp program of both children: the architecture check, the
// collector's 271 calls (the query engine's also setpriority), fstat,
// execveat (the task runner executes the digested descriptor), clone3
// failing with ENOSYS, and a kill for anything else.
void BuildCollectionFilter(SeccompFilter *filter, bool queryEngine);

// Where the children's sandboxes and cgroups come from, replaceable by tests.
struct CollectionTaskSeams {
    // Run the child in its private mount namespace (needs root).
    bool MountNamespace = true;
    // Extra environment entries of the collector (tests pass the fake's
    // behaviour this way).
    std::vector<std::string> CollectorEnvironment;
    // Environment of the query engine (empty for the real engine).
    std::vector<std::string> QueryEnvironment;
};
CollectionTaskSeams &GetCollectionTaskSeams();

class OutputTaskBase {
public:
    ULONG AddRef() { return ++m_References; }
    ULONG Release();
    // Sets the stop flag, waits for the poll thread, kills the child's
    // process group and removes the cgroup.
    void Stop();
    int MemoryNotifyFd() const { return m_MemoryFd; }
    SensorCgroup *Cgroup() const { return m_Cgroup; }
    pid_t ChildPid() const { return m_Task.GetPid(); }

protected:
    OutputTaskBase();
    virtual ~OutputTaskBase();
    NTSTATUS StartPollThread();
    // Sets up the cgroup of the limits; the name is the cgroup's.
    NTSTATUS SetUpCgroup(const char *name, ULONG64 memoryHigh, ULONG cpuPercent, ULONG *location);
    // Waits on the output pipe, the memory notification and the stop flag:
    // 0x103 output ready, 0xC0000120 memory, 0x102 time-out, 0xC00002FE stop.
    NTSTATUS Wait(int fd, LONG timeoutMs);
    // Standard input and the unread stream go to /dev/null.
    NTSTATUS OpenNullDescriptors();
    virtual void Poll() = 0;

    std::atomic<ULONG> m_References{1};
    Task m_Task;
    SensorCgroup *m_Cgroup = nullptr;
    SeccompFilter m_Filter;
    CollectionCompletion m_Completion = nullptr;
    void *m_CompletionContext = nullptr;
    std::atomic<bool> m_Stop{false};
    int m_StopFd = -1;
    int m_ResultsFd = -1;
    ArgumentList m_Arguments;
    std::vector<std::string> m_Environment;
    std::vector<char *> m_EnvironmentVector;
    std::string m_WorkingDirectory;
    std::vector<std::string> m_ReadOnly;
    std::vector<const char *> m_ReadOnlyVector;
    std::vector<const char *> m_WritableVector;
    std::string m_Writable;
    QV_THREAD m_Thread = 0;
    int m_MemoryFd = -1;
    int m_NullFds[2] = {-1, -1};
    bool m_Stopped = false;

private:
    static void PollThread(void *context);
};

class CollectorTask final : public OutputTaskBase {
public:
    static CollectorTask *Create();
    NTSTATUS StartTask(const std::string &executable, const std::string &commandLine, int resultsFd,
                       const SIZED_BUFFER *digest, CollectionCompletion completion, void *context,
                       const CollectionLimits *limits, bool customLimits);

private:
    CollectorTask() = default;
    NTSTATUS SetUp(const std::string &executable, const std::string &commandLine, const SIZED_BUFFER *digest,
                   const CollectionLimits *limits, bool customLimits);
    void Poll() override;
    // Copies what is waiting; false when the memory notification fired.
    bool Drain(ULONG64 *written, bool *full, bool *ended);
};

class QueryTask final : public OutputTaskBase {
public:
    static QueryTask *Create();
    // The expected digest is the engine's as the package check took it: the
    // runner executes the descriptor it digests again.
    NTSTATUS StartTask(const std::string &engine, const std::string &commandLine, int resultsFd,
                       const SIZED_BUFFER *digest, CollectionCompletion completion, void *context,
                       const CollectionLimits *limits, bool customLimits, bool *cgroupFailed, ULONG *location);

private:
    QueryTask() : m_QueryArguments(65535) {}
    NTSTATUS SetUp(const std::string &engine, const std::string &commandLine, const SIZED_BUFFER *digest,
                   const CollectionLimits *limits, bool customLimits, bool *cgroupFailed, ULONG *location);
    void Poll() override;
    ArgumentList m_QueryArguments;
};
