#define QV_TRACE_FACILITY 10

#include "detect/enhancers/dynamic_pattern_actor.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/dfa/dfa_channel_file.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kEntrySize = 18;

} // namespace

NTSTATUS DynamicPatternActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IChannelNotificationSink *>(this)), object);
    case IID_IEventReceiver:
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS DynamicPatternActor::Initialize()
{
    const NTSTATUS status = m_Subscription.Register(GetContext(), DYNAMIC_PATTERN_CHANNEL, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize DynamicPatternActor: %!STATUS!", status);
    }
    return status;
}

NTSTATUS DynamicPatternActor::OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size < GENERIC_CHANNEL_FILE_HEADER_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too small %llu", static_cast<unsigned long long>(size));
        ReportChannelRefusal(CLID_DynamicPatternActor, 201, channel, 0xFFFFFFFFull, CHANNEL_REFUSED_SIZE);
        return STATUS_CHANNEL_FILE_SIZE;
    }
    if (channel != DYNAMIC_PATTERN_CHANNEL || bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IEventBus *active = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&active));
    if (!NT_SUCCESS(status) || active == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get current event bus: %!STATUS!", status);
        return STATUS_SUCCESS; // as for a bus that is not the active one: its events would go nowhere
    }
    const bool current = active == bus;
    active->Release();
    if (!current) {
        return STATUS_SUCCESS; // the active bus gets the file in its own activation
    }
    UCHAR *copy = CopyChannelFile(content, size);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate dynp data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG64 version = ChannelContentVersion(copy, size);
    status = FixupDynpChannelFile(size, copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fixup and validate channel file %!STATUS!", status);
        ReportChannelRefusal(CLID_DynamicPatternActor, 290, channel, version, CHANNEL_REFUSED_VALIDATION);
        FreeChannelCopy(copy);
        return status;
    }
    const UCHAR *data;
    memcpy(&data, copy + GENERIC_CHANNEL_FILE_DATA_OFFSET, sizeof(data));
    ULONG count;
    memcpy(&count, data, sizeof(count));
    const UCHAR *entries;
    memcpy(&entries, data + 4, sizeof(entries));
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *entry = entries + ULONG64{kEntrySize} * i;
        ULONG location = 0;
        ULONG reason = 0;
        TypedValueList tags{};
        ULONG pattern = 0;
        if (entries == nullptr || !ChannelRangeInside(copy, size, entry, kEntrySize)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DynPTags range error");
            location = 314;
            reason = 3;
        } else {
            memcpy(&pattern, entry, sizeof(pattern));
            memcpy(&tags, entry + 8, sizeof(tags));
            if (tags.Count > 0 &&
                !ChannelRangeInside(copy, size, tags.Entries, ULONG64{tags.Count} * sizeof(TypedValue))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "DynPTags Tags Values range error");
                location = 334;
                reason = 4;
            }
            for (USHORT t = 0; reason == 0 && t < tags.Count; ++t) {
                TypedValue value;
                memcpy(&value, reinterpret_cast<const UCHAR *>(tags.Entries) + size_t{t} * sizeof(value),
                       sizeof(value));
                if (value.Size != 0 && !ChannelRangeInside(copy, size, value.Data, value.Size)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "DynPTags Tags array range error");
                    location = 356;
                    reason = 5;
                }
            }
        }
        if (reason != 0) {
            ReportChannelRefusal(CLID_DynamicPatternActor, location, DYNAMIC_PATTERN_CHANNEL, version, reason);
            status = STATUS_CHANNEL_FILE_INVALID;
            break;
        }
        ITagSet *set = nullptr;
        ITagCollection *collection = nullptr;
        status =
            ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status) || set == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error creating TagSet: %!STATUS!", status);
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        } else {
            status = set->PopulateByValueList(&tags);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error populating tags: %!STATUS!", status);
            } else if (!NT_SUCCESS(status = set->ProduceTagCollection(false, &collection))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error producing TagCollection: %!STATUS!", status);
                collection = nullptr;
            }
            set->Release();
        }
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            IPopulateEvent *populate = nullptr;
            status = CreateEventPopulator(bus->GetContext(), &populate);
            if (!NT_SUCCESS(status) || populate == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
                status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            } else {
                const ULONG flag = 1;
                status = populate->FastPopulate(DYNAMIC_PATTERN_EVENT, bus, &event, ULONG{DYNAMIC_PATTERN_FIELD_FLAG},
                                                &flag, ULONG{DYNAMIC_PATTERN_FIELD_PATTERN}, &pattern,
                                                ULONG{DYNAMIC_PATTERN_FIELD_TAGS}, &collection, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete the PopulateEvent: %!STATUS!", status);
                    event = nullptr;
                }
                populate->Release();
            }
        }
        if (collection != nullptr) {
            collection->Release();
        }
        if (!NT_SUCCESS(status) || event == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create event: %!STATUS!", status);
            break;
        }
        bus->ThrowEvent(event);
    }
    FreeChannelCopy(copy);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}
