// ChannelStore over the registry store.

#define QV_TRACE_FACILITY 6

#include "cloud/channels/channel_store.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"

namespace {

constexpr WCHAR kStartName[] = u"start";
constexpr WCHAR kEndName[] = u"end";
constexpr WCHAR kHashName[] = u"hash";

UNICODE_STRING ConstantName(const WCHAR *text, size_t characters)
{
    return UNICODE_STRING{static_cast<USHORT>(characters * sizeof(WCHAR)),
                          static_cast<USHORT>(characters * sizeof(WCHAR)), const_cast<PWSTR>(text)};
}

GUID ChannelKey(ULONG channel)
{
    GUID key{};
    key.Data1 = channel; // little-endian u32, then 12 zero bytes
    return key;
}

NTSTATUS ReadAttribute(const StmCallbacks *registry, STM_HANDLE record, const WCHAR *name, size_t characters,
                       void *data, ULONG capacity, ULONG *length, const char *what)
{
    UNICODE_STRING attribute = ConstantName(name, characters);
    ValueBuffer value{data, capacity, 0, 0, 0};
    const NTSTATUS status = registry->ReadValue(record, &attribute, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReadAttribute failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "ReadAttribute %s failed:%!STATUS!", what, status);
        return status;
    }
    *length = value.ReturnedLength;
    return STATUS_SUCCESS;
}

NTSTATUS WriteAttribute(const StmCallbacks *registry, STM_HANDLE record, const WCHAR *name, size_t characters,
                        const void *data, ULONG length, const char *what)
{
    UNICODE_STRING attribute = ConstantName(name, characters);
    ValueBuffer value{const_cast<void *>(data), length, 0, 0, 0};
    const NTSTATUS status = registry->WriteValue(record, &attribute, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteAttribute failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteAttribute %s failed:%!STATUS!", what, status);
    }
    return status;
}

} // namespace

NTSTATUS ReadChannelRecord(const StmCallbacks *registry, STM_HANDLE record, ULONG *firstVersion,
                           ULONG *lastVersion, UCHAR sha256[32])
{
    ULONG start = 0;
    ULONG end = 0;
    ULONG startLength = 0;
    ULONG endLength = 0;
    ULONG hashLength = 0;
    NTSTATUS status = ReadAttribute(registry, record, kStartName, 5, &start, sizeof(start), &startLength, "start");
    if (NT_SUCCESS(status)) {
        status = ReadAttribute(registry, record, kEndName, 3, &end, sizeof(end), &endLength, "end");
    }
    if (NT_SUCCESS(status)) {
        status = ReadAttribute(registry, record, kHashName, 4, sha256, 32, &hashLength, "hash");
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Short start or end values count as invalid too: their bytes were not read.
    if (startLength != sizeof(start) || endLength != sizeof(end) || hashLength != 32 ||
        start > CHANNEL_VERSION_MAXIMUM || end < start || end > CHANNEL_VERSION_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel Record validation failed. start:%u, end:%u, hashlen:0x%x", start, end,
                 hashLength);
        return STATUS_UNSUCCESSFUL;
    }
    *firstVersion = start;
    *lastVersion = end;
    return STATUS_SUCCESS;
}

void ChannelStore::Initialize(const GUID &storeId, ULONG contextSize, const StmCallbacks *registry)
{
    m_StoreId = storeId;
    m_EntrySize = sizeof(ChannelEntry) + contextSize;
    m_Registry = registry;
    m_Enumeration = nullptr;
    InitializeListHead(&m_Channels);
}

void ChannelStore::Finalize()
{
    CloseEnumeration();
    while (!IsListEmpty(&m_Channels)) {
        LIST_ENTRY *links = m_Channels.Flink;
        RemoveEntryList(links);
        FreeChannel(CONTAINING_RECORD(links, ChannelEntry, Links));
    }
}

