#define QV_TRACE_FACILITY 3
#include "sensor/migration/host_migration_system_tags.h"

#include "core/tag_collection.h"
#include "core/tag_set.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "sensor/stores/record_descriptor.h"
#include "sensor/stores/registry_store.h"

namespace {

constexpr GUID kIndexAttribute = {0, 0, 0x0b00, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr ULONG kStagingIndex = 4;

const UNICODE_STRING kStagingRecord = RTL_CONSTANT_STRING(u"04:00:00:00");
const UNICODE_STRING kGeneralRecord = RTL_CONSTANT_STRING(u"00:00:00:00");
const UNICODE_STRING kIndexName = RTL_CONSTANT_STRING(u"{00000000-0000-0000-0b00-000000000001}");
const UNICODE_STRING kBitmapName = RTL_CONSTANT_STRING(u"{c68df783-ec90-43ab-b6b3-03001700cc2b}");
const UNICODE_STRING kListName = RTL_CONSTANT_STRING(u"{f8e11898-7dc7-4025-abc3-b930753f2911}");

const AttributeDefinition kAttributes[] = {
    {1, ATTRIBUTE_TYPE_FIXED, &kIndexAttribute, 0, sizeof(ULONG)},
    {1, ATTRIBUTE_TYPE_FIXED, &TagBitmapAttribute, 0, 64},
    {1, ATTRIBUTE_TYPE_VARIABLE, &TagArrayAttribute, 0, ATTRIBUTE_VARIABLE_LENGTH},
};
const UNICODE_STRING *const kAttributeNames[] = {&kIndexName, &kBitmapName, &kListName};

bool IsAbsent(NTSTATUS status) { return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND; }

void FreeValues(RecordDescriptor *descriptor, ULONG first)
{
    for (ULONG i = first; i < descriptor->Count; ++i) {
        if (descriptor->Values[i].Data != nullptr) {
            ExFreePoolWithTag(descriptor->Values[i].Data, 0);
            descriptor->Values[i].Data = nullptr;
        }
    }
}

} // namespace

const RecordDefinition g_SystemTagRecordDefinition = {3, TRUE, 0, nullptr, kAttributes};

NTSTATUS HostMigrationSystemTags::Initialize()
{
    m_Table = GetRegistryInterface();
    return m_Table != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS HostMigrationSystemTags::OpenCollection()
{
    NTSTATUS status = m_Table->OpenStore(&REGISTRY_PERSISTENT_STORE_ID, nullptr, &m_Store);
    if (!NT_SUCCESS(status)) {
        m_Store = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open store: %!STATUS!", status);
        return status;
    }
    status = m_Table->OpenCollection(m_Store, FALSE, &REGISTRY_SYSTEM_TAG_COLLECTION_ID, &m_Collection);
    if (!NT_SUCCESS(status)) {
        m_Collection = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open collection: %!STATUS!", status);
        Close();
    }
    return status;
}

NTSTATUS HostMigrationSystemTags::OpenRecordIn(bool create, const UNICODE_STRING *name, STM_HANDLE *record)
{
    *record = nullptr;
    NTSTATUS status;
    if (create) {
        BOOLEAN created = FALSE;
        status = m_Table->CreateRecord(m_Collection, name, FALSE, record, &created);
    } else {
        status = m_Table->OpenRecord(m_Collection, name, record);
    }
    if (!NT_SUCCESS(status)) {
        *record = nullptr;
    }
    return status;
}

NTSTATUS HostMigrationSystemTags::OpenStagingRecord(bool create)
{
    if (m_Table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    Close();
    NTSTATUS status = OpenCollection();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = OpenRecordIn(create, &kStagingRecord, &m_Record);
    if (!NT_SUCCESS(status)) {
        if (!IsAbsent(status) || create) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to %s staging record: %!STATUS!", create ? "create" : "open", status);
        }
        Close();
    }
    return status;
}

void HostMigrationSystemTags::Close()
{
    if (m_Table == nullptr) {
        return;
    }
    NTSTATUS status;
    if (m_Record != nullptr && !NT_SUCCESS(status = m_Table->CloseRecord(m_Record))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to close record: %!STATUS!", status);
    }
    if (m_Collection != nullptr && !NT_SUCCESS(status = m_Table->CloseCollection(m_Collection))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to close collection: %!STATUS!", status);
    }
    if (m_Store != nullptr && !NT_SUCCESS(status = m_Table->CloseStore(m_Store))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to close store: %!STATUS!", status);
    }
    m_Record = m_Collection = m_Store = nullptr;
}

NTSTATUS HostMigrationSystemTags::DeleteStagingRecord()
{
    if (!NT_SUCCESS(OpenStagingRecord(false))) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = m_Table->DeleteRecord(m_Record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete staging record: %!STATUS!", status);
    }
    Close();
    return status;
}

NTSTATUS HostMigrationSystemTags::ReadAttribute(STM_HANDLE record, const UNICODE_STRING *name, ValueBuffer *value)
{
    *value = {nullptr, 0, 0, 0, 0};
    NTSTATUS status = m_Table->ReadValue(record, name, value);
    if (status == STATUS_BUFFER_TOO_SMALL && value->ReturnedLength != 0) {
        const ULONG length = value->ReturnedLength;
        value->Data = ExAllocatePoolWithTag(0, length, QV_TAG_SM_ATTRIBUTE);
        if (value->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate attribute buffer");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        value->Length = length;
        value->ReturnedLength = 0;
        status = m_Table->ReadValue(record, name, value);
    }
    if (!NT_SUCCESS(status)) {
        if (!IsAbsent(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read attribute: %!STATUS!", status);
        }
        if (value->Data != nullptr) {
            ExFreePoolWithTag(value->Data, 0);
        }
        *value = {nullptr, 0, 0, status, 0};
        return status;
    }
    value->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationSystemTags::LoadStagedSystemTags(ITagSet *tags)
{
    (void)tags->Clear();
    RecordDescriptor *descriptor = AllocateRecordDescriptor(3);
    if (descriptor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate record descriptor");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    descriptor->Count = 3;
    NTSTATUS status = OpenStagingRecord(false);
    if (IsAbsent(status)) {
        FreeRecordDescriptor(descriptor);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open staging record: %!STATUS!", status);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < 3; ++i) {
        status = ReadAttribute(m_Record, kAttributeNames[i], &descriptor->Values[i]);
        if (IsAbsent(status)) {
            status = STATUS_SUCCESS; // an empty list is not stored
        }
    }
    if (NT_SUCCESS(status)) {
        status = tags->ReadTags(&g_SystemTagRecordDefinition, descriptor->Values);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate tag set by record descriptor: %!STATUS!", status);
        }
    }
    Close();
    FreeValues(descriptor, 0);
    FreeRecordDescriptor(descriptor);
    return status;
}

NTSTATUS HostMigrationSystemTags::SaveStagedSystemTags(ITagSet *tags)
{
    bool empty = true;
    (void)tags->IsEmpty(&empty);
    if (empty) {
        return DeleteStagingRecord();
    }
    RecordDescriptor *descriptor = AllocateRecordDescriptor(3);
    if (descriptor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate record descriptor");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    descriptor->Count = 3;
    ULONG index = kStagingIndex;
    descriptor->Values[0] = {&index, sizeof(index), 0, 0, 0};
    NTSTATUS status = tags->WriteTags(&g_SystemTagRecordDefinition, descriptor->Values);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write tag set to record descriptor: %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = ValidateRecordDescriptorForWrite(descriptor, &g_SystemTagRecordDefinition);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Record descriptor validation failed: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = OpenStagingRecord(true);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create staging record: %!STATUS!", status);
        }
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < 3; ++i) {
        ValueBuffer value = descriptor->Values[i];
        if (value.Data == nullptr || value.Length == 0) {
            // A part of the set that is empty is not stored.
            const NTSTATUS removed = m_Table->DeleteValue(m_Record, kAttributeNames[i]);
            (void)removed;
            continue;
        }
        status = m_Table->WriteValue(m_Record, kAttributeNames[i], &value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write attribute: %!STATUS!", status);
        }
    }
    Close();
    FreeValues(descriptor, 1);
    FreeRecordDescriptor(descriptor);
    return status;
}

NTSTATUS HostMigrationSystemTags::InstallStagedSystemTags()
{
    NTSTATUS status = OpenStagingRecord(false);
    if (IsAbsent(status)) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open staging record: %!STATUS!", status);
        return status;
    }
    // A sensor that never had system tags has no general record yet.
    STM_HANDLE general = nullptr;
    BOOLEAN created = FALSE;
    status = m_Table->CreateRecord(m_Collection, &kGeneralRecord, FALSE, &general, &created);
    if (NT_SUCCESS(status) && created) {
        ULONG index = 0;
        ValueBuffer value = {&index, sizeof(index), 0, 0, 0};
        status = m_Table->WriteValue(general, &kIndexName, &value);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open general record: %!STATUS!", status);
        Close();
        return status;
    }
    for (const UNICODE_STRING *name : {&kBitmapName, &kListName}) {
        const NTSTATUS removed = m_Table->DeleteValue(general, name);
        if (!NT_SUCCESS(removed) && !IsAbsent(removed)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to delete existing attribute: %!STATUS!", removed);
        }
    }
    for (const UNICODE_STRING *name : {&kBitmapName, &kListName}) {
        ValueBuffer value{};
        NTSTATUS step = ReadAttribute(m_Record, name, &value);
        if (IsAbsent(step)) {
            continue;
        }
        if (NT_SUCCESS(step) && value.Data != nullptr) {
            value.Length = value.ReturnedLength;
            step = m_Table->WriteValue(general, name, &value);
            if (!NT_SUCCESS(step)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write attribute: %!STATUS!", step);
            }
        }
        if (value.Data != nullptr) {
            ExFreePoolWithTag(value.Data, 0);
        }
        if (!NT_SUCCESS(step)) {
            status = step;
            break;
        }
    }
    const NTSTATUS deleted = m_Table->DeleteRecord(m_Record);
    if (!NT_SUCCESS(deleted)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete staging record: %!STATUS!", deleted);
        status = NT_SUCCESS(status) ? deleted : status;
    }
    const NTSTATUS closed = m_Table->CloseRecord(general);
    if (!NT_SUCCESS(closed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to close general record: %!STATUS!", closed);
    }
    Close();
    return status;
}
