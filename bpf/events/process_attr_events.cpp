// Refused-exec, chroot, capability, signal and critical-environment events.

#define QV_TRACE_FACILITY 2
#include "bpf/events/process_attr_events.h"

#include <cstring>

#include "bpf/events/container_events.h"
#include "bpf/events/container_ids.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/secret_environment.h"
#include "runtime/base/holders.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// Event paths are at most this long.
constexpr ULONG kPathMax = 8192;

// A UTF-16 copy freed on every path out.
struct OwnedText {
    UNICODE_STRING Text{};
    ~OwnedText()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
};

const UCHAR *TlvArea(const void *payload, ULONG64 payloadSize, ULONG64 fixed, ULONG tlvSize, ULONG64 *remaining)
{
    // A tlv_size beyond the record is held to what the record carries.
    const ULONG64 carried = payloadSize - fixed;
    *remaining = tlvSize < carried ? tlvSize : carried;
    return static_cast<const UCHAR *>(payload) + fixed;
}

} // namespace

NTSTATUS ThrowDecodedEvent(IBpfDecoderContext *sensor, LONG mode, ULONG eventId, const THROW_EVENT_FIELD *fields,
                           ULONG count)
{
    RefHolder<IEventBus> bus;
    NTSTATUS status = sensor != nullptr ? sensor->GetActiveBus(bus.put()) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status) && !bus) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    status = bus->IsEventNeeded(eventId);
    if (status == STATUS_EVENT_NEEDED) {
        IThrowEvent *thrower = sensor->ThrowEventService();
        if (thrower != nullptr) {
            const THROW_EVENT_FIELD_LIST list{fields, count};
            status = thrower->PopulateAndThrowEvent(mode, eventId, &list);
        } else {
            DecoderField plain[32];
            const ULONG n = count < 32 ? count : 32;
            for (ULONG i = 0; i < n; ++i) {
                plain[i] = {fields[i].FieldId, fields[i].Value};
            }
            IEvent *event = nullptr;
            status = BuildDecoderEvent(bus.get(), eventId, plain, n, &event);
            if (NT_SUCCESS(status)) {
                if (mode == THROW_EVENT_NOW) {
                    bus->ThrowEventNow(event);
                } else {
                    bus->ThrowEvent(event);
                }
            }
        }
    }
    return status;
}

NTSTATUS NormalizeAbsolutePath(const char *path, ULONG length, char *out, ULONG outSize, ULONG *outLength)
{
    *outLength = 0;
    if (path == nullptr || length == 0 || path[0] != '/' || outSize < 2) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG used = 0;
    out[used++] = '/';
    ULONG i = 0;
    while (i < length) {
        while (i < length && path[i] == '/') {
            ++i;
        }
        const ULONG start = i;
        while (i < length && path[i] != '/') {
            ++i;
        }
        const ULONG part = i - start;
        if (part == 0 || (part == 1 && path[start] == '.')) {
            continue;
        }
        if (part == 2 && path[start] == '.' && path[start + 1] == '.') {
            // Up one component; the root's parent is the root.
            while (used > 1 && out[used - 1] != '/') {
                --used;
            }
            if (used > 1) {
                --used;
            }
            continue;
        }
        const ULONG need = (used > 1 ? 1 : 0) + part;
        if (used + need + 1 > outSize) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (used > 1) {
            out[used++] = '/';
        }
        memcpy(out + used, path + start, part);
        used += part;
    }
    out[used] = '\0';
    *outLength = used;
    return STATUS_SUCCESS;
}

