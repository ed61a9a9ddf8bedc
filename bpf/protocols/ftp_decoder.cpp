// FTP client commands: USER, STOR, STOU and APPE, until the first line that
// is none of them.

#define QV_TRACE_FACILITY 23
#include "bpf/protocols/command_tables.h"
#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr CommandWord kFtpCommands[] = {{"USER", 101}, {"STOR", 102}, {"STOU", 103}, {"APPE", 104}};

} // namespace

ULONG FtpCommandCode(TextView command) { return LookupFourCharacters(kFtpCommands, command); }

NTSTATUS DecodeFtp(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_TCP) {
        return STATUS_WRONG_TRANSPORT;
    }
    LineWalker lines(record->Payload, record->PayloadLength);
    TextView line;
    while (lines.Next(&line)) {
        TextView command;
        TextView arguments;
        SplitCommand(line, &command, &arguments);
        const ULONG code = line.Empty() ? 0 : FtpCommandCode(command);
        if (code == 0) {
            return STATUS_SUCCESS;
        }
        RemoteAddressField address;
        if (!GetRemoteAddressField(record, &address)) {
            return STATUS_FAMILY_NOT_REPORTED;
        }
        UNICODE_STRING text{};
        NTSTATUS status = TextToUnicode(arguments, &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert FTP arguments to unicode: %!STATUS!", status);
            return status;
        }
        const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_FTP_COMMAND_CODE, &code},
                                        {FIELD_FTP_ARGUMENTS, &text},
                                        address.Field};
        status = ThrowProtocolEvent(1, EVENT_FTP_COMMAND, fields, sizeof(fields) / sizeof(fields[0]));
        RtlFreeUnicodeString(&text);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
