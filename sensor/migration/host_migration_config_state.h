#pragma once
// What a staging host migration reports to the cloud: the configuration build,
// the channel versions required and staged, and the staged system tags, as a
// context collection sent on a 1-s tick (2 or 30 ticks after a change, else
// every 1800), between a start and an end event.

#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"
#include "sensor/migration/host_migration_system_tags.h"

struct ComponentContext;
class IContextCollection;
class ITagCollection;
class ITagSet;
class IWorkQueueObject;

inline constexpr ULONG64 CC_FORMAT_HOST_MIGRATION_CONFIG_STATE = 293;
inline constexpr ULONG64 CC_FORMAT_HOST_MIGRATION_CHANNEL_VERSION = 295;
// Labels of format 293.
inline constexpr USHORT HM_CC_LABEL_CONFIG_BUILD = 0;
inline constexpr USHORT HM_CC_LABEL_CHANNEL_VERSIONS = 1;
inline constexpr USHORT HM_CC_LABEL_SYSTEM_TAGS = 2;
inline constexpr USHORT HM_CC_LABEL_MIGRATION_ID = 4;

inline constexpr ULONG HM_REPORT_TICK_MS = 1000;
inline constexpr LONG HM_REPORT_INTERVAL_TICKS = 1800;
inline constexpr ULONG HM_CHANGE_DELAY_TICKS = 30;
inline constexpr ULONG HM_TEST_CHANGE_DELAY_TICKS = 2;

// Setters answer this when the value did not change.
inline constexpr NTSTATUS HM_VALUE_UNCHANGED = 255;

struct ChannelVersionRecord {
    ULONG ChannelId;
    ULONG ChannelVersion; // 0: required, nothing staged yet
};

// The reported values; every operation takes its own lock.
class HostMigrationCcGenerator {
public:
    NTSTATUS Initialize();
    void Clear();
    // Drops the id and the tags and zeroes every version; keeps the build and
    // the channel ids.
    void ResetForStop();
    NTSTATUS SetConfigBuild(const std::u16string &build);
    NTSTATUS SetHostMigrationId(const std::u16string &id);
    NTSTATUS SetChannelVersion(ULONG channelId, ULONG version);
    NTSTATUS SetTagCollection(ITagCollection *collection);
    NTSTATUS Build(ComponentContext *context, IContextCollection **collection);
    ~HostMigrationCcGenerator();

private:
    RwLock m_Lock;
    std::u16string m_ConfigBuild;
    std::u16string m_HostMigrationId;
    ITagCollection *m_Tags = nullptr;
    std::vector<ChannelVersionRecord> m_Records;
};

class HostMigrationConfigState {
public:
    // queue: the work queue to tick on (a test's); null takes the shared
    // passive queue of the context.
    explicit HostMigrationConfigState(ComponentContext *context, IWorkQueue *queue = nullptr);
    ~HostMigrationConfigState();
    HostMigrationConfigState(const HostMigrationConfigState &) = delete;
    HostMigrationConfigState &operator=(const HostMigrationConfigState &) = delete;

    NTSTATUS Initialize();
    NTSTATUS Start(const std::u16string &migrationId, const std::string &stagingPath);
    void Stop();
    NTSTATUS SetConfigBuild(const std::u16string &build);
    NTSTATUS SetChannelRequired(ULONG channelId);
    NTSTATUS SetChannelVersionStaged(ULONG channelId, ULONG version);
    NTSTATUS UpdateSystemTags(ITagCollection *set, ITagCollection *clear);

    bool IsActive();
    // One run of the periodic work item.
    void Tick();

private:
    static void TickRoutine(WORK_ITEM_HANDLE handle, void *context);
    // Under m_Lock: stops and hands back the work item to delete unlocked.
    WORK_ITEM_HANDLE StopLocked();
    void DeleteItem(WORK_ITEM_HANDLE item);
    void Changed();
    void SendUpdate();

    ComponentContext *m_Context;
    IWorkQueue *m_TestQueue;
    RwLock m_Lock;
    bool m_Initialized = false;
    bool m_Active = false;
    std::u16string m_MigrationId;
    ITagSet *m_TagSet = nullptr;
    IWorkQueueObject *m_QueueObject = nullptr;
    IWorkQueue *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Item = nullptr;
    LONG m_Countdown = 0;
    ULONG m_ChangeDelay = HM_CHANGE_DELAY_TICKS;
    bool m_SendingEnabled = false;
    bool m_StartPending = false;
    bool m_EndDue = false;
    HostMigrationCcGenerator m_Generator;
    HostMigrationSystemTags m_SystemTags;
};
