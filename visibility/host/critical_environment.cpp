// The critical-environment-variable actor and its environment-block scanner.

#define QV_TRACE_FACILITY 14

#include "visibility/host/critical_environment.h"

#include <array>
#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/secret_environment.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr USHORT kHelperRequest = QvEventNumber(EVENT_CRITICAL_ENVIRONMENT_HELPER);
constexpr USHORT kSyntheticCheck = QvEventNumber(EVENT_SYNTHETIC_CHECK_ENVIRONMENT_VARIABLE);
constexpr size_t kLongestName = 17;
constexpr size_t kSameLength = 3;

constexpr size_t ConstLength(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

// The watched names by length: a candidate is only compared with names of its
// own length, so most entries cost one table look-up.
struct NameIndex {
    std::array<std::array<signed char, kSameLength>, kLongestName + 1> ByLength{};
    constexpr NameIndex()
    {
        for (auto &row : ByLength) {
            row.fill(-1);
        }
        for (size_t i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
            auto &row = ByLength[ConstLength(CriticalEnvironmentNames[i])];
            size_t slot = 0;
            while (row[slot] >= 0) {
                ++slot;
            }
            row[slot] = static_cast<signed char>(i);
        }
    }
};
constexpr NameIndex kNameIndex;

} // namespace

void ScanCriticalEnvironment(const UCHAR *buffer, size_t size,
                             CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT])
{
    for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
        matches[i] = {nullptr, 0, false};
    }
    if (buffer == nullptr) {
        return;
    }
    size_t position = 0;
    while (position < size) {
        const UCHAR *entry = buffer + position;
        const size_t remaining = size - position;
        if (entry[0] == 0) {
            break;
        }
        const auto *end = static_cast<const UCHAR *>(memchr(entry, 0, remaining));
        const size_t entryLength = end != nullptr ? static_cast<size_t>(end - entry) : remaining;
        const auto *equals = static_cast<const UCHAR *>(memchr(entry, '=', entryLength));
        const size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - entry) : entryLength;
        if (nameLength > CRITICAL_ENVIRONMENT_TEXT_LIMIT) {
            break;
        }
        if (nameLength <= kLongestName) {
            for (const signed char index : kNameIndex.ByLength[nameLength]) {
                if (index < 0) {
                    break;
                }
                const char *name = CriticalEnvironmentNames[index];
                if (static_cast<UCHAR>(name[0]) != entry[0] || memcmp(name, entry, nameLength) != 0) {
                    continue;
                }
                CRITICAL_ENVIRONMENT_MATCH &match = matches[index];
                match.Found = true;
                match.Value = nullptr;
                match.Length = 0;
                if (equals != nullptr) {
                    const size_t valueLength = entryLength - nameLength - 1;
                    if (valueLength <= CRITICAL_ENVIRONMENT_TEXT_LIMIT) {
                        match.Value = equals + 1;
                        match.Length = static_cast<ULONG>(valueLength);
                    }
                }
                break;
            }
        }
        position += entryLength + 1;
    }
}

CriticalEnvironmentVariableActor::~CriticalEnvironmentVariableActor()
{
    for (UNICODE_STRING &name : m_Names) {
        if (name.Buffer != nullptr) {
            RtlFreeUnicodeString(&name);
        }
    }
    ReleaseInterface(m_Thrower);
}

NTSTATUS CriticalEnvironmentVariableActor::EncodeNames()
{
    for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
        const char *name = CriticalEnvironmentNames[i];
        const NTSTATUS status = Utf8ToUnicodeStringOrHex(&m_Names[i], name, static_cast<ULONG>(strlen(name)));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to encode env name: entry='%s', %!STATUS!", name, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CriticalEnvironmentVariableActor::Initialize()
{
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ThrowEvent, IID_IThrowEvent, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IThrowEvent instance: %!STATUS!", status);
        return status;
    }
    m_Thrower = static_cast<IThrowEvent *>(object);
    return EncodeNames();
}

NTSTATUS CriticalEnvironmentVariableActor::InitializeForTest(IThrowEvent *thrower)
{
    thrower->AddRef();
    m_Thrower = thrower;
    return EncodeNames();
}

void CriticalEnvironmentVariableActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type != kHelperRequest && type != kSyntheticCheck) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event is not CriticalEnvironmentHelper or SyntheticCheckEnvironmentVariable.");
        return;
    }
    const void *time = event->GetFieldData(FIELD_CONTEXT_TIME_STAMP);
    if (time == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get ContextTimeStamp from %X event", type);
        return;
    }
    const void *thread = event->GetFieldData(FIELD_CONTEXT_RESERVED);
    if (thread == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get ContextThreadId from %X event", type);
        return;
    }
    const void *process = event->GetFieldData(FIELD_PROCESS_UPID);
    if (process == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TargetProcessId from %X event", type);
        return;
    }
    const auto *environment = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_ENVIRONMENT_BLOCK));
    if (environment == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get EnvironmentVariables from %X event", type);
        return;
    }
    CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT];
    ScanCriticalEnvironment(environment->Data, environment->Size, matches);
    for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
        if (!matches[i].Found) {
            continue;
        }
        const char *name = CriticalEnvironmentNames[i];
        UNICODE_STRING value{};
        UNICODE_STRING redacted = SecretEnvironmentValueText();
        const bool secret = IsSecretEnvironmentName(name, strlen(name));
        if (!secret) {
            const NTSTATUS status = Utf8ToUnicodeStringOrHex(
                &value, matches[i].Value != nullptr ? matches[i].Value : reinterpret_cast<const UCHAR *>(""),
                matches[i].Length);
            if (!NT_SUCCESS(status)) {
                // Only the name: a watched value may be a secret.
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to encode env value: entry='%s', %!STATUS!", name, status);
                value = UNICODE_STRING{};
            }
        }
        const THROW_EVENT_FIELD fields[] = {
            {FIELD_CONTEXT_TIME_STAMP, time},
            {FIELD_CONTEXT_RESERVED, thread},
            {FIELD_CONTEXT_PROCESS_ID, process},
            {FIELD_ENVIRONMENT_VARIABLE_NAME, &m_Names[i]},
            {FIELD_ENVIRONMENT_VARIABLE_VALUE, secret ? &redacted : &value},
        };
        const THROW_EVENT_FIELD_LIST list{fields, sizeof(fields) / sizeof(fields[0])};
        const NTSTATUS status =
            m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_CRITICAL_ENVIRONMENT_VARIABLE, &list);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw CriticalEnvironmentVariableChanged event: %!STATUS!", status);
        }
        if (value.Buffer != nullptr) {
            RtlFreeUnicodeString(&value);
        }
    }
}

NTSTATUS CreateCriticalEnvironmentVariableActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<CriticalEnvironmentVariableActor>(context, object);
}
