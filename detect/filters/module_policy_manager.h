#pragma once
// ModulePolicyManager (class 0x460): turns the module policy channels into
// tag events. Channel 100 carries tags per SHA-256 module hash, channel 103
// per MD5 hash. For every hash of a new file the manager throws the hash's
// tag event; for every hash the previous file of the channel had and the new
// one lacks, the same event with an empty collection; then one event that
// reports the file as processed. It keeps only the set of hashes per channel.

#include <set>
#include <string>

#include "core/content_channels.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_ModulePolicyManager = 0x460;
inline constexpr ULONG MODULE_POLICY_SHA256_CHANNEL = 100;
inline constexpr ULONG MODULE_POLICY_MD5_CHANNEL = 103;
inline constexpr ULONG MODULE_POLICY_COUNT_LIMIT = 0x0CCCCCCC;
inline constexpr ULONG MODULE_POLICY_EVENT_SHA256 = 0x308006D4;
inline constexpr ULONG MODULE_POLICY_EVENT_MD5 = 0x308006D6;
inline constexpr ULONG MODULE_POLICY_EVENT_PROCESSED = 0x308006EB;
inline constexpr USHORT MODULE_POLICY_FIELD_SHA256 = 0x2E;
inline constexpr USHORT MODULE_POLICY_FIELD_MD5 = 0x33;
inline constexpr USHORT MODULE_POLICY_FIELD_TAGS = 0x1B3;
inline constexpr USHORT MODULE_POLICY_FIELD_HEADER = 0x160;
inline constexpr USHORT MODULE_POLICY_FIELD_VERSION = 0x161;
inline constexpr USHORT MODULE_POLICY_FIELD_STATUS = 0x4;

class IEventBus;
class ITagCollection;

class ModulePolicyManager : public Actor, public IChannelNotificationSink {
public:
    explicit ModulePolicyManager(ComponentContext *context) : Actor(context) {}
    ~ModulePolicyManager() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    // The processing of one file and its status (tests, fuzzing).
    NTSTATUS ProcessChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size);
    // The hashes a channel's last good file named.
    size_t HashCountForTest(ULONG channel);
    // Locks only (no channel registration), for tests and fuzzing.
    NTSTATUS InitializeLocksForTest();

private:
    struct Channel {
        RwLock Lock;
        std::set<std::basic_string<UCHAR>> Hashes;
        IChannelNotificationRegistration *Registration = nullptr;
        CHANNEL_REGISTRATION *Handle = nullptr;
        bool LockReady = false;
    };
    NTSTATUS Process(IEventBus *bus, Channel &channel, bool sha256, const UCHAR *file, ULONG64 size);
    NTSTATUS ClearObsoleteModules(IEventBus *bus, Channel &channel, bool sha256);
    NTSTATUS StoreModules(Channel &channel, const UCHAR *file, ULONG64 size);
    NTSTATUS ThrowHashEvent(IEventBus *bus, bool sha256, const UCHAR *hash, USHORT length, ITagCollection *tags);
    void Report(const UCHAR *file, ULONG line, ULONG subCode);
    void Unregister();

    Channel m_Sha256;
    Channel m_Md5;
};

NTSTATUS CreateModulePolicyManager(ComponentContext *context, IObject **object);
