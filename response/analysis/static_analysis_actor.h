#pragma once
// StaticAnalysisActor (class 0x4000428, one per process): runs the prediction
// helper on a file for each StaticAnalysisRequest and answers with a
// StaticAnalysisResponse; keeps the false-positive mitigation rules package
// open and hands a copy of it to every run that asks for the rules. Its FPM
// controller asks for the package when started, on the timer event and on
// manifest updates, arms the timer by state (normal, package missing, load
// failed), and follows the FPM-disabling system tag.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_components.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"

class IEvent;
class IEventBus;

inline constexpr ULONG CLID_StaticAnalysisActor = 0x4000428;

inline constexpr ULONG EVENT_SA_RESPONSE_1663 = 0x34800680;
inline constexpr ULONG EVENT_SA_RESPONSE_1472 = 0x348005C1;
inline constexpr ULONG EVENT_SA_LOAD_RULES_RESPONSE = 0x30800C7F;
inline constexpr ULONG EVENT_SA_PACKAGE_REQUEST = 0x30800B94;
inline constexpr ULONG EVENT_SA_FPM_TIMER_REQUEST = 0x30800F3F;

// The system tag that switches false-positive mitigation off.
inline constexpr ULONG64 SA_FPM_DISABLING_TAG = 0x0000180000000574ull;

// Error-manager reports of the actor (facility: its class id).
inline constexpr NTSTATUS SA_REPORT_DIGEST_MISMATCH = static_cast<NTSTATUS>(0xE012003F);
inline constexpr NTSTATUS SA_REPORT_HELPER_ERROR = static_cast<NTSTATUS>(0xE012003E);
inline constexpr NTSTATUS SA_REPORT_HELPER_SIGNALLED = static_cast<NTSTATUS>(0xE0120040);
inline constexpr NTSTATUS SA_REPORT_PACKAGE = static_cast<NTSTATUS>(0xE0120055);

// FPM timer states and the interval each one arms.
enum SaFpmTimerState : ULONG {
    SA_FPM_TIMER_NONE = 0,
    SA_FPM_TIMER_NORMAL = 1,          // an hour
    SA_FPM_TIMER_PACKAGE_MISSING = 2, // 15 minutes
    SA_FPM_TIMER_LOAD_FAILED = 3,     // 15 minutes
};

// Test seams: the processor count the run limit is worked out from (0: the
// host's), and whether runs get their sandbox (mount namespace, kept
// capabilities, filter), which needs root.
struct StaticAnalysisSeams {
    ULONG ProcessorCount = 0;
    bool Sandbox = true;
};
StaticAnalysisSeams &GetStaticAnalysisSeams();

class Task;
struct StaticAnalysisJobState;
struct AnalysisJobOutputs;
struct JobOutputs;

class StaticAnalysisActor : public Actor, public EventSource, public ISystemTagReceiver {
public:
    explicit StaticAnalysisActor(ComponentContext *context);
    ~StaticAnalysisActor() override;

    ULONG AddRef() override { return Actor::AddRef(); }
    ULONG Release() override { return Actor::Release(); }
    ULONG GetRefCount() override { return Actor::GetRefCount(); }
    ComponentContext *GetContext() override { return Actor::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Opens the package and queues the run that reads its version.
    NTSTATUS OpenRulesPackage(IEventBus *bus, const char *path);
    void Stop();
    // The bus's start: the FPM controller's first package request.
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;
    // The FPM-disabling tag was set or cleared.
    void OnSystemTagsChanged(ITagCollection *tags) override;

    ULONG FpmTimerState();
    bool FpmDisabled() const { return m_FpmDisabled.load(); }

    ULONG MaxRunning() const { return m_MaxRunning; }
    ULONG AdmissionLimit() const { return m_AdmissionLimit; }
    // The loaded rules version, or false when no package is loaded.
    bool LoadedRulesVersion(ULONG *version);

private:
    NTSTATUS QueueRequest(IEventBus *bus, IEvent *event);
    void HandlePackageStatus(IEventBus *bus, IEvent *event);
    void RequestPackage(IEventBus *bus);
    void EnterTimerState(IEventBus *bus, ULONG state);
    void ReportFinishedRun(StaticAnalysisJobState *job, Task &task, const JobOutputs &out);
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

    // The FPM controller.
    std::atomic<bool> m_RequestAllowed{true};
    std::atomic<bool> m_FpmDisabled{false};
    std::mutex m_FpmTimerLock;
    ULONG m_TimerState = SA_FPM_TIMER_NONE;
    bool m_FpmStarted = false;
    std::string m_RulesDirectory;
    std::string m_RulesPackage;
    SystemTagNotification m_TagNotification;
};

NTSTATUS CreateStaticAnalysisActor(ComponentContext *context, IObject **object);
