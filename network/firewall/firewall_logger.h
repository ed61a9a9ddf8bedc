#pragma once
// FirewallLogger: one comma-separated line per reported host-firewall match
// in the local log. The event-bus thread only copies the event into a queue
// entry; the "hbfwlogging" thread renders and appends the lines.

#include <deque>
#include <string>

#include "core/event_components.h"
#include "runtime/files/rotating_log.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

inline constexpr ULONG CLID_FirewallLogger = 0x400046F;
inline constexpr ULONG HBFW_LOG_MAX_FILE_SIZE = 5242880;
inline constexpr USHORT HBFW_LOG_FILES = 5;
inline constexpr ULONG HBFW_LOG_QUEUE_ENTRIES = 1000000;
// Entries carry outside strings: the queue is bounded in bytes as well.
inline constexpr ULONG64 HBFW_LOG_QUEUE_BYTES = 64ull << 20;
inline constexpr SIZE_T HBFW_LOG_LINE_BUFFER = 8746;

struct HbfwLogEntry {
    USHORT EventType = 0;
    ULONG EventId = 0;
    ULONG64 RuleId = 0;
    ULONG Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
    const char *Action = "";
    const char *Direction = "";
    const char *ProtocolName = "";
    UCHAR Protocol = 0;
    USHORT LocalPort = 0;
    USHORT RemotePort = 0;
    ULONG64 Upid = 0;
    ULONG64 RawProcessId = 0;
    std::u16string LocalAddress;
    std::u16string RemoteAddress;
    std::u16string ImageFileName;
    std::u16string UserName;

    SIZE_T Footprint() const;
};

// The words of the line.
const char *HbfwActionWord(ULONG action, bool *known);
const char *HbfwDirectionWord(ULONG direction, bool *known);
const char *HbfwProtocolName(ULONG protocol);

// UTF-16 to UTF-8 with a backslash before each comma and line breaks as \n
// and \r; appended to out.
NTSTATUS CsvEscapeSpecialCharacters(const WCHAR *text, SIZE_T characters, std::string *out);

// The line into buffer (size bytes, zeroed first). A line that does not fit
// is cut to size - 1 bytes ending with the newline: STATUS_BUFFER_OVERFLOW.
NTSTATUS FormatRuleMatchedLine(const HbfwLogEntry &entry, char *buffer, SIZE_T size, SIZE_T *length);

// The entry of a FirewallRuleIP4Matched / IP6Matched event.
NTSTATUS BuildLogEntry(IEvent *event, HbfwLogEntry *entry);

class FirewallLogger final : public Actor {
public:
    explicit FirewallLogger(ComponentContext *context) : Actor(context) {}
    ~FirewallLogger() override;

    // path: the log file; null takes the product's log root.
    NTSTATUS Initialize(const char *path = nullptr);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS QueueEvent(IEvent *event);
    NTSTATUS WriteRuleMatchedLogEntry(const HbfwLogEntry &entry);

    ULONG64 Dropped() const { return m_Dropped; }
    // Waits until the thread has written every queued entry (tests).
    bool WaitIdle(LONG milliseconds);

    static void SetQueueLimitsForTest(ULONG entries, ULONG64 bytes);

private:
    static void LoggerThreadMain(void *context);

    Mutex m_ListLock;
    bool m_ListLockReady = false;
    QV_EVENT m_ListEvent{};
    bool m_ListEventReady = false;
    QV_EVENT m_IdleEvent{};
    bool m_IdleEventReady = false;
    QV_THREAD_MANAGER m_ThreadManager = nullptr;
    QV_THREAD m_Thread = 0;
    std::deque<HbfwLogEntry> m_Queue;
    ULONG m_Count = 0;
    ULONG64 m_QueuedBytes = 0;
    ULONG64 m_Dropped = 0;
    bool m_Busy = false;
    bool m_Stop = false;
    RotatingLogFile m_Log;
};

NTSTATUS CreateFirewallLoggerInstance(ComponentContext *context, IObject **object);
