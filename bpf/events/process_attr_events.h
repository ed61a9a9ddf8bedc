#pragma once
// Single process actions that need no state: a refused exec (ENOEXEC), a
// root change or a capability gain inside a container (CHROOT,
// CAP_CHANGE), a signal sent (SIGNAL) and a watched environment variable of
// a new program (ENV_CRITICAL). One event per record; nothing acknowledged.
// Also the field-list thrower the memory decoders share.

#include "core/config/event_ids.h"
#include "core/throw_event.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;

// ENOEXEC paths are formatted into a buffer of this size with their NUL.
inline constexpr ULONG ENOEXEC_PATH_BUFFER = 260;

NTSTATUS HandleEnoexecMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                              ULONG kind);
NTSTATUS HandleChrootMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                             ULONG kind);
NTSTATUS HandleCapChangeMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                                ULONG kind);
NTSTATUS HandleSignalMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                             ULONG kind);
NTSTATUS HandleEnvCriticalMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                                  ULONG kind);

// Asks the active bus whether eventId is needed (an unneeded event gives the
// bus's answer, a success), then populates and throws it through the
// sensor's IThrowEvent in the given mode, or through the bus when the
// process has none.
NTSTATUS ThrowDecodedEvent(IBpfDecoderContext *sensor, LONG mode, ULONG eventId, const THROW_EVENT_FIELD *fields,
                           ULONG count);

// Normalises an absolute path in place of out: "//", "." and ".." folded,
// no trailing "/" but for the root. A text that does not begin with '/'
// gives STATUS_INVALID_PARAMETER, a result longer than outSize
// STATUS_BUFFER_OVERFLOW.
NTSTATUS NormalizeAbsolutePath(const char *path, ULONG length, char *out, ULONG outSize, ULONG *outLength);

// The copy of a record's fixed part (record offset 8 on) into its struct,
// which begins with the 8-byte header; false when the payload is shorter.
template <typename Record> bool ReadRecordBody(const void *payload, ULONG64 payloadSize, Record *record)
{
    constexpr ULONG64 body = sizeof(Record) - 8;
    if (payload == nullptr || payloadSize < body) {
        return false;
    }
    __builtin_memset(record, 0, sizeof(Record));
    __builtin_memcpy(reinterpret_cast<UCHAR *>(record) + 8, payload, body);
    return true;
}
