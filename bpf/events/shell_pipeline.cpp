// Shell pipelines and redirections. Each value is checked against the size
// its structure needs before it is read, since a short entry would
// otherwise be read past its end.

#define QV_TRACE_FACILITY 2
#include "bpf/events/shell_pipeline.h"

#include <cstdio>
#include <cstring>

#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr USHORT kFieldRedirectPath[3] = {FIELD_SHELL_STDIN_FILE, FIELD_SHELL_STDOUT_FILE, FIELD_SHELL_STDERR_FILE};
constexpr USHORT kFieldRemoteAddress[3] = {FIELD_SHELL_STDIN_REMOTE_ADDRESS, FIELD_SHELL_STDOUT_REMOTE_ADDRESS,
                                           FIELD_SHELL_STDERR_REMOTE_ADDRESS};
constexpr USHORT kFieldRemotePort[3] = {FIELD_SHELL_STDIN_REMOTE_PORT, FIELD_SHELL_STDOUT_REMOTE_PORT,
                                        FIELD_SHELL_STDERR_REMOTE_PORT};
constexpr USHORT kFieldMode[3] = {FIELD_SHELL_STDIN_MODE, FIELD_SHELL_STDOUT_MODE, FIELD_SHELL_STDERR_MODE};

constexpr ULONG kAddressTextBytes = 34;
constexpr ULONG kPortTextBytes = 12;
constexpr char kTruncatedSuffix[] = " (truncated)";

const char *const kStreamNames[3] = {"stdin", "stdout", "stderr"};
const char *const kRedirectNames[3] = {"redirectStdinFile", "redirectStdoutFile", "redirectStderrFile"};
constexpr USHORT kPathTypes[3] = {TLV_SHELL_REDIRECT_STDIN_PATH, TLV_SHELL_REDIRECT_STDOUT_PATH,
                                  TLV_SHELL_REDIRECT_STDERR_PATH};

// A new terminated string of ASCII text.
NTSTATUS WidenAscii(const char *text, ULONG capacityBytes, PUNICODE_STRING out)
{
    const size_t length = strlen(text);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, capacityBytes, QV_TAG_STRING));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(text[i]));
    }
    buffer[length] = 0;
    *out = {static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(capacityBytes), buffer};
    return STATUS_SUCCESS;
}

// The path text of a redirect value (after the flag byte, up to its NUL).
ULONG RedirectPathLength(const void *value, ULONG64 length)
{
    if (length <= 1) {
        return 0;
    }
    const char *path = static_cast<const char *>(value) + 1;
    const void *nul = memchr(path, 0, length - 1);
    return static_cast<ULONG>(nul != nullptr ? static_cast<const char *>(nul) - path : length - 1);
}

// One optional entry: not found is normal, anything else is logged and returned.
NTSTATUS ReadOptional(USHORT type, const UCHAR **cursor, ULONG64 *remaining, ULONG64 needed, const char *what,
                      ULONG64 target, ULONG64 group, const void **value, ULONG64 *length)
{
    *value = nullptr;
    *length = 0;
    NTSTATUS status = ReadExpectedTlv(type, cursor, length, value, remaining);
    if (status == STATUS_NOT_FOUND) {
        *value = nullptr;
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status) && *length < needed) {
        status = STATUS_INVALID_BUFFER_SIZE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve %s for TargetProcessId=%I64u, ProcessGroupId=%I64u: %!STATUS!",
                 what, static_cast<unsigned long long>(target), static_cast<unsigned long long>(group), status);
        *value = nullptr;
    }
    return status;
}

void ReadConnection(const void *value, ShellPipelineParameters *parameters, ULONG stream)
{
    const auto *bytes = static_cast<const UCHAR *>(value);
    memcpy(&parameters->ConnectionAddress[stream], bytes, sizeof(ULONG));
    memcpy(&parameters->ConnectionPort[stream], bytes + 4, sizeof(USHORT));
    parameters->HasConnection[stream] = true;
}

const UNICODE_STRING *PathOrEmpty(const UNICODE_STRING &path)
{
    static const UNICODE_STRING kEmpty = RTL_CONSTANT_STRING(u"");
    return path.Buffer != nullptr ? &path : &kEmpty;
}

void Throw(IThrowEvent *thrower, IEventBus *bus, IEvent *event)
{
    if (thrower != nullptr) {
        thrower->ThrowEvent(THROW_EVENT_NOW, bus, event);
    } else {
        bus->ThrowEventNow(event);
    }
}

} // namespace

