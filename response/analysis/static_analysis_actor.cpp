// The static-analysis actor: requests queued under an admission limit, helper
// runs on the job threads, their outputs read and answered, and the rules
// package kept loaded.

#define QV_TRACE_FACILITY 13

#include "response/analysis/static_analysis_actor.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "response/analysis/analysis_helper.h"
#include "response/analysis/analysis_job.h"
#include "response/analysis/job_outputs.h"
#include "response/tasks/seccomp_filter.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// Event numbers (low 16 bits) and fields.
constexpr USHORT kRequest1663 = 1663;
constexpr USHORT kRequest1472 = 1472;
constexpr USHORT kManifestUpdated = 3190;
constexpr USHORT kPackageStatus = 2965;
constexpr USHORT kFpmTimer = 3902;

constexpr USHORT kFieldTargetFileName = 2448;
constexpr USHORT kFieldFlags = 2211;
constexpr USHORT kFieldSha256 = 46;
constexpr USHORT kFieldPid = 44;
constexpr USHORT kFieldInProcessRoot = 4135;
constexpr USHORT kFieldCarried1 = 2738;
constexpr USHORT kFieldCarried2 = 2795;
constexpr USHORT kFieldVerdict = 739;
constexpr USHORT kFieldSizeAndStatus = 1832;
constexpr USHORT kFieldFeatures = 738;
constexpr USHORT kFieldModelVersion = 733;
constexpr USHORT kFieldDecision = 749;
constexpr USHORT kFieldSecondClass = 2339;
constexpr USHORT kFieldSecondDecision = 2340;
constexpr USHORT kFieldRulesVersion = 5579;
constexpr USHORT kFieldProductionDisposition = 5586;
constexpr USHORT kFieldProductionRule = 5582;
constexpr USHORT kFieldProductionTags = 5580;
constexpr USHORT kFieldStagingRule = 5583;
constexpr USHORT kFieldStagingTags = 5581;
constexpr USHORT kFieldSiTags = 4299;
constexpr USHORT kFieldSiVersion = 4301;
constexpr USHORT kFieldDirectory = 104;
constexpr USHORT kFieldPackageIdentifier = 5398;
constexpr USHORT kFieldStatus = 4;
constexpr USHORT kFieldChannelId = 352;
constexpr USHORT kFieldDownloadFailure = 7112;
constexpr USHORT kFieldTimerEnable = 6780;
constexpr USHORT kFieldTimerInterval = 6781;

// Where each report is made, one number per call site.
enum ReportLocation : ULONG {
    kLocationDigest = 1,
    kLocationStderr = 2,
    kLocationInternalError = 3,
    kLocationSignalled = 4,
    kLocationExitCode2 = 5,
    kLocationOtherPackage = 6,
    kLocationLoadFailed = 7,
    kLocationDeliveryFailed = 8,
};

constexpr ULONG kTimeoutMs = 10000;
constexpr const char kPackageName[] = "FP_MITIGATION";
constexpr NTSTATUS kStatusCancelling = static_cast<NTSTATUS>(0xC000004B);
constexpr NTSTATUS kStatusPackageMissing = static_cast<NTSTATUS>(0xC00000FE);
constexpr NTSTATUS kStatusFolderMissing = static_cast<NTSTATUS>(0xC000003A);
constexpr ULONG64 kFpmDisablingTag = SA_FPM_DISABLING_TAG;
// The kernel's audit records name the helper by its 15-character comm.
constexpr const char kSeccompPattern[] = " comm=\"sarnel-fqpredic\" ";

// A report to the error manager; nothing when none is installed.
void Report(NTSTATUS code, ULONG location, ULONG64 value, const void *text = nullptr, size_t length = 0)
{
    IErrorManager *errors = GetErrorManager(IID_IErrorManager);
    if (errors == nullptr) {
        return;
    }
    const SIZED_BUFFER detail{static_cast<ULONG>(length), static_cast<PUCHAR>(const_cast<void *>(text))};
    (void)errors->ReportError(CLID_StaticAnalysisActor, code, 0, location, value, 0, 0,
                              text != nullptr && length != 0 ? &detail : nullptr);
}

// The active bus with a reference, or null after logging.
IEventBus *ActiveBus(ComponentContext *context)
{
    IEventBus *bus = nullptr;
    const NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        return nullptr;
    }
    return bus;
}

// A populator over the bus's context; null after logging when none.
IPopulateEvent *NewPopulator(IEventBus *bus, ULONG eventId, const char *failure)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (NT_SUCCESS(status) && populate != nullptr) {
        status = populate->InitializeEvent(eventId, bus);
        if (NT_SUCCESS(status)) {
            return populate;
        }
        populate->Release();
    }
    QV_TRACE(TRACE_LEVEL_ERROR, failure, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    return nullptr;
}

// Completes and throws (queued, or at once).
NTSTATUS Complete(IEventBus *bus, IPopulateEvent *populate, bool now)
{
    IEvent *event = nullptr;
    NTSTATUS status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (now) {
        bus->ThrowEventNow(event);
    } else {
        bus->ThrowEvent(event);
    }
    return STATUS_SUCCESS;
}

