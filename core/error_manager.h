#pragma once
// The process-wide error manager: its interface, the way components reach
// it, its configuration record, the error event it throws, and its creation
// and teardown in the start chain.

#include <cstdarg>

#include "core/config/event_ids.h"
#include "core/object.h"

inline constexpr ULONG IID_IErrorManager = 12000;
inline constexpr ULONG CLID_ErrorManager = 0x3FC;

// Pool tags of the kept configuration and the deferred report records
// ("QvEM"), and of the remembered log messages ("Elog").
inline constexpr ULONG QV_TAG_ERROR_MANAGER = 1760;
inline constexpr ULONG QV_TAG_ERROR_LOG_ENTRY = 1761;

class IErrorManager : public virtual IObject {
public:
    // A failure meant for the cloud: the reporter's class id as facility, a
    // status of the 0xE012xxxx family, file number 0, the source line and up
    // to three parameters. Gives the action bits the configuration chose.
    virtual ULONG ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1,
                              ULONG64 parameter2, ULONG64 parameter3, const SIZED_BUFFER *buffer) = 0;
    // An operator-visible message (printf format), written to syslog.
    virtual void LogMessage(ULONG level, ULONG facility, const char *format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual void LogMessageV(ULONG level, ULONG facility, const char *format, va_list args)
        __attribute__((format(printf, 4, 0))) = 0;
    virtual NTSTATUS SetConfiguration(const void *configuration, SIZE_T size) = 0;
    virtual ~IErrorManager() = default;
};

// The process-wide error manager for interface id 12000, without a new
// reference (valid until the manager is destroyed). None installed: traced
// ("GetErrorManager is not initialized yet.") and null; another interface
// id: null without a trace.
IErrorManager *GetErrorManager(ULONG interfaceId);

// Installs the process-wide instance (null withdraws it); gives the previous
// one. Used by the manager's creation and teardown, and by tests.
IErrorManager *SetErrorManagerInstance(IErrorManager *instance);

// ---- Configuration ---------------------------------------------------------

// Action bits of a configuration entry; other bits are only handed back.
inline constexpr ULONG ERROR_ACTION_THROW_EVENT = 0x02;
inline constexpr ULONG ERROR_ACTION_DEBUG_BREAK = 0x04;
inline constexpr ULONG ERROR_ACTION_SYSLOG = 0x10;

inline constexpr ULONG ERROR_MANAGER_CONFIG_VERSION = 1;
inline constexpr ULONG ERROR_MANAGER_MAX_ENTRIES = 10000;

#pragma pack(push, 1)
// The record SetConfiguration takes: this header, then Count entries; the
// size is exactly 8 + 16 * Count.
struct ERROR_MANAGER_CONFIG {
    ULONG Version;
    ULONG Count;
};
// The first entry that matches a report gives its action bits.
struct ERROR_MANAGER_CONFIG_ENTRY {
    ULONG Status;          // 0: any status
    ULONG Facility;        // 0: any facility
    ULONG MinimumSeverity; // low byte, against the status's top two bits
    ULONG Actions;
};
#pragma pack(pop)
static_assert(sizeof(ERROR_MANAGER_CONFIG) == 8);
static_assert(sizeof(ERROR_MANAGER_CONFIG_ENTRY) == 16);

// ---- Life cycle ------------------------------------------------------------

// Makes the process's one instance, with its "errman" queue, and installs it.
// STATUS_UNSUCCESSFUL while an instance is installed, STATUS_INSUFFICIENT_
// RESOURCES without memory, or the status of a lock or the queue. The out
// value is the instance without a reference of its own: the installed
// instance holds the one reference, which DestroyErrorManager drops.
NTSTATUS CreateErrorManager(IErrorManager **manager);
// Withdraws the instance CreateErrorManager made and drops its reference.
void DestroyErrorManager();

// The class-table factory of class 0x3FC: the installed instance with a new
// reference; it never makes a second one. None installed: traced, null and
// STATUS_UNSUCCESSFUL.
NTSTATUS CreateErrorManagerInstance(ComponentContext *context, IObject **object);

// LogMessageV of the installed manager; nothing without one.
void ErrorManagerPrintMessage(ULONG level, ULONG facility, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Where lines go and where time comes from ------------------------------

// The datagram socket the manager's syslog lines are sent to; null restores
// "/dev/log". The text must outlive its use.
void SetErrorManagerSyslogPath(const char *path);

// Lines dropped because the syslog socket's queue stayed full: a line waits
// up to a second for room, and while the daemon is not reading the following
// ones are dropped at once.
ULONG64 GetErrorManagerDroppedSyslogLines();

// The clock of the message time stamps, in 100-ns units since 1601-01-01 UTC;
// null restores the real-time clock.
using ERROR_MANAGER_CLOCK = LONG64 (*)();
void SetErrorManagerClock(ERROR_MANAGER_CLOCK clock);
