// The file-integrity actor: policy, tags, matching, bounding and reporting.

#define QV_TRACE_FACILITY 11
#include "files/fim/fim_actor.h"

#include <cstring>
#include <new>
#include <string>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/ibpf_loader.h"
#include "core/ibpf_maps.h"
#include "core/populate_event.h"
#include "core/sm_query.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/bounding/bounding.h"
#include "files/fim/fim_change_details.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

extern const UCHAR g_FimAcceptAllPrefilter[];
extern const ULONG64 g_FimAcceptAllPrefilterSize;

namespace {

constexpr NTSTATUS kReportContentSize = STATUS_REPORT_CONTENT_SIZE;
constexpr NTSTATUS kReportValidation = STATUS_REPORT_CHANNEL_VALIDATION;
constexpr USHORT kFieldTime = 1;
constexpr USHORT kFieldProcess = 2;
constexpr UCHAR kProbeFlag = 0;
constexpr UCHAR kEventFlag = 1;

const SIZED_BUFFER kEmptyBuffer{0, const_cast<UCHAR *>(reinterpret_cast<const UCHAR *>(""))};
const WCHAR kEmptyText[1] = {0};
const UNICODE_STRING kEmptyString{0, sizeof(WCHAR), const_cast<PWSTR>(kEmptyText)};

// The situational model's ids of the identity lookups.
SM_ID MakeId(UCHAR b9, UCHAR b15)
{
    SM_ID id{};
    id.Bytes[9] = b9;
    id.Bytes[15] = b15;
    return id;
}

// Process name: collection ...01, attribute ...0001...0005; user name:
// collection ...06, attribute ...0006...0002.
const SM_ID kProcessCollection = MakeId(0, 1);
const SM_ID kProcessNameAttribute = MakeId(1, 5);
const SM_ID kUserCollection = MakeId(0, 6);
const SM_ID kUserNameAttribute = MakeId(6, 2);

} // namespace

FimActor::FimActor(ComponentContext *context) : ObjectBase(context), m_Matcher(this) {}

FimActor::~FimActor()
{
    m_TagRegistration.Release();
    if (m_Registration != nullptr) {
        if (m_RegistrationHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
        }
        m_Registration->Release();
    }
    if (m_Policy != nullptr) {
        m_Policy->Release();
    }
    if (!m_Borrowed) {
        if (m_Bounding != nullptr) {
            m_Bounding->Release();
        }
        if (m_Maps != nullptr) {
            m_Maps->Release();
        }
    }
    if (m_PolicyLockReady) {
        m_PolicyLock.Destroy();
    }
    if (m_PrefilterLockReady) {
        m_PrefilterLock.Destroy();
    }
}

NTSTATUS FimActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IFim:
        return GiveInterface(static_cast<IFim *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FimActor::InitializeLocks()
{
    NTSTATUS status = m_PolicyLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize rules reference: %!STATUS!", status);
        return status;
    }
    m_PolicyLockReady = true;
    status = m_PrefilterLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the Fim pre-filter update lock: %!STATUS!", status);
        return status;
    }
    m_PrefilterLockReady = true;
    return STATUS_SUCCESS;
}

NTSTATUS FimActor::Initialize()
{
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager,
                                                         IID_IChannelNotificationRegistration,
                                                         reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    status = m_Registration->RegisterChannelNotification(FIM_CHANNEL_ID, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel notification! %!STATUS!", status);
        return status;
    }
    const ULONG64 *tags[] = {MakeTagRef(&FIM_ENABLED_TAG), MakeTagRef(&FIM_CONTENT_MONITORING_TAG),
                             MakeTagRef(&FIM_WATCHED_TAG_3), MakeTagRef(&FIM_WATCHED_TAG_4)};
    status = m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<IEventReceiver *>(this), this, tags, 4);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register for tag notifications: %!STATUS!", status);
        return status;
    }
    status = InitializeLocks();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_BoundingManager, IID_IBoundingManager,
                                                reinterpret_cast<void **>(&m_Bounding));
    if (!NT_SUCCESS(status)) {
        m_Bounding = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for BoundingManager failed: %!STATUS!", status);
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfMaps,
                                                reinterpret_cast<void **>(&m_Maps));
    if (!NT_SUCCESS(status)) {
        m_Maps = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim failed to instantiate BPF Maps class: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim failed to initialize platform specific interfaces, %!STATUS!", status);
        return status;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS FimActor::InitializeForTest(IEventBus *bus, IBpfMaps *maps, IBoundingManager *bounding)
{
    m_Borrowed = true;
    m_TestBus = bus;
    m_Maps = maps;
    m_Bounding = bounding;
    const NTSTATUS status = InitializeLocks();
    m_Initialized = NT_SUCCESS(status);
    return status;
}

NTSTATUS FimActor::GetBus(IEventBus **bus)
{
    if (m_TestBus != nullptr) {
        m_TestBus->AddRef();
        *bus = m_TestBus;
        return STATUS_SUCCESS;
    }
    *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(bus));
    if (NT_SUCCESS(status) && *bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get event bus: %!STATUS!", status);
    }
    return status;
}