void ThrowLoadRulesResponse(IEventBus *bus, ULONG version)
{
    IPopulateEvent *populate =
        NewPopulator(bus, EVENT_SA_LOAD_RULES_RESPONSE, "PopulateAndThrowEventToActiveBus failed: %!STATUS!");
    if (populate == nullptr) {
        return;
    }
    NTSTATUS status = populate->SetFieldData(kFieldRulesVersion, &version);
    if (NT_SUCCESS(status)) {
        status = Complete(bus, populate, false);
    } else {
        populate->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send LoadRulesResponse: %!STATUS!", status);
    }
}

void ThrowFpmTimerRequest(IEventBus *bus, ULONG64 intervalMs)
{
    IPopulateEvent *populate =
        NewPopulator(bus, EVENT_SA_FPM_TIMER_REQUEST, "PopulateAndThrowEventToActiveBus failed: %!STATUS!");
    if (populate == nullptr) {
        return;
    }
    const UCHAR enable = 1;
    NTSTATUS status = populate->SetFieldData(kFieldTimerEnable, &enable);
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(kFieldTimerInterval, &intervalMs);
    }
    if (NT_SUCCESS(status)) {
        status = Complete(bus, populate, false);
    } else {
        populate->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
    }
}

// The collection of one disposition's tag (empty for disposition 1).
NTSTATUS DispositionTags(ULONG disposition, ITagCollection **collection)
{
    ULONG64 tag = 0;
    const bool hasTag = DispositionTagId(disposition, &tag);
    NTSTATUS status = CreateTagCollectionFromTags(nullptr, &tag, hasTag ? 1 : 0, collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error populating tagset by array: %!STATUS!", status);
    }
    return status;
}

std::string FieldText(IEvent *event, USHORT field, bool *present)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    *present = buffer != nullptr;
    if (buffer == nullptr || buffer->Data == nullptr) {
        return {};
    }
    const char *text = reinterpret_cast<const char *>(buffer->Data);
    return std::string(text, strnlen(text, buffer->Size));
}

} // namespace

StaticAnalysisSeams &GetStaticAnalysisSeams()
{
    static StaticAnalysisSeams seams;
    return seams;
}

// One requested run, or a rules-version run (no request event).
struct StaticAnalysisJobState {
    std::string Path;
    ULONG Flags = 0;
    int RulesFd = -1;
    pid_t Pid = -1;
    bool InProcessRoot = false;
    UCHAR ExpectedDigest[PREDICT_DIGEST_LENGTH] = {};
    bool RulesVersionJob = false;
    IEvent *Request = nullptr;
    IEventBus *Bus = nullptr;
    ULONG ResponseId = 0;

    ~StaticAnalysisJobState()
    {
        if (RulesFd >= 0) {
            close(RulesFd);
        }
        if (Request != nullptr) {
            Request->Release();
        }
        if (Bus != nullptr) {
            Bus->Release();
        }
    }
};

namespace {

// The error form: digest, flags 0 and the carried fields.
void ThrowErrorResponse(StaticAnalysisJobState *job)
{
    if (job->Request == nullptr) {
        return;
    }
    IPopulateEvent *populate =
        NewPopulator(job->Bus, job->ResponseId, "Couldn't instantiate IPopulateEvent: %!STATUS!");
    if (populate == nullptr) {
        return;
    }
    const ULONG zero = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT field : {kFieldSha256, kFieldFlags, kFieldCarried1, kFieldCarried2}) {
        const void *value = field == kFieldFlags ? &zero : job->Request->GetFieldData(field);
        if (value != nullptr && NT_SUCCESS(status)) {
            status = populate->SetFieldData(field, value);
        }
    }
    if (NT_SUCCESS(status)) {
        status = Complete(job->Bus, populate, false);
    } else {
        populate->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate StaticAnalysisResponse: %!STATUS!", status);
    }
}

