#pragma once
// ScriptContentActor: reads the script a scan event names (as its process
// sees it, under its file-system ids), hashes it, converts its text to
// UTF-16, keeps the result in a bounded cache keyed by the file's identity
// and throws the content events; re-throws script capture events with
// their text cut so that no event exceeds the event size limit.

#include <atomic>
#include <string>
#include <vector>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/enhancers/channel_content.h"
#include "runtime/base/holders.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_ScriptContentActor = 0x4000432;
inline constexpr ULONG SCRIPT_CONTROL_CHANNEL = 254;
inline constexpr ULONG SCRIPT_CACHE_CAPACITY = 256;
inline constexpr ULONG SCRIPT_CACHE_BUCKETS = 256;
inline constexpr ULONG SCRIPT_READ_LIMIT = 0x80000;
inline constexpr ULONG SCRIPT_EVENT_LIMIT = 0xFFFF;
// Files up to this size are hashed and read on the event thread; larger ones
// on the actor's reading thread, so that no event waits behind them.
inline constexpr ULONG64 SCRIPT_INLINE_READ_LIMIT = 0x10000;
// Reads waiting or running on that thread at most; a miss beyond them is
// dropped and counted.
inline constexpr ULONG SCRIPT_READ_QUEUE_LIMIT = 16;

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
    // Misses dropped because the reading thread had a full queue.
    ULONG64 DroppedReads() const { return m_DroppedReads.load(); }
    // Waits until no read is waiting or running: false after the time-out.
    bool WaitForReadsForTest(ULONG milliseconds);
    // Files up to bytes are read on the event thread (~0ull: all of them).
    void SetInlineReadLimitForTest(ULONG64 bytes) { m_InlineReadLimit = bytes; }

private:
    struct Entry;
    struct Bucket;
    struct Origin;
    struct ReadJob;

    NTSTATUS InitializeCache();
    NTSTATUS HandleScan(IEventBus *bus, IEvent *event);
    NTSTATUS HandleMark(IEventBus *bus, IEvent *event);
    NTSTATUS HandleWritten(IEventBus *bus, IEvent *event);
    NTSTATUS HandleCapture(IEventBus *bus, IEvent *event, ULONG newId);

    Bucket &BucketOf(const SCRIPT_FILE_KEY &key);
    // Under the bucket's lock; null when absent.
    Entry *Find(Bucket &bucket, const SCRIPT_FILE_KEY &key);
    NTSTATUS BuildEntry(int fd, const char *path, ULONG64 size, const SCRIPT_FILE_KEY &key, bool hash, Entry **entry);
    // Reads a missed file and reports it unless another thread cached it
    // meanwhile.
    NTSTATUS ReadAndReport(IEventBus *bus, const Origin &origin, int fd, const std::string &path, ULONG64 size,
                           const SCRIPT_FILE_KEY &key);
    // Hands a missed file to the reading thread, which takes over fd.
    NTSTATUS QueueRead(IEventBus *bus, IEvent *event, int fd, const std::string &path, ULONG64 size,
                       const SCRIPT_FILE_KEY &key, ULONG sourceKind);
    static void RunRead(void *context);
    static void FreeRead(void *context);
    void EvictOldest();
    NTSTATUS BuildReport(IEventBus *bus, const Origin &origin, const Entry &entry, ULONG status, ULONG markZero,
                         RefHolder<IEvent> *report);
    NTSTATUS BuildScanInfo(IEventBus *bus, const Origin &origin, const Entry &entry, RefHolder<IEvent> *info);

    Bucket *m_Buckets = nullptr;
    std::atomic<ULONG> m_Count{0};
    Mutex m_ListLock;
    bool m_ListLockReady = false;
    Entry *m_Oldest = nullptr;
    Entry *m_Newest = nullptr;
    ChannelSubscription m_Subscription;
    MountNamespaceFileHandler m_Files;

    // The reading thread: its queue, the keys of the reads it has (a second
    // miss of one of them is settled like the second look of a concurrent
    // miss), and an event set while it has none.
    WorkQueue m_ReadQueue{FALSE, 1};
    bool m_ReadQueueReady = false;
    Mutex m_ReadLock;
    bool m_ReadLockReady = false;
    std::vector<SCRIPT_FILE_KEY> m_Reading;
    QV_EVENT m_ReadsIdle{};
    bool m_ReadsIdleReady = false;
    std::atomic<ULONG64> m_DroppedReads{0};
    ULONG64 m_InlineReadLimit = SCRIPT_INLINE_READ_LIMIT;
};