FimPolicy *FimActor::TakePolicy()
{
    if (!m_PolicyLockReady) {
        return nullptr;
    }
    m_PolicyLock.AcquireShared();
    FimPolicy *policy = m_Policy;
    if (policy != nullptr) {
        policy->AddRef();
    }
    m_PolicyLock.ReleaseShared();
    return policy;
}

bool FimActor::IsFimActive()
{
    if (!m_FimEnabled.load(std::memory_order_relaxed) || !m_PolicyLockReady) {
        return false;
    }
    m_PolicyLock.AcquireShared();
    const bool hasRules = m_HasRules;
    m_PolicyLock.ReleaseShared();
    return hasRules;
}

bool FimActor::IsContentMonitoringEnabled() { return m_ContentMonitoring.load(std::memory_order_relaxed); }

// ---- policy ------------------------------------------------------------------

NTSTATUS FimActor::OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size < FIM_CHANNEL_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Fim unexpected channel content.");
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager); errors != nullptr) {
            errors->ReportError(CLID_FimActor, kReportContentSize, 0, 498, channel, static_cast<ULONG64>(-1), 1,
                                nullptr);
        }
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (size > UINT32_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate FIM policy channel file buffer");
        return STATUS_FILE_TOO_LARGE;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(size), QV_TAG_FIM_POLICY));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate FIM policy channel file buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, content, static_cast<SIZE_T>(size));
    auto *result = new (std::nothrow) FimParseResult();
    if (result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate FIM policy data structure");
        ExFreePoolWithTag(copy, QV_TAG_FIM_POLICY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IErrorManager *errors = GetErrorManager(IID_IErrorManager);
    NTSTATUS status = CheckFimChannelHeader(copy, size, FIM_CHANNEL_ID);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not validate FIM channel file headers during processing: %!STATUS!", status);
        if (errors != nullptr) {
            errors->ReportError(CLID_FimActor, kReportValidation, 0, 551, 1, static_cast<ULONG>(status), 0, nullptr);
        }
    } else {
        status = ParseFimChannelFile(copy, copy + size, result);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim channel file validation failed during parsing: %!STATUS!", status);
            if (errors != nullptr) {
                errors->ReportError(CLID_FimActor, kReportValidation, 0, 571, 2, static_cast<ULONG>(status), 0,
                                    nullptr);
            }
        }
    }
    FimPolicy *policy = nullptr;
    if (NT_SUCCESS(status)) {
        status = FimPolicy::Create(result, &policy);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim rule reference update failed: %!STATUS!", STATUS_NO_MEMORY);
        }
    }
    delete result;
    ExFreePoolWithTag(copy, QV_TAG_FIM_POLICY);
    if (policy == nullptr || !m_PolicyLockReady) {
        if (policy != nullptr) {
            policy->Release();
        }
        return !NT_SUCCESS(status) ? status : policy == nullptr ? STATUS_UNSUCCESSFUL : STATUS_LOCK_NOT_INITIALIZED;
    }
    m_PolicyLock.AcquireExclusive();
    FimPolicy *previous = m_Policy;
    m_Policy = policy;
    m_HasRules = policy->RuleCount() != 0;
    m_PolicyLock.ReleaseExclusive();
    if (previous != nullptr) {
        previous->Release();
    }
    if (m_ContentMonitoring.load(std::memory_order_relaxed)) {
        // A failed notice still loads the new prefilter: the kernel would
        // otherwise keep dropping what the new base paths cover.
        status = ThrowConfigurationUpdate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send configuration update event to FIM UM actor: %!STATUS!", status);
        }
    } else {
        m_PendingUpdate.store(true);
    }
    status = UploadFimPrefilter();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store Os specific Fim rule data, %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FimActor::ThrowConfigurationUpdate()
{
    IEventBus *bus = nullptr;
    NTSTATUS status = GetBus(&bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IPopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    status = populate->InitializeEvent(EVENT_FIM_CONFIGURATION_UPDATE_EVENT, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event type for Fim: %!STATUS!", status);
    } else {
        const ULONG dummy = 0;
        status = populate->SetFieldData(FIELD_DUMMY, &dummy);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Dummy for Fim event: %!STATUS!", status);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete populateEvent: %!STATUS!", status);
        }
    }
    populate->Release();
    if (NT_SUCCESS(status)) {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    }
    bus->Release();
    return status;
}

