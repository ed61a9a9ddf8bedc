// ShellCommandLineReconstructor: pipelines from member and group reports,
// their rendering and the events thrown for them.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/shell_reconstructor.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/sm_query.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/composition_collections.h"
#include "detect/behaviour/process_composition.h"
#include "detect/model/situational_model.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr NTSTATUS kInvalidCommandIndex = static_cast<NTSTATUS>(0xC000008CL);
constexpr NTSTATUS kPipelineNotFound = STATUS_NAMESPACE_NOT_FOUND; // 0xC0000272
constexpr ULONG CLID_GlobalPassiveQueue = 0x431;
constexpr ULONG kPipeBytes = 3 * sizeof(WCHAR); // " | "
constexpr ULONG QV_TAG_SHELL_COUNTERS = 1630;

const char16_t *const kStatNames[SHELL_STAT_COUNT] = {
    u"SHELL_RECONSTRUCT_DETECTION_BOUNDED",
    u"SHELL_RECONSTRUCT_DETECTION_MISSING_PGID",
    u"SHELL_RECONSTRUCT_CMDLINE_SMLOOKUP_FAILED",
    u"SHELL_RECONSTRUCT_PIPELINE_LOOKUP_FAILED",
    u"SHELL_RECONSTRUCT_DUPLICATE_CMD_INDEX",
    u"SHELL_RECONSTRUCT_THROW_TAINT_FAILED",
    u"SHELL_RECONSTRUCT_THROW_SHELLINFO_FAILED",
    u"SHELL_RECONSTRUCT_THROW_SHELLINFO_SUCCESS",
    u"SHELL_RECONSTRUCT_THROW_LOCAL_SHELLINFO_SUCCESS",
    u"SHELL_RECONSTRUCT_PIPELINE_FLUSH_TIMER_CNT",
    u"SHELL_RECONSTRUCT_DETECTION_CREATED_ENTRY",
    u"SHELL_RECONSTRUCT_PIPELINE_EVICTED",
};

std::u16string ReadText(IEvent *event, USHORT fieldId)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(fieldId));
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

UNICODE_STRING View(const std::u16string &text)
{
    const USHORT bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.empty() ? u"" : text.data())};
}

// The process table's command line through the configured query.
class SmCommandLineLookup final : public IShellCommandLineLookup {
public:
    SmCommandLineLookup(ComponentContext *context, ISituationalModel *model, USHORT queryId)
        : m_Context(context), m_Model(model), m_QueryId(queryId)
    {
    }

    NTSTATUS ReadCommandLine(ULONG64 processUpid, std::u16string *commandLine) override
    {
        if (m_Model == nullptr) {
            return STATUS_RESOURCE_DATA_NOT_FOUND;
        }
        IResultSet *rows = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ResultSet, IID_IResultSet,
                                                             reinterpret_cast<void **>(&rows));
        if (!NT_SUCCESS(status) || rows == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create class instance: %!STATUS!", status);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        const SM_PARAMETER parameter{&processUpid, sizeof(processUpid)};
        status = m_Model->QueryById(&m_QueryId, 1, &parameter, 0, rows);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query with UPID for commandLine: %!STATUS!", status);
        } else if (rows->GetRowCount() == 0 || !NT_SUCCESS(rows->SetCurrentRow(0))) {
            status = STATUS_RESOURCE_DATA_NOT_FOUND;
        } else {
            const void *value = nullptr;
            ULONG length = 0;
            status = rows->GetAttribute(0, &value, &length);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get commandLine column: %!STATUS!", status);
            } else if (length > 0xFFFD) {
                status = STATUS_NAME_TOO_LONG;
            } else {
                commandLine->assign(static_cast<const char16_t *>(value), length / sizeof(WCHAR));
            }
        }
        rows->Release();
        return status;
    }

private:
    ComponentContext *m_Context;
    ISituationalModel *m_Model;
    USHORT m_QueryId;
};

} // namespace