void FreeShellPipelineParameters(ShellPipelineParameters *parameters)
{
    for (UNICODE_STRING *path : {&parameters->StdinPath, &parameters->StdoutPath, &parameters->StderrPath}) {
        if (path->Buffer != nullptr) {
            RtlFreeUnicodeString(path);
        }
        *path = {};
    }
}

NTSTATUS FormatRedirectPath(PUNICODE_STRING out, const void *value, ULONG64 length)
{
    *out = {};
    if (value == nullptr || length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const char *path = static_cast<const char *>(value) + 1;
    const ULONG pathLength = RedirectPathLength(value, length);
    if (*static_cast<const UCHAR *>(value) == 0) {
        return Utf8ToUnicodeStringOrHex(out, path, pathLength);
    }
    char shown[SHELL_REDIRECT_PATH_KEPT + sizeof(kTruncatedSuffix)];
    const ULONG kept = pathLength < SHELL_REDIRECT_PATH_KEPT ? pathLength : SHELL_REDIRECT_PATH_KEPT;
    memcpy(shown, path, kept);
    memcpy(shown + kept, kTruncatedSuffix, sizeof(kTruncatedSuffix) - 1);
    return Utf8ToUnicodeStringOrHex(out, shown, kept + static_cast<ULONG>(sizeof(kTruncatedSuffix) - 1));
}

NTSTATUS FormatConnectionInfoV4(ULONG address, USHORT port, PUNICODE_STRING addressText, PUNICODE_STRING portText)
{
    *addressText = {};
    *portText = {};
    char text[kAddressTextBytes / sizeof(WCHAR)];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
             address & 0xFF);
    NTSTATUS status = WidenAscii(text, kAddressTextBytes, addressText);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 0, "Failed to alloc memory to store address: %!STATUS!", status);
        return status;
    }
    snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
    status = WidenAscii(text, kPortTextBytes, portText);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 0, "Failed to alloc memory to store port: %!STATUS!", status);
        RtlFreeUnicodeString(addressText);
        *addressText = {};
    }
    return status;
}