NTSTATUS HandleEnoexecMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_enoexec_t record;
    if (!ReadRecordBody(payload, payloadSize, &record)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 remaining = 0;
    const UCHAR *cursor = TlvArea(payload, payloadSize, sizeof(record) - 8, record.tlv_size, &remaining);
    ULONG64 valueLength = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_FS_PATH, &cursor, &valueLength, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *text = static_cast<const char *>(value);
    // The value is the path with its NUL; a missing NUL is taken as the end.
    ULONG64 pathLength = valueLength;
    if (pathLength != 0 && text[pathLength - 1] == '\0') {
        pathLength = strnlen(text, pathLength);
    }
    if (pathLength == 0) {
        return STATUS_SUCCESS;
    }
    if (pathLength > kPathMax) {
        return STATUS_BUFFER_OVERFLOW;
    }
    static thread_local char normalized[kPathMax + 1];
    ULONG n = 0;
    status = NormalizeAbsolutePath(text, static_cast<ULONG>(pathLength), normalized, sizeof(normalized), &n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    char buffer[ENOEXEC_PATH_BUFFER];
    ULONG written = 0;
    status = QvSnprintf(&written, buffer, sizeof(buffer), "%s%c", normalized, '\0');
    if (status != STATUS_SUCCESS) {
        return status;
    }
    OwnedText path;
    status = Utf8ToUnicodeStringOrHex(&path.Text, buffer, n);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to transcode script path string: %!STATUS!", status);
        return status;
    }
    SIZED_BUFFER raw{n + 1, reinterpret_cast<UCHAR *>(buffer)};
    const LONG64 pid = record.pid;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_PROCESS_ID, &record.upid},
        {FIELD_CONFIGURATION_NAME, &path.Text},
        {FIELD_RAW_IMAGE_FILE_NAME, &raw},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &record.mnt_ns_id},
        {FIELD_RAW_PROCESS_ID, &pid},
        {FIELD_REAL_USER_ID, &record.uid},
        {FIELD_REAL_GROUP_ID, &record.gid},
    };
    return ThrowDecodedEvent(sensor, THROW_EVENT_QUEUED, EVENT_NON_EXECUTABLE_FILE_RUN, fields, 7);
}

NTSTATUS HandleChrootMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_chroot_t record;
    if (!ReadRecordBody(payload, payloadSize, &record)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 remaining = 0;
    const UCHAR *cursor = TlvArea(payload, payloadSize, sizeof(record) - 8, record.tlv_size, &remaining);
    ULONG64 valueLength = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_FS_PATH, &cursor, &valueLength, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *text = static_cast<const char *>(value);
    ULONG64 length = strnlen(text, valueLength);
    while (length != 0 && text[length - 1] == '/') {
        --length;
    }
    OwnedText root;
    status = Utf8ToUnicodeStringOrHex(&root.Text, text, static_cast<ULONG>(length));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting to Unicode: %!STATUS!", status);
        return status;
    }
    UCHAR containerId[CONTAINER_ID_BYTES] = {};
    SIZED_BUFFER container{CONTAINER_ID_BYTES, containerId};
    bool haveContainer = false;
    if (remaining != 0) {
        ULONG64 idLength = 0;
        const void *id = nullptr;
        status = ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &idLength, &id, &remaining);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = idLength != 0 ? ConvertContainerIdToBytes(static_cast<const char *>(id),
                                                           static_cast<ULONG>(idLength - 1), containerId)
                               : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert container ID: %!STATUS!", status);
            return status;
        }
        haveContainer = true;
    }
    const ULONG64 time = UnixNsToFileTime(record.time_ns);
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &record.upid},
        {FIELD_CONTAINER_ID, haveContainer ? &container : nullptr},
        {FIELD_NEW_ROOT_DIRECTORY, &root.Text},
    };
    return ThrowDecodedEvent(sensor, THROW_EVENT_NOW, EVENT_CONTAINER_ROOT_CHANGED, fields, 4);
}