NTSTATUS ThrowResponse(StaticAnalysisJobState *job, const JobOutputs &out, ULONG loadedVersion, bool versionKnown)
{
    IPopulateEvent *populate = NewPopulator(job->Bus, job->ResponseId, "Couldn't create PopulateEvent: %!STATUS!");
    if (populate == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ITagCollection *collections[3] = {};
    NTSTATUS status = STATUS_SUCCESS;
    auto set = [&](USHORT field, const void *value) {
        if (NT_SUCCESS(status) && value != nullptr) {
            status = populate->SetFieldData(field, value);
        }
    };
    set(kFieldSha256, job->Request->GetFieldData(kFieldSha256));
    set(kFieldFlags, &out.ResultFlags);
    set(kFieldCarried1, job->Request->GetFieldData(kFieldCarried1));
    set(kFieldCarried2, job->Request->GetFieldData(kFieldCarried2));
    if ((out.ResultFlags & SA_FLAG_PREDICTION) != 0) {
        const SIZED_BUFFER features{out.FeatureLength, const_cast<PUCHAR>(out.Features)};
        set(kFieldVerdict, &out.VerdictValue);
        set(kFieldSizeAndStatus, &out.SizeAndStatus);
        set(kFieldFeatures, &features);
        set(kFieldModelVersion, &out.ModelVersion);
        set(kFieldDecision, &out.DecisionValue);
        set(kFieldSecondClass, &out.SecondClassValue);
        set(kFieldSecondDecision, &out.SecondDecisionValue);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFields Failed for FQML: %!STATUS!", status);
        }
    }
    if ((out.ResultFlags & SA_FLAG_FPM) != 0 && NT_SUCCESS(status)) {
        ULONG version = out.Fpm.RulesVersion;
        if ((version == 0 || version == PREDICT_NO_RULE) && versionKnown) {
            version = loadedVersion;
        }
        const UCHAR disposition = static_cast<UCHAR>(out.Fpm.ProductionDisposition);
        set(kFieldRulesVersion, &version);
        set(kFieldProductionDisposition, &disposition);
        set(kFieldProductionRule, &out.Fpm.ProductionRuleIndex);
        if (NT_SUCCESS(status)) {
            status = DispositionTags(out.Fpm.ProductionDisposition, &collections[0]);
        }
        set(kFieldProductionTags, &collections[0]);
        set(kFieldStagingRule, &out.Fpm.StagingRuleIndex);
        if (NT_SUCCESS(status)) {
            status = DispositionTags(out.Fpm.StagingDisposition, &collections[1]);
        }
        set(kFieldStagingTags, &collections[1]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFields Failed for RULES_ENGINE_FPM: %!STATUS!", status);
        }
    }
    if ((out.ResultFlags & SA_FLAG_STATIC_INDICATORS) != 0 && NT_SUCCESS(status)) {
        std::vector<ULONG64> tags;
        const auto *indicators = out.SiReply + sizeof(StaticIndicatorsHeader);
        for (ULONG i = 0; i < out.SiCount; ++i) {
            USHORT value;
            memcpy(&value, indicators + 2 * i, sizeof(value));
            const ULONG group = value >> 10;
            if (group != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "SI group index: %d exceeded max SI group value: %d", group, 1);
                continue;
            }
            tags.push_back(StaticIndicatorTagId(value & 0x3FF));
        }
        if (!tags.empty()) {
            status =
                CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collections[2]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByArray failed :%!STATUS!", status);
            }
        }
        if (collections[2] != nullptr) {
            set(kFieldSiTags, &collections[2]);
        }
        set(kFieldSiVersion, &out.SiVersion);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFields Failed for SI: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = Complete(job->Bus, populate, true);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event population: %!STATUS!", status);
        }
    } else {
        populate->Release();
    }
    for (ITagCollection *collection : collections) {
        if (collection != nullptr) {
            collection->Release();
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw response event: %!STATUS!", status);
    }
    return status;
}

} // namespace

StaticAnalysisActor::StaticAnalysisActor(ComponentContext *context) : Actor(context)
{
    ULONG processors = GetStaticAnalysisSeams().ProcessorCount;
    if (processors == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        processors = online > 0 ? static_cast<ULONG>(online) : 1;
    }
    m_MaxRunning = processors > 1 ? processors - 1 : 1;
    m_AdmissionLimit = 101 * m_MaxRunning;
    m_RulesDirectory = QvInstallPath("StaticRules/");
    m_RulesPackage = m_RulesDirectory + "rules.pkg";
}

StaticAnalysisActor::~StaticAnalysisActor()
{
    m_TagNotification.Release();
    Stop();
    if (m_CancelFd >= 0) {
        close(m_CancelFd);
    }
    if (m_RulesFd >= 0) {
        close(m_RulesFd);
    }
}

NTSTATUS StaticAnalysisActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    default:
        return Actor::QueryInterface(interfaceId, object);
    }
}

NTSTATUS StaticAnalysisActor::Initialize()
{
    // The disabling tag: watched from now on, and read once for its state
    // now (FPM counts as enabled when the tag actor cannot answer).
    const ULONG64 *watched[] = {&kFpmDisablingTag};
    NTSTATUS registered =
        m_TagNotification.ProduceTagCollectionFromTagSet(static_cast<IEventReceiver *>(this), this, watched, 1);
    if (!NT_SUCCESS(registered)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_TagNotification.Register failed: %!STATUS!", registered);
    }
    ISystemTagState *state = nullptr;
    registered = ComponentContextOps.CreateInstance(GetContext(), CLID_SystemTagActor, IID_ISystemTagState,
                                                    reinterpret_cast<void **>(&state));
    if (NT_SUCCESS(registered) && state != nullptr) {
        m_FpmDisabled = state->ContainsTag(&kFpmDisablingTag);
        state->Release();
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_SystemTagActor) failed: %!STATUS!",
                 NT_SUCCESS(registered) ? STATUS_UNSUCCESSFUL : registered);
    }
    std::error_code ec;
    std::filesystem::create_directories(m_RulesDirectory, ec);
    if (ec) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create rules directory: %!ERRNO!", ec.value());
    }
    m_CancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_CancelFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create cancel event for SA Actor: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < m_MaxRunning; ++i) {
        try {
            m_Workers.emplace_back([this] { Worker(); });
        } catch (const std::system_error &error) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create new thread for SA Actor: %!ERRNO!", error.code().value());
            Stop();
            return error.code().value() == EAGAIN ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

void StaticAnalysisActor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Stopping && m_Workers.empty()) {
            return;
        }
        m_Stopping = true;
    }
    if (m_CancelFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_CancelFd, &one, sizeof(one));
    }
    m_QueueReady.notify_all();
    for (std::thread &worker : m_Workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    m_Workers.clear();
    // Jobs still queued go without an answer.
    std::deque<StaticAnalysisJobState *> left;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        left.swap(m_Requested);
    }
    for (StaticAnalysisJobState *job : left) {
        DestroyJob(job);
    }
}