NTSTATUS ReadShellPipelineTlvs(IBpfDecoderContext *, ULONG64 targetUpid, ULONG64 groupLeaderUpid, const UCHAR **cursor,
                               ULONG64 *remaining, ShellPipelineParameters *parameters)
{
    *parameters = {};
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_EXEC_SHELL_REDIRECT_PID_INFO, cursor, &length, &value, remaining);
    if (NT_SUCCESS(status) && length < SHELL_MEMBER_INFO_SIZE) {
        status = STATUS_INVALID_BUFFER_SIZE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to retrieve shell redirect pid infoTargetProcessId=%I64u, ProcessGroupId=%I64u: %!STATUS!",
                 static_cast<unsigned long long>(targetUpid), static_cast<unsigned long long>(groupLeaderUpid),
                 status);
        return status;
    }
    memcpy(&parameters->Member, value, sizeof(parameters->Member));
    parameters->HasMemberInfo = true;

    UNICODE_STRING *paths[3] = {&parameters->StdinPath, &parameters->StdoutPath, &parameters->StderrPath};
    for (ULONG stream = 0; stream < 3; ++stream) {
        char what[40];
        snprintf(what, sizeof(what), "%s file path", kStreamNames[stream]);
        status = ReadOptional(kPathTypes[stream], cursor, remaining, 1, what, targetUpid, groupLeaderUpid, &value,
                              &length);
        if (!NT_SUCCESS(status)) {
            FreeShellPipelineParameters(parameters);
            return status;
        }
        if (value != nullptr) {
            status = FormatRedirectPath(paths[stream], value, length);
            if (!NT_SUCCESS(status)) {
                char shown[SHELL_REDIRECT_PATH_KEPT + 1];
                const ULONG pathLength = RedirectPathLength(value, length);
                const ULONG kept = pathLength < SHELL_REDIRECT_PATH_KEPT ? pathLength : SHELL_REDIRECT_PATH_KEPT;
                memcpy(shown, static_cast<const char *>(value) + 1, kept);
                shown[kept] = 0;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert %s=\"%s\" to unicode: %!STATUS!", kRedirectNames[stream],
                         shown, status);
                FreeShellPipelineParameters(parameters);
                return status;
            }
        }
        snprintf(what, sizeof(what), "%s connection info", kStreamNames[stream]);
        status = ReadOptional(TLV_SHELL_CONNECTION_V4_INFO, cursor, remaining, SHELL_CONNECTION_INFO_SIZE, what,
                              targetUpid, groupLeaderUpid, &value, &length);
        if (!NT_SUCCESS(status)) {
            FreeShellPipelineParameters(parameters);
            return status;
        }
        if (value != nullptr) {
            ReadConnection(value, parameters, stream);
        }
    }
    status = ReadOptional(TLV_EXEC_SHELL_REDIRECT_PGID_INFO, cursor, remaining, SHELL_PIPELINE_INFO_SIZE,
                          "optional pgid info", targetUpid, groupLeaderUpid, &value, &length);
    if (!NT_SUCCESS(status)) {
        FreeShellPipelineParameters(parameters);
        return status;
    }
    if (value != nullptr) {
        memcpy(&parameters->CommandCount, value, sizeof(ULONG));
        memcpy(&parameters->PipelineState, static_cast<const UCHAR *>(value) + 4, sizeof(ULONG));
        parameters->HasPipelineInfo = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ThrowShellProcessInfo(IThrowEvent *thrower, IEventBus *bus, ULONG64 targetUpid, ULONG64 groupLeaderUpid,
                               ULONG cmdIndex, UCHAR isExec, const ShellPipelineParameters *parameters)
{
    UNICODE_STRING address[3] = {};
    UNICODE_STRING port[3] = {};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG stream = 0; stream < 3 && NT_SUCCESS(status); ++stream) {
        if (!parameters->HasConnection[stream]) {
            continue;
        }
        status = FormatConnectionInfoV4(parameters->ConnectionAddress[stream], parameters->ConnectionPort[stream],
                                        &address[stream], &port[stream]);
        if (!NT_SUCCESS(status)) {
            QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 0, "Could not convert %s remote address/port into unicode: %!STATUS!",
                    kStreamNames[stream], status);
        }
    }
    if (NT_SUCCESS(status)) {
        const ShellMemberInfo member = parameters->HasMemberInfo ? parameters->Member : ShellMemberInfo{};
        (void)cmdIndex; // the member info's index is the one reported
        const ULONG modes[3] = {member.StdinMode, member.StdoutMode, member.StderrMode};
        DecoderField fields[19];
        ULONG count = 0;
        fields[count++] = {FIELD_PROCESS_UPID, &targetUpid};
        fields[count++] = {FIELD_PROCESS_GROUP_UPID, &groupLeaderUpid};
        fields[count++] = {FIELD_SHELL_COMMAND_INDEX, &member.CmdIndex};
        fields[count++] = {FIELD_SHELL_IS_EXEC, &isExec};
        const UNICODE_STRING *paths[3] = {PathOrEmpty(parameters->StdinPath), PathOrEmpty(parameters->StdoutPath),
                                          PathOrEmpty(parameters->StderrPath)};
        for (ULONG stream = 0; stream < 3; ++stream) {
            fields[count++] = {kFieldRedirectPath[stream], paths[stream]};
        }
        fields[count++] = {FIELD_SHELL_REDIRECT_FLAGS, &member.Flags};
        for (ULONG stream = 0; stream < 3; ++stream) {
            fields[count++] = {kFieldMode[stream], &modes[stream]};
            fields[count++] = {kFieldRemoteAddress[stream], PathOrEmpty(address[stream])};
            fields[count++] = {kFieldRemotePort[stream], PathOrEmpty(port[stream])};
        }
        IEvent *event = nullptr;
        status = BuildDecoderEvent(bus, EVENT_LOCAL_SHELL_CMD_LINE_PROCESS_INFO, fields, count, &event);
        if (NT_SUCCESS(status)) {
            Throw(thrower, bus, event);
        }
    }
    for (ULONG stream = 0; stream < 3; ++stream) {
        if (address[stream].Buffer != nullptr) {
            RtlFreeUnicodeString(&address[stream]);
        }
        if (port[stream].Buffer != nullptr) {
            RtlFreeUnicodeString(&port[stream]);
        }
    }
    return status;
}

NTSTATUS ThrowShellProcessGroupInfo(IThrowEvent *thrower, IEventBus *bus, ULONG64 parentUpid, ULONG64 groupLeaderUpid,
                                    ULONG64 sessionLeaderUpid, ULONG commandCount, UCHAR truncated)
{
    const DecoderField fields[] = {
        {FIELD_PROCESS_GROUP_UPID, &groupLeaderUpid}, {FIELD_CONTEXT_PROCESS_ID, &parentUpid},
        {FIELD_SESSION_UPID, &sessionLeaderUpid},     {FIELD_SHELL_COMMAND_COUNT, &commandCount},
        {FIELD_SHELL_PIPELINE_TRUNCATED, &truncated},
    };
    IEvent *event = nullptr;
    const NTSTATUS status = BuildDecoderEvent(bus, EVENT_LOCAL_SHELL_CMD_LINE_PROCESS_GROUP_INFO, fields, 5, &event);
    if (NT_SUCCESS(status)) {
        Throw(thrower, bus, event);
    }
    return status;
}