void ChannelStore::FreeChannel(ChannelEntry *channel)
{
    while (!IsListEmpty(&channel->Records)) {
        LIST_ENTRY *links = channel->Records.Flink;
        RemoveEntryList(links);
        ExFreePoolWithTag(CONTAINING_RECORD(links, RecordEntry, Links), QV_TAG_CHANNEL_RECORD);
    }
    ExFreePoolWithTag(channel, QV_TAG_CHANNEL_ENTRY);
}

void ChannelStore::CloseEnumeration()
{
    if (m_Enumeration != nullptr) {
        m_Registry->CloseEnumeration(m_Enumeration);
        m_Enumeration = nullptr;
    }
}

NTSTATUS ChannelStore::NextRecord(STM_HANDLE collection, STM_HANDLE *record)
{
    *record = nullptr;
    if (m_Enumeration == nullptr) {
        const NTSTATUS status = m_Registry->OpenEnumeration(collection, 0, &m_Enumeration);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OpenEnumeration failed:%!STATUS!", status);
            m_Enumeration = nullptr;
            return status;
        }
    }
    const NTSTATUS status = m_Registry->EnumerateNext(m_Enumeration, record);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FindNextRecordByLocation failed:%!STATUS!", status);
        }
        CloseEnumeration();
    }
    return status;
}

NTSTATUS ChannelStore::OpenChannelCollection(ULONG channel, STM_HANDLE *collection)
{
    STM_HANDLE store = nullptr;
    NTSTATUS status = m_Registry->OpenStore(&m_StoreId, nullptr, &store);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenStore failed:%!STATUS!", status);
        return status;
    }
    const GUID key = ChannelKey(channel);
    status = m_Registry->OpenCollection(store, FALSE, &key, collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenCollection failed:%!STATUS!", status);
    }
    const NTSTATUS closed = m_Registry->CloseStore(store);
    if (!NT_SUCCESS(closed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CloseStore failed:%!STATUS!", closed);
    }
    return status;
}

ChannelStore::ChannelEntry *ChannelStore::FindChannel(ULONG channel)
{
    for (LIST_ENTRY *links = m_Channels.Flink; links != &m_Channels; links = links->Flink) {
        ChannelEntry *entry = CONTAINING_RECORD(links, ChannelEntry, Links);
        if (entry->ChannelId == channel) {
            return entry;
        }
    }
    return nullptr;
}

void *ChannelStore::FindChannelContext(ULONG channel)
{
    ChannelEntry *entry = FindChannel(channel);
    return entry == nullptr ? nullptr : reinterpret_cast<PUCHAR>(entry) + sizeof(ChannelEntry);
}

