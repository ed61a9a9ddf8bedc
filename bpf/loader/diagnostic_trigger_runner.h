#pragma once
// IDiagnosticTriggerRunner: the self-diagnostics' trigger thread, as the
// loader asks it for the thread id its programs let through. Here so that
// the loader reaches the runner (health/diagnostics) by class id.

#include "core/object.h"

inline constexpr ULONG CLID_DiagnosticTriggerRunner = 0x4F5;
inline constexpr ULONG IID_IDiagnosticTriggerRunner = 55100;

class EventSourceDiagnostic;

class IDiagnosticTriggerRunner : public virtual IObject {
public:
    // The kernel thread id of the trigger thread; STATUS_NOT_FOUND while it
    // has not started.
    virtual NTSTATUS GetDiagnosticThreadId(LONG *threadId) = 0;
    // Wakes the thread for one pass over the triggers.
    virtual void Trigger() = 0;
    // The source whose pending runs the passes serve (not referenced), or null.
    virtual void SetEventSourceDiagnostic(EventSourceDiagnostic *source) = 0;

protected:
    ~IDiagnosticTriggerRunner() = default;
};
