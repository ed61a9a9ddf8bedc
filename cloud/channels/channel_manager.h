#pragma once
// ChannelManager (class 0x40E, one instance per process): the single owner
// of channel files on the host. It remembers in its ChannelStore which files
// exist, brings each channel to the newest version its files reach
// (activation), hands every file to the components that registered for its
// channel, removes day-old superseded files, and reports the outcome of
// every activation and rundown as ChannelVersionRequired.
//
// All channel state is changed under one recursive lock. Subscribers are
// called with it held, on the activating thread (see core/content_channels.h).

#include "cloud/channels/channel_store.h"
#include "core/config/event_ids.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG QV_TAG_CHANNEL_REGISTRATION = 606;
// The process-wide callback list key the registrations live under.
inline constexpr ULONG CHANNEL_NOTIFICATION_CALLBACK_KEY = 1;

// Pool tag index of a diff's patch record.
inline constexpr ULONG QV_TAG_CHANNEL_PATCH = 607;

// Step codes of download and diff processing.
enum : USHORT {
    LFO_ERROR_COMPRESS_OBJECT = 2,
    LFO_ERROR_BUILD_PATCH = 3,
    LFO_ERROR_APPLY_PATCH = 4,
    LFO_ERROR_DIFF_EVENT = 16,
    LFO_ERROR_DIFF_FIELDS = 17,
    LFO_ERROR_DIFF_DOWNLOAD = 18,
    LFO_ERROR_DIFF_HASH_SIZE = 19,
    LFO_ERROR_FOLLOW_UP_CREATE = 20,
    LFO_ERROR_FOLLOW_UP_FILL = 21,
    LFO_ERROR_OLD_FILE_OFFSET = 32,  // added to the reading codes of the old file
    LFO_ERROR_OLD_SIZE = 81,
    LFO_ERROR_OLD_NAME = 82,
    LFO_ERROR_NEW_SIZE = 96,
    LFO_ERROR_NEW_HASH = 97,
    LFO_ERROR_NEW_NAME = 98,
    LFO_ERROR_NEW_PATH = 99,
    LFO_ERROR_NEW_OPEN = 100,
    LFO_ERROR_NEW_WRITE = 101,
    LFO_ERROR_NEW_SHORT_WRITE = 102,
    LFO_ERROR_DIFF_FILE_OFFSET = 96, // added to the reading codes of the diff file
    LFO_ERROR_DIFF_TOO_SMALL = 145,
    LFO_ERROR_DIFF_FORMAT = 146,
    LFO_ERROR_DIFF_SIZE = 147,
    LFO_ERROR_RECORD_STORE = 544,
    LFO_ERROR_NOT_NEXT_VERSION = 769,
};

// Reasons of ChannelVersionRequired.
enum : ULONG {
    CHANNEL_REASON_ACTIVATION = 1,
    CHANNEL_REASON_RUNDOWN = 2,
    CHANNEL_REASON_DOWNLOAD = 3,
    CHANNEL_REASON_DIFF = 4,
};

// Files older than this are removed once a complete file was activated.
inline constexpr ULONG CHANNEL_FILE_CLEANUP_AGE_SECONDS = 86400;

// What each registered callback gets for one delivery.
struct CHANNEL_NOTIFICATION {
    ULONG ChannelId;
    USHORT Type; // CHANNEL_NOTIFICATION_FILE or CHANNEL_NOTIFICATION_VERSION
    const void *Content;
    ULONG64 Size;
    ULONG Version;
    IEventBus *Bus;
    class ChannelManager *Manager;
    NTSTATUS Status; // of the last sink called
    USHORT Code;     // LfoError of the last sink called
};
inline constexpr USHORT CHANNEL_NOTIFICATION_FILE = 1;
inline constexpr USHORT CHANNEL_NOTIFICATION_VERSION = 2;

class ChannelManager : public ObjectBase,
                       public IZephrin,
                       public IChannelNotificationRegistration,
                       public IEventReceiver {
public:
    explicit ChannelManager(ComponentContext *context);
    ~ChannelManager() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();

    NTSTATUS GetAvailableChannelVersion(ULONG channel, ULONG *version) override;
    NTSTATUS SetRequestedChannelVersion(ULONG channel, ULONG minimumVersion) override;
    NTSTATUS GetChannelVersion(ULONG channel, ULONG *version) override;
    NTSTATUS ActivateChannel(IEventBus *bus, ULONG channel, ULONG *activeVersion) override;
    NTSTATUS DestroyChannel(ULONG channel) override;
    NTSTATUS GetChannelRecordCount(ULONG channel, ULONG64 *count) override;

    NTSTATUS RegisterChannelNotification(ULONG channel, IChannelNotificationSink *sink,
                                         CHANNEL_REGISTRATION **handle) override;
    void UnregisterChannelNotification(CHANNEL_REGISTRATION *handle) override;
    void ReservedRegistration() override {}

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // Activation with a file already loaded and fixed up (a download's).
    NTSTATUS ActivateChannelWithFile(IEventBus *bus, ULONG channel, const void *file, ULONG64 fileSize,
                                     ULONG *activeVersion);
    // The rundown request's work: scope 1 reports only the channel.
    NTSTATUS RunDownChannels(IEventBus *bus, USHORT scope, ULONG channel);
    // A downloaded channel file, and a downloaded diff (the completion
    // events' handlers).
    // staged: a host migration's file, below "HM-<id>/", recorded in the
    // staged store and reported instead of activated.
    NTSTATUS ProcessDownloadComplete(IEventBus *bus, IEvent *event, USHORT *code, bool staged = false);
    void HandleMigrationEvent(IEvent *event);
    NTSTATUS ProcessDiffDownloadComplete(IEventBus *bus, IEvent *event, USHORT *code);

    ChannelStore &Store() { return m_ChannelStore; }

private:
    struct ChannelContext {
        ULONG LoadedVersion;
        ULONG RequestedVersion;
    };

    NTSTATUS ProcessChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size, USHORT *code);
    static NTSTATUS ProduceChannelVersionRequired(IEventBus *bus, ULONG channel, ULONG version, ULONG target,
                                                  ULONG reason, USHORT code, NTSTATUS result);
    static NTSTATUS CleanUpChannelFiles(ULONG channel, const struct UnicodeStringList *keep);
    static NTSTATUS WriteNewChannelFile(PCUNICODE_STRING name, const void *content, ULONG length, ULONG expectedSize,
                                        const UCHAR *expectedHash, USHORT *code);
    static NTSTATUS EmitChannelDownloadComplete(IEventBus *bus, IEvent *diffEvent, PCUNICODE_STRING name,
                                                const UCHAR *newHash, USHORT *code);
    static NTSTATUS ReportKnownChannel(void *context, ULONG channel, void *channelContext);

    ChannelStore m_ChannelStore;
    ChannelStore m_StagedChannelStore;
    RecursiveMutex m_Lock;
    bool m_LockInitialized = false;
    PUNICODE_STRING m_MigrationId = nullptr;
};

NTSTATUS CreateChannelManagerInstance(ComponentContext *context, IObject **object);
