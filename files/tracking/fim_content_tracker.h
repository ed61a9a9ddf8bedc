#pragma once
// Content tracking of files that file-integrity monitoring marks.
//
// FimContentChangeTracker (class 0x40004ED, one per process) keeps an image
// pair per tracked path (at most 2,000). A rule-matched open for write
// throws FimContentChange with the diff data the event carried and the id of
// the image it replaced; every 5 minutes it re-reads the files whose last
// update is almost 30 days old or whose ids were handed out since. A system
// tag switches it on. FimFCMEnhancer (class 0x800040F) adds a tracked file's
// previous and current image ids and its content status to content-written
// events.
//
// FimRuleMatchedRelay (class 0x40010C2) feeds both: the FIM actor throws
// only FimHelperEvent, so a content-monitored write's helper event becomes
// two rule-matched events, first the content-written one (the helper's file
// and rule, for the enhancer and then the cloud), then the open for write
// carrying the file's content as read now (at most 32 KiB) and its content
// status, for the tracker.

#include <atomic>

#include "core/event.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "files/tracking/file_image_table.h"
#include "runtime/work/work_queue.h"

class IEventBus;

inline constexpr ULONG CLID_FimContentChangeTracker = 0x40004ED;
inline constexpr ULONG CLID_FimFCMEnhancer = 0x800040F;
inline constexpr ULONG CLID_FimRuleMatchedRelay = 0x40010C2;
inline constexpr ULONG IID_FimFCMQuery = 43002;

inline constexpr ULONG64 FIM_CONTENT_TRACKING_TAG = 0x0000180000000544ull;
inline constexpr ULONG FIM_CONTENT_MAX_ENTRIES = 2000;
inline constexpr ULONG FIM_CONTENT_READ_LIMIT = 32768;
inline constexpr ULONG FIM_CONTENT_SCAN_INTERVAL_MS = 300000;
// 100-ns units: 300 seconds short of 30 days.
inline constexpr ULONG64 FIM_CONTENT_STALE_AGE = 25916999999999ull;
inline constexpr ULONG FIM_CONTENT_KIND = 2;
inline constexpr ULONG QV_TAG_FIM_CONTENT_BUFFER = 1341;

// Operations of a rule-matched event.
inline constexpr USHORT FIM_OPERATION_CONTENT_WRITTEN = 2;
inline constexpr USHORT FIM_OPERATION_OPEN_FOR_WRITE = 8;

// Content status values.
enum : ULONG {
    FIM_CONTENT_READ = 0,
    FIM_CONTENT_NOT_TEXT = 1,
    FIM_CONTENT_TOO_LARGE = 2, // or no diff data expected
    FIM_CONTENT_FAILED = 3,
};

// Text: a Unicode byte-order mark first (ten forms), or well-formed UTF-8
// (ASCII included). Empty data is text.
bool IsTextData(const UCHAR *data, ULONG size);

// Reads a monitored file by its path into buffer (FIM_CONTENT_READ_LIMIT
// bytes) and gives its content status: FIM_CONTENT_READ with *size bytes,
// FIM_CONTENT_NOT_TEXT, FIM_CONTENT_TOO_LARGE (nothing read) or
// FIM_CONTENT_FAILED (not opened, not a regular file, or a read error).
ULONG ReadFimContent(PCUNICODE_STRING path, UCHAR *buffer, ULONG *size);

class FimFCMQuery : public virtual IObject {
public:
    // The path's previous and current image ids and its content status; the
    // path is marked handed out, so the next scan reads it again.
    virtual NTSTATUS GetImageInfo(PCUNICODE_STRING path, UCHAR previousId[FILE_IMAGE_ID_SIZE],
                                  UCHAR currentId[FILE_IMAGE_ID_SIZE], ULONG *contentStatus) = 0;

protected:
    ~FimFCMQuery() = default;
};

class FimContentChangeTracker : public ObjectBase,
                                public IEventReceiver,
                                public ISystemTagReceiver,
                                public FimFCMQuery {
public:
    explicit FimContentChangeTracker(ComponentContext *context);
    ~FimContentChangeTracker() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;
    void OnInitialSystemTags(ITagCollection *tags) override { OnSystemTagsChanged(tags); }
    bool WantsInitialSystemTags() override { return true; }
    NTSTATUS GetImageInfo(PCUNICODE_STRING path, UCHAR previousId[FILE_IMAGE_ID_SIZE],
                          UCHAR currentId[FILE_IMAGE_ID_SIZE], ULONG *contentStatus) override;

    // One interval scan now, on the caller's thread; its first failure.
    NTSTATUS ScanFiles();

    // Tests: content events go to bus (kept alive by the caller) instead of
    // the active bus.
    void SetBusForTest(IEventBus *bus) { m_TestBus = bus; }
    bool IsEnabled() const { return m_Enabled.load(std::memory_order_relaxed); }
    HashTableWrapper &Table() { return m_Table; }

private:
    void OnOpenForWrite(IEvent *event);
    // Reads the path again and throws its content event.
    NTSTATUS RescanFile(PCUNICODE_STRING path, UCHAR *buffer);
    NTSTATUS ThrowContentChange(PCUNICODE_STRING path, ULONG status, const FileImageAdvance &advance,
                                const UCHAR *content, ULONG size);
    static void IntervalScan(WORK_ITEM_HANDLE handle, void *context);

    HashTableWrapper m_Table;
    std::atomic<bool> m_Enabled{false};
    SystemTagNotification m_TagRegistration;
    WorkQueue m_Queue;
    WORK_ITEM_HANDLE m_Interval = nullptr;
    IEventBus *m_TestBus = nullptr;
};

class FimFCMEnhancer final : public Actor {
public:
    explicit FimFCMEnhancer(ComponentContext *context) : Actor(context) {}
    ~FimFCMEnhancer() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    FimFCMQuery *m_Query = nullptr;
};

class FimRuleMatchedRelay final : public Actor {
public:
    explicit FimRuleMatchedRelay(ComponentContext *context) : Actor(context) {}

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The relay of one event on bus: STATUS_SUCCESS also when the event is
    // not a content-monitored write (nothing thrown); else the first failure
    // of the two throws (each is tried).
    NTSTATUS Relay(IEventBus *bus, IEvent *event);
};
