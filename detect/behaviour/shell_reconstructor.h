#pragma once
// ShellCommandLineReconstructor (class 0x4000469): gathers the member reports
// of a shell pipeline (keyed by field 0x67, the UPID of the group's leader,
// so equal OS group ids of two PID namespaces stay apart), rebuilds the
// command line as typed and throws it as LocalShellCommandLineInfo; when a
// detection names a member it throws ShellCommandLineInfo and taints the
// other members. Pipelines live in an LRU of 2048; while the feature tag is
// on, a timer on the work queue drops pipelines unused for 300 s.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/configurable.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/behaviour/shell_render.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/work/work_queue.h"

class IEventBus;
class ISituationalModel;

inline constexpr ULONG CLID_ShellCommandLineReconstructor = 0x4000469;
inline constexpr ULONG SHELL_RECONSTRUCTOR_CONFIG_VERSION = 2;
inline constexpr ULONG SHELL_RECONSTRUCTOR_CONFIG_SIZE = 14;
inline constexpr ULONG SHELL_PIPELINE_CAPACITY = 2048;
inline constexpr ULONG SHELL_MAX_COMMANDS = 10;
inline constexpr ULONG SHELL_FLUSH_PERIOD_MS = 300000;
inline constexpr LONG64 SHELL_FLUSH_AGE = 3000000000LL; // 300 s in 100-ns units
inline constexpr ULONG64 SHELL_RUNNING_LENGTH_LIMIT = 8191;
// The feature tag: group 0x1800, id 0x637.
inline constexpr ULONG64 SHELL_RECONSTRUCTION_FEATURE_TAG = 0x0000180000000637ull;

// Statistics ids, the order of the counters.
enum ShellStat : ULONG {
    SHELL_STAT_DETECTION_BOUNDED = 0,
    SHELL_STAT_DETECTION_MISSING_PGID = 1,
    SHELL_STAT_CMDLINE_LOOKUP_FAILED = 2,
    SHELL_STAT_PIPELINE_LOOKUP_FAILED = 3,
    SHELL_STAT_DUPLICATE_CMD_INDEX = 4,
    SHELL_STAT_THROW_TAINT_FAILED = 5,
    SHELL_STAT_THROW_SHELLINFO_FAILED = 6,
    SHELL_STAT_THROW_SHELLINFO_SUCCESS = 7,
    SHELL_STAT_THROW_LOCAL_SHELLINFO_SUCCESS = 8,
    SHELL_STAT_FLUSH_TIMER = 9,
    SHELL_STAT_DETECTION_CREATED_ENTRY = 10,
    SHELL_STAT_PIPELINE_EVICTED = 11, // this build's own: an eviction published what it held
    SHELL_STAT_COUNT = 12,
};

#pragma pack(push, 1)
struct SHELL_RECONSTRUCTOR_CONFIG {
    ULONG Version; // 2
    USHORT Reserved;
    const USHORT *QueryId; // the situational-model query of a process's command line
};
#pragma pack(pop)
static_assert(sizeof(SHELL_RECONSTRUCTOR_CONFIG) == SHELL_RECONSTRUCTOR_CONFIG_SIZE);

// Checks a configuration record and gives its query id. With bounds, the
// query id must lie inside [base, base + size) (a record from outside).
NTSTATUS ParseShellReconstructorConfig(const void *config, SIZE_T size, USHORT *queryId, const UCHAR *base = nullptr,
                                       SIZE_T baseSize = 0);

// Where a member's command line comes from: the situational model's process
// table by the configured query, or a test's stand-in.
class IShellCommandLineLookup {
public:
    virtual ~IShellCommandLineLookup() = default;
    virtual NTSTATUS ReadCommandLine(ULONG64 processUpid, std::u16string *commandLine) = 0;
};

