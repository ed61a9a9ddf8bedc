// Tag channel files.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/tag_channel.h"

#include <cstdarg>
#include <cstring>

#include "cloud/channels/channel_file.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

template <typename T>
T Load(const void *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

const UCHAR *LoadPointer(const void *at) { return reinterpret_cast<const UCHAR *>(Load<ULONG_PTR>(at)); }

NTSTATUS Populate(IPopulateEvent *populate, ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

// One entry: a tag set of its tags, a collection of the set, the event.
NTSTATUS ProduceEntryEvent(IEventBus *bus, ULONG eventId, USHORT hashField, const UCHAR *entry)
{
    RefHolder<ITagSet> set;
    NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_TagSet, IID_ITagSet, set.put_void());
    if (!NT_SUCCESS(status) || !set) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating TagSet: %!STATUS!", status);
        return status;
    }
    // The validated items have the 12-byte typed-value shape the set reads.
    const TypedValueList tags{Load<USHORT>(entry + offsetof(FIXED_UP_ENTRY, ItemCount)),
                              reinterpret_cast<const TypedValue *>(LoadPointer(entry + offsetof(FIXED_UP_ENTRY, Items)))};
    status = set->PopulateByValueList(&tags);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error populating tags: %!STATUS!", status);
        return status;
    }
    RefHolder<ITagCollection> collection;
    status = set->ProduceTagCollection(false, collection.put());
    set.reset();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't produce TagCollection: %!STATUS!", status);
        return status;
    }
    RefHolder<IPopulateEvent> populate;
    status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    const UCHAR *data = entry + offsetof(FIXED_UP_ENTRY, Data);
    const SIZED_BUFFER hash{Load<USHORT>(data),
                            const_cast<PUCHAR>(LoadPointer(data + offsetof(FIXED_UP_COUNTED_POINTER, Pointer)))};
    // The event takes a reference of its own to the collection.
    ITagCollection *const collectionValue = collection.get();
    IEvent *event = nullptr;
    status = Populate(populate.get(), eventId, bus, &event, ULONG{hashField}, &hash, ULONG{FIELD_TAGS},
                      &collectionValue, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
    } else {
        bus->ThrowEvent(event);
    }
    return status;
}

} // namespace

TagHashType GetTagChannelHashType(ULONG channel)
{
    switch (channel) {
    case 1: case 2: case 3: case 4: case 16: case 104:
    case 7: case 8: case 18: case 105:
        return TagHashType::Sha256;
    case 5: case 6: case 17:
    case 9: case 10: case 19:
        return TagHashType::Md5;
    default:
        return TagHashType::None;
    }
}

NTSTATUS ValidateTagChannelFile(ULONG channel, const void *content, ULONG64 size)
{
    const TagHashType type = GetTagChannelHashType(channel);
    if (size >= CHANNEL_TAGS_MINIMUM_SIZE && type != TagHashType::None &&
        ValidateFixedUpObject(content, size, type == TagHashType::Sha256 ? TRUE : FALSE)) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "ValidateTagChannelFile failed for channel: %lu", static_cast<unsigned long>(channel));
    ULONG lastVersion = 0;
    if (size >= CHANNEL_HEADER_SIZE) {
        CHANNEL_FILE_HEADER header;
        ReadChannelFileHeader(content, &header);
        lastVersion = header.LastVersion;
    }
    if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
        manager->ReportError(TAG_CHANNEL_ERROR_FACILITY, TAG_CHANNEL_ERROR_STATUS, 0, TAG_CHANNEL_ERROR_LINE, channel,
                             lastVersion, 2, nullptr);
    }
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS ProduceEvents(TagHashType type, bool obsolete, IEventBus *bus, const void *list)
{
    if (list == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG eventId;
    USHORT hashField;
    if (type == TagHashType::Sha256) {
        eventId = obsolete ? EVENT_HASH_TAGS_SHA256_OBSOLETE : EVENT_HASH_TAGS_SHA256;
        hashField = FIELD_SHA256_DIGEST;
    } else {
        eventId = obsolete ? EVENT_HASH_TAGS_MD5_OBSOLETE : EVENT_HASH_TAGS_MD5;
        hashField = FIELD_MD5_DIGEST;
    }
    const auto *header = static_cast<const UCHAR *>(list);
    const ULONG count = Load<ULONG>(header + offsetof(FIXED_UP_LIST, Count));
    if (bus->IsEventNeeded(eventId) != STATUS_EVENT_NEEDED || count == 0) {
        return STATUS_SUCCESS;
    }
    const UCHAR *entries = LoadPointer(header + offsetof(FIXED_UP_LIST, Entries));
    for (ULONG i = 0; i < count; ++i) {
        const NTSTATUS status = ProduceEntryEvent(bus, eventId, hashField, entries + static_cast<SIZE_T>(i) * 20);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ProcessTagChannelFile(IEventBus *bus, const void *content, ULONG64 size)
{
    if (size < CHANNEL_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    CHANNEL_FILE_HEADER header;
    ReadChannelFileHeader(content, &header);
    const TagHashType type = GetTagChannelHashType(header.ChannelId);
    if (type == TagHashType::None) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTagChannelHashType failed for channel: %lu",
                 static_cast<unsigned long>(header.ChannelId));
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = ValidateTagChannelFile(header.ChannelId, content, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *object = static_cast<const UCHAR *>(content);
    status = ProduceEvents(type, false, bus, LoadPointer(object + offsetof(FIXED_UP_OBJECT, ListA)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceEvents (non-obsolete) failed: %!STATUS!", status);
        return status;
    }
    status = ProduceEvents(type, true, bus, LoadPointer(object + offsetof(FIXED_UP_OBJECT, ListB)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceEvents (obsolete) failed: %!STATUS!", status);
    }
    return status;
}
