// D-Bus messages captured on local stream sockets: the header fields and a
// text rendering of the body, as the D-Bus client's parser gives them.

#define QV_TRACE_FACILITY 2
#include <atomic>

#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// The D-Bus client is not in this build: nothing is parsed, nothing thrown.
NTSTATUS ParseNothing(const UCHAR *, ULONG, DbusMessageInfo *, void **state)
{
    *state = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}
void ReleaseNothing(void *) {}
const DbusParser kNoParser = {ParseNothing, ReleaseNothing};
std::atomic<const DbusParser *> g_Parser{&kNoParser};

void Convert(TextView text, UNICODE_STRING *out)
{
    if (!NT_SUCCESS(TextToUnicode(text, out))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert ansi to unicode.");
        *out = UNICODE_STRING{};
    }
}

} // namespace

const DbusParser *SetDbusParser(const DbusParser *parser)
{
    return g_Parser.exchange(parser != nullptr ? parser : &kNoParser);
}

const char *DbusMessageTypeText(UCHAR type)
{
    switch (type) {
    case 1:
        return "method_call";
    case 2:
        return "method_return";
    case 3:
        return "error";
    case 4:
        return "signal";
    default:
        return "invalid";
    }
}

NTSTATUS DecodeDbus(const NetworkDataRecord *record, ULONG64 upid)
{
    const DbusParser *parser = g_Parser.load();
    DbusMessageInfo message;
    void *state = nullptr;
    NTSTATUS status = record->Payload != nullptr
                          ? parser->Parse(record->Payload, static_cast<ULONG>(record->PayloadLength), &message, &state)
                          : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *typeText = DbusMessageTypeText(message.Type);
    UNICODE_STRING texts[8] = {};
    Convert(TextView{typeText, static_cast<ULONG>(__builtin_strlen(typeText))}, &texts[0]);
    Convert(message.Destination, &texts[1]);
    Convert(message.ErrorName, &texts[2]);
    Convert(message.Interface, &texts[3]);
    Convert(message.Member, &texts[4]);
    Convert(message.Path, &texts[5]);
    Convert(message.Sender, &texts[6]);
    if (!message.Rendered) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert body values to a string.");
        message.Body = TextView{};
    }
    Convert(message.Body, &texts[7]);
    const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                    {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                    {FIELD_DBUS_DESTINATION, &texts[1]},
                                    {FIELD_DBUS_ERROR_NAME, &texts[2]},
                                    {FIELD_DBUS_INTERFACE, &texts[3]},
                                    {FIELD_DBUS_MEMBER, &texts[4]},
                                    {FIELD_DBUS_FLAGS, &message.Flags},
                                    {FIELD_DBUS_MESSAGE_TYPE, &texts[0]},
                                    {FIELD_DBUS_SERIAL, &message.Serial},
                                    {FIELD_DBUS_UNIX_FDS, &message.UnixFds},
                                    {FIELD_DBUS_PATH, &texts[5]},
                                    {FIELD_DBUS_SENDER, &texts[6]},
                                    {FIELD_DBUS_REPLY_SERIAL, &message.ReplySerial},
                                    {FIELD_DBUS_BODY, &texts[7]}};
    status = ThrowProtocolEvent(1, EVENT_DBUS_MESSAGE_EVENT, fields, sizeof(fields) / sizeof(fields[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event.");
    }
    for (UNICODE_STRING &text : texts) {
        RtlFreeUnicodeString(&text);
    }
    parser->Release(state);
    return status;
}