NTSTATUS ParseShellReconstructorConfig(const void *config, SIZE_T size, USHORT *queryId, const UCHAR *base,
                                       SIZE_T baseSize)
{
    if (config == nullptr || size < SHELL_RECONSTRUCTOR_CONFIG_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventSource received null or wrong sized configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    SHELL_RECONSTRUCTOR_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != SHELL_RECONSTRUCTOR_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown config version %d", static_cast<int>(record.Version));
        return STATUS_VERSION_MISMATCH;
    }
    // The query id is read through the record's reference: never through
    // null, and, for a record from outside, only inside its blob.
    const auto *id = reinterpret_cast<const UCHAR *>(record.QueryId);
    if (id == nullptr || (base != nullptr && (id < base || static_cast<SIZE_T>(id - base) > baseSize ||
                                              baseSize - static_cast<SIZE_T>(id - base) < sizeof(USHORT)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventSource received null or wrong sized configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(queryId, id, sizeof(*queryId));
    return STATUS_SUCCESS;
}

ShellCommandLineReconstructor::ShellCommandLineReconstructor(ComponentContext *context) : Actor(context) {}

ShellCommandLineReconstructor::~ShellCommandLineReconstructor()
{
    StopTimer();
    if (m_Timer != nullptr && m_Queue != nullptr) {
        m_Queue->DeleteWorkItem(m_Timer);
    }
    if (m_QueueObject != nullptr) {
        m_QueueObject->Release();
    }
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    if (m_Telemetry != nullptr) {
        if (m_Counters != nullptr) {
            (void)m_Telemetry->Unpublish(m_Counters);
        }
        m_Telemetry->Deactivate();
        m_Telemetry->Release();
    }
    if (m_Counters != nullptr) {
        m_Counters->Release();
    }
}

NTSTATUS ShellCommandLineReconstructor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IConfigurable) {
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    }
    if (interfaceId == IID_IInterfaceReceiver) {
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS ShellCommandLineReconstructor::Initialize()
{
    IWorkQueue *queue = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_GlobalPassiveQueue, IID_IWorkQueue,
                                                               reinterpret_cast<void **>(&queue));
    if (!NT_SUCCESS(status) || queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create WorkQueue: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The queue's view is counted through its object.
    m_QueueObject = static_cast<IWorkQueueObject *>(queue);
    return InitializeWithQueue(queue);
}

NTSTATUS ShellCommandLineReconstructor::InitializeWithQueue(IWorkQueue *queue)
{
    m_Queue = queue;
    NTSTATUS status = m_Queue->CreateWorkItem(FlushRoutine, nullptr, this, &m_Timer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create LRU flush timer: %!STATUS!", status);
        m_Timer = nullptr;
        return status;
    }
    // The counters are reported when telemetry runs; without it they are
    // still kept here.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ShellReconstruction");
    if (NT_SUCCESS(QvMakeTelemetryController(&name, &m_Telemetry))) {
        UNICODE_STRING arrayName;
        RtlInitUnicodeString(&arrayName, u"Shell Reconstruction Counters");
        status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_SHELL_COUNTERS, &arrayName, 1,
                                                     SHELL_STAT_COUNT, &m_Counters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", &arrayName, status);
            return status;
        }
        // One counter per statistics id, in id order, keyed by its name.
        for (ULONG i = 0; i < SHELL_STAT_COUNT; ++i) {
            UNICODE_STRING text;
            RtlInitUnicodeString(&text, kStatNames[i]);
            ReferencedUnicodeString *counterName = nullptr;
            status = ReferencedUnicodeString::CreateVariant(&text, NonPagedPool, QV_TAG_SHELL_COUNTERS, &counterName);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string for %wZ: %!STATUS!", &text, status);
                return status;
            }
            const ReferencedValue key = ReferencedValueString(counterName);
            ULONG column = 0;
            status = m_Counters->AddCounter(&key, &column);
            ReferencedUnicodeString::Release(counterName);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
                return status;
            }
        }
        status = m_Telemetry->Publish(m_Counters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void ShellCommandLineReconstructor::Count(ULONG id)
{
    if (id >= SHELL_STAT_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update drop counter array for stats id %u", id);
        return;
    }
    m_Stats[id].fetch_add(1);
    if (m_Counters != nullptr && !NT_SUCCESS(m_Counters->Add(id, 1))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update drop counter array for stats id %u", id);
    }
}

NTSTATUS ShellCommandLineReconstructor::SetConfiguration(const void *config, SIZE_T size)
{
    USHORT queryId = 0;
    const NTSTATUS status = ParseShellReconstructorConfig(config, size, &queryId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_QueryId = queryId;
    m_Configured = true;
    if (m_Lookup == nullptr || dynamic_cast<SmCommandLineLookup *>(m_Lookup.get()) != nullptr) {
        ISituationalModel *model = m_Model;
        SituationalModel *own = nullptr;
        if (model == nullptr && NT_SUCCESS(GetSituationalModel(GetContext(), &own)) && own != nullptr &&
            own->TryAddRef()) {
            m_Model = own;
            model = own;
        }
        m_Lookup = std::make_unique<SmCommandLineLookup>(GetContext(), model, m_QueryId);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ShellCommandLineReconstructor::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_SituationalModel || interfaceId != IID_ISituationalModel || interfacePointer == nullptr) {
        return STATUS_SUCCESS;
    }
    auto *model = static_cast<ISituationalModel *>(interfacePointer);
    model->AddRef();
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    m_Model = model;
    if (m_Configured && (m_Lookup == nullptr || dynamic_cast<SmCommandLineLookup *>(m_Lookup.get()) != nullptr)) {
        m_Lookup = std::make_unique<SmCommandLineLookup>(GetContext(), m_Model, m_QueryId);
    }
    return STATUS_SUCCESS;
}

void ShellCommandLineReconstructor::SetCommandLineLookup(std::unique_ptr<IShellCommandLineLookup> lookup)
{
    m_Lookup = std::move(lookup);
}

size_t ShellCommandLineReconstructor::PipelineCount()
{
    std::lock_guard lock(m_Lock);
    return m_Pipelines.size();
}

void ShellCommandLineReconstructor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS ShellCommandLineReconstructor::ProcessEvent(IEventBus *bus, IEvent *event)
{
    const ULONG eventId = event->GetEventId() & 0xFFFF;
    NTSTATUS status;
    switch (eventId) {
    case BEHAVIOR_EVENT_TAGS:
        status = HandleTags(event);
        break;
    case SHELL_EVENT_MEMBER:
        status = HandleMember(bus, event);
        break;
    case SHELL_EVENT_GROUP:
        status = HandleGroup(bus, event);
        break;
    case SHELL_EVENT_DETECTION:
        status = HandleDetection(bus, event);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %u unexpected", eventId);
        status = STATUS_EVENT_INDEX_OUT_OF_RANGE;
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %d failed: %!STATUS!", static_cast<int>(eventId), status);
    }
    return status;
}

void ShellCommandLineReconstructor::Touch(Pipeline *pipeline)
{
    m_Lru.splice(m_Lru.begin(), m_Lru, pipeline->Lru);
    pipeline->LastUse = m_Queue != nullptr ? m_Queue->GetCurrentTime() : 0;
}

ShellCommandLineReconstructor::Pipeline *ShellCommandLineReconstructor::FindOrCreate(ULONG64 id, bool *created,
                                                                                     std::vector<Publication> *evicted)
{
    *created = false;
    const auto found = m_Pipelines.find(id);
    if (found != m_Pipelines.end()) {
        Touch(&found->second);
        return &found->second;
    }
    try {
        if (m_Pipelines.size() >= SHELL_PIPELINE_CAPACITY && !m_Lru.empty()) {
            // The least recently used pipeline makes room; what it holds is
            // published as truncated rather than lost.
            const ULONG64 victimId = m_Lru.back();
            Pipeline &victim = m_Pipelines.at(victimId);
            Publication publication;
            if (NT_SUCCESS(Prepare(&victim, true, &publication)) && (publication.Local || publication.Shell)) {
                evicted->push_back(std::move(publication));
            }
            Remove(victimId);
            Count(SHELL_STAT_PIPELINE_EVICTED);
        }
        auto [it, inserted] = m_Pipelines.try_emplace(id);
        (void)inserted;
        Pipeline &pipeline = it->second;
        pipeline.Id = id;
        m_Lru.push_front(id);
        pipeline.Lru = m_Lru.begin();
        pipeline.LastUse = m_Queue != nullptr ? m_Queue->GetCurrentTime() : 0;
        *created = true;
        return &pipeline;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create pipelineInfo");
        return nullptr;
    }
}

void ShellCommandLineReconstructor::Remove(ULONG64 id)
{
    const auto it = m_Pipelines.find(id);
    if (it != m_Pipelines.end()) {
        m_Lru.erase(it->second.Lru);
        m_Pipelines.erase(it);
    }
}

void ShellCommandLineReconstructor::Advance(Pipeline *p)
{
    const ULONG64 limit = p->Expected != 0 && p->Expected < SHELL_MAX_COMMANDS ? p->Expected : SHELL_MAX_COMMANDS;
    while (p->NextIndex < limit) {
        ShellMember *member = p->Commands[p->NextIndex].get();
        if (member == nullptr) {
            // Once truncated, the members past the gap lose their lines too.
            if (p->Truncated) {
                for (ULONG64 j = p->NextIndex + 1; j < limit; ++j) {
                    if (p->Commands[j] != nullptr) {
                        p->Commands[j]->HasCommandLine = false;
                        p->Commands[j]->CommandLine.clear();
                    }
                }
            }
            break;
        }
        if (p->RunningLength <= SHELL_RUNNING_LENGTH_LIMIT) {
            p->RunningLength += member->CommandLine.size() * sizeof(WCHAR) + kPipeBytes;
        } else {
            p->Truncated = true;
            member->HasCommandLine = false;
            member->CommandLine.clear();
        }
        ++p->NextIndex;
    }
    if (p->NextIndex > SHELL_MAX_COMMANDS - 1 && p->NextIndex != limit) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid next commandLine index: %d", static_cast<int>(p->NextIndex));
    }
}

NTSTATUS ShellCommandLineReconstructor::HandleMember(IEventBus *bus, IEvent *event)
{
    ULONG index = 0;
    ULONG64 target = 0;
    ULONG64 group = 0;
    if (!ReadU32Field(event, BFIELD_SHELL_COMMAND_INDEX, &index) ||
        !ReadU64Field(event, BFIELD_TARGET_PROCESS, &target) || !ReadU64Field(event, BFIELD_PROCESS_GROUP, &group)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    if (index >= SHELL_MAX_COMMANDS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid command index: %u", index);
        return kInvalidCommandIndex;
    }
    auto member = std::make_unique<ShellMember>();
    member->TargetProcessId = target;
    UCHAR lookup = 0;
    if (ReadU8Field(event, BFIELD_SHELL_LOOKUP_COMMAND_LINE, &lookup) && lookup != 0) {
        const NTSTATUS status = m_Lookup != nullptr ? m_Lookup->ReadCommandLine(target, &member->CommandLine)
                                                    : STATUS_RESOURCE_DATA_NOT_FOUND;
        if (!NT_SUCCESS(status)) {
            Count(SHELL_STAT_CMDLINE_LOOKUP_FAILED);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query SM Process table for redacted command line: %!STATUS!",
                     status);
            return status;
        }
        member->HasCommandLine = true;
    }
    for (ULONG s = 0; s < 3; ++s) {
        member->Path[s] = ReadText(event, static_cast<USHORT>(BFIELD_SHELL_STDIN_FILE + s));
        member->Address[s] = ReadText(event, static_cast<USHORT>(BFIELD_SHELL_STDIN_ADDRESS + 2 * s));
        member->Port[s] = ReadText(event, static_cast<USHORT>(BFIELD_SHELL_STDIN_ADDRESS + 2 * s + 1));
    }
    (void)ReadU32Field(event, BFIELD_SHELL_REDIRECT_FLAGS, &member->AppendFlags);
    (void)ReadU32Field(event, BFIELD_SHELL_STDERR_MODE, &member->StderrMode);

    bool taint = false;
    bool complete = false;
    Publication publication;
    std::vector<Publication> evicted;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(m_Lock);
        bool created = false;
        Pipeline *p = FindOrCreate(group, &created, &evicted);
        if (p == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find pipelineInfo for pipeline ID = %I64u", group);
            status = kPipelineNotFound;
        } else if (p->Commands[index] != nullptr) {
            Count(SHELL_STAT_DUPLICATE_CMD_INDEX);
            QV_TRACE(TRACE_LEVEL_ERROR, "Found a duplicate entry for TargetProcessId = %I64u in pipeline ID = %I64u",
                     target, group);
            status = STATUS_INTERNAL_ERROR;
        } else {
            if (p->Detected) {
                member->Tainted = true;
                ++p->Tainted;
                taint = true;
            }
            p->Commands[index] = std::move(member);
            ++p->Received;
            if (index == p->NextIndex) {
                Advance(p);
            } else if (p->RunningLength > SHELL_RUNNING_LENGTH_LIMIT) {
                p->Truncated = true;
                p->Commands[index]->HasCommandLine = false;
                p->Commands[index]->CommandLine.clear();
            }
            complete = Complete(*p);
            if (complete) {
                status = Prepare(p, false, &publication);
            }
        }
        if (!NT_SUCCESS(status) && status != STATUS_INTERNAL_ERROR) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to update pipeline info for TargetProcessId = %I64u ProcessGroupId = %I64u in hash "
                     "table: %!STATUS!",
                     target, group, status);
        }
    }
    for (const Publication &victim : evicted) {
        (void)Throw(bus, victim);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (taint) {
        const NTSTATUS tainted = ThrowTaint(bus, target);
        if (!NT_SUCCESS(tainted)) {
            Count(SHELL_STAT_THROW_TAINT_FAILED);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send TaintProcess for TargetProcessId = %I64u: %!STATUS!", target,
                     tainted);
            status = tainted;
        }
    }
    if (complete) {
        const NTSTATUS thrown = Throw(bus, publication);
        if (!NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw shell info event for %I64u : %!STATUS!", group, thrown);
            status = thrown;
        }
    }
    return status;
}