NTSTATUS FimActor::UploadFimPrefilter()
{
    if (!m_PrefilterLockReady) {
        return STATUS_SUCCESS;
    }
    m_PrefilterLock.Acquire();
    FimPolicy *policy = TakePolicy();
    NTSTATUS status = STATUS_SUCCESS;
    if (policy != nullptr && m_Maps != nullptr) {
        const FimBlob &prefilter = policy->Prefilter();
        if (prefilter.Present()) {
            status = m_Maps->UploadDfa(FIM_PREFILTER_NAME, prefilter.Data, static_cast<LONG>(prefilter.Size),
                                       FIM_PREFILTER_CAPACITY);
        } else {
            // Without a prefilter the previous policy's tables would still
            // drop operations under the new base paths: accept everything.
            status = m_Maps->UploadDfa(FIM_PREFILTER_NAME, g_FimAcceptAllPrefilter,
                                       static_cast<LONG>(g_FimAcceptAllPrefilterSize), FIM_PREFILTER_CAPACITY);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set Fim basepath Dfa pre-filter named \"%s\": %!STATUS!",
                     FIM_PREFILTER_NAME, status);
        }
    }
    if (policy != nullptr) {
        policy->Release();
    }
    m_PrefilterLock.Release();
    return status;
}

// ---- tags and events ---------------------------------------------------------

void FimActor::OnSystemTagsChanged(ITagCollection *tags)
{
    m_FimEnabled.store(tags->ContainsTag(&FIM_ENABLED_TAG));
    const bool enabled = tags->ContainsTag(&FIM_CONTENT_MONITORING_TAG);
    if (m_ContentMonitoring.exchange(enabled) == enabled || !enabled) {
        return;
    }
    if (m_PendingUpdate.load()) {
        const NTSTATUS status = ThrowConfigurationUpdate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send configuration update event to FIM UM actor: %!STATUS!", status);
            return;
        }
        m_PendingUpdate.store(false);
    }
}

void FimActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG number = event->GetEventId() & 0xFFFF;
    if (number != FIM_EBPF_LOADED_EVENT) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Event ID %d unexpected.", static_cast<int>(number));
        return;
    }
    const NTSTATUS status = UploadFimPrefilter();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store Os specific Fim rule data, %!STATUS!", status);
    }
}

// ---- operations --------------------------------------------------------------

bool FimActor::IsBounded(IEventBus *bus, IEvent *event, UCHAR flag)
{
    if (m_Bounding == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Uninitialized bounding manager");
        return false;
    }
    BoundingDecision decision{};
    decision.Kind = BOUNDING_KIND_EVALUATING;
    (void)m_Bounding->GetBoundingDecision(bus, event, 0, 1, flag, &decision);
    return decision.Kind == BOUNDING_KIND_NOT_COVERED;
}

NTSTATUS FimActor::BuildProbe(IEventBus *bus, ULONG eventId, const FimOperationDetails *details, IEvent **event)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(eventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event type for Fim: %!STATUS!", status);
        populate->Release();
        return status;
    }
    const ULONG zero32 = 0;
    const UCHAR zero8 = 0;
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(details->Name);
    status = populate->FastPopulateField(
        kFieldTime, &details->Time, ULONG{kFieldProcess}, &details->ProcessId, ULONG{FIELD_FIM_OBJECT_NAME}, name,
        ULONG{FIELD_FIM_OBJECT_KIND}, &details->ObjectKind, ULONG{FIELD_FIM_OPERATION}, &details->Operation,
        ULONG{FIELD_HBFW_POLICY_ID}, &kEmptyBuffer, ULONG{FIELD_FIM_RULE_VALUE}, &details->Time,
        ULONG{FIELD_FIM_RULE_GROUP_ID}, &kEmptyBuffer, ULONG{FIELD_FIM_RULE_ID}, &kEmptyBuffer,
        ULONG{FIELD_FIM_SEVERITY}, &zero8, ULONG{FIELD_REAL_USER_ID}, &zero32, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate required fields for Fim event: %!STATUS!", status);
    } else if (eventId == EVENT_FIM_RULE_MATCHED_EVENT) {
        status = populate->FastPopulateField(FIELD_IMAGE_FILE_NAME, &kEmptyString, ULONG{FIELD_COMMAND_LINE},
                                             &kEmptyString, ULONG{FIELD_USER_NAME}, &kEmptyString, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failure in Populating RuleMatched Fields: %!STATUS!", status);
        }
    } else {
        status = populate->FastPopulateField(FIELD_USER_ID, &zero32, ULONG{FIELD_FIM_MOUNT_NAMESPACE_FLAG}, &zero8,
                                             ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failure in Populating Helper Fields: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete populateEvent: %!STATUS!", status);
        }
    }
    populate->Release();
    return status;
}

