// Queries over the event manifest of a configuration.

#include "core/event_manifest.h"

#include "core/event.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"

const MANIFEST_EVENT_ENTRY *ManifestFindEvent(const EventInfoManifest *manifest, ULONG eventId)
{
    if (manifest == nullptr || manifest->Events == nullptr) {
        return nullptr;
    }
    ULONG low = 0;
    ULONG high = manifest->EventCount;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const ULONG id = manifest->Events[middle].EventId;
        if (id == eventId) {
            return &manifest->Events[middle];
        }
        if (id < eventId) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

const MANIFEST_EVENT_ENTRY *ManifestEventAt(const EventInfoManifest *manifest, ULONG index)
{
    if (manifest == nullptr || manifest->Events == nullptr || index >= manifest->EventCount) {
        return nullptr;
    }
    return &manifest->Events[index];
}

USHORT ManifestEventCount(const EventInfoManifest *manifest)
{
    return manifest == nullptr ? 0 : manifest->EventCount;
}

QV_HOT_PATH const MANIFEST_FIELD_ENTRY *ManifestFieldEntry(const EventInfoManifest *manifest, ULONG fieldId)
{
    if (fieldId == 0 || manifest == nullptr || manifest->Fields == nullptr || fieldId >= manifest->FieldCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad field ID in GetFieldData: %d", static_cast<int>(fieldId));
        return nullptr;
    }
    return &manifest->Fields[fieldId];
}

QV_HOT_PATH NTSTATUS ManifestGetEventFieldData(const EventInfoManifest *manifest, ULONG eventId,
                                               EventTypeDescriptor *descriptor)
{
    const MANIFEST_EVENT_ENTRY *entry = ManifestFindEvent(manifest, eventId);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    BuildEventTypeDescriptor(descriptor, entry, manifest);
    return STATUS_SUCCESS;
}

NTSTATUS ManifestGetEventFieldDataByIndex(const EventInfoManifest *manifest, ULONG index,
                                          EventTypeDescriptor *descriptor)
{
    const MANIFEST_EVENT_ENTRY *entry = ManifestEventAt(manifest, index);
    if (entry == nullptr) {
        return STATUS_EVENT_INDEX_OUT_OF_RANGE;
    }
    BuildEventTypeDescriptor(descriptor, entry, manifest);
    return STATUS_SUCCESS;
}

NTSTATUS ManifestGetEventAttributes(const EventInfoManifest *manifest, ULONG eventId, UCHAR *attribute,
                                    UCHAR *flag)
{
    const MANIFEST_EVENT_ENTRY *entry = ManifestFindEvent(manifest, eventId);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *attribute = entry->Attribute;
    *flag = entry->Flags & EVENT_FLAG_ATTRIBUTE;
    return STATUS_SUCCESS;
}

BOOLEAN ManifestIsFieldOptional(const EventInfoManifest *manifest, IEvent *event, USHORT fieldId)
{
    EventTypeDescriptor descriptor;
    const NTSTATUS status = ManifestGetEventFieldData(manifest, event->GetEventId(), &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for event %p: %!STATUS!", static_cast<void *>(event),
                 status);
        return FALSE;
    }
    return descriptor.IsFieldOptional(fieldId);
}
