#pragma once
// StaticAnalysisActor (class 0x4000428, one per process): runs the prediction
// helper on a file for each StaticAnalysisRequest and answers with a
// StaticAnalysisResponse; keeps the false-positive mitigation rules package
// open and hands a copy of it to every run that asks for the rules.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_components.h"
#include "core/object.h"

class IEvent;
class IEventBus;

inline constexpr ULONG CLID_StaticAnalysisActor = 0x4000428;

inline constexpr ULONG EVENT_SA_RESPONSE_1663 = 0x34800680;
inline constexpr ULONG EVENT_SA_RESPONSE_1472 = 0x348005C1;
inline constexpr ULONG EVENT_SA_LOAD_RULES_RESPONSE = 0x30800C7F;
inline constexpr ULONG EVENT_SA_PACKAGE_REQUEST = 0x30800B94;

// Test seams: the processor count the run limit is worked out from (0: the
// host's), and whether runs get their sandbox (mount namespace, kept
// capabilities, filter), which needs root.
struct StaticAnalysisSeams {
    ULONG ProcessorCount = 0;
    bool Sandbox = true;
};
StaticAnalysisSeams &GetStaticAnalysisSeams();

struct StaticAnalysisJobState;
struct AnalysisJobOutputs;
struct JobOutputs;

class StaticAnalysisActor : public Actor {
public:
    explicit StaticAnalysisActor(ComponentContext *context);
    ~StaticAnalysisActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Opens the package and queues the run that reads its version.
    NTSTATUS OpenRulesPackage(IEventBus *bus, const char *path);
    void Stop();

    ULONG MaxRunning() const { return m_MaxRunning; }
    ULONG AdmissionLimit() const { return m_AdmissionLimit; }
    // The loaded rules version, or false when no package is loaded.
    bool LoadedRulesVersion(ULONG *version);

private:
    NTSTATUS QueueRequest(IEventBus *bus, IEvent *event);
    void HandlePackageStatus(IEventBus *bus, IEvent *event);
    void RequestPackage(IEventBus *bus);
    NTSTATUS Admit(StaticAnalysisJobState *job);
    void Worker();
    void RunJob(StaticAnalysisJobState *job, AnalysisJobOutputs *outputs, JobOutputs *out);
    void FailRulesLoad(IEventBus *bus);
    void DestroyJob(StaticAnalysisJobState *job);

    ULONG m_MaxRunning = 1;
    ULONG m_AdmissionLimit = 101;
    std::mutex m_QueueLock;
    std::condition_variable m_QueueReady;
    std::deque<StaticAnalysisJobState *> m_Requested;
    ULONG m_Admitted = 0;
    bool m_Stopping = false;
    int m_CancelFd = -1;
    std::vector<std::thread> m_Workers;

    std::shared_mutex m_RulesLock;
    int m_RulesFd = -1;
    ULONG m_RulesVersion = 0;
    bool m_RulesVersionKnown = false;

    std::atomic<bool> m_RequestAllowed{true};
    std::string m_RulesDirectory;
    std::string m_RulesPackage;
};

NTSTATUS CreateStaticAnalysisActor(ComponentContext *context, IObject **object);
