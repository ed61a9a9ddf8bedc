// IMAP client commands: tag, command and arguments of each tagged line.
// LOGIN passwords and AUTHENTICATE initial responses are masked.

#define QV_TRACE_FACILITY 23
#include "bpf/protocols/command_tables.h"
#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kImapAuthenticate = 3;
constexpr ULONG kImapLogin = 4;
constexpr CommandWord kImapCommands[] = {
    {"CAPABILITY", 1}, {"STARTTLS", 2}, {"AUTHENTICATE", 3}, {"LOGIN", 4},  {"SELECT", 5},   {"EXAMINE", 6},
    {"CREATE", 7},     {"DELETE", 8},   {"RENAME", 9},       {"SUBSCRIBE", 10}, {"UNSUBSCRIBE", 11},
    {"LIST", 12},      {"LSUB", 13},    {"STATUS", 14},      {"APPEND", 15}, {"CHECK", 16},   {"CLOSE", 17},
    {"EXPUNGE", 18},   {"SEARCH", 19},  {"FETCH", 20},       {"COPY", 21}};

bool IsAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first argument: a quoted string (with backslash escapes) or an atom.
TextView FirstArgument(TextView arguments)
{
    if (arguments.Length != 0 && arguments.Data[0] == '"') {
        for (ULONG i = 1; i < arguments.Length; ++i) {
            if (arguments.Data[i] == '\\') {
                ++i;
            } else if (arguments.Data[i] == '"') {
                return TextView{arguments.Data, i + 1};
            }
        }
        return arguments;
    }
    TextView head;
    TextView tail;
    (void)SplitAtBlank(arguments, &head, &tail);
    return head;
}

} // namespace

ULONG ImapCommandCode(TextView command)
{
    if (command.Length < 4) {
        return 0;
    }
    for (const CommandWord &row : kImapCommands) {
        if (EqualsIgnoreCase(command, row.Word)) {
            return row.Code;
        }
    }
    return 0;
}

void MaskImapArguments(ULONG code, TextView arguments, TextView *kept, bool *masked)
{
    *kept = arguments;
    *masked = false;
    if (code != kImapLogin && code != kImapAuthenticate) {
        return;
    }
    const TextView first = FirstArgument(arguments);
    if (first.Length < arguments.Length && !TrimBlanks(TextView{arguments.Data + first.Length,
                                                                 arguments.Length - first.Length})
                                                 .Empty()) {
        *kept = first;
        *masked = true;
    }
}

NTSTATUS DecodeImap(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_TCP) {
        return STATUS_WRONG_TRANSPORT;
    }
    RemoteAddressField address;
    const bool haveAddress = GetRemoteAddressField(record, &address);
    const USHORT remotePort = NetToHost16(record->DestinationPort);
    LineWalker lines(record->Payload, record->PayloadLength);
    TextView line;
    while (lines.Next(&line)) {
        TextView tag;
        TextView rest;
        if (!SplitAtBlank(line, &tag, &rest) || tag.Empty() || tag.Length > kMaxToken) {
            continue;
        }
        bool tagOk = true;
        for (ULONG i = 0; i < tag.Length && tagOk; ++i) {
            tagOk = IsAlphanumeric(tag.Data[i]);
        }
        if (!tagOk) {
            continue;
        }
        TextView command;
        TextView arguments;
        (void)SplitAtBlank(rest, &command, &arguments);
        const ULONG code = ImapCommandCode(command);
        if (code == 0) {
            continue;
        }
        if (!haveAddress) {
            return STATUS_FAMILY_NOT_REPORTED;
        }
        bool masked = false;
        MaskImapArguments(code, arguments, &arguments, &masked);
        UNICODE_STRING tagText{};
        NTSTATUS status = TextToUnicode(tag, &tagText);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IMAP command ID to unicode: %!STATUS!", status);
            continue;
        }
        UNICODE_STRING text{};
        status = MaskedArgumentsToUnicode(arguments, masked, &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IMAP arguments to unicode: %!STATUS!", status);
            RtlFreeUnicodeString(&tagText);
            continue;
        }
        const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        {FIELD_IMAP_COMMAND_CODE, &code},
                                        {FIELD_MAIL_ARGUMENTS, &tagText},
                                        {FIELD_IMAP_ARGUMENTS, &text},
                                        address.Field};
        status = ThrowProtocolEvent(1, EVENT_IMAP_COMMAND, fields, sizeof(fields) / sizeof(fields[0]));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw ImapCommand event: %!STATUS!", status);
        }
        RtlFreeUnicodeString(&tagText);
        RtlFreeUnicodeString(&text);
    }
    return STATUS_SUCCESS;
}