NTSTATUS FimActor::ProcessOperation(FimOperationDetails *details, FimOperationCallback, void *)
{
    FimPolicy *policy = TakePolicy();
    if (policy == nullptr) {
        // Nothing to match against: report it rather than success.
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG64 ruleIndex = 0;
    NTSTATUS status = m_Matcher.Match(details, policy, &ruleIndex);
    policy->Release();
    if (status != STATUS_SUCCESS) {
        return status;
    }
    IEventBus *bus = nullptr;
    status = GetBus(&bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IEvent *matched = nullptr;
    IEvent *helper = nullptr;
    status = BuildProbe(bus, EVENT_FIM_RULE_MATCHED_EVENT, details, &matched);
    if (NT_SUCCESS(status)) {
        status = BuildProbe(bus, EVENT_FIM_HELPER_EVENT, details, &helper);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate Rule Macthed and Helper Event: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure in Processing boudning state for FIM Events: %!STATUS!", status);
    } else if (!IsBounded(bus, matched, kProbeFlag) && !IsBounded(bus, helper, kProbeFlag)) {
        policy = TakePolicy();
        if (policy != nullptr && ruleIndex < policy->RuleCount()) {
            status = ReportRuleMatch(bus, details, policy, ruleIndex);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to rollup Fim helper event: %!STATUS!", status);
            }
        }
        if (policy != nullptr) {
            policy->Release();
        }
    }
    if (matched != nullptr) {
        matched->Release();
    }
    if (helper != nullptr) {
        helper->Release();
    }
    bus->Release();
    return status;
}

NTSTATUS FimActor::ReportRuleMatch(IEventBus *bus, const FimOperationDetails *details, const FimPolicy *policy,
                                   ULONG64 ruleIndex)
{
    NTSTATUS status = bus->IsEventNeeded(EVENT_FIM_HELPER_EVENT);
    if (status != STATUS_EVENT_NEEDED) {
        return status;
    }
    const FimRule &rule = policy->Rule(ruleIndex);
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(EVENT_FIM_HELPER_EVENT, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event type for Fim: %!STATUS!", status);
        populate->Release();
        return status;
    }
    const SIZED_BUFFER policyId{FIM_POLICY_ID_SIZE, const_cast<UCHAR *>(policy->PolicyId())};
    const SIZED_BUFFER groupId{sizeof(rule.GroupId), const_cast<UCHAR *>(rule.GroupId)};
    const SIZED_BUFFER ruleId{sizeof(rule.RuleId), const_cast<UCHAR *>(rule.RuleId)};
    const SIZED_BUFFER identity{FIM_FILE_IDENTITY_SIZE, const_cast<UCHAR *>(details->FileIdentity)};
    status = populate->FastPopulateField(
        kFieldTime, &details->Time, ULONG{kFieldProcess}, &details->ProcessId, ULONG{FIELD_FIM_OBJECT_NAME},
        ReferencedUnicodeString::GetString(details->Name), ULONG{FIELD_FIM_OBJECT_KIND}, &details->ObjectKind,
        ULONG{FIELD_FIM_OPERATION}, &details->Operation, ULONG{FIELD_HBFW_POLICY_ID}, &policyId,
        ULONG{FIELD_FIM_RULE_VALUE}, &rule.Value, ULONG{FIELD_FIM_RULE_GROUP_ID}, &groupId, ULONG{FIELD_FIM_RULE_ID},
        &ruleId, ULONG{FIELD_FIM_SEVERITY}, &rule.Severity, ULONG{FIELD_FILE_IDENTITY}, &identity, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate required fields for Fim event: %!STATUS!", status);
    }
    if (NT_SUCCESS(status) && details->ContentMonitoring != 0 && details->Operation == FIM_OP_CONTENT_WRITTEN) {
        const UCHAR one = 1;
        status = populate->SetFieldData(FIELD_FIM_CONTENT_MONITORING, &one);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate content monitoring field for Fim event: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = AddFimChangeDetails(details, bus->GetContext(), populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate OS specific fields for Fim event: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status) && details->Operation == FIM_OP_RENAME) {
        if (details->NewName == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OperationDetails NewName is nullptr");
            populate->Release();
            return STATUS_SUCCESS;
        }
        status = populate->SetFieldData(FIELD_FIM_NEW_NAME, ReferencedUnicodeString::GetString(details->NewName));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate new name for Fim event: %!STATUS!", status);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete populateEvent: %!STATUS!", status);
        }
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (IsBounded(bus, event, kEventFlag)) {
        event->Release();
        return STATUS_SUCCESS;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

// ---- identity ----------------------------------------------------------------

namespace {

NTSTATUS QueryOne(ISmQuery *query, IEventBus *bus, const SM_ID &collection, const SM_ID &attribute, const void *key,
                  ULONG keyLength, ReferencedUnicodeString **out)
{
    IResultSet *rows = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_ResultSet, IID_IResultSet,
                                                         reinterpret_cast<void **>(&rows));
    if (!NT_SUCCESS(status) || rows == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim Could not retrieve IResultSet interface instance");
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = query->SimpleQuery(&collection, 1, &attribute, key, keyLength, rows);
    if (status == STATUS_NOT_FOUND) {
        rows->Release();
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim SM SimpleQuery failed: %!STATUS!", status);
        rows->Release();
        return status;
    }
    const ULONG rowCount = rows->GetRowCount();
    const ULONG columnCount = rows->GetColumnCount();
    if (rowCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Fim Record does not exist in the SM.");
        rows->Release();
        return STATUS_NOT_FOUND;
    }
    if (rowCount != 1 || columnCount != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Fim Expected a single attribute from one matching record, but got %lu rows and %lu columns instead.",
                 static_cast<unsigned long>(rowCount), static_cast<unsigned long>(columnCount));
        rows->Release();
        return STATUS_DATA_ERROR;
    }
    status = rows->SetCurrentRow(0);
    const void *value = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim Failed to set current row:  %!STATUS!", status);
    } else {
        status = rows->GetAttribute(0, &value, &length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim Failed to get attribute at column 0:  %!STATUS!", status);
        } else if (value == nullptr) {
            status = STATUS_SM_VALUE_ABSENT;
        }
    }
    if (NT_SUCCESS(status)) {
        const auto *text = static_cast<PCUNICODE_STRING>(value);
        status = ReferencedUnicodeString::CreateVariant(text, PagedPool, QV_TAG_FIM_OPERATION, out);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed: %!STATUS!", status);
        }
    }
    rows->Release();
    return status;
}

} // namespace

