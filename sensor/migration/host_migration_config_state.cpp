#define QV_TRACE_FACILITY 3
#include "sensor/migration/host_migration_config_state.h"

#include <cstring>

#include "core/cc_model.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU32 = 5;

constexpr CcLabelConfig kStateLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_HOST_MIGRATION_CHANNEL_VERSION,
     CcLabelFormatCollection},
    {CcCardinalityZeroOrOne, eWTTAG_COLLECTION, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, kWinU32, 0, 0, CcLabelFormatPlain}, // not used
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kChannelLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {
    {CC_FORMAT_HOST_MIGRATION_CONFIG_STATE, 5, kStateLabels},
    {CC_FORMAT_HOST_MIGRATION_CHANNEL_VERSION, 2, kChannelLabels},
};
const CcFactoryConfig kFormatConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

// A queued event on the context's active bus.
template <typename... Fields>
NTSTATUS ThrowOnActiveBus(ComponentContext *context, ULONG eventId, const char *busFailure, Fields... fields)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s: %!STATUS!", busFailure, status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, bus, fields..., ULONG{0});
    bus->Release();
    return status;
}

UNICODE_STRING View(const std::u16string &text)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<char16_t *>(text.data());
    view.Length = static_cast<USHORT>(text.size() * 2);
    view.MaximumLength = view.Length;
    return view;
}

NTSTATUS NewPopulate(ComponentContext *context, IContextCollectionFormatFactory *factory, ULONG64 formatId,
                     IPopulateCollection **populate)
{
    *populate = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = factory->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IPopulateCollection object: %!STATUS!", status);
        format->Release();
        return status;
    }
    auto *made = static_cast<IPopulateCollection *>(object);
    status = made->SetFormat(format);
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        made->Release();
        return status;
    }
    *populate = made;
    return STATUS_SUCCESS;
}

NTSTATUS AppendString(IPopulateCollection *populate, USHORT label, const std::u16string &text)
{
    const UNICODE_STRING view = View(text);
    ReferencedUnicodeString *string = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(&view, 0, QV_TAG_STRING, &string);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create ReferencedUnicodeString: %!STATUS!", status);
        return status;
    }
    const CC_ELEMENT element = CcMakePointerElement(CcElementUnicodeString, string);
    status = populate->AppendElement(label, &element);
    ReferencedUnicodeString::Release(string);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not append UnicodeString element: %!STATUS!", status);
    }
    return status;
}

struct WriteGuard {
    explicit WriteGuard(RwLock &lock) : m_Lock(lock) { m_Lock.AcquireExclusive(); }
    ~WriteGuard() { m_Lock.ReleaseExclusive(); }
    RwLock &m_Lock;
};

} // namespace

// ---- HostMigrationCcGenerator ---------------------------------------------

NTSTATUS HostMigrationCcGenerator::Initialize()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (NT_SUCCESS(status)) {
        Clear();
    }
    return status;
}

HostMigrationCcGenerator::~HostMigrationCcGenerator() { ReleaseInterface(m_Tags); }

void HostMigrationCcGenerator::Clear()
{
    WriteGuard guard(m_Lock);
    m_ConfigBuild.clear();
    m_HostMigrationId.clear();
    ReleaseInterface(m_Tags);
    m_Records.clear();
}

void HostMigrationCcGenerator::ResetForStop()
{
    WriteGuard guard(m_Lock);
    m_HostMigrationId.clear();
    ReleaseInterface(m_Tags);
    for (ChannelVersionRecord &record : m_Records) {
        record.ChannelVersion = 0;
    }
}

