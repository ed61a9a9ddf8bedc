// HostnameActor, TagsConfigurationProcessor and LinkedAidActor.

#define QV_TRACE_FACILITY 4

#include "cloud/actors/cloud_actors.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/configurable.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/stores/settings_store.h"

namespace {

inline constexpr ULONG kUnexpectedEventStatus = 0xE0120001;

NTSTATUS CreatePopulate(IEventBus *bus, IPopulateEvent **populate)
{
    *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate);
    if (NT_SUCCESS(status) && *populate == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Runs FastPopulateList with the pairs given here.
NTSTATUS Populate(IPopulateEvent *populate, ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

class HostnameActor final : public Actor {
public:
    explicit HostnameActor(ComponentContext *context) : Actor(context)
    {
        m_Name.Buffer = m_Storage;
        m_Name.Length = 0;
        m_Name.MaximumLength = sizeof(m_Storage);
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG) override
    {
        const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
        if (type != EVENT_TYPE_HOSTNAME_TRIGGER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected event type %i", static_cast<int>(type));
            IErrorManager *manager = GetErrorManager(IID_IErrorManager);
            if (manager != nullptr) {
                manager->ReportError(CLID_HostnameActor, static_cast<NTSTATUS>(kUnexpectedEventStatus), 0, 171, type,
                                     0, 0, nullptr);
            }
            return;
        }
        WCHAR storage[HOSTNAME_BUFFER_BYTES / sizeof(WCHAR)];
        UNICODE_STRING name{0, sizeof(storage), storage};
        NTSTATUS status = GetHostname(&name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get hostname: %!STATUS!", status);
            return;
        }
        if (RtlCompareUnicodeString(&name, &m_Name, FALSE) == 0) {
            return;
        }
        status = ThrowHostnameEvent(dispatchInfo->Bus, &name);
        // A failed throw is repeated at the next trigger.
        if (NT_SUCCESS(status)) {
            RtlCopyUnicodeString(&m_Name, &name);
        }
    }

private:
    static NTSTATUS ThrowHostnameEvent(IEventBus *bus, PCUNICODE_STRING name)
    {
        IPopulateEvent *populate = nullptr;
        NTSTATUS status = CreatePopulate(bus, &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
            return status;
        }
        IEvent *event = nullptr;
        status = Populate(populate, EVENT_HOSTNAME_REPORT, bus, &event, ULONG{FIELD_HOSTNAME}, name, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
        } else {
            bus->ThrowEvent(event);
        }
        populate->Release();
        return status;
    }

    WCHAR m_Storage[HOSTNAME_BUFFER_BYTES / sizeof(WCHAR)]{};
    UNICODE_STRING m_Name{};
};

class TagsConfigurationProcessor final : public Actor, public IConfigurable {
public:
    explicit TagsConfigurationProcessor(ComponentContext *context) : Actor(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IConfigurable) {
            return GiveInterface(static_cast<IConfigurable *>(this), object);
        }
        return Actor::QueryInterface(interfaceId, object);
    }

    // The block stays the configuration's; only the pointer is kept.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override
    {
        if (config == nullptr || size < sizeof(TAGS_CONFIGURATION)) {
            return STATUS_BAD_CONFIGURATION;
        }
        TAGS_CONFIGURATION header;
        memcpy(&header, config, sizeof(header));
        // A count without its entries would be read through a null pointer.
        if (header.EntryCount != 0 && header.Entries == nullptr) {
            return STATUS_BAD_CONFIGURATION;
        }
        m_Config = static_cast<const TAGS_CONFIGURATION *>(config);
        return STATUS_SUCCESS;
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG) override
    {
        if (m_Config == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessEvent called when we have no config!");
            return;
        }
        if ((event->GetEventId() & 0xFFFF) != EVENT_TYPE_CONFIGURATION_ACTIVATED) {
            return;
        }
        const NTSTATUS status = ProcessTagsConfiguration(dispatchInfo->Bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessConfiguration failed: %!STATUS!", status);
        }
    }

private:
    NTSTATUS ProcessTagsConfiguration(IEventBus *bus)
    {
        ITagSet *set = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet,
                                                             reinterpret_cast<void **>(&set));
        if (NT_SUCCESS(status) && set == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error creating TagSet: %!STATUS!", status);
            return status;
        }
        TAGS_CONFIGURATION config;
        memcpy(&config, m_Config, sizeof(config));
        for (ULONG i = 0; i < config.EntryCount && NT_SUCCESS(status); ++i) {
            TAGS_CONFIGURATION_ENTRY entry;
            memcpy(&entry, reinterpret_cast<const UCHAR *>(config.Entries) + size_t{i} * sizeof(entry), sizeof(entry));
            status = ThrowEntry(bus, set, entry);
            // Each event carries only its own entry's tags.
            set->Clear();
        }
        set->Release();
        return status;
    }

    // Failures that concern the entry's tags are logged and skip the entry;
    // those of building the event end the whole pass.
    static NTSTATUS ThrowEntry(IEventBus *bus, ITagSet *set, const TAGS_CONFIGURATION_ENTRY &entry)
    {
        NTSTATUS status = set->PopulateByValueList(&entry.Tags);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error populating tags: %!STATUS!", status);
            return STATUS_SUCCESS;
        }
        ITagCollection *tags = nullptr;
        // A copy: the set is emptied for the next entry.
        status = set->ProduceTagCollection(false, &tags);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't produce TagCollection: %!STATUS!", status);
            return STATUS_SUCCESS;
        }
        IPopulateEvent *populate = nullptr;
        status = CreatePopulate(bus, &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
            tags->Release();
            return status;
        }
        const USHORT identifier = entry.Identifier;
        const ULONG value = entry.Value;
        IEvent *event = nullptr;
        status = Populate(populate, EVENT_CONFIGURED_TAGS, bus, &event, ULONG{FIELD_TAGS_ENTRY_ID}, &identifier,
                          ULONG{FIELD_TAGS_ENTRY_VALUE}, &value, ULONG{FIELD_TAGS}, &tags, ULONG{0});
        populate->Release();
        tags->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
            return status;
        }
        bus->ThrowEventNow(event);
        return STATUS_SUCCESS;
    }

    const TAGS_CONFIGURATION *m_Config = nullptr;
};

