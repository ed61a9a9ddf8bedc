// SMTP client commands and the attachment names of the message lines.
// AUTH arguments after the mechanism are credentials: they are masked.

#define QV_TRACE_FACILITY 23
#include <cstring>

#include "bpf/protocols/command_tables.h"
#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kSmtpData = 7;
constexpr ULONG kSmtpAuth = 10;
constexpr CommandWord kSmtpCommands[] = {{"HELO", 1}, {"EHLO", 2},  {"STAR", 3},  {"MAIL", 4},  {"RCPT", 5},
                                         {"SIZE", 6}, {"DATA", 7},  {"VRFY", 8},  {"TURN", 9},  {"AUTH", 10},
                                         {"RSET", 11}, {"EXPN", 12}, {"HELP", 13}, {"QUIT", 14}};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Converts kept, followed by a blank and the mask when masked.
NTSTATUS MaskedToUnicode(TextView kept, bool masked, UNICODE_STRING *out)
{
    if (!masked) {
        return TextToUnicode(kept, out);
    }
    char joined[kMaxToken + 1];
    ULONG length = kept.Length;
    if (length + 1 + sizeof(kMaskedCredential) > sizeof(joined)) {
        length = static_cast<ULONG>(sizeof(joined) - 1 - sizeof(kMaskedCredential));
    }
    memcpy(joined, kept.Data, length);
    if (length != 0) {
        joined[length++] = ' ';
    }
    memcpy(joined + length, kMaskedCredential, sizeof(kMaskedCredential) - 1);
    length += sizeof(kMaskedCredential) - 1;
    return TextToUnicode(TextView{joined, length}, out);
}

} // namespace

ULONG SmtpCommandCode(TextView command) { return LookupFourCharacters(kSmtpCommands, command); }

void MaskSmtpAuthArguments(TextView arguments, TextView *kept, bool *masked)
{
    TextView mechanism;
    TextView rest;
    *masked = SplitAtBlank(arguments, &mechanism, &rest) && !TrimBlanks(rest).Empty();
    *kept = *masked ? mechanism : arguments;
}

NTSTATUS MaskedArgumentsToUnicode(TextView kept, bool masked, UNICODE_STRING *out)
{
    return MaskedToUnicode(kept, masked, out);
}

bool FindAttachmentName(TextView line, TextView *name)
{
    static constexpr char kKey[] = "name=\"";
    constexpr ULONG keyLength = sizeof(kKey) - 1;
    for (ULONG at = 0; at + keyLength <= line.Length; ++at) {
        ULONG i = 0;
        while (i < keyLength && Lower(line.Data[at + i]) == kKey[i]) {
            ++i;
        }
        if (i != keyLength) {
            continue;
        }
        const ULONG start = at + keyLength;
        const void *quote = memchr(line.Data + start, '"', line.Length - start);
        if (quote == nullptr) {
            return false;
        }
        const ULONG end = static_cast<ULONG>(static_cast<const char *>(quote) - line.Data);
        if (end == start) {
            continue;
        }
        *name = TextView{line.Data + start, end - start};
        return true;
    }
    return false;
}

NTSTATUS DecodeSmtp(const NetworkDataRecord *record, ULONG64 upid)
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
        if (line.Empty()) {
            continue;
        }
        TextView command;
        TextView arguments;
        SplitCommand(line, &command, &arguments);
        const ULONG code = SmtpCommandCode(command);
        if (code == kSmtpData) {
            continue;
        }
        if (code != 0) {
            bool masked = false;
            if (code == kSmtpAuth) {
                MaskSmtpAuthArguments(arguments, &arguments, &masked);
            }
            if (!haveAddress) {
                return STATUS_FAMILY_NOT_REPORTED;
            }
            UNICODE_STRING text{};
            NTSTATUS status = MaskedToUnicode(arguments, masked, &text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert SMTP arguments to unicode: %!STATUS!", status);
                continue;
            }
            const ProtocolField fields[] = {
                {FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                {FIELD_NET_REMOTE_PORT, &remotePort}, address.Field,
                {FIELD_SMTP_COMMAND_CODE, &code},     {FIELD_MAIL_ARGUMENTS, &text}};
            status = ThrowProtocolEvent(1, EVENT_SMTP_COMMAND, fields, sizeof(fields) / sizeof(fields[0]));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SMTP event: %!STATUS!", status);
            }
            RtlFreeUnicodeString(&text);
            continue;
        }
        TextView name;
        if (!FindAttachmentName(line, &name)) {
            continue;
        }
        if (!haveAddress) {
            return STATUS_FAMILY_NOT_REPORTED;
        }
        UNICODE_STRING text{};
        NTSTATUS status = TextToUnicode(name, &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert SMTP attachment name to unicode: %!STATUS!", status);
            continue;
        }
        const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        address.Field,
                                        {FIELD_SMTP_ATTACHMENT_NAME, &text}};
        status = ThrowProtocolEvent(1, EVENT_SMTP_ATTACHMENT, fields, sizeof(fields) / sizeof(fields[0]));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SMTP event: %!STATUS!", status);
        }
        RtlFreeUnicodeString(&text);
    }
    return STATUS_SUCCESS;
}
