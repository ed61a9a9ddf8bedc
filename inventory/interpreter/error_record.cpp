#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/error_record.h"

#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

void AppendAscii(VciWString &text, const char *ascii)
{
    while (*ascii != '\0') {
        text.push_back(static_cast<char16_t>(*ascii++));
    }
}

void AppendUnsigned(VciWString &text, ULONG64 value)
{
    char16_t digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        text.push_back(digits[--count]);
    }
}

void AppendSigned(VciWString &text, LONG64 value)
{
    if (value < 0) {
        text.push_back(u'-');
        AppendUnsigned(text, 0 - static_cast<ULONG64>(value));
    } else {
        AppendUnsigned(text, static_cast<ULONG64>(value));
    }
}

void AppendCommasReplaced(VciWString &text, const VciWString &value)
{
    for (char16_t unit : value) {
        text.push_back(unit == u',' ? u'_' : unit);
    }
}

} // namespace

VciErrorRecord::VciErrorRecord(ULONG64 entityId, USHORT errorType, LONG64 errorValue, LONG instructionOffset,
                               USHORT commandCode, VciWString &path, USHORT vciFunc, const ErrorDetails &details)
    : EntityId(entityId), ErrorType(errorType), ErrorValue(errorValue), InstructionOffset(instructionOffset),
      CommandCode(commandCode), PathDetails(std::move(path)), VCIFunc(vciFunc), Details(details)
{
    path.clear();
}

void FormatVciErrorRecord(VciWString &text, const VciErrorRecord &record)
{
    bool first = true;
    auto key = [&](const char *name) {
        if (!first) {
            text.push_back(u',');
        }
        first = false;
        AppendAscii(text, name);
    };
    if (record.EntityId != 0) {
        key("EntityId=");
        AppendUnsigned(text, record.EntityId);
    }
    key("ErrorType=");
    AppendUnsigned(text, record.ErrorType);
    key("ErrorValue=");
    AppendSigned(text, record.ErrorValue);
    if (record.InstructionOffset != -1) {
        key("InstructionOffset=");
        AppendUnsigned(text, static_cast<ULONG>(record.InstructionOffset));
    }
    for (const auto &[name, value] : record.Details) {
        key("Error(");
        AppendCommasReplaced(text, name);
        AppendAscii(text, ")=");
        AppendCommasReplaced(text, value);
    }
    if (record.CommandCode != 0xFFFF) {
        key("CommandCode=");
        AppendUnsigned(text, record.CommandCode);
    }
    key("VCIFunc=");
    AppendUnsigned(text, record.VCIFunc);
    key("PathDetails=");
    text.append(record.PathDetails);
    text.push_back(u';');
}

void LogStream::AppendError(ULONG64 entityId, USHORT errorType, ULONG errorValue, VciWString path, USHORT vciFunc,
                            const InstructionRecord *record, const ErrorDetails &details)
{
    LONG offset = -1;
    USHORT opcode = 0xFFFF;
    if (record != nullptr) {
        offset = static_cast<LONG>(record->Offset);
        opcode = record->Opcode;
        if (entityId == 0) {
            entityId = record->EntityId;
        }
    }
    VciErrorRecord entry(entityId, errorType, static_cast<LONG64>(errorValue), offset, opcode, path, vciFunc, details);
    AppendLogStream(entry);
}

void LogStream::AppendError(ULONG64 entityId, USHORT errorType, ULONG errorValue, USHORT vciFunc,
                            const InstructionRecord *record)
{
    AppendError(entityId, errorType, errorValue, VciWString(), vciFunc, record, MakeErrorDetails());
}

void LogStream::AppendLogStream(const VciErrorRecord &record) noexcept
{
    if (m_Full) {
        return;
    }
    try {
        FormatVciErrorRecord(m_Text, record);
    } catch (...) {
        NTSTATUS status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "AppendLogStream failed with status: %!STATUS!", status);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            m_Full = true;
            return;
        }
    }
    m_Full = IsLogFull();
}

bool LogStream::IsLogFull() const noexcept { return m_Text.size() * sizeof(char16_t) > kFullBytes; }

} // namespace VCI