NTSTATUS HostMigrationCcGenerator::SetConfigBuild(const std::u16string &build)
{
    if (build.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteGuard guard(m_Lock);
    if (build == m_ConfigBuild) {
        return HM_VALUE_UNCHANGED;
    }
    m_ConfigBuild = build;
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationCcGenerator::SetHostMigrationId(const std::u16string &id)
{
    if (id.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteGuard guard(m_Lock);
    if (id == m_HostMigrationId) {
        return HM_VALUE_UNCHANGED;
    }
    m_HostMigrationId = id;
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationCcGenerator::SetChannelVersion(ULONG channelId, ULONG version)
{
    WriteGuard guard(m_Lock);
    for (ChannelVersionRecord &record : m_Records) {
        if (record.ChannelId != channelId) {
            continue;
        }
        // A required channel never erases a staged version.
        if (record.ChannelVersion == version || (version == 0 && record.ChannelVersion != 0)) {
            return HM_VALUE_UNCHANGED;
        }
        record.ChannelVersion = version;
        return STATUS_SUCCESS;
    }
    m_Records.push_back({channelId, version});
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationCcGenerator::SetTagCollection(ITagCollection *collection)
{
    if (collection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.AcquireExclusive();
    if (m_Tags != nullptr) {
        ULONG current = 0;
        ULONG next = 0;
        NTSTATUS status = m_Tags->GetTagCount(&current);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get current tag count: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = collection->GetTagCount(&next))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get new tag count: %!STATUS!", status);
        }
        if (!NT_SUCCESS(status)) {
            m_Lock.ReleaseExclusive();
            return status;
        }
        if (current == next) {
            bool subset = false;
            status = collection->IsSubsetOf(m_Tags, &subset);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compare tag collections: %!STATUS!", status);
                m_Lock.ReleaseExclusive();
                return status;
            }
            if (subset) {
                m_Lock.ReleaseExclusive();
                return HM_VALUE_UNCHANGED;
            }
        }
    }
    m_Lock.ReleaseExclusive();
    ITagCollection *copy = nullptr;
    const NTSTATUS status = collection->Duplicate(&copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate tag collection: %!STATUS!", status);
        return status;
    }
    WriteGuard guard(m_Lock);
    ReleaseInterface(m_Tags);
    m_Tags = copy;
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationCcGenerator::Build(ComponentContext *context, IContextCollection **collection)
{
    *collection = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    status = factory->Initialize(&kFormatConfig);
    IPopulateCollection *populate = nullptr;
    if (NT_SUCCESS(status)) {
        status = NewPopulate(context, factory, CC_FORMAT_HOST_MIGRATION_CONFIG_STATE, &populate);
    }
    if (NT_SUCCESS(status)) {
        WriteGuard guard(m_Lock);
        if (!m_ConfigBuild.empty() &&
            !NT_SUCCESS(status = AppendString(populate, HM_CC_LABEL_CONFIG_BUILD, m_ConfigBuild))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate ConfigBuild: %!STATUS!", status);
        }
        if (NT_SUCCESS(status) && !m_HostMigrationId.empty() &&
            !NT_SUCCESS(status = AppendString(populate, HM_CC_LABEL_MIGRATION_ID, m_HostMigrationId))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate HostMigrationId: %!STATUS!", status);
        }
        if (NT_SUCCESS(status) && m_Tags != nullptr) {
            const CC_ELEMENT element = CcMakePointerElement(CcElementTagCollection, m_Tags);
            status = populate->AppendElement(HM_CC_LABEL_SYSTEM_TAGS, &element);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate system tags: %!STATUS!", status);
            }
        }
        for (size_t i = 0; NT_SUCCESS(status) && i < m_Records.size(); ++i) {
            IPopulateCollection *record = nullptr;
            status = NewPopulate(context, factory, CC_FORMAT_HOST_MIGRATION_CHANNEL_VERSION, &record);
            if (!NT_SUCCESS(status)) {
                break;
            }
            const CC_ELEMENT id = CcMakeElement(CcElementUInt32, m_Records[i].ChannelId);
            const CC_ELEMENT version = CcMakeElement(CcElementUInt32, m_Records[i].ChannelVersion);
            IContextCollection *completed = nullptr;
            if (!NT_SUCCESS(status = record->AppendElement(0, &id))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate channel ID: %!STATUS!", status);
            } else if (!NT_SUCCESS(status = record->AppendElement(1, &version))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate channel version: %!STATUS!", status);
            } else if (!NT_SUCCESS(status = record->CollectionCompleted(&completed))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete ContextCollection: %!STATUS!", status);
            } else {
                const CC_ELEMENT nested = CcMakePointerElement(CcElementCollection, completed);
                status = populate->AppendElement(HM_CC_LABEL_CHANNEL_VERSIONS, &nested);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not append channel version CC: %!STATUS!", status);
                }
                completed->Release();
            }
            record->Release();
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CollectionCompleted(collection);
        if (!NT_SUCCESS(status)) {
            *collection = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete ContextCollection: %!STATUS!", status);
        }
    }
    ReleaseInterface(populate);
    factory->Release();
    return status;
}

// ---- HostMigrationConfigState ---------------------------------------------

HostMigrationConfigState::HostMigrationConfigState(ComponentContext *context, IWorkQueue *queue)
    : m_Context(context), m_TestQueue(queue)
{
}

HostMigrationConfigState::~HostMigrationConfigState()
{
    if (m_Initialized) {
        m_Lock.AcquireExclusive();
        WORK_ITEM_HANDLE item = m_Item;
        m_Item = nullptr;
        m_Active = false;
        m_Lock.ReleaseExclusive();
        DeleteItem(item);
    }
    ReleaseInterface(m_TagSet);
    if (m_QueueObject != nullptr) {
        m_QueueObject->Release();
    }
}

NTSTATUS HostMigrationConfigState::Initialize()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_Initialized) {
        status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_Initialized = true;
    }
    status = m_Generator.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize CC generator: %!STATUS!", status);
        return status;
    }
    status = m_SystemTags.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize HostMigrationSystemTags: %!STATUS!", status);
    }
    return status;
}