NTSTATUS ShellCommandLineReconstructor::HandleGroup(IEventBus *bus, IEvent *event)
{
    ULONG64 group = 0;
    if (!ReadU64Field(event, BFIELD_PROCESS_GROUP, &group)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    ULONG64 shell = 0;
    ULONG64 session = 0;
    ULONG count = 0;
    UCHAR truncated = 0;
    (void)ReadU64Field(event, BFIELD_CONTEXT_PROCESS, &shell);
    (void)ReadU64Field(event, BFIELD_SESSION_PROCESS, &session);
    (void)ReadU32Field(event, BFIELD_SHELL_COMMAND_COUNT, &count);
    (void)ReadU8Field(event, BFIELD_SHELL_TRUNCATED, &truncated);
    const std::u16string image = ReadText(event, BFIELD_IMAGE_FILE_NAME);

    Publication publication;
    std::vector<Publication> evicted;
    bool complete = false;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(m_Lock);
        bool created = false;
        Pipeline *p = FindOrCreate(group, &created, &evicted);
        if (p == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find pipelineInfo for pipeline ID = %I64u", group);
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to lookup/store pipeline info for ProcessGroupId = %I64u in hash table %!STATUS!", group,
                     kPipelineNotFound);
            status = kPipelineNotFound;
        } else {
            p->ShellProcessId = shell;
            p->SessionValue = session;
            p->Expected = count;
            p->Truncated = p->Truncated || truncated != 0;
            if (!image.empty()) {
                p->Image = image;
            }
            // The walk past members that came before the count.
            Advance(p);
            complete = Complete(*p);
            if (complete) {
                status = Prepare(p, false, &publication);
            }
        }
    }
    for (const Publication &victim : evicted) {
        (void)Throw(bus, victim);
    }
    if (NT_SUCCESS(status) && complete) {
        status = Throw(bus, publication);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw shell info event: %!STATUS!", status);
        }
    }
    return status;
}