class ShellCommandLineReconstructor : public Actor, public IConfigurable, public IInterfaceReceiver {
public:
    explicit ShellCommandLineReconstructor(ComponentContext *context);
    ~ShellCommandLineReconstructor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // The work queue of class 0x431 and the counters.
    NTSTATUS Initialize();
    // The same on a given queue (tests drive its clock).
    NTSTATUS InitializeWithQueue(IWorkQueue *queue);

    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // HandleEvent with the handler's status.
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event);
    // Takes over the lookup (tests).
    void SetCommandLineLookup(std::unique_ptr<IShellCommandLineLookup> lookup);

    ULONG64 Stat(ULONG id) const { return id < SHELL_STAT_COUNT ? m_Stats[id].load() : 0; }
    size_t PipelineCount();
    bool FeatureOn() const { return m_Feature.load(); }
    USHORT QueryId() const { return m_QueryId; }
    // The flush timer's work (tests call it directly too).
    void Flush();

private:
    struct Pipeline {
        ULONG64 Id = 0;
        ULONG64 ShellProcessId = 0;
        ULONG64 SessionValue = 0;
        ULONG64 Expected = 0;
        std::u16string Image;
        ULONG64 Received = 0;
        ULONG64 Tainted = 0;
        bool Truncated = false;
        bool Detected = false;
        bool LocalThrown = false;
        bool ShellThrown = false;
        ULONG64 NextIndex = 0;
        ULONG64 RunningLength = 0;
        std::unique_ptr<ShellMember> Commands[SHELL_MAX_COMMANDS];
        LONG64 LastUse = 0;
        std::list<ULONG64>::iterator Lru;
    };
    // What a publication throws once the lock is released.
    struct Publication {
        bool Local = false;
        bool Shell = false;
        ULONG64 ShellProcessId = 0;
        ULONG64 SessionValue = 0;
        ULONG64 PipelineId = 0;
        std::u16string Image;
        std::u16string CommandLine;
        std::vector<ULONG64> Siblings; // the members' process ids, by command index
        UCHAR Detected = 0;
    };

    NTSTATUS HandleMember(IEventBus *bus, IEvent *event);
    NTSTATUS HandleGroup(IEventBus *bus, IEvent *event);
    NTSTATUS HandleDetection(IEventBus *bus, IEvent *event);
    NTSTATUS HandleTags(IEvent *event);
    // Finds or creates the pipeline (lock held); an evicted victim's
    // publication goes to evicted.
    Pipeline *FindOrCreate(ULONG64 id, bool *created, std::vector<Publication> *evicted);
    void Touch(Pipeline *pipeline);
    void Advance(Pipeline *pipeline);
    static bool Complete(const Pipeline &pipeline)
    {
        return pipeline.Expected != 0 && pipeline.Expected == pipeline.Received;
    }
    // Renders and marks what is to be thrown (lock held); retires the
    // pipeline when it is done.
    NTSTATUS Prepare(Pipeline *pipeline, bool forceTruncated, Publication *publication);
    NTSTATUS Throw(IEventBus *bus, const Publication &publication);
    NTSTATUS ThrowTaint(IEventBus *bus, ULONG64 processId);
    void Remove(ULONG64 id);
    void Count(ULONG id);
    void StartTimer();
    void StopTimer();
    static void FlushRoutine(WORK_ITEM_HANDLE handle, void *context);

    std::mutex m_Lock;
    std::unordered_map<ULONG64, Pipeline> m_Pipelines;
    std::list<ULONG64> m_Lru; // most recently used first
    USHORT m_QueryId = 0;
    bool m_Configured = false;
    std::unique_ptr<IShellCommandLineLookup> m_Lookup;
    ISituationalModel *m_Model = nullptr;
    IObject *m_QueueObject = nullptr;
    IWorkQueue *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Timer = nullptr;
    std::mutex m_FeatureLock;
    std::atomic<bool> m_Feature{false};
    std::atomic<ULONG64> m_Stats[SHELL_STAT_COUNT] = {};
    ITelemetryController *m_Telemetry = nullptr;
    ITelemetryCounterArray *m_Counters = nullptr;
};

NTSTATUS CreateShellCommandLineReconstructor(ComponentContext *context, IObject **object);