NTSTATUS ThrowShellPipelineEvents(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 processUpid, ULONG64 parentUpid,
                                  ULONG64 groupLeaderUpid, ULONG64 sessionLeaderUpid,
                                  const ShellPipelineParameters *parameters)
{
    IThrowEvent *thrower = sensor != nullptr ? sensor->ThrowEventService() : nullptr;
    const ULONG cmdIndex = parameters->HasMemberInfo ? parameters->Member.CmdIndex : 0;
    NTSTATUS status =
        ThrowShellProcessInfo(thrower, bus, processUpid, groupLeaderUpid, cmdIndex, 1, parameters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to send LocalShellCmdLineProcessInfo event for cmdIndex = %u, TargetProcessId = %I64u, "
                 "StdinFile=\"%wZ\", StdoutFile=\"%wZ\", StderrFile=\"%wZ\": %!STATUS!",
                 cmdIndex, static_cast<unsigned long long>(processUpid), PathOrEmpty(parameters->StdinPath),
                 PathOrEmpty(parameters->StdoutPath), PathOrEmpty(parameters->StderrPath), status);
        return status;
    }
    if (!parameters->HasPipelineInfo) {
        return STATUS_SUCCESS;
    }
    status = ThrowShellProcessGroupInfo(thrower, bus, parentUpid, groupLeaderUpid, sessionLeaderUpid,
                                        parameters->CommandCount,
                                        parameters->PipelineState == SHELL_PIPELINE_TRUNCATED ? 1 : 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to send LocalShellCmdLineProcessGroupInfo event forTargetProcessId = %I64u, ProcessGroupId = "
                 "%I64u, %!STATUS!",
                 static_cast<unsigned long long>(processUpid), static_cast<unsigned long long>(groupLeaderUpid),
                 status);
    }
    return status;
}

NTSTATUS HandleShellForkOnlyPipeline(IBpfDecoderContext *sensor, const void *payload, ULONG64 payloadSize)
{
    if (payloadSize < sizeof(ShellForkOnlyPayload)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ShellForkOnlyPayload record{};
    memcpy(&record, payload, sizeof(record));
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + sizeof(record);
    ULONG64 remaining = record.TlvSize;
    if (remaining > payloadSize - sizeof(record)) {
        remaining = payloadSize - sizeof(record);
    }
    ShellPipelineParameters parameters{};
    NTSTATUS status =
        ReadShellPipelineTlvs(sensor, record.Parent, record.GroupLeader, &cursor, &remaining, &parameters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to populate shell pipeline parameters for fork only TargetProcessId = %I64u, "
                 "ProcessGroupId=%I64u: %!STATUS!",
                 static_cast<unsigned long long>(record.Parent), static_cast<unsigned long long>(record.GroupLeader),
                 status);
        return status;
    }
    RefHolder<IEventBus> bus;
    status = sensor->GetActiveBus(bus.put());
    if (NT_SUCCESS(status) && !bus) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        FreeShellPipelineParameters(&parameters);
        return status;
    }
    IThrowEvent *thrower = sensor->ThrowEventService();
    const ULONG cmdIndex = parameters.Member.CmdIndex;
    status = ThrowShellProcessInfo(thrower, bus.get(), record.Parent, record.GroupLeader, cmdIndex, 0, &parameters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to send LocalShellCmdLineProcessInfo event for fork only cmdIndex = %u, TargetProcessId = "
                 "%I64u, ProcessgroupId = %I64u,StdinFile=\"%wZ\", StdoutFile=\"%wZ\", StderrFile=\"%wZ\", "
                 "%!STATUS!",
                 cmdIndex, static_cast<unsigned long long>(record.Parent),
                 static_cast<unsigned long long>(record.GroupLeader), PathOrEmpty(parameters.StdinPath),
                 PathOrEmpty(parameters.StdoutPath), PathOrEmpty(parameters.StderrPath), status);
    } else if (parameters.HasPipelineInfo) {
        status = ThrowShellProcessGroupInfo(thrower, bus.get(), record.Parent, record.GroupLeader, record.SessionLeader,
                                            parameters.CommandCount,
                                            parameters.PipelineState == SHELL_PIPELINE_TRUNCATED ? 1 : 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to send LocalShellCmdLineProcessGroupInfo event for ParentProcessId = %I64u, "
                     "ProcessGroupId = %I64u, %!STATUS!",
                     static_cast<unsigned long long>(record.Parent),
                     static_cast<unsigned long long>(record.GroupLeader), status);
        }
    }
    FreeShellPipelineParameters(&parameters);
    return status;
}