NTSTATUS ShellCommandLineReconstructor::HandleDetection(IEventBus *bus, IEvent *event)
{
    UCHAR bounded = 0;
    if (ReadU8Field(event, BFIELD_DETECTION_BOUNDED, &bounded) && bounded != 0) {
        Count(SHELL_STAT_DETECTION_BOUNDED);
        return STATUS_SUCCESS;
    }
    ULONG64 group = 0;
    if (!ReadU64Field(event, BFIELD_PROCESS_GROUP, &group)) {
        Count(SHELL_STAT_DETECTION_MISSING_PGID);
        return STATUS_SUCCESS;
    }
    ULONG64 detected = 0;
    (void)ReadU64Field(event, BFIELD_TARGET_PROCESS, &detected);

    std::vector<ULONG64> taints;
    std::vector<Publication> evicted;
    Publication publication;
    bool complete = false;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(m_Lock);
        bool created = false;
        Pipeline *p = FindOrCreate(group, &created, &evicted);
        if (p == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find/create pipelineInfo for ProcessGroupId= %I64u", group);
            status = kPipelineNotFound;
        } else {
            if (created) {
                Count(SHELL_STAT_DETECTION_CREATED_ENTRY);
            }
            p->Detected = true;
            if (p->Received != 0) {
                const ULONG64 slots = p->Expected != 0 && p->Expected < SHELL_MAX_COMMANDS ? p->Expected
                                                                                           : SHELL_MAX_COMMANDS;
                for (ULONG64 i = 0; i < slots; ++i) {
                    ShellMember *member = p->Commands[i].get();
                    if (member != nullptr && !member->Tainted && member->TargetProcessId != detected) {
                        member->Tainted = true;
                        ++p->Tainted;
                        taints.push_back(member->TargetProcessId);
                    }
                }
            }
            complete = Complete(*p);
            if (complete) {
                status = Prepare(p, false, &publication);
            }
        }
    }
    for (const Publication &victim : evicted) {
        (void)Throw(bus, victim);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const ULONG64 target : taints) {
        const NTSTATUS tainted = ThrowTaint(bus, target);
        if (!NT_SUCCESS(tainted)) {
            Count(SHELL_STAT_THROW_TAINT_FAILED);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send TaintProcess for TargetProcessId = %I64u", target);
            status = tainted;
        }
    }
    if (complete) {
        const NTSTATUS thrown = Throw(bus, publication);
        if (!NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw shell info event for processGroupId=%I64u : %!STATUS!", group,
                     thrown);
            status = thrown;
        }
    }
    return status;
}