NTSTATUS StaticAnalysisActor::OnStart()
{
    IEventBus *bus = ActiveBus(GetContext());
    if (bus == nullptr) {
        return STATUS_SUCCESS;
    }
    EnterTimerState(bus, SA_FPM_TIMER_NORMAL);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_FpmTimerLock);
        first = !m_FpmStarted;
        m_FpmStarted = true;
    }
    if (first) {
        ThrowLoadRulesResponse(bus, 0);
        RequestPackage(bus);
    }
    bus->Release();
    return STATUS_SUCCESS;
}

NTSTATUS StaticAnalysisActor::OnStop()
{
    Stop();
    return STATUS_SUCCESS;
}

void StaticAnalysisActor::OnSystemTagsChanged(ITagCollection *tags)
{
    const bool disabled = tags != nullptr && tags->ContainsTag(&kFpmDisablingTag);
    const bool was = m_FpmDisabled.exchange(disabled);
    if (was == disabled) {
        return;
    }
    IEventBus *bus = ActiveBus(GetContext());
    if (bus == nullptr) {
        return;
    }
    if (disabled) {
        ThrowLoadRulesResponse(bus, 0);
    } else {
        RequestPackage(bus);
        EnterTimerState(bus, SA_FPM_TIMER_NORMAL);
    }
    bus->Release();
}

void StaticAnalysisActor::EnterTimerState(IEventBus *bus, ULONG state)
{
    std::lock_guard<std::mutex> lock(m_FpmTimerLock);
    if (m_TimerState == state) {
        return;
    }
    m_TimerState = state;
    if (m_FpmDisabled) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FP mitigation is not enabled, cannot enable timer");
        return;
    }
    ThrowFpmTimerRequest(bus, state == SA_FPM_TIMER_NORMAL ? 3600000ull : 900000ull);
}

ULONG StaticAnalysisActor::FpmTimerState()
{
    std::lock_guard<std::mutex> lock(m_FpmTimerLock);
    return m_TimerState;
}

bool StaticAnalysisActor::LoadedRulesVersion(ULONG *version)
{
    std::shared_lock<std::shared_mutex> lock(m_RulesLock);
    *version = m_RulesVersion;
    return m_RulesFd >= 0 && m_RulesVersionKnown;
}

void StaticAnalysisActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (dispatchInfo == nullptr || dispatchInfo->Bus == nullptr || event == nullptr) {
        return;
    }
    IEventBus *bus = dispatchInfo->Bus;
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    switch (number) {
    case kRequest1663:
    case kRequest1472:
        (void)QueueRequest(bus, event);
        break;
    case kManifestUpdated: {
        const auto *channel = static_cast<const ULONG *>(event->GetFieldData(kFieldChannelId));
        if (channel == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Required field ChannelId is missing!");
        } else if ((*channel == 1036 || *channel == 0) && !m_FpmDisabled) {
            bool started;
            {
                std::lock_guard<std::mutex> lock(m_FpmTimerLock);
                started = m_FpmStarted;
            }
            if (started) {
                RequestPackage(bus);
            }
        }
        break;
    }
    case kPackageStatus:
        HandlePackageStatus(bus, event);
        break;
    case kFpmTimer:
        RequestPackage(bus);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event type for SA Actor: %d", number);
        break;
    }
}