NTSTATUS ChannelStore::PurgeInvalidRecords(ULONG channel)
{
    STM_HANDLE collection = nullptr;
    NTSTATUS status = OpenChannelCollection(channel, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CloseEnumeration();
    for (;;) {
        STM_HANDLE record = nullptr;
        status = NextRecord(collection, &record);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG first = 0;
        ULONG last = 0;
        UCHAR hash[32];
        status = ReadChannelRecord(m_Registry, record, &first, &last, hash);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReadRecord failed:%!STATUS!", status);
            const NTSTATUS deleted = m_Registry->DeleteRecord(record);
            m_Registry->CloseRecord(record);
            if (!NT_SUCCESS(deleted)) {
                // Left in place: restarting would meet it again.
                QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", deleted);
                continue;
            }
            // The deletion changed the collection: walk it again from the start.
            CloseEnumeration();
            continue;
        }
        m_Registry->CloseRecord(record);
    }
    CloseEnumeration();
    m_Registry->CloseCollection(collection);
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

NTSTATUS ChannelStore::PopulateChannel(ULONG channel, ChannelEntry **result)
{
    *result = nullptr;
    NTSTATUS status = PurgeInvalidRecords(channel);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    STM_HANDLE collection = nullptr;
    status = OpenChannelCollection(channel, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *entry = static_cast<ChannelEntry *>(ExAllocatePoolWithTag(0, m_EntrySize, QV_TAG_CHANNEL_ENTRY));
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        m_Registry->CloseCollection(collection);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(entry, 0, m_EntrySize);
    entry->ChannelId = channel;
    InitializeListHead(&entry->Records);
    CloseEnumeration();
    for (;;) {
        STM_HANDLE record = nullptr;
        status = NextRecord(collection, &record);
        if (!NT_SUCCESS(status)) {
            break;
        }
        auto item = PoolHolder<RecordEntry>::Allocate(sizeof(RecordEntry), QV_TAG_CHANNEL_RECORD, NonPagedPool);
        if (!item) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Record allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            m_Registry->CloseRecord(record);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        memset(item.get(), 0, sizeof(RecordEntry));
        status = ReadChannelRecord(m_Registry, record, &item->FirstVersion, &item->LastVersion, item->Sha256);
        m_Registry->CloseRecord(record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReadRecord failed:%!STATUS!", status);
            break;
        }
        if (item->FirstVersion >= item->LastVersion) {
            // Kept in the registry, never in the chain.
            continue;
        }
        InsertRecord(entry, item.release());
    }
    CloseEnumeration();
    m_Registry->CloseCollection(collection);
    if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveAndInitializeRecord failed:%!STATUS!", status);
        FreeChannel(entry);
        return status;
    }
    ComputeChain(entry);
    InsertTailList(&m_Channels, &entry->Links);
    *result = entry;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStore::RetrieveChannel(ULONG channel, ChannelEntry **entry)
{
    *entry = FindChannel(channel);
    if (*entry != nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = PopulateChannel(channel, entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateChannel failed:%!STATUS!", status);
    }
    return status;
}

void ChannelStore::InsertRecord(ChannelEntry *channel, RecordEntry *record)
{
    for (LIST_ENTRY *links = channel->Records.Flink; links != &channel->Records; links = links->Flink) {
        RecordEntry *other = CONTAINING_RECORD(links, RecordEntry, Links);
        if (other->FirstVersion == record->FirstVersion && other->LastVersion == record->LastVersion) {
            InsertBeforeList(links, &record->Links);
            RemoveEntryList(links);
            ExFreePoolWithTag(other, QV_TAG_CHANNEL_RECORD);
            return;
        }
        if (other->FirstVersion > record->FirstVersion ||
            (other->FirstVersion == record->FirstVersion && other->LastVersion > record->LastVersion)) {
            InsertBeforeList(links, &record->Links);
            return;
        }
    }
    InsertTailList(&channel->Records, &record->Links);
}

void ChannelStore::ComputeChain(ChannelEntry *channel)
{
    channel->ChainBase = 0;
    channel->AvailableEnd = 0;
    RecordEntry *current = nullptr;
    ULONG end = 0;
    bool gap = false;
    for (LIST_ENTRY *links = channel->Records.Flink; links != &channel->Records; links = links->Flink) {
        RecordEntry *record = CONTAINING_RECORD(links, RecordEntry, Links);
        record->InChain = 0;
        if (gap) {
            continue;
        }
        if (current == nullptr) {
            record->InChain = 1;
            channel->ChainBase = record->FirstVersion;
            end = record->LastVersion;
            current = record;
            continue;
        }
        if (record->LastVersion <= current->LastVersion) {
            continue;
        }
        if (record->FirstVersion == current->FirstVersion) {
            current->InChain = 0;
        } else if (end < record->FirstVersion) {
            gap = true;
            continue;
        }
        record->InChain = 1;
        end = record->LastVersion;
        current = record;
    }
    channel->AvailableEnd = end;
}

NTSTATUS ChannelStore::GetChannelRecord(ULONG channel, ULONG version, CHANNEL_RECORD *record)
{
    ChannelEntry *entry = nullptr;
    const NTSTATUS status = RetrieveChannel(channel, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveChannel for %lu failed:%!STATUS!", static_cast<unsigned long>(channel),
                 status);
        return status;
    }
    if (entry->ChainBase != 0 || version >= entry->AvailableEnd) {
        return STATUS_NOT_FOUND;
    }
    for (LIST_ENTRY *links = entry->Records.Flink; links != &entry->Records; links = links->Flink) {
        const RecordEntry *item = CONTAINING_RECORD(links, RecordEntry, Links);
        if (item->InChain != 0 && item->FirstVersion <= version && version < item->LastVersion) {
            record->ChannelId = channel;
            record->FirstVersion = item->FirstVersion;
            record->LastVersion = item->LastVersion;
            memcpy(record->Sha256, item->Sha256, sizeof(record->Sha256));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS ChannelStore::GetAvailableChannelVersion(ULONG channel, ULONG *version)
{
    *version = 0;
    ChannelEntry *entry = nullptr;
    const NTSTATUS status = RetrieveChannel(channel, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveChannel for %lu failed:%!STATUS!", static_cast<unsigned long>(channel),
                 status);
        return status;
    }
    *version = entry->ChainBase != 0 ? 0 : entry->AvailableEnd;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStore::WriteRecord(const CHANNEL_RECORD *record)
{
    if (record->FirstVersion >= record->LastVersion) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Caller provided inconsistent record:%lu-%lu",
                 static_cast<unsigned long>(record->FirstVersion), static_cast<unsigned long>(record->LastVersion));
        return STATUS_INVALID_PARAMETER;
    }
    if (record->LastVersion > CHANNEL_VERSION_MAXIMUM) {
        // It would be purged as invalid at the next load.
        QV_TRACE(TRACE_LEVEL_ERROR, "Caller provided inconsistent record:%lu-%lu",
                 static_cast<unsigned long>(record->FirstVersion), static_cast<unsigned long>(record->LastVersion));
        return STATUS_INVALID_PARAMETER;
    }
    ChannelEntry *entry = nullptr;
    NTSTATUS status = RetrieveChannel(record->ChannelId, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveChannel for %lu failed:%!STATUS!",
                 static_cast<unsigned long>(record->ChannelId), status);
        return status;
    }
    auto item = PoolHolder<RecordEntry>::Allocate(sizeof(RecordEntry), QV_TAG_CHANNEL_RECORD, NonPagedPool);
    if (!item) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Record allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(item.get(), 0, sizeof(RecordEntry));
    item->FirstVersion = record->FirstVersion;
    item->LastVersion = record->LastVersion;
    memcpy(item->Sha256, record->Sha256, sizeof(item->Sha256));

    STM_HANDLE collection = nullptr;
    status = OpenChannelCollection(record->ChannelId, &collection);
    if (NT_SUCCESS(status)) {
        WCHAR nameBuffer[CHANNEL_RECORD_NAME_BYTES / sizeof(WCHAR)];
        UNICODE_STRING name{0, sizeof(nameBuffer), nameBuffer};
        FormatChannelVersionsToString(record->FirstVersion, record->LastVersion, &name);
        STM_HANDLE handle = nullptr;
        status = m_Registry->CreateRecord(collection, &name, FALSE, &handle, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateRecord failed:%!STATUS!", status);
        } else {
            status = WriteAttribute(m_Registry, handle, kStartName, 5, &record->FirstVersion, 4, "start");
            if (NT_SUCCESS(status)) {
                status = WriteAttribute(m_Registry, handle, kEndName, 3, &record->LastVersion, 4, "end");
            }
            if (NT_SUCCESS(status)) {
                status = WriteAttribute(m_Registry, handle, kHashName, 4, record->Sha256, 32, "hash");
            }
            if (!NT_SUCCESS(status)) {
                const NTSTATUS deleted = m_Registry->DeleteRecord(handle);
                if (!NT_SUCCESS(deleted)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", deleted);
                }
            }
            m_Registry->CloseRecord(handle);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteRecord failed:%!STATUS!", status);
        if (collection != nullptr) {
            m_Registry->CloseCollection(collection);
        }
        return status;
    }
    InsertRecord(entry, item.release());
    ComputeChain(entry);
    m_Registry->CloseCollection(collection);
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStore::GetChannelRecordCount(ULONG channel, ULONG64 *count)
{
    *count = 0;
    STM_HANDLE collection = nullptr;
    NTSTATUS status = OpenChannelCollection(channel, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CloseEnumeration();
    ULONG64 records = 0;
    for (;;) {
        STM_HANDLE record = nullptr;
        status = NextRecord(collection, &record);
        if (!NT_SUCCESS(status)) {
            break;
        }
        m_Registry->CloseRecord(record);
        ++records;
    }
    CloseEnumeration();
    m_Registry->CloseCollection(collection);
    if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveNextRecord failed:%!STATUS!", status);
        return status;
    }
    if (records == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveFirstRecord failed:%!STATUS!", status);
        return STATUS_NOT_FOUND;
    }
    *count = records;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStore::DestroyChannel(ULONG channel)
{
    STM_HANDLE collection = nullptr;
    NTSTATUS status = OpenChannelCollection(channel, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CloseEnumeration();
    status = m_Registry->DeleteCollection(collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", status);
    }
    m_Registry->CloseCollection(collection);
    if (ChannelEntry *entry = FindChannel(channel)) {
        RemoveEntryList(&entry->Links);
        FreeChannel(entry);
    }
    return status;
}

NTSTATUS ChannelStore::DeleteStore()
{
    STM_HANDLE store = nullptr;
    NTSTATUS status = m_Registry->OpenStore(&m_StoreId, nullptr, &store);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenStore failed:%!STATUS!", status);
        return status;
    }
    status = m_Registry->DeleteStore(store);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteStore failed:%!STATUS!", status);
    }
    const NTSTATUS closed = m_Registry->CloseStore(store);
    if (!NT_SUCCESS(closed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CloseStore failed:%!STATUS!", closed);
        if (NT_SUCCESS(status)) {
            status = closed;
        }
    }
    return status;
}

NTSTATUS ChannelStore::PathMaintenance(ULONG channel, ULONG firstVersion, ULONG lastVersion)
{
    ChannelEntry *entry = FindChannel(channel);
    if (entry == nullptr) {
        CloseEnumeration();
        return STATUS_NOT_FOUND;
    }
    STM_HANDLE collection = nullptr;
    NTSTATUS status = OpenChannelCollection(channel, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CloseEnumeration();
    NTSTATUS readFailure = STATUS_SUCCESS;
    for (;;) {
        STM_HANDLE record = nullptr;
        status = NextRecord(collection, &record);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG first = 0;
        ULONG last = 0;
        UCHAR hash[32];
        status = ReadChannelRecord(m_Registry, record, &first, &last, hash);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReadRecord failed:%!STATUS!", status);
            m_Registry->CloseRecord(record);
            readFailure = status;
            break;
        }
        const bool superseded = first == lastVersion || (first == firstVersion && last != lastVersion);
        if (!superseded) {
            m_Registry->CloseRecord(record);
            continue;
        }
        const NTSTATUS deleted = m_Registry->DeleteRecord(record);
        m_Registry->CloseRecord(record);
        if (!NT_SUCCESS(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", deleted);
            continue;
        }
        for (LIST_ENTRY *links = entry->Records.Flink; links != &entry->Records; links = links->Flink) {
            RecordEntry *item = CONTAINING_RECORD(links, RecordEntry, Links);
            if (item->FirstVersion == first && item->LastVersion == last) {
                RemoveEntryList(links);
                ExFreePoolWithTag(item, QV_TAG_CHANNEL_RECORD);
                break;
            }
        }
        CloseEnumeration();
    }
    CloseEnumeration();
    ComputeChain(entry);
    m_Registry->CloseCollection(collection);
    return readFailure;
}

NTSTATUS ChannelStore::EnumerateKnownChannels(ChannelCallback callback, void *context)
{
    for (LIST_ENTRY *links = m_Channels.Flink; links != &m_Channels;) {
        ChannelEntry *entry = CONTAINING_RECORD(links, ChannelEntry, Links);
        links = links->Flink;
        const NTSTATUS status =
            callback(context, entry->ChannelId, reinterpret_cast<PUCHAR>(entry) + sizeof(ChannelEntry));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