bool HostMigrationConfigState::IsActive()
{
    WriteGuard guard(m_Lock);
    return m_Active;
}

void HostMigrationConfigState::TickRoutine(WORK_ITEM_HANDLE, void *context)
{
    static_cast<HostMigrationConfigState *>(context)->Tick();
}

void HostMigrationConfigState::DeleteItem(WORK_ITEM_HANDLE item)
{
    if (item != nullptr && m_Queue != nullptr) {
        // Waits for a tick that runs; that tick sees the reporting stopped.
        m_Queue->DeleteWorkItem(item);
    }
}

NTSTATUS HostMigrationConfigState::Start(const std::u16string &migrationId, const std::string &stagingPath)
{
    if (migrationId.empty() || stagingPath.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, migrationId.empty() ? "Invalid host migration ID" : "Invalid staging path");
        Stop();
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.AcquireExclusive();
    if (m_Active) {
        const bool same = migrationId == m_MigrationId;
        WORK_ITEM_HANDLE item = same ? nullptr : StopLocked();
        m_Lock.ReleaseExclusive();
        DeleteItem(item);
        return same ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    m_ChangeDelay = migrationId.rfind(u"Test", 0) == 0 ? HM_TEST_CHANGE_DELAY_TICKS : HM_CHANGE_DELAY_TICKS;
    m_MigrationId = migrationId;

    NTSTATUS status = STATUS_SUCCESS;
    if (m_TagSet == nullptr) {
        void *object = nullptr;
        status = ComponentContextOps.CreateInstance(m_Context, CLID_TagSet, IID_ITagSet, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create tag set: %!STATUS!", status);
        } else {
            m_TagSet = static_cast<ITagSet *>(object);
        }
    }
    if (NT_SUCCESS(status) && m_Queue == nullptr) {
        if (m_TestQueue != nullptr) {
            m_Queue = m_TestQueue;
        } else {
            void *object = nullptr;
            status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &object);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue: %!STATUS!", status);
            } else {
                m_QueueObject = static_cast<IWorkQueueObject *>(object);
                m_Queue = m_QueueObject;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = m_Queue->CreateWorkItem(TickRoutine, nullptr, this, &m_Item);
        if (!NT_SUCCESS(status)) {
            m_Item = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for periodic events: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        // Tags staged before a restart are kept.
        status = m_SystemTags.LoadStagedSystemTags(m_TagSet);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load staged system tags: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        ITagCollection *staged = nullptr;
        bool empty = true;
        (void)m_TagSet->IsEmpty(&empty);
        if (!empty && NT_SUCCESS(m_TagSet->ProduceTagCollection(false, &staged))) {
            (void)m_Generator.SetTagCollection(staged);
            staged->Release();
        }
        status = m_Generator.SetHostMigrationId(migrationId);
        if (status == HM_VALUE_UNCHANGED) {
            status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set HostMigrationId: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        m_Active = true;
        m_StartPending = true;
        m_EndDue = false;
        m_Countdown = 1;
        status = m_Queue->ActivateWorkItem(m_Item, HM_REPORT_TICK_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start periodic reporting: %!STATUS!", status);
        }
    }
    WORK_ITEM_HANDLE item = NT_SUCCESS(status) ? nullptr : StopLocked();
    m_Lock.ReleaseExclusive();
    DeleteItem(item);
    return status;
}

WORK_ITEM_HANDLE HostMigrationConfigState::StopLocked()
{
    WORK_ITEM_HANDLE item = m_Item;
    m_Item = nullptr;
    if (m_Active) {
        m_StartPending = false;
        m_Active = false;
        if (m_EndDue) {
            const UNICODE_STRING id = View(m_MigrationId);
            const NTSTATUS status = ThrowOnActiveBus(m_Context, EVENT_HOST_MIGRATION_END,
                                                     "Couldn't get EventBus interface", ULONG{FIELD_HOST_MIGRATION_ID},
                                                     &id);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw HostMigrationEnd event: %!STATUS!", status);
            }
        }
        m_EndDue = false;
    }
    m_MigrationId.clear();
    // The staged tags of a stopped migration are dropped.
    (void)m_SystemTags.DeleteStagingRecord();
    if (m_TagSet != nullptr) {
        (void)m_TagSet->Clear();
    }
    m_Generator.ResetForStop();
    return item;
}

void HostMigrationConfigState::Stop()
{
    m_Lock.AcquireExclusive();
    WORK_ITEM_HANDLE item = StopLocked();
    m_Lock.ReleaseExclusive();
    DeleteItem(item);
}

void HostMigrationConfigState::SendUpdate()
{
    if (!m_SendingEnabled) {
        return;
    }
    IContextCollection *collection = nullptr;
    NTSTATUS status = m_Generator.Build(m_Context, &collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error generating ContextCollection: %!STATUS!", status);
        return;
    }
    const UNICODE_STRING id = View(m_MigrationId);
    status = ThrowOnActiveBus(m_Context, EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE, "Couldn't get EventBus interface",
                              ULONG{FIELD_HOST_MIGRATION_ID}, &id, ULONG{FIELD_HOST_MIGRATION_CONFIG_STATE},
                              &collection);
    collection->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error sending HostMigrationConfigStateUpdate: %!STATUS!", status);
    }
}

void HostMigrationConfigState::Tick()
{
    WriteGuard guard(m_Lock);
    if (!m_Active || m_Item == nullptr) {
        return;
    }
    if (m_StartPending) {
        const UNICODE_STRING id = View(m_MigrationId);
        (void)ThrowOnActiveBus(m_Context, EVENT_HOST_MIGRATION_START, "Couldn't get EventBus interface",
                               ULONG{FIELD_HOST_MIGRATION_ID}, &id);
        m_EndDue = true;
        m_StartPending = false;
    }
    if (m_Countdown-- == 1) {
        SendUpdate();
        m_Countdown = HM_REPORT_INTERVAL_TICKS;
    }
    (void)m_Queue->ActivateWorkItem(m_Item, HM_REPORT_TICK_MS);
}

void HostMigrationConfigState::Changed()
{
    WriteGuard guard(m_Lock);
    m_Countdown = static_cast<LONG>(m_ChangeDelay);
}

NTSTATUS HostMigrationConfigState::SetConfigBuild(const std::u16string &build)
{
    const NTSTATUS status = m_Generator.SetConfigBuild(build);
    {
        WriteGuard guard(m_Lock);
        m_SendingEnabled = true;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set configbuild: %!STATUS!", status);
        return status;
    }
    if (status != HM_VALUE_UNCHANGED) {
        Changed();
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationConfigState::SetChannelRequired(ULONG channelId)
{
    const NTSTATUS status = m_Generator.SetChannelVersion(channelId, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set channel required: %!STATUS!", status);
        return status;
    }
    if (status != HM_VALUE_UNCHANGED) {
        Changed();
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationConfigState::SetChannelVersionStaged(ULONG channelId, ULONG version)
{
    const NTSTATUS status = m_Generator.SetChannelVersion(channelId, version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set channel version staged: %!STATUS!", status);
        return status;
    }
    if (status != HM_VALUE_UNCHANGED) {
        Changed();
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationConfigState::UpdateSystemTags(ITagCollection *set, ITagCollection *clear)
{
    if (set == nullptr && clear == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    bool changed = false;
    {
        WriteGuard guard(m_Lock);
        if (m_TagSet == nullptr) {
            void *object = nullptr;
            status = ComponentContextOps.CreateInstance(m_Context, CLID_TagSet, IID_ITagSet, &object);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create tag set: %!STATUS!", status);
            } else {
                m_TagSet = static_cast<ITagSet *>(object);
            }
        }
        if (NT_SUCCESS(status) && set != nullptr) {
            status = m_TagSet->PopulateByCollection(set, false);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate by collection: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status) && clear != nullptr) {
            status = m_TagSet->RemoveTagsIn(clear);
        }
        ITagCollection *snapshot = nullptr;
        if (NT_SUCCESS(status)) {
            status = m_TagSet->ProduceTagCollection(false, &snapshot);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get tag collection: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = m_Generator.SetTagCollection(snapshot);
            snapshot->Release();
            if (status == HM_VALUE_UNCHANGED) {
                status = STATUS_SUCCESS;
            } else if (NT_SUCCESS(status)) {
                changed = true;
                status = m_SystemTags.SaveStagedSystemTags(m_TagSet);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save staged system tags: %!STATUS!", status);
                }
            }
        }
    }
    if (changed) {
        Changed();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update system tags: %!STATUS!", status);
    }
    return status;
}