NTSTATUS StaticAnalysisActor::QueueRequest(IEventBus *bus, IEvent *event)
{
    bool present = false;
    const std::string path = FieldText(event, kFieldTargetFileName, &present);
    auto job = std::unique_ptr<StaticAnalysisJobState>(new (std::nothrow) StaticAnalysisJobState);
    if (!job) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create SA Job.");
        return STATUS_NO_MEMORY;
    }
    job->Request = event;
    event->AddRef();
    job->Bus = bus;
    bus->AddRef();
    job->ResponseId = (event->GetEventId() & 0xFFFF) == kRequest1663 ? EVENT_SA_RESPONSE_1663 : EVENT_SA_RESPONSE_1472;
    job->Path = path;

    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Stopping) {
            status = kStatusCancelling;
        }
    }
    if (NT_SUCCESS(status) && !present) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TargetFileName is missing.");
        status = STATUS_FIELD_DATA_NOT_FOUND;
    } else if (NT_SUCCESS(status) && path.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TargetFileName is empty.");
        status = STATUS_INVALID_ADDRESS;
    }
    if (NT_SUCCESS(status)) {
        const auto *flags = static_cast<const ULONG *>(event->GetFieldData(kFieldFlags));
        job->Flags = flags != nullptr ? *flags : 0;
        if ((job->Flags & SA_FLAG_FPM) != 0 && m_FpmDisabled) {
            job->Flags &= ~SA_FLAG_FPM;
        }
        if ((job->Flags & SA_FLAG_FPM) != 0) {
            std::shared_lock<std::shared_mutex> lock(m_RulesLock);
            if (m_RulesFd < 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "FPMitigation is not ready");
                job->Flags &= ~SA_FLAG_FPM;
            } else {
                job->RulesFd = fcntl(m_RulesFd, F_DUPFD_CLOEXEC, 0);
                if (job->RulesFd < 0) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unable to duplicate rule file descriptor: %!ERRNO!", errno);
                    job->Flags &= ~SA_FLAG_FPM;
                }
            }
        }
        if (job->Flags == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No valid static analysis flags found");
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(status)) {
        if ((job->Flags & SA_FLAG_FPM) != 0) {
            job->Flags |= SA_FLAG_PREDICTION;
        }
        const auto *pid = static_cast<const ULONG64 *>(event->GetFieldData(kFieldPid));
        job->Pid = pid != nullptr ? static_cast<pid_t>(*pid) : -1;
        const auto *inRoot = static_cast<const ULONG64 *>(event->GetFieldData(kFieldInProcessRoot));
        job->InProcessRoot = inRoot != nullptr && *inRoot != 0;
        const auto *digest = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kFieldSha256));
        if (digest == nullptr || digest->Data == nullptr || digest->Size != PREDICT_DIGEST_LENGTH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Request event didn't contain SHA256Hash");
        } else {
            memcpy(job->ExpectedDigest, digest->Data, PREDICT_DIGEST_LENGTH);
        }
        status = Admit(job.get());
        if (NT_SUCCESS(status)) {
            job.release();
            return STATUS_SUCCESS;
        }
    }
    ThrowErrorResponse(job.get());
    QV_TRACE(TRACE_LEVEL_ERROR, "Static analysis request for '%s' failed: %!STATUS!", present ? path.c_str() : "(null)",
             status);
    return status;
}

NTSTATUS StaticAnalysisActor::Admit(StaticAnalysisJobState *job)
{
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        if (m_Stopping) {
            return kStatusCancelling;
        }
        if (m_Admitted >= m_AdmissionLimit) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to enqueue SA Job: %!STATUS!, %u, %u", STATUS_INSUFFICIENT_RESOURCES,
                     m_Admitted, m_AdmissionLimit);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++m_Admitted;
        m_Requested.push_back(job);
    }
    m_QueueReady.notify_one();
    return STATUS_SUCCESS;
}

void StaticAnalysisActor::DestroyJob(StaticAnalysisJobState *job)
{
    delete job;
    std::lock_guard<std::mutex> lock(m_QueueLock);
    --m_Admitted;
}

void StaticAnalysisActor::Worker()
{
    // Each thread keeps its output buffers for all its runs: writing fresh
    // pages while other threads fork the helpers costs a copy-on-write fault
    // and a TLB flush on every processor per page.
    auto outputs = std::make_unique<AnalysisJobOutputs>();
    auto out = std::make_unique<JobOutputs>();
    for (;;) {
        StaticAnalysisJobState *job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_QueueLock);
            m_QueueReady.wait(lock, [this] { return m_Stopping || !m_Requested.empty(); });
            if (m_Stopping) {
                return;
            }
            job = m_Requested.front();
            m_Requested.pop_front();
        }
        RunJob(job, outputs.get(), out.get());
        DestroyJob(job);
    }
}