NTSTATUS ShellCommandLineReconstructor::Prepare(Pipeline *p, bool forceTruncated, Publication *publication)
{
    const bool wantLocal = !p->LocalThrown;
    const bool wantShell = p->Detected && !p->ShellThrown;
    if (!wantLocal && !wantShell) {
        return STATUS_SUCCESS;
    }
    std::vector<WCHAR> buffer(SHELL_RENDER_CAPACITY);
    UNICODE_STRING out{0, static_cast<USHORT>(SHELL_RENDER_CAPACITY * sizeof(WCHAR)), buffer.data()};
    // An evicted pipeline renders the slots it could have, up to the count
    // when known.
    ULONG64 count = p->Expected != 0 && p->Expected <= SHELL_MAX_COMMANDS ? p->Expected : SHELL_MAX_COMMANDS;
    if (forceTruncated && p->Expected == 0) {
        while (count > 0 && p->Commands[count - 1] == nullptr) {
            --count;
        }
    }
    const ShellMember *members[SHELL_MAX_COMMANDS];
    for (ULONG64 i = 0; i < count; ++i) {
        members[i] = p->Commands[i].get();
    }
    (void)RenderShellPipeline(&out, members, static_cast<ULONG>(count), p->ShellProcessId,
                              p->Truncated || forceTruncated);
    publication->Local = wantLocal;
    publication->Shell = wantShell;
    publication->ShellProcessId = p->ShellProcessId;
    publication->SessionValue = p->SessionValue;
    publication->PipelineId = p->Id;
    publication->Image = p->Image;
    publication->CommandLine.assign(out.Buffer, out.Length / sizeof(WCHAR));
    publication->Detected = p->Detected ? 1 : 0;
    // Unfilled slots stay out of the sibling list.
    publication->Siblings.clear();
    for (ULONG64 i = 0; i < count; ++i) {
        if (members[i] != nullptr) {
            publication->Siblings.push_back(members[i]->TargetProcessId);
        }
    }
    p->LocalThrown = true;
    p->ShellThrown = p->ShellThrown || wantShell;
    if (!forceTruncated && p->Expected != 0 && p->Expected == p->Received && p->Expected == p->Tainted &&
        p->LocalThrown && p->ShellThrown) {
        Remove(p->Id);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ShellCommandLineReconstructor::Throw(IEventBus *bus, const Publication &publication)
{
    const UNICODE_STRING image = View(publication.Image);
    const UNICODE_STRING line = View(publication.CommandLine);
    // Each event gets its own sibling list.
    ComponentContext *context = bus != nullptr ? bus->GetContext() : GetContext();
    IContextCollection *siblings = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    if (publication.Local) {
        NTSTATUS status = BuildSiblingList(context, publication.Siblings, &siblings);
        if (NT_SUCCESS(status)) {
            status = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_ID_LOCAL_SHELL_COMMAND_LINE, bus, BFIELD_CONTEXT_PROCESS,
                &publication.ShellProcessId, BFIELD_SESSION_PROCESS, &publication.SessionValue, BFIELD_IMAGE_FILE_NAME,
                &image, BFIELD_SHELL_PIPELINE_ID, &publication.PipelineId, BFIELD_PROCESS_GROUP,
                &publication.PipelineId, BFIELD_SHELL_COMMAND_LINE, &line, BFIELD_SHELL_SIBLINGS, &siblings,
                BFIELD_SHELL_DETECTED, &publication.Detected, 0);
        }
        ReleaseInterface(siblings);
        if (NT_SUCCESS(status)) {
            Count(SHELL_STAT_THROW_LOCAL_SHELLINFO_SUCCESS);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate LocalShellCommandLineInfo event: %!STATUS!", status);
            Count(SHELL_STAT_THROW_SHELLINFO_FAILED);
            result = status;
        }
    }
    if (publication.Shell) {
        NTSTATUS status = BuildSiblingList(context, publication.Siblings, &siblings);
        if (NT_SUCCESS(status)) {
            status = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_ID_SHELL_COMMAND_LINE, bus, BFIELD_CONTEXT_PROCESS,
                &publication.ShellProcessId, BFIELD_SESSION_PROCESS, &publication.SessionValue, BFIELD_IMAGE_FILE_NAME,
                &image, BFIELD_SHELL_PIPELINE_ID, &publication.PipelineId, BFIELD_PROCESS_GROUP,
                &publication.PipelineId, BFIELD_SHELL_COMMAND_LINE, &line, BFIELD_SHELL_SIBLINGS, &siblings, 0);
        }
        ReleaseInterface(siblings);
        if (NT_SUCCESS(status)) {
            Count(SHELL_STAT_THROW_SHELLINFO_SUCCESS);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate ShellCommandLineInfo event: %!STATUS!", status);
            Count(SHELL_STAT_THROW_SHELLINFO_FAILED);
            result = status;
        }
    }
    return result;
}