void FimActor::LookupIdentity(const FimOperationDetails *details, FimOperationIdentity *identity)
{
    if (identity->UserIdString == nullptr) {
        const std::u16string text = [&] {
            std::string digits = std::to_string(details->Uid);
            return std::u16string(digits.begin(), digits.end());
        }();
        const UNICODE_STRING view{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                                  static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                                  const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
        const NTSTATUS status =
            ReferencedUnicodeString::CreateVariant(&view, PagedPool, QV_TAG_FIM_OPERATION, &identity->UserIdString);
        if (!NT_SUCCESS(status)) {
            identity->UserIdString = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim Query user id string failed: %!STATUS!", status);
        }
    }
    if (identity->ProcessName != nullptr && identity->UserName != nullptr) {
        return;
    }
    IEventBus *bus = nullptr;
    if (!NT_SUCCESS(GetBus(&bus))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim Failed to GetActiveEventBus: %!STATUS!", STATUS_EVENT_BUS_NOT_ACTIVE);
        return;
    }
    ISmQuery *query = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_SmQuery, IID_ISmQuery,
                                                         reinterpret_cast<void **>(&query));
    if (!NT_SUCCESS(status) || query == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim Failed to create SM query instance: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize fimSMLookup: %!STATUS!", status);
        bus->Release();
        return;
    }
    if (identity->ProcessName == nullptr) {
        status = QueryOne(query, bus, kProcessCollection, kProcessNameAttribute, &details->ProcessId,
                          sizeof(details->ProcessId), &identity->ProcessName);
        if (!NT_SUCCESS(status)) {
            identity->ProcessName = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim Query process name failed: %!STATUS!", status);
        }
    }
    if (identity->UserName == nullptr) {
        status = QueryOne(query, bus, kUserCollection, kUserNameAttribute, &details->Uid, sizeof(details->Uid),
                          &identity->UserName);
        if (!NT_SUCCESS(status)) {
            identity->UserName = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Fim Query user name failed: %!STATUS!", status);
        }
    }
    query->Release();
    bus->Release();
}
