#pragma once
// CriticalEnvironmentVariableActor (class 0x4000435): on the environment
// helper's request (1582) and the synthetic check (1637) it reports each of
// fourteen watched variables found in the process's environment block as
// CriticalEnvironmentVariableChanged, through IThrowEvent. A credential among
// them is reported as set, never with its value.

#include "core/object.h"
#include "core/throw_event.h"
#include "runtime/base/types.h"

inline constexpr ULONG CLID_CriticalEnvironmentVariableActor = 0x4000435;
inline constexpr ULONG CRITICAL_ENVIRONMENT_NAME_COUNT = 14;
// Longer names end the scan; longer values count as empty.
inline constexpr size_t CRITICAL_ENVIRONMENT_TEXT_LIMIT = 65535;

// The watched names in report order.
inline constexpr const char *CriticalEnvironmentNames[CRITICAL_ENVIRONMENT_NAME_COUNT] = {
    "LD_PRELOAD",  "LD_AUDIT",          "HISTFILE",       "HISTFILESIZE", "HISTSIZE",
    "HISTCONTROL", "LESSHISTFILE",      "MYSQL_HISTFILE", "PSQL_HISTORY", "SSH_CONNECTION",
    "USER",        "AWS_ACCESS_KEY_ID", "PYTHONHISTFILE", "DISPLAY",
};

// The value last seen for one watched name; Found false when absent.
struct CRITICAL_ENVIRONMENT_MATCH {
    const UCHAR *Value;
    ULONG Length;
    bool Found;
};

// Scans NAME=VALUE entries, each ended by a zero byte or by the end of the
// buffer, never reading past size. An empty entry or a name over the limit
// ends the scan; an entry without '=' is a name with an empty value; a later
// entry of the same name replaces an earlier one.
void ScanCriticalEnvironment(const UCHAR *buffer, size_t size,
                             CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT]);

class CriticalEnvironmentVariableActor final : public Actor {
public:
    explicit CriticalEnvironmentVariableActor(ComponentContext *context) : Actor(context) {}
    ~CriticalEnvironmentVariableActor() override;

    NTSTATUS Initialize();
    // A test's thrower in place of the class-id one (the actor takes a reference).
    NTSTATUS InitializeForTest(IThrowEvent *thrower);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    NTSTATUS EncodeNames();

    IThrowEvent *m_Thrower = nullptr;
    UNICODE_STRING m_Names[CRITICAL_ENVIRONMENT_NAME_COUNT] = {};
};

NTSTATUS CreateCriticalEnvironmentVariableActorInstance(ComponentContext *context, IObject **object);