namespace {

// Only the counts and the scalars start afresh; the readers fill the
// buffers up to the lengths they record.
void ResetJobOutputs(AnalysisJobOutputs *outputs, JobOutputs *out)
{
    memset(outputs->Total, 0, sizeof(outputs->Total));
    memset(outputs->Kept, 0, sizeof(outputs->Kept));
    out->ResultFlags = 0;
    out->RulesVersionReported = false;
    out->ReportedRulesVersion = 0;
    out->SizeAndStatus = 0;
    out->FeatureLength = 0;
    memset(out->Digest, 0, sizeof(out->Digest));
    out->VerdictValue = 0;
    out->DecisionValue = 0;
    out->SecondClassValue = 0;
    out->SecondDecisionValue = 0;
    out->ModelVersion = 0;
    out->SiVersion = 0;
    out->SiCount = 0;
    out->SiLength = 0;
    out->FpmStatus = 0;
    out->Fpm = PredictionFpmResult{};
    out->StderrLength = 0;
    out->Stderr[0] = '\0';
    out->HasStderr = false;
}

// What the helper's outputs are checked against; the opened target (null
// when it could not be opened) gives its size, and a test sample its forced
// answer.
JobExpectations ExpectationsOf(const StaticAnalysisJobState &job, const AnalysisTarget *target)
{
    JobExpectations expect{};
    expect.Path = job.Path.c_str();
    expect.Flags = job.Flags;
    expect.RulesVersionJob = job.RulesVersionJob;
    memcpy(expect.ExpectedDigest, job.ExpectedDigest, sizeof(expect.ExpectedDigest));
    expect.ForcedVerdictClass = -1;
    expect.ForcedDisposition = 255;
    if (target != nullptr) {
        expect.TargetSize = target->Size;
        if (target->Size == ANALYSIS_TEST_TARGET_LENGTH) {
            unsigned char bytes[ANALYSIS_TEST_TARGET_LENGTH];
            if (pread(target->Fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
                (void)MatchTestSample(bytes, sizeof(bytes), &expect.ForcedVerdictClass, &expect.ForcedDisposition);
            }
        }
    }
    return expect;
}

// The outputs, read with their bounds (a helper that overstayed after
// writing them is answered all the same). Each length is the count the
// helper wrote; only a length the record sizes allow is read, and then only
// from the kept bytes.
NTSTATUS ReadHelperOutputs(const JobExpectations &expect, const AnalysisJobOutputs &raw, const char *path,
                           JobOutputs *out)
{
    ReadStderrOutput(raw.Stderr, raw.Kept[ANALYSIS_PIPE_STDERR], out);
    const ULONG64 *total = raw.Total;
    NTSTATUS status =
        ReadPredictionOutput(expect, raw.Prediction, static_cast<size_t>(total[ANALYSIS_PIPE_PREDICTION]), out);
    if (NT_SUCCESS(status) && (expect.Flags & SA_FLAG_PREDICTION) != 0) {
        ReadFeatureOutput(raw.Features, raw.Kept[ANALYSIS_PIPE_FEATURES], out);
    }
    if (NT_SUCCESS(status) && (expect.Flags & SA_FLAG_STATIC_INDICATORS) != 0) {
        if (total[ANALYSIS_PIPE_INDICATORS] > raw.Kept[ANALYSIS_PIPE_INDICATORS]) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SI data is incomplete: %s", path);
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = ReadStaticIndicatorOutput(expect, raw.Indicators, raw.Kept[ANALYSIS_PIPE_INDICATORS], out);
        }
    }
    return status;
}

} // namespace