NTSTATUS ShellCommandLineReconstructor::ThrowTaint(IEventBus *bus, ULONG64 processId)
{
    const NTSTATUS status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_ID_TAINT_PROCESS, bus,
                                                      BFIELD_TARGET_PROCESS, &processId, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate taint process event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ShellCommandLineReconstructor::HandleTags(IEvent *event)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BFIELD_TAGS));
    if (field == nullptr || *field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
        return STATUS_INTERNAL_ERROR;
    }
    const bool on = (*field)->ContainsTag(&SHELL_RECONSTRUCTION_FEATURE_TAG);
    std::lock_guard feature(m_FeatureLock);
    if (on == m_Feature.load()) {
        return STATUS_SUCCESS;
    }
    m_Feature.store(on);
    if (on) {
        StartTimer();
    } else {
        StopTimer();
        std::lock_guard lock(m_Lock);
        m_Pipelines.clear();
        m_Lru.clear();
    }
    return STATUS_SUCCESS;
}

void ShellCommandLineReconstructor::StartTimer()
{
    if (m_Queue == nullptr || m_Timer == nullptr) {
        return;
    }
    const NTSTATUS status = m_Queue->ActivateWorkItem(m_Timer, SHELL_FLUSH_PERIOD_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Activate cleanup timer: %!STATUS!", status);
    }
}

