#pragma once
// ScriptContentActor: reads the script a scan event names (as its process
// sees it, under its file-system ids), hashes it, converts its text to
// UTF-16, keeps the result in a bounded cache keyed by the file's identity
// and throws the content events; re-throws script capture events with
// their text cut so that no event exceeds the event size limit.

#include <atomic>
#include <string>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/enhancers/channel_content.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_ScriptContentActor = 0x4000432;
inline constexpr ULONG SCRIPT_CONTROL_CHANNEL = 254;
inline constexpr ULONG SCRIPT_CACHE_CAPACITY = 256;
inline constexpr ULONG SCRIPT_CACHE_BUCKETS = 256;
inline constexpr ULONG SCRIPT_READ_LIMIT = 0x80000;
inline constexpr ULONG SCRIPT_EVENT_LIMIT = 0xFFFF;

// Cache statuses of the content report.
inline constexpr ULONG SCRIPT_CACHE_FIRST_OR_UNMARKED = 3;
inline constexpr ULONG SCRIPT_CACHE_MARKED = 2;

// The identity a cached script is known by.
struct SCRIPT_FILE_KEY {
    ULONG64 Inode;
    ULONG64 ChangeTimeNs;
    ULONG64 Device;
};

// The length (at most size) that ends on a UTF-8 character boundary: a
// last lead byte is dropped, a last continuation byte cuts before its lead
// byte when one is found within three more bytes.
ULONG CutAtUtf8Boundary(const UCHAR *bytes, ULONG size);

// Script bytes as UTF-16: the strict conversion, or upper-case hexadecimal
// when the bytes are not UTF-8 (then *alternate is the text with the
// invalid sequences replaced and *invalid is set).
void ConvertScriptText(const UCHAR *bytes, ULONG size, std::u16string *text, std::u16string *alternate, bool *isHex,
                       bool *invalid);

class ScriptContentActor : public ObjectBase, public IEventReceiver, public IChannelNotificationSink {
public:
    explicit ScriptContentActor(ComponentContext *context);
    ~ScriptContentActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    // The cache and the file handler with the loader and maps given,
    // without the channel registration.
    NTSTATUS InitializeDetached(IBpfLoader *loader, IBpfMaps *maps);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The handler of one event, with its status.
    NTSTATUS Dispatch(IEventBus *bus, IEvent *event);
    // An activation of channel 254 clears every mark.
    void OnChannelNotification(IEventBus *bus, ULONG channel, ULONG version) override;

    ULONG CachedCount() const { return m_Count.load(); }
    bool IsCached(const SCRIPT_FILE_KEY &key);

private:
    struct Entry;
    struct Bucket;

    NTSTATUS InitializeCache();
    NTSTATUS HandleScan(IEventBus *bus, IEvent *event);
    NTSTATUS HandleMark(IEventBus *bus, IEvent *event);
    NTSTATUS HandleWritten(IEventBus *bus, IEvent *event);
    NTSTATUS HandleCapture(IEventBus *bus, IEvent *event, ULONG newId);

    Bucket &BucketOf(const SCRIPT_FILE_KEY &key);
    // Under the bucket's lock; null when absent.
    Entry *Find(Bucket &bucket, const SCRIPT_FILE_KEY &key);
    NTSTATUS BuildEntry(int fd, const char *path, ULONG64 size, const SCRIPT_FILE_KEY &key, Entry **entry);
    void EvictOldest();
    NTSTATUS ThrowReport(IEventBus *bus, IEvent *event, const Entry &entry, ULONG status, ULONG markZero,
                         ULONG sourceKind);
    NTSTATUS ThrowScanInfo(IEventBus *bus, IEvent *event, const Entry &entry, ULONG sourceKind);

    Bucket *m_Buckets = nullptr;
    std::atomic<ULONG> m_Count{0};
    Mutex m_ListLock;
    bool m_ListLockReady = false;
    Entry *m_Oldest = nullptr;
    Entry *m_Newest = nullptr;
    ChannelSubscription m_Subscription;
    MountNamespaceFileHandler m_Files;
};