void StaticAnalysisActor::RunJob(StaticAnalysisJobState *job, AnalysisJobOutputs *outputs, JobOutputs *out)
{
    ResetJobOutputs(outputs, out);
    // Open the target: a rules-version run reads /dev/null.
    AnalysisTarget target{};
    NTSTATUS status = OpenAnalysisTarget(job->Path.c_str(), job->Pid, job->InProcessRoot, &target);
    const JobExpectations expect = ExpectationsOf(*job, NT_SUCCESS(status) ? &target : nullptr);

    // The argument vector: the installed helper and the trace level, then
    // the credentials the target was opened with.
    const char *const *fixed = AnalysisHelperArguments(QvGetTraceLevel());
    std::string program = QvInstallPath("sarnel-fqpredict");
    std::string level = fixed[2];
    std::string noRoot = "--noroot";
    char fsuid[32] = {};
    char fsgid[32] = {};
    std::vector<char *> argv = {program.data(), const_cast<char *>(fixed[1]), level.data()};
    if (NT_SUCCESS(status) && target.WithCredentials) {
        snprintf(fsuid, sizeof(fsuid), "--fsuid=%u", static_cast<unsigned>(target.Uid));
        snprintf(fsgid, sizeof(fsgid), "--fsgid=%u", static_cast<unsigned>(target.Gid));
        argv.push_back(noRoot.data());
        argv.push_back(fsuid);
        argv.push_back(fsgid);
    }
    argv.push_back(nullptr);

    AnalysisJobOutputs *raw = nullptr;
    AnalysisJob run;
    if (NT_SUCCESS(status)) {
        const std::string installDir = QvInstallRoot().substr(0, QvInstallRoot().size() - 1);
        AnalysisHelperPaths paths;
        SeccompFilter filter;
        static const ULONG kCredentialCaps[] = {6, 7, 8};
        AnalysisJobSpec spec{};
        spec.Path = job->Path.c_str();
        spec.TargetFd = target.Fd;
        spec.RulesFd = job->RulesFd;
        job->RulesFd = job->RulesVersionJob ? fcntl(job->RulesFd, F_DUPFD_CLOEXEC, 0) : -1;
        spec.Flags = job->Flags;
        spec.RulesVersionJob = job->RulesVersionJob;
        spec.Argv = argv.data();
        spec.WorkingDirectory = installDir.c_str();
        // Joined to the host's namespaces, the helper still starts in the
        // sensor's own mount namespace, where the install folder is.
        spec.MountNamespaceFd = HostNamespacesJoined() ? GetSensorMountNamespaceFd() : -1;
        spec.TraceLogFd = GetTraceLogFd();
        if (GetStaticAnalysisSeams().Sandbox) {
            status = BuildAnalysisHelperPaths(installDir.c_str(), &paths);
            spec.BindPaths = paths.Paths;
            spec.KeepCapabilities = true;
            if (target.WithCredentials) {
                spec.KeptCaps = kCredentialCaps;
                spec.KeptCapCount = 3;
            }
            if (IsSeccompFilterSupported()) {
                BuildAnalysisHelperFilter(&filter);
                spec.SeccompProgram = filter.GetInstructions();
                spec.SeccompCount = filter.GetCount();
            }
        }
        if (NT_SUCCESS(status)) {
            status = run.Start(spec);
        } else {
            close(target.Fd);
        }
        if (NT_SUCCESS(status)) {
            status = run.Collect(kTimeoutMs, m_CancelFd, outputs);
            raw = outputs;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to run SA Job: %!STATUS!", status);
        }
    }

    if (raw != nullptr && (NT_SUCCESS(status) || status == STATUS_TIMEOUT)) {
        status = ReadHelperOutputs(expect, *raw, job->Path.c_str(), out);
    }

    if (raw != nullptr) {
        if (status == STATUS_DIGEST_MISMATCH) {
            // The path, then the digest the helper reported.
            std::string detail = job->Path;
            detail.append(reinterpret_cast<const char *>(out->Digest), sizeof(out->Digest));
            Report(SA_REPORT_DIGEST_MISMATCH, kLocationDigest, 0, detail.data(), detail.size());
        }
        // The library's internal error carries the stderr text (or none);
        // otherwise any stderr text is reported on its own, also after a
        // run that succeeded.
        if (status == STATUS_INTERNAL_ERROR && !job->RulesVersionJob) {
            Report(SA_REPORT_HELPER_ERROR, kLocationInternalError, 0, out->HasStderr ? out->Stderr : nullptr,
                   out->HasStderr ? out->StderrLength - 1 : 0);
        } else if (out->HasStderr) {
            Report(SA_REPORT_HELPER_ERROR, kLocationStderr, 0, out->Stderr, out->StderrLength - 1);
        }
        ReportFinishedRun(job, run.GetTask(), *out);
    }
    if (job->RulesVersionJob) {
        if (NT_SUCCESS(status) && out->RulesVersionReported) {
            // In place before it is announced, so a request that follows the
            // announcement gets the rules.
            {
                std::unique_lock<std::shared_mutex> lock(m_RulesLock);
                if (m_RulesFd >= 0) {
                    close(m_RulesFd);
                }
                m_RulesFd = job->RulesFd;
                job->RulesFd = -1;
                m_RulesVersion = out->ReportedRulesVersion;
                m_RulesVersionKnown = true;
            }
            EnterTimerState(job->Bus, SA_FPM_TIMER_NORMAL);
            ThrowLoadRulesResponse(job->Bus, out->ReportedRulesVersion);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "SA RulesVersion Job failed: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
            FailRulesLoad(job->Bus);
        }
        return;
    }
    if (status == STATUS_CANCELLED) {
        return; // stopping: queued and running jobs go without an answer
    }
    if (!NT_SUCCESS(status)) {
        ThrowErrorResponse(job);
        return;
    }
    ULONG version = 0;
    bool known;
    {
        std::shared_lock<std::shared_mutex> lock(m_RulesLock);
        version = m_RulesVersion;
        known = m_RulesVersionKnown;
    }
    if (!NT_SUCCESS(ThrowResponse(job, *out, version, known))) {
        ThrowErrorResponse(job);
    }
}

void StaticAnalysisActor::ReportFinishedRun(StaticAnalysisJobState *job, Task &task, const JobOutputs &out)
{
    if (!task.HasExited()) {
        return;
    }
    if (task.GetStatus() == STATUS_UNSUCCESSFUL) {
        // Ended by a signal the sensor did not send: the path, and for
        // SIGSYS the audit lines that name the helper.
        static constexpr size_t kDetailBytes = 8192;
        auto detail = std::make_unique<char[]>(kDetailBytes);
        size_t length = 0;
        if (job->Path.size() < kDetailBytes) {
            memcpy(detail.get(), job->Path.data(), job->Path.size());
            length = job->Path.size();
        }
        if (task.GetExitCode() == SIGSYS && length + 2 < kDetailBytes) {
            detail[length++] = '\n';
            length += FindSeccompViolations(detail.get() + length, kDetailBytes - length, kSeccompPattern);
        }
        Report(SA_REPORT_HELPER_SIGNALLED, kLocationSignalled, static_cast<ULONG64>(task.GetExitCode()), detail.get(),
               length);
    } else if (task.GetStatus() == STATUS_SUCCESS && task.GetExitCode() == 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NRVA internal error: %s", out.HasStderr ? out.Stderr : "");
        Report(SA_REPORT_HELPER_ERROR, kLocationExitCode2, 0, out.HasStderr ? out.Stderr : nullptr,
               out.HasStderr ? out.StderrLength - 1 : 0);
    }
}

