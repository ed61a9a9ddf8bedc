#include "runtime/formats/guardrails.h"

#include <sys/sysinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/text/utf.h"

#define QV_TRACE_FACILITY 3
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kFieldCount = 4;
constexpr ULONG kKindRange = 1;
constexpr ULONG kKindMemory = 2; // upper bound is the system limit
constexpr char kDefaultTaskBuffer[] = "20971520";

struct GuardrailRange {
    ULONG Kind;
    ULONG64 Minimum;
    ULONG64 Maximum;
};

constexpr GuardrailRange kRanges[kFieldCount] = {
    {kKindRange, 10, 86400},
    {kKindRange, 5, 100},
    {kKindMemory, QV_GUARDRAILS_MINIMUM_MEMORY, 0},
    {kKindRange, 1, QV_GUARDRAILS_DEFAULT_TASK_BUFFER},
};

// A temporary UTF-8 copy, freed with its tag.
class Utf8Copy {
public:
    ~Utf8Copy()
    {
        if (m_Text != nullptr) {
            ExFreePoolWithTag(m_Text, QV_TAG_UTF8_TEMP);
        }
    }
    NTSTATUS Convert(PCUNICODE_STRING Source) { return UnicodeStringToUTF8String(&m_Text, nullptr, Source); }
    char *Text() const { return m_Text; }

private:
    char *m_Text = nullptr;
};

NTSTATUS ParseField(ULONG position, const char *token, ULONG64 systemLimit, Guardrails *result)
{
    if (*token == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "One of guardrail value is empty");
        return STATUS_INVALID_PARAMETER;
    }
    const char *digits = token;
    while (isspace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    // strtoull would negate "-1" into a huge value that then passes as a
    // memory limit capped to the maximum.
    if (*digits == '-') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input value for %d Guardrail unable to be interpreted", position);
        return STATUS_INVALID_PARAMETER;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(token, &end, 10);
    if (errno == ERANGE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input value for %d Guardrail overflow", position);
        return STATUS_INVALID_PARAMETER;
    }
    if (end == token) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input value for %d Guardrail unable to be interpreted", position);
        return STATUS_INVALID_PARAMETER;
    }
    const GuardrailRange &range = kRanges[position];
    if (range.Kind == kKindMemory) {
        if (value < range.Minimum) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Memory limit (%I64u) below minimum (%I64u)", static_cast<ULONG64>(value),
                     range.Minimum);
            return STATUS_INVALID_PARAMETER;
        }
        if (value > systemLimit) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Memory limit (%I64u) exceeds system max (%I64u), capping to max",
                     static_cast<ULONG64>(value), systemLimit);
            value = systemLimit;
        }
    } else if (value < range.Minimum || value > range.Maximum) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input value for %d Guardrail (%I64u) is invalid", position,
                 static_cast<ULONG64>(value));
        return STATUS_INVALID_PARAMETER;
    }
    SetGuardrailValue(position, value, result);
    return STATUS_SUCCESS;
}

} // namespace

ULONG64 GetSystemMemoryLimit()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get memory status, using fallback limit");
        return QV_GUARDRAILS_FALLBACK_MEMORY_LIMIT;
    }
    ULONG64 total = static_cast<ULONG64>(info.totalram) * info.mem_unit;
    // total * 80 / 100 without overflowing for any total.
    return total / 100 * 80 + total % 100 * 80 / 100;
}

void SetGuardrailValue(ULONG Position, ULONG64 Value, Guardrails *Result)
{
    switch (Position) {
    case 0:
        Result->ScriptArgumentValue = static_cast<ULONG>(Value);
        break;
    case 1:
        Result->CgroupLimitValue = static_cast<ULONG>(Value);
        break;
    case 2:
        Result->MemoryLimit = Value;
        break;
    case 3:
        Result->TaskBufferLimit = Value;
        break;
    default:
        break;
    }
}

NTSTATUS ParseGuardrailsWithSystemLimit(PCUNICODE_STRING Text, PCUNICODE_STRING Delimiters, ULONG64 SystemLimit,
                                        Guardrails *Result)
{
    if (Result == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Result = {};
    if (Text == nullptr || Text->Buffer == nullptr || Text->Length == 0 || Delimiters == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Input!");
        return STATUS_INVALID_PARAMETER;
    }
    Utf8Copy text;
    Utf8Copy delimiters;
    NTSTATUS status = text.Convert(Text);
    if (NT_SUCCESS(status)) {
        status = delimiters.Convert(Delimiters);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const char *tokens[kFieldCount] = {};
    ULONG count = 0;
    char *state = nullptr;
    for (char *token = strtok_r(text.Text(), delimiters.Text(), &state); token != nullptr && count < kFieldCount;
         token = strtok_r(nullptr, delimiters.Text(), &state)) {
        tokens[count++] = token;
    }
    if (count == kFieldCount - 1) {
        tokens[count++] = kDefaultTaskBuffer;
    }
    if (count < kFieldCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Guardrails string is invalid");
        return STATUS_INVALID_PARAMETER;
    }

    for (ULONG position = 0; position < kFieldCount; ++position) {
        status = ParseField(position, tokens[position], SystemLimit, Result);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseGuardrails(PCUNICODE_STRING Text, PCUNICODE_STRING Delimiters, Guardrails *Result)
{
    return ParseGuardrailsWithSystemLimit(Text, Delimiters, GetSystemMemoryLimit(), Result);
}

NTSTATUS GetGuardrailsFromField(PCUNICODE_STRING Field, PCUNICODE_STRING Delimiters, Guardrails *Result)
{
    if (Field == nullptr || Field->Length == 0 || Field->Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event doesn't have guardrails field!");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ParseGuardrails(Field, Delimiters, Result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract the guardrail values");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
