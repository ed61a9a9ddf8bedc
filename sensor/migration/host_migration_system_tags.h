#pragma once
// The new customer's system tags while a host migration stages: a record
// "04:00:00:00" beside the sensor's own system-tag record "00:00:00:00" in the
// registry's system-tag collection, copied over it at the start-time
// application.

#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"
#include "sensor/stores/store_callbacks.h"

class ITagSet;

// The system-tag record's definition: index (u32), bitmap (64), list.
extern const RecordDefinition g_SystemTagRecordDefinition;

class HostMigrationSystemTags {
public:
    HostMigrationSystemTags() = default;
    ~HostMigrationSystemTags() { Close(); }
    HostMigrationSystemTags(const HostMigrationSystemTags &) = delete;
    HostMigrationSystemTags &operator=(const HostMigrationSystemTags &) = delete;

    // STATUS_UNSUCCESSFUL without the registry's operation table.
    NTSTATUS Initialize();
    NTSTATUS OpenStagingRecord(bool create);
    void Close();
    NTSTATUS DeleteStagingRecord();
    // Empties the set, then adds the staged tags (none staged: success).
    NTSTATUS LoadStagedSystemTags(ITagSet *tags);
    // An empty set deletes the staging record instead.
    NTSTATUS SaveStagedSystemTags(ITagSet *tags);
    // Replaces the general record's bitmap and list with the staged ones and
    // deletes the staging record; nothing staged is success.
    NTSTATUS InstallStagedSystemTags();

private:
    NTSTATUS OpenCollection();
    NTSTATUS OpenRecordIn(bool create, const UNICODE_STRING *name, STM_HANDLE *record);
    NTSTATUS ReadAttribute(STM_HANDLE record, const UNICODE_STRING *name, ValueBuffer *value);

    const StmCallbacks *m_Table = nullptr;
    STM_HANDLE m_Store = nullptr;
    STM_HANDLE m_Collection = nullptr;
    STM_HANDLE m_Record = nullptr;
};