void StaticAnalysisActor::FailRulesLoad(IEventBus *bus)
{
    ThrowLoadRulesResponse(bus, 0);
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load rules package: nrva error=%d", -1);
    EnterTimerState(bus, SA_FPM_TIMER_LOAD_FAILED);
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    if (m_RulesFd >= 0) {
        close(m_RulesFd);
        m_RulesFd = -1;
    }
    m_RulesVersionKnown = false;
}

NTSTATUS StaticAnalysisActor::OpenRulesPackage(IEventBus *bus, const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const NTSTATUS status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open rules package: %!ERRNO!", errno);
        FailRulesLoad(bus);
        return status;
    }
    auto *job = new (std::nothrow) StaticAnalysisJobState;
    if (job == nullptr) {
        close(fd);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create SA RulesVersion Job.");
        FailRulesLoad(bus);
        return STATUS_NO_MEMORY;
    }
    job->Path = "/dev/null";
    job->RulesFd = fd;
    job->RulesVersionJob = true;
    job->Bus = bus;
    bus->AddRef();
    const NTSTATUS status = Admit(job);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to enqueue SA RulesVersion Job: %!STATUS!, %u, %u", status, m_Admitted,
                 m_AdmissionLimit);
        delete job;
        FailRulesLoad(bus);
    }
    return status;
}

void StaticAnalysisActor::RequestPackage(IEventBus *bus)
{
    if (m_FpmDisabled) {
        return;
    }
    bool expected = true;
    if (!m_RequestAllowed.compare_exchange_strong(expected, false)) {
        return;
    }
    UNICODE_STRING directory{};
    UNICODE_STRING name{};
    NTSTATUS status =
        Utf8ToUnicodeStringBuffer(&directory, m_RulesDirectory.c_str(), static_cast<ULONG>(m_RulesDirectory.size()));
    if (NT_SUCCESS(status)) {
        status = Utf8ToUnicodeStringBuffer(&name, kPackageName, sizeof(kPackageName) - 1);
    }
    IPopulateEvent *populate = NT_SUCCESS(status) ? NewPopulator(bus, EVENT_SA_PACKAGE_REQUEST,
                                                                 "PopulateAndThrowEventToActiveBus failed: %!STATUS!")
                                                  : nullptr;
    if (populate != nullptr) {
        status = populate->SetFieldData(kFieldDirectory, &directory);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(kFieldPackageIdentifier, &name);
        }
        if (NT_SUCCESS(status)) {
            status = Complete(bus, populate, false);
        } else {
            populate->Release();
        }
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    RtlFreeUnicodeString(&directory);
    RtlFreeUnicodeString(&name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
        m_RequestAllowed = true;
    }
}

void StaticAnalysisActor::HandlePackageStatus(IEventBus *bus, IEvent *event)
{
    m_RequestAllowed = true;
    const auto *identifier = static_cast<const UNICODE_STRING *>(event->GetFieldData(kFieldPackageIdentifier));
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(kFieldStatus));
    if (identifier == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid PackageStatus event: missing PackageIdentifier");
        return;
    }
    if (status == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid PackageStatus event: missing Status");
        return;
    }
    UNICODE_STRING expected{};
    if (!NT_SUCCESS(Utf8ToUnicodeStringBuffer(&expected, kPackageName, sizeof(kPackageName) - 1))) {
        return;
    }
    const bool ours = RtlEqualUnicodeString(identifier, &expected, TRUE) != FALSE;
    RtlFreeUnicodeString(&expected);
    if (!ours) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received PackageStatus event for unexpected package[%wZ]", identifier);
        Report(SA_REPORT_PACKAGE, kLocationOtherPackage, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
        return;
    }
    const auto value = static_cast<NTSTATUS>(*status);
    if (NT_SUCCESS(value)) {
        const NTSTATUS loaded = OpenRulesPackage(bus, m_RulesPackage.c_str());
        if (!NT_SUCCESS(loaded)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "LoadStaticRules failed: %!STATUS!", loaded);
            Report(SA_REPORT_PACKAGE, kLocationLoadFailed, static_cast<ULONG>(loaded));
        }
    } else if (value == kStatusFolderMissing) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Rules Package folder doesn't exist... creating it");
        std::error_code ec;
        std::filesystem::create_directories(m_RulesDirectory, ec);
        RequestPackage(bus);
        EnterTimerState(bus, SA_FPM_TIMER_NORMAL);
    } else if (value == kStatusPackageMissing) {
        QV_TRACE(TRACE_LEVEL_WARNING, "FP_MITIGATION package not available: %!STATUS!", value);
        ThrowLoadRulesResponse(bus, 0);
        EnterTimerState(bus, SA_FPM_TIMER_PACKAGE_MISSING);
    } else {
        const auto *failure = static_cast<const ULONG *>(event->GetFieldData(kFieldDownloadFailure));
        if (failure != nullptr && *failure == 0xFFFFFFFFu) {
            Report(SA_REPORT_PACKAGE, kLocationDeliveryFailed, static_cast<ULONG>(value));
        }
    }
}

NTSTATUS CreateStaticAnalysisActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<StaticAnalysisActor, CLID_StaticAnalysisActor>(context, object);
}