void ShellCommandLineReconstructor::StopTimer()
{
    if (m_Queue == nullptr || m_Timer == nullptr) {
        return;
    }
    const NTSTATUS status = m_Queue->CancelWorkItem(m_Timer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Cancel cleanup timer: %!STATUS!", status);
    }
}

void ShellCommandLineReconstructor::FlushRoutine(WORK_ITEM_HANDLE, void *context)
{
    auto *self = static_cast<ShellCommandLineReconstructor *>(context);
    self->Flush();
    if (self->m_Feature.load()) {
        self->StartTimer();
    }
}

void ShellCommandLineReconstructor::Flush()
{
    const LONG64 cutoff = (m_Queue != nullptr ? m_Queue->GetCurrentTime() : 0) - SHELL_FLUSH_AGE;
    {
        std::lock_guard lock(m_Lock);
        for (ULONG examined = 0; examined < SHELL_PIPELINE_CAPACITY && !m_Lru.empty(); ++examined) {
            const auto it = m_Pipelines.find(m_Lru.back());
            if (it == m_Pipelines.end() || it->second.LastUse > cutoff) {
                break;
            }
            Remove(it->first);
        }
    }
    // Counted once the run's work is done, so a reader of the count sees it.
    Count(SHELL_STAT_FLUSH_TIMER);
}

NTSTATUS CreateShellCommandLineReconstructor(ComponentContext *context, IObject **object)
{
    return CreateInitialized<ShellCommandLineReconstructor>(context, object);
}
