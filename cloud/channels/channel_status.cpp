// ChannelStatusActor.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/channel_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tag_channel.h"
#include "core/component_manager.h"
#include "core/enhancers/sensor_state.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/utf.h"
#include "sensor/state/backend.h"

namespace {

constexpr USHORT kStatusCapacityStep = 10;
constexpr USHORT kStatusCapacityLimit = 0xFFF4;
// Room each state entry adds to the text besides its own: "%x,%x," and "|"
// with the largest type and id take 9 characters.
constexpr ULONG kCsvItemOverhead = 19;

ULONG HexDigits(ULONG value)
{
    ULONG digits = 1;
    while (value >= 16) {
        value >>= 4;
        ++digits;
    }
    return digits;
}

ULONG StatusTableBytes(ULONG capacity) { return offsetof(CHANNEL_STATUS_TABLE, Entries) + capacity * sizeof(CHANNEL_STATUS_ENTRY); }

PoolHolder<CHANNEL_STATUS_TABLE> AllocateStatusTable(USHORT capacity)
{
    const ULONG bytes = StatusTableBytes(capacity);
    auto table = PoolHolder<CHANNEL_STATUS_TABLE>::Allocate(bytes, QV_TAG_CHANNEL_STATUS_TABLE, NonPagedPool);
    if (table) {
        memset(table.get(), 0, bytes);
        table->AllocatedBytes = bytes;
        table->Capacity = capacity;
    }
    return table;
}

// An 8-bit state string; an entry without a buffer is empty.
struct StateString {
    USHORT Length;
    USHORT Capacity;
    char *Buffer;
};

struct StateRow {
    ULONG Count = 0;
    PoolHolder<StateString> Entries;
};

void FreeString(StateString *string)
{
    if (string->Buffer != nullptr) {
        ExFreePoolWithTag(string->Buffer, QV_TAG_CONFIG_STATE_STRING);
    }
    *string = {0, 0, nullptr};
}

// A copy of Length bytes of Text, terminated (pool tag 132).
NTSTATUS MakeString(const char *text, size_t length, StateString *string)
{
    *string = {0, 0, nullptr};
    if (length >= 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *buffer = static_cast<char *>(ExAllocatePoolWithTag(0, length + 1, QV_TAG_CONFIG_STATE_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(length + 1));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    *string = {static_cast<USHORT>(length), static_cast<USHORT>(length + 1), buffer};
    return STATUS_SUCCESS;
}

NTSTATUS UnicodeToState(PCUNICODE_STRING text, StateString *string)
{
    *string = {0, 0, nullptr};
    const ULONG capacity = text->Length + 1u;
    auto buffer = PoolHolder<char>::Allocate(capacity * 2, QV_TAG_CONFIG_STATE_STRING, NonPagedPool);
    if (!buffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(capacity));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG count = 0;
    const NTSTATUS status = UnicodeStringToUtf8Buffer(buffer.get(), capacity * 2 - 1, &count, text);
    if (!NT_SUCCESS(status) || count >= 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UnicodeToAnsi failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    buffer.get()[count] = '\0';
    *string = {static_cast<USHORT>(count), static_cast<USHORT>(capacity * 2), buffer.release()};
    return STATUS_SUCCESS;
}

NTSTATUS Populate(IPopulateEvent *populate, ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

class ChannelStatusActor final : public Actor {
public:
    explicit ChannelStatusActor(ComponentContext *context) : Actor(context) {}

    ~ChannelStatusActor() override
    {
        for (StateRow &row : m_State) {
            for (ULONG i = 0; i < row.Count; ++i) {
                FreeString(&row.Entries.get()[i]);
            }
        }
        m_Lock.Destroy();
    }

    NTSTATUS Initialize()
    {
        NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize lock. %!STATUS!", status);
            return status;
        }
        m_Status = AllocateStatusTable(1);
        if (!m_Status) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) for channel status failed",
                     static_cast<unsigned>(StatusTableBytes(1)));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG) override
    {
        const ULONG eventId = event->GetEventId();
        bool force = false;
        switch (eventId) {
        case EVENT_CONFIGURATION_LOADED:
            OnConfigurationLoaded(event);
            break;
        case EVENT_CHANNEL_VERSION_REQUIRED:
            OnChannelVersionRequired(event, &force);
            break;
        case EVENT_CURRENT_SYSTEM_TAGS:
            OnTags(event);
            break;
        case EVENT_HOST_MIGRATION_START:
            OnMigrationStart(event);
            break;
        case EVENT_HOST_MIGRATION_END: {
            const NTSTATUS status = SetState(4, 0, StateString{0, 0, nullptr});
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not clear migrationId in configState: %!STATUS!", status);
            }
            break;
        }
        default: return;
        }
        BuildStatus(dispatchInfo->Bus, force);
    }

private:
    void OnConfigurationLoaded(IEvent *event)
    {
        {
            RwExclusive guard(m_Lock);
            m_Active = true;
        }
        const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_CONFIG_BUILD));
        if (text == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad Fields in event %x", event->GetEventId());
            return;
        }
        StateString string;
        if (!NT_SUCCESS(UnicodeToState(text, &string))) {
            return;
        }
        const NTSTATUS status = SetState(0, 0, string);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not update state: %!STATUS!", status);
            FreeString(&string);
        }
    }

    void OnChannelVersionRequired(IEvent *event, bool *force)
    {
        const void *channelField = event->GetFieldData(FIELD_CHANNEL_ID);
        const void *versionField = event->GetFieldData(FIELD_CHANNEL_VERSION);
        const void *codeField = event->GetFieldData(FIELD_CHANNEL_STATUS_CODE);
        if (channelField == nullptr || versionField == nullptr || codeField == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad Fields in event %x", event->GetEventId());
            return;
        }
        ULONG channel;
        ULONG version;
        USHORT code;
        memcpy(&channel, channelField, sizeof(channel));
        memcpy(&version, versionField, sizeof(version));
        memcpy(&code, codeField, sizeof(code));
        bool changed = false;
        NTSTATUS status;
        {
            RwExclusive guard(m_Lock);
            status = UpdateChannelStatus(channel, code, &changed);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UpdateChannelStatus failed");
        }
        *force = changed;
        char text[9];
        const int length = snprintf(text, sizeof(text), "%x", version);
        if (length < 0 || length >= static_cast<int>(sizeof(text))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed");
            return;
        }
        StateString string;
        if (!NT_SUCCESS(MakeString(text, static_cast<size_t>(length), &string))) {
            return;
        }
        status = SetState(1, channel, string);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not update state: %!STATUS!", status);
            FreeString(&string);
        }
    }

    void OnTags(IEvent *event)
    {
        const void *kind = event->GetFieldData(FIELD_TAGS_KIND);
        if (kind == nullptr) {
            return;
        }
        ULONG kindValue;
        memcpy(&kindValue, kind, sizeof(kindValue));
        if (kindValue != 0) {
            return;
        }
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received NULL tags field pointer");
            return;
        }
        ITagCollection *tags = *field;
        ULONG count = 0;
        NTSTATUS status = tags->GetTagCount(&count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get tag count: %!STATUS!", status);
            return;
        }
        const size_t capacity = static_cast<size_t>(count) * 18 + 1;
        if (capacity >= 0xFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(capacity));
            return;
        }
        auto held = PoolHolder<char>::Allocate(capacity, QV_TAG_CONFIG_STATE_STRING, NonPagedPool);
        if (!held) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(capacity));
            return;
        }
        char *buffer = held.get();
        size_t used = 0;
        buffer[0] = '\0';
        TagEnumerationContext cursor{};
        ULONG size = sizeof(ULONG64);
        ULONG64 tag = 0;
        status = tags->GetFirstTag(0, &cursor, &size, &tag);
        while (status == STATUS_SUCCESS) {
            const int written = snprintf(buffer + used, capacity - used, "%lx,", static_cast<unsigned long>(tag));
            if (written < 0 || static_cast<size_t>(written) >= capacity - used) {
                QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed");
                return;
            }
            used += static_cast<size_t>(written);
            size = sizeof(ULONG64);
            status = tags->GetNextTag(&cursor, &size, &tag);
        }
        if (status != STATUS_NO_MORE_FILES) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected error from GetNextTag: %!STATUS!", status);
            return;
        }
        if (used != 0) {
            buffer[--used] = '\0'; // the last comma
        }
        StateString string{static_cast<USHORT>(used), static_cast<USHORT>(capacity), held.release()};
        status = SetState(2, 0, string);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not update state: %!STATUS!", status);
            FreeString(&string);
        }
    }

    void OnMigrationStart(IEvent *event)
    {
        const auto *id = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_HOST_MIGRATION_ID));
        if (id == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad Field (migrationId) in event %x", event->GetEventId());
            return;
        }
        StateString string;
        if (!NT_SUCCESS(UnicodeToState(id, &string))) {
            return;
        }
        const NTSTATUS status = SetState(4, 0, string);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set migrationId in configState: %!STATUS!", status);
            FreeString(&string);
        }
    }

    // Under the exclusive lock.
    NTSTATUS UpdateChannelStatus(ULONG channel, USHORT code, bool *changed)
    {
        *changed = false;
        ULONG low = 0;
        ULONG high = m_Status->Count;
        while (low < high) {
            const ULONG middle = (low + high) / 2;
            if (m_Status->Entries[middle].ChannelId < channel) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        if (low < m_Status->Count && m_Status->Entries[low].ChannelId == channel) {
            *changed = m_Status->Entries[low].Code != code;
            m_Status->Entries[low].Code = code;
            return STATUS_SUCCESS;
        }
        if (m_Status->Count == m_Status->Capacity) {
            if (m_Status->Capacity > kStatusCapacityLimit) {
                return STATUS_BUFFER_OVERFLOW;
            }
            PoolHolder<CHANNEL_STATUS_TABLE> grown =
                AllocateStatusTable(static_cast<USHORT>(m_Status->Capacity + kStatusCapacityStep));
            if (!grown) {
                QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) for channel status failed",
                         static_cast<unsigned>(StatusTableBytes(m_Status->Capacity + kStatusCapacityStep)));
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            grown->Count = m_Status->Count;
            memcpy(grown->Entries, m_Status->Entries, m_Status->Count * sizeof(CHANNEL_STATUS_ENTRY));
            m_Status = std::move(grown);
        }
        memmove(&m_Status->Entries[low + 1], &m_Status->Entries[low],
                (m_Status->Count - low) * sizeof(CHANNEL_STATUS_ENTRY));
        m_Status->Entries[low] = {channel, code};
        m_Status->Count++;
        *changed = true;
        return STATUS_SUCCESS;
    }

    // Takes ownership of String on success.
    NTSTATUS SetState(ULONG type, ULONG id, StateString string)
    {
        if (type >= CONFIG_STATE_TYPES) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ConfigType is too large %d", static_cast<int>(type));
            return STATUS_INVALID_PARAMETER;
        }
        if (id > CONFIG_STATE_MAXIMUM_ID) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Id is too large %d", static_cast<int>(id));
            return STATUS_INVALID_PARAMETER;
        }
        RwExclusive guard(m_Lock);
        StateRow &row = m_State[type];
        if (id >= row.Count) {
            const ULONG count = id + 1;
            auto entries =
                PoolHolder<StateString>::Allocate(count * sizeof(StateString), QV_TAG_CONFIG_STATE_ROW, NonPagedPool);
            if (!entries) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed new version table");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memset(entries.get(), 0, count * sizeof(StateString));
            if (row.Entries) {
                memcpy(entries.get(), row.Entries.get(), row.Count * sizeof(StateString));
            }
            row.Entries = std::move(entries);
            row.Count = count;
        }
        FreeString(&row.Entries.get()[id]);
        row.Entries.get()[id] = string;
        return STATUS_SUCCESS;
    }

    // Under the exclusive lock: the state text into Text (Capacity bytes).
    // An entry holding the separator "|" would corrupt the list: it is left
    // out and the others are still reported.
    void BuildStateText(char *text, ULONG capacity)
    {
        ULONG used = 0;
        text[0] = '\0';
        for (ULONG type = 0; type < CONFIG_STATE_TYPES; ++type) {
            const StateRow &row = m_State[type];
            for (ULONG id = 0; id < row.Count; ++id) {
                const StateString &entry = row.Entries.get()[id];
                if (entry.Buffer == nullptr) {
                    continue;
                }
                if (memchr(entry.Buffer, '|', entry.Length) != nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Record %x %x %s contains CSV line separator char, skipping", type,
                             id, entry.Buffer);
                    QV_TRACE(TRACE_LEVEL_ERROR, "AddCsvItem failed %!STATUS!", STATUS_INVALID_PARAMETER);
                    continue;
                }
                const int written = snprintf(text + used, capacity - used, "%x,%x,%s|", type, id, entry.Buffer);
                if (written < 0 || static_cast<ULONG>(written) >= capacity - used) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed");
                    QV_TRACE(TRACE_LEVEL_ERROR, "AddCsvItem failed %!STATUS!", STATUS_BUFFER_TOO_SMALL);
                    text[used] = '\0';
                    continue;
                }
                used += static_cast<ULONG>(written);
            }
        }
    }

    void BuildStatus(IEventBus *bus, bool force)
    {
        m_Lock.AcquireExclusive();
        // Summed in 32 bits: many channels overflow a 16-bit size.
        ULONG capacity = 1;
        for (const StateRow &row : m_State) {
            for (ULONG id = 0; id < row.Count; ++id) {
                if (row.Entries.get()[id].Buffer != nullptr) {
                    capacity += row.Entries.get()[id].Length + kCsvItemOverhead;
                }
            }
        }
        const auto text = PoolHolder<char>::Allocate(capacity, QV_TAG_CONFIG_STATE_TEXT, NonPagedPool);
        if (!text) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(capacity));
            m_Lock.ReleaseExclusive();
            return;
        }
        BuildStateText(text.get(), capacity);

        ULONG listBytes = 0;
        NTSTATUS status = BuildChannelStatus(nullptr, &listBytes, m_Status.get());
        if (status != STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildChanneStatus returned unexpected: %!STATUS!", status);
            m_Lock.ReleaseExclusive();
            return;
        }
        const auto list = PoolHolder<WCHAR>::Allocate(listBytes, QV_TAG_CHANNEL_STATUS_LIST, NonPagedPool);
        if (!list) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeScopedPool(%u) failed", static_cast<unsigned>(listBytes));
            m_Lock.ReleaseExclusive();
            return;
        }
        ULONG written = listBytes;
        status = BuildChannelStatus(list.get(), &written, m_Status.get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildChannelStatus returned unexpected: %!STATUS!", status);
            m_Lock.ReleaseExclusive();
            return;
        }
        // The text is ASCII: hex digits, commas, separators and 8-bit state
        // bytes, each widened as it is.
        const size_t textLength = strlen(text.get());
        const auto wide =
            PoolHolder<WCHAR>::Allocate((textLength + 1) * sizeof(WCHAR), QV_TAG_CONFIG_STATE_TEXT, NonPagedPool);
        if (!wide || textLength * sizeof(WCHAR) > 0xFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AnsiToUnicode failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            m_Lock.ReleaseExclusive();
            return;
        }
        for (size_t i = 0; i <= textLength; ++i) {
            wide.get()[i] = static_cast<WCHAR>(static_cast<UCHAR>(text.get()[i]));
        }
        const ULONG previous = m_Hash;
        m_Hash = MurmurHash3_x86_32(wide.get(), static_cast<int>(textLength * sizeof(WCHAR)), 0, nullptr);
        const bool changed = m_Hash != previous;
        const bool active = m_Active;
        m_Lock.ReleaseExclusive();

        if (active && (changed || force)) {
            Throw(bus, wide.get(), textLength, list.get(), written);
        }
    }

    void Throw(IEventBus *bus, PWSTR text, size_t textLength, PWSTR list, ULONG listBytes)
    {
        RefHolder<IPopulateEvent> held;
        NTSTATUS status = CreateEventPopulator(bus->GetContext(), held.put());
        if (!NT_SUCCESS(status) || !held) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create populateEvent: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
            return;
        }
        IPopulateEvent *const populate = held.get();
        const ULONG hash = m_Hash;
        UNICODE_STRING state{static_cast<USHORT>(textLength * sizeof(WCHAR)),
                             static_cast<USHORT>(textLength * sizeof(WCHAR)), text};
        UNICODE_STRING channels{static_cast<USHORT>(listBytes), static_cast<USHORT>(listBytes), list};
        const ULONG namespaced = 1;
        const ULONG64 flags = QvSensorStateServices()->IsGoldenSensorProvisioned() ? 2 : 0;
        const bool setFlags = GetRunningSensorBuild() != SENSOR_BUILD_KERNEL;
        IEvent *event = nullptr;
        // The optional fields go last, so a missing one simply ends the list.
        if (IsNamespacedSensor()) {
            status = setFlags
                         ? Populate(populate, EVENT_CONFIG_STATE_REPORT, bus, &event, ULONG{FIELD_CONFIG_STATE_HASH},
                                    &hash, ULONG{FIELD_CONFIG_STATE_TEXT}, &state, ULONG{FIELD_CHANNEL_STATUS_LIST},
                                    &channels, ULONG{FIELD_NAMESPACED_SENSOR}, &namespaced,
                                    ULONG{FIELD_CONFIG_STATE_FLAGS}, &flags, ULONG{0})
                         : Populate(populate, EVENT_CONFIG_STATE_REPORT, bus, &event, ULONG{FIELD_CONFIG_STATE_HASH},
                                    &hash, ULONG{FIELD_CONFIG_STATE_TEXT}, &state, ULONG{FIELD_CHANNEL_STATUS_LIST},
                                    &channels, ULONG{FIELD_NAMESPACED_SENSOR}, &namespaced, ULONG{0});
        } else {
            status = setFlags
                         ? Populate(populate, EVENT_CONFIG_STATE_REPORT, bus, &event, ULONG{FIELD_CONFIG_STATE_HASH},
                                    &hash, ULONG{FIELD_CONFIG_STATE_TEXT}, &state, ULONG{FIELD_CHANNEL_STATUS_LIST},
                                    &channels, ULONG{FIELD_CONFIG_STATE_FLAGS}, &flags, ULONG{0})
                         : Populate(populate, EVENT_CONFIG_STATE_REPORT, bus, &event, ULONG{FIELD_CONFIG_STATE_HASH},
                                    &hash, ULONG{FIELD_CONFIG_STATE_TEXT}, &state, ULONG{FIELD_CHANNEL_STATUS_LIST},
                                    &channels, ULONG{0});
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate: %!STATUS!", status);
        } else {
            bus->ThrowEvent(event);
        }
    }

    class RwExclusive {
    public:
        explicit RwExclusive(RwLock &lock) : m_Lock(lock) { m_Lock.AcquireExclusive(); }
        ~RwExclusive() { m_Lock.ReleaseExclusive(); }
        RwExclusive(const RwExclusive &) = delete;
        RwExclusive &operator=(const RwExclusive &) = delete;

    private:
        RwLock &m_Lock;
    };

    RwLock m_Lock;
    StateRow m_State[CONFIG_STATE_TYPES]{};
    PoolHolder<CHANNEL_STATUS_TABLE> m_Status;
    bool m_Active = false;
    ULONG m_Hash = 0;
};

} // namespace

