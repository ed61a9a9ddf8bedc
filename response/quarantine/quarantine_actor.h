#pragma once
// QuarantineActor (class 0x4000427): the event side of the quarantine store.
// Quarantines a file when a detection asks, carries out the cloud's release,
// delete and allow requests for every copy of a digest, purges old entries
// and reports every record at rundown. It keeps no state of its own.

#include "core/object.h"
#include "response/quarantine/quarantine_format.h"

class IEvent;
class IEventBus;

inline constexpr ULONG CLID_QuarantineActor = 0x4000427;

// Targets of QuarantineActionResult by action (1 release, 2 delete, 3 allow).
inline constexpr ULONG QUARANTINE_ACTION_RELEASE = 1;
inline constexpr ULONG QUARANTINE_ACTION_DELETE = 2;
inline constexpr ULONG QUARANTINE_ACTION_ALLOW = 3;

// Rundown purge ages in 100-ns units: 365 days with a non-zero dispatch
// value, else 30 days.
inline constexpr ULONG64 QUARANTINE_PURGE_AGE_LONG = 315360000000000ULL;
inline constexpr ULONG64 QUARANTINE_PURGE_AGE_SHORT = 25920000000000ULL;

class QuarantineActor final : public Actor {
public:
    explicit QuarantineActor(ComponentContext *context) : Actor(context) {}

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    NTSTATUS QuarantineRequest(IEventBus *bus, IEvent *event);
    NTSTATUS ActionRequest(IEventBus *bus, IEvent *event);
    NTSTATUS Rundown(IEventBus *bus, ULONG dispatchValue);
    NTSTATUS ThrowFileState(IEventBus *bus, const QuarantinedFileRecord *record);
    NTSTATUS ThrowFileStates(IEventBus *bus, QuarantinedFileRecord *records);
};

NTSTATUS CreateQuarantineActor(ComponentContext *context, IObject **object);