class LinkedAidActor final : public Actor {
public:
    explicit LinkedAidActor(ComponentContext *context) : Actor(context) {}
    NTSTATUS Initialize() { return STATUS_SUCCESS; }

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG) override
    {
        IEventBus *bus = dispatchInfo->Bus;
        const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
        IPopulateEvent *populate = nullptr;
        NTSTATUS status = CreatePopulate(bus, &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %u failed: %!STATUS!", static_cast<unsigned>(type), status);
            return;
        }
        if (type != EVENT_TYPE_AGENT_CONNECT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %u unexpected.", static_cast<unsigned>(type));
            populate->Release();
            return;
        }
        ULONG length = sizeof(m_LinkedAid);
        status = SimpleStoreRead(&SettingsKey::LinkedAgentId, m_LinkedAid, &length);
        if (status == STATUS_NOT_FOUND) {
            populate->Release();
            return;
        }
        if (NT_SUCCESS(status) && length != sizeof(m_LinkedAid)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not read Linked AID from config file: %!STATUS!", status);
            populate->Release();
            return;
        }
        const SIZED_BUFFER value{sizeof(m_LinkedAid), m_LinkedAid};
        IEvent *linked = nullptr;
        status = Populate(populate, EVENT_LINKED_AGENT_ID_REPORT, bus, &linked, ULONG{FIELD_LINKED_AGENT_ID}, &value,
                          ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %u failed: %!STATUS!", static_cast<unsigned>(type), status);
        } else {
            bus->ThrowEvent(linked);
        }
        populate->Release();
    }

private:
    UCHAR m_LinkedAid[16]{};
};

} // namespace

NTSTATUS GetHostname(PUNICODE_STRING name)
{
    if (name->MaximumLength < HOSTNAME_BUFFER_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // HOST_NAME_MAX characters and the terminator: a name of the full 64
    // characters fits.
    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof(host)) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "gethostname failed: %!ERRNO!", error);
        return error == ENAMETOOLONG ? STATUS_BUFFER_TOO_SMALL
                                     : (error == EFAULT ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL);
    }
    host[HOST_NAME_MAX] = '\0';
    const size_t length = strlen(host);
    if ((length + 1) * sizeof(WCHAR) > name->MaximumLength) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to convert Hostname: %!STATUS!", STATUS_BUFFER_OVERFLOW);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Each byte widened as it is, without allocating.
    for (size_t i = 0; i < length; ++i) {
        name->Buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(host[i]));
    }
    name->Buffer[length] = 0;
    name->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS CreateHostnameActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) HostnameActor(context);
    if (actor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = &static_cast<IEventReceiver &>(*actor);
    return STATUS_SUCCESS;
}

NTSTATUS CreateLinkedAidActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) LinkedAidActor(context);
    if (actor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        actor->Release();
        return status;
    }
    *object = &static_cast<IEventReceiver &>(*actor);
    return STATUS_SUCCESS;
}

NTSTATUS CreateTagsConfigurationProcessor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *processor = new (QvNonPaged, QV_TAG_OBJECT) TagsConfigurationProcessor(context);
    if (processor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = &static_cast<IEventReceiver &>(*processor);
    return STATUS_SUCCESS;
}