NTSTATUS BuildChannelStatus(PWSTR buffer, ULONG *size, const CHANNEL_STATUS_TABLE *table)
{
    ULONG needed = 4;
    for (USHORT i = 0; i < table->Count; ++i) {
        if (table->Entries[i].Code != 1) {
            needed += 2 * (HexDigits(table->Entries[i].ChannelId) + HexDigits(table->Entries[i].Code)) + 4;
        }
    }
    if (buffer == nullptr && *size >= needed) {
        return STATUS_INVALID_PARAMETER;
    }
    if (*size < needed) {
        *size = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG characters = 0;
    buffer[characters++] = u'1';
    for (USHORT i = 0; i < table->Count; ++i) {
        const CHANNEL_STATUS_ENTRY &entry = table->Entries[i];
        if (entry.Code == 1) {
            continue;
        }
        char text[24];
        const int length = snprintf(text, sizeof(text), ",%x,%x", entry.ChannelId, static_cast<unsigned>(entry.Code));
        for (int j = 0; j < length; ++j) {
            buffer[characters++] = static_cast<WCHAR>(text[j]);
        }
    }
    buffer[characters] = 0;
    *size = characters * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

NTSTATUS CreateChannelStatusActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) ChannelStatusActor(context);
    if (actor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RefHolder<IEventReceiver> held(actor);
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *object = held.release();
    return STATUS_SUCCESS;
}
