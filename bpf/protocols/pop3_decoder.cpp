// POP3 client commands. PASS is not in the table, so passwords never leave.

#define QV_TRACE_FACILITY 23
#include "bpf/protocols/command_tables.h"
#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr CommandWord kPop3Commands[] = {{"STLS", 1}, {"USER", 2}, {"STAT", 3}, {"LIST", 4},
                                         {"RETR", 5}, {"DELE", 6}, {"RSET", 7}, {"QUIT", 8}};

} // namespace

ULONG Pop3CommandCode(TextView command) { return LookupFourCharacters(kPop3Commands, command); }

NTSTATUS DecodePop3(const NetworkDataRecord *record, ULONG64 upid)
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
        TextView command;
        TextView arguments;
        SplitCommand(line, &command, &arguments);
        const ULONG code = line.Empty() ? 0 : Pop3CommandCode(command);
        if (code == 0) {
            continue;
        }
        if (!haveAddress) {
            return STATUS_FAMILY_NOT_REPORTED;
        }
        UNICODE_STRING text{};
        NTSTATUS status = TextToUnicode(arguments, &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert POP3 arguments to unicode: %!STATUS!", status);
            continue;
        }
        const ProtocolField fields[] = {
            {FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
            {FIELD_NET_REMOTE_PORT, &remotePort}, {FIELD_POP3_COMMAND_CODE, &code},
            {FIELD_MAIL_ARGUMENTS, &text},        address.Field};
        status = ThrowProtocolEvent(1, EVENT_POP3_COMMAND, fields, sizeof(fields) / sizeof(fields[0]));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw Pop3Command event: %!STATUS!", status);
        }
        RtlFreeUnicodeString(&text);
    }
    return STATUS_SUCCESS;
}