NTSTATUS HandleCapChangeMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_cap_change_t record;
    if (!ReadRecordBody(payload, payloadSize, &record)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 remaining = 0;
    const UCHAR *cursor = TlvArea(payload, payloadSize, sizeof(record) - 8, record.tlv_size, &remaining);
    const ULONG64 tlvBytes = remaining;
    ULONG64 idLength = 0;
    const void *id = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &idLength, &id, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_CONTAINER_ID TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(tlvBytes), status);
        return status;
    }
    if (idLength < 9 || idLength > 65) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TLV_CONTAINER_ID data has invalid length %zu", static_cast<size_t>(idLength));
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR containerId[CONTAINER_ID_BYTES] = {};
    status = ConvertContainerIdToBytes(static_cast<const char *>(id), static_cast<ULONG>(idLength - 1), containerId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert container ID: %!STATUS!", status);
        return status;
    }
    SIZED_BUFFER container{CONTAINER_ID_BYTES, containerId};
    const ULONG64 time = UnixNsToFileTime(record.time_ns);
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &record.upid},
        {FIELD_PERMITTED_CAPABILITIES, &record.cap_permitted},
        {FIELD_EFFECTIVE_CAPABILITIES, &record.cap_effective},
        {FIELD_INHERITABLE_CAPABILITIES, &record.cap_inheritable},
        {FIELD_CONTAINER_ID, &container},
    };
    return ThrowDecodedEvent(sensor, THROW_EVENT_NOW, EVENT_CONTAINER_CAPABILITIES_GAINED, fields, 6);
}

NTSTATUS HandleSignalMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_signal_t record;
    if (!ReadRecordBody(payload, payloadSize, &record)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(record.time_ns);
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &record.sender_upid},
        {FIELD_PROCESS_UPID, &record.target_upid},
        {FIELD_SIGNAL_NUMBER, &record.signal},
    };
    return ThrowDecodedEvent(sensor, THROW_EVENT_QUEUED, EVENT_SIGNAL_SENT, fields, 4);
}

NTSTATUS HandleEnvCriticalMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_env_critical_t record;
    if (!ReadRecordBody(payload, payloadSize, &record)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 remaining = 0;
    const UCHAR *cursor = TlvArea(payload, payloadSize, sizeof(record) - 8, record.tlv_size, &remaining);
    ULONG64 valueLength = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_ENV_CRITICAL, &cursor, &valueLength, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read critical env TLV %!STATUS!", status);
        return status;
    }
    const auto *text = static_cast<const char *>(value);
    const ULONG length = static_cast<ULONG>(strnlen(text, valueLength));
    const auto *equals = static_cast<const char *>(memchr(text, '=', length));
    const ULONG nameLength = equals != nullptr ? static_cast<ULONG>(equals - text) : length;
    const char *valueText = equals != nullptr ? equals + 1 : text + length;
    const ULONG valueTextLength = length - (equals != nullptr ? nameLength + 1 : length);
    OwnedText name;
    status = Utf8ToUnicodeStringOrHex(&name.Text, text, nameLength);
    if (!NT_SUCCESS(status)) {
        // Only the name is logged, here and below: a watched variable's value
        // may hold a secret.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert env var name '%.*s': %!STATUS!", static_cast<int>(nameLength),
                 text, status);
        return status;
    }
    OwnedText variable;
    // A credential's presence is reported, never its value.
    const bool secret = IsSecretEnvironmentName(text, nameLength);
    UNICODE_STRING redacted = SecretEnvironmentValueText();
    status = secret ? STATUS_SUCCESS : Utf8ToUnicodeStringOrHex(&variable.Text, valueText, valueTextLength);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert env var value of '%.*s': %!STATUS!", static_cast<int>(nameLength),
                 text, status);
        return status;
    }
    const ULONG64 time = UnixNsToFileTime(record.timestamp);
    const ULONG64 zero = 0;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_RESERVED, &zero},
        {FIELD_CONTEXT_PROCESS_ID, &record.upid},
        {FIELD_ENVIRONMENT_VARIABLE_NAME, &name.Text},
        {FIELD_ENVIRONMENT_VARIABLE_VALUE, secret ? &redacted : &variable.Text},
    };
    return ThrowDecodedEvent(sensor, THROW_EVENT_QUEUED, EVENT_CRITICAL_ENVIRONMENT_VARIABLE, fields, 5);
}
