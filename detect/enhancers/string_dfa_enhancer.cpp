#define QV_TRACE_FACILITY 10

#include "detect/enhancers/string_dfa_enhancer.h"

#include <cstring>

#include "core/populate_event.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"

namespace {

constexpr UCHAR kMaxCaptureSlots = 9;
// The longest text a string field holds with its terminator.
constexpr ULONG kMaxStringBytes = QV_MAX_UNICODE_BYTES - sizeof(WCHAR);

// Sets `count` (1 to STRING_DFA_MAX_OUTPUTS) fields in one call: the event
// stores them in order and stops at the first it refuses, as one call per
// field would, for one walk into the event in place of one per field.
NTSTATUS EnhanceFields(IEnhanceEvent *enhance, IEventBus *bus, UCHAR count, const USHORT *ids,
                       const void *const *values)
{
    static_assert(STRING_DFA_MAX_OUTPUTS == 6);
    const ULONG end = 0;
    switch (count) {
    case 1:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], end);
    case 2:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], ULONG{ids[1]}, values[1], end);
    case 3:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], ULONG{ids[1]}, values[1], ULONG{ids[2]}, values[2],
                                         end);
    case 4:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], ULONG{ids[1]}, values[1], ULONG{ids[2]}, values[2],
                                         ULONG{ids[3]}, values[3], end);
    case 5:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], ULONG{ids[1]}, values[1], ULONG{ids[2]}, values[2],
                                         ULONG{ids[3]}, values[3], ULONG{ids[4]}, values[4], end);
    case 6:
        return enhance->EnhanceFieldData(bus, ids[0], values[0], ULONG{ids[1]}, values[1], ULONG{ids[2]}, values[2],
                                         ULONG{ids[3]}, values[3], ULONG{ids[4]}, values[4], ULONG{ids[5]}, values[5],
                                         end);
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

void StringDfaEnhancer::Forget()
{
    m_Config = {};
    m_Configured = false;
    m_Bus = nullptr;
    m_OutputsKnown = false;
    DfaRunCacheFree(m_Cache);
    m_Cache = nullptr;
}

NTSTATUS StringDfaEnhancer::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *bus)
{
    Forget();
    if (config == nullptr || size < sizeof(STRING_DFA_CONFIG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String DFA ConfigSize too small: %Iu < %u", static_cast<size_t>(size),
                 static_cast<unsigned>(sizeof(STRING_DFA_CONFIG)));
        return STATUS_BAD_CONFIGURATION;
    }
    STRING_DFA_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != STRING_DFA_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String DFA enhancer config version mismatch: %u != %u", record.Version,
                 STRING_DFA_CONFIG_VERSION);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.AutomatonSize < STRING_DFA_MIN_AUTOMATON || record.Automaton == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad blob size: %u < %u", record.AutomatonSize, STRING_DFA_MIN_AUTOMATON);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.InputCount < 1 || record.InputCount > STRING_DFA_MAX_INPUTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Configuration field count (%u) is invalid.", record.InputCount);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.OutputCount < 1 || record.OutputCount > STRING_DFA_MAX_OUTPUTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Configuration field count (%u) is invalid.", record.OutputCount);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.InputFields == nullptr || record.OutputFields == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Configuration field count (%u) is invalid.", record.InputCount);
        return STATUS_BAD_CONFIGURATION;
    }
    for (UCHAR i = 0; i < record.InputCount; ++i) {
        USHORT fieldId;
        memcpy(&fieldId, record.InputFields + i, sizeof(fieldId));
        if (fieldId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config field id %u is set to invalid.", i);
            return STATUS_UNKNOWN_FIELD;
        }
        USHORT type;
        if (!EnhancerFieldType(bus, fieldId, &type)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bus has no field data for FieldId: %u", fieldId);
            return STATUS_UNKNOWN_FIELD;
        }
        if (type != ENHANCER_FIELD_TYPE_U32 && type != FIELD_TYPE_LARGE_STRING &&
            (type & ENHANCER_FIELD_STRING_BIT) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type (%u) for FieldId: %u", type, fieldId);
            return STATUS_BAD_FIELD_TYPE;
        }
        m_InputInteger[i] = type == ENHANCER_FIELD_TYPE_U32;
        m_InputLarge[i] = type == FIELD_TYPE_LARGE_STRING;
    }
    for (UCHAR i = 1; i < record.OutputCount; ++i) {
        USHORT fieldId;
        memcpy(&fieldId, record.OutputFields + i, sizeof(fieldId));
        if (fieldId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config field id %u is set to invalid.", i);
            return STATUS_UNKNOWN_FIELD;
        }
        USHORT type;
        if (!EnhancerFieldType(bus, fieldId, &type)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bus has no field data for FieldId: %u", fieldId);
            return STATUS_UNKNOWN_FIELD;
        }
        // Captures are written as text: a field of another kind would read
        // the text's descriptor as its own value.
        if ((type & ENHANCER_FIELD_STRING_BIT) == 0 && type != FIELD_TYPE_LARGE_STRING) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type (%u) for FieldId: %u", type, fieldId);
            return STATUS_BAD_FIELD_TYPE;
        }
        m_OutputLarge[i] = type == FIELD_TYPE_LARGE_STRING;
    }
    USHORT matchField;
    memcpy(&matchField, record.OutputFields, sizeof(matchField));
    // The match value is written as a u64 scalar.
    USHORT matchType;
    if (matchField != 0 && EnhancerFieldType(bus, matchField, &matchType) &&
        ((matchType & (0x8000 | 0x4000 | 0x2000 | 0x0800 | 0x0400)) != 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type (%u) for FieldId: %u", matchType, matchField);
        return STATUS_BAD_FIELD_TYPE;
    }
    if (record.OutputCount == 1 && matchField == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PatternId field must be provided in non-capturing configs.");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto captures = static_cast<UCHAR>(record.OutputCount - 1);
    const NTSTATUS status = DfaValidateConfig(record.Automaton, record.AutomatonSize, captures, captures);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaValidateConfig(captures = %u) failed: %!STATUS!", captures, status);
        return status;
    }
    if (!NT_SUCCESS(DfaRunCacheCreate(record.Automaton, record.AutomatonSize, &m_Cache))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No automaton tables for the String DFA record: runs go uncached.");
        m_Cache = nullptr;
    }
    m_Config = record;
    m_Configured = true;
    m_Bus = bus;
    m_OutputsKnown = bus != nullptr;
    for (UCHAR i = 0; i < record.OutputCount && m_OutputsKnown; ++i) {
        USHORT fieldId;
        memcpy(&fieldId, record.OutputFields + i, sizeof(fieldId));
        if (fieldId == 0) {
            continue; // no match value written
        }
        const MANIFEST_FIELD_ENTRY *entry = bus->GetFieldData(fieldId);
        if (entry == nullptr) {
            m_OutputsKnown = false;
            break;
        }
        MANIFEST_FIELD_ENTRY data;
        memcpy(&data, entry, sizeof(data));
        m_Outputs[i] = {data.Type, data.WireType, bus->GetBaseFieldTypeSize(data.Type)};
    }
    return STATUS_SUCCESS;
}

void StringDfaEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured || event == nullptr) {
        return;
    }
    IEventBus *bus = EnhancerBus(dispatchInfo);
    // Integer inputs become decimal text here, on the stack.
    WCHAR digits[STRING_DFA_MAX_INPUTS][11];
    SIZED_WIDE_BUFFER inputs[STRING_DFA_MAX_INPUTS]{};
    const void *strings[STRING_DFA_MAX_INPUTS]{};
    for (UCHAR i = 0; i < m_Config.InputCount; ++i) {
        USHORT fieldId;
        memcpy(&fieldId, m_Config.InputFields + i, sizeof(fieldId));
        const void *value = event->GetFieldData(fieldId);
        if (value == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Input field string for id %u missing.", fieldId);
            return;
        }
        if (m_InputInteger[i]) {
            ULONG number;
            memcpy(&number, value, sizeof(number));
            UNICODE_STRING text{0, sizeof(digits[i]), digits[i]};
            const NTSTATUS status = RtlIntegerToUnicodeString(number, 10, &text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "RtlIntegerToUnicodeString failed: %!STATUS!.", status);
                return;
            }
            inputs[i] = {text.Length, text.Buffer};
        } else if (m_InputLarge[i]) {
            memcpy(&inputs[i], value, sizeof(inputs[i]));
        } else {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            inputs[i] = {text->Length, text->Buffer};
        }
        strings[i] = &inputs[i];
    }

    // The slots the outputs read; a run that matches resets those it
    // reports, and no slot is read without a match.
    DfaCapture captures[kMaxCaptureSlots];
    for (UCHAR i = 0; i + 1 < m_Config.OutputCount; ++i) {
        captures[i] = {0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
    }
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = static_cast<UCHAR>(m_Config.OutputCount - 1);
    result.Captures = result.CaptureSlotCount != 0 ? captures : nullptr;
    const DfaInputStrings input{DfaInputLargeString, DfaInputValid, m_Config.InputCount, strings};
    NTSTATUS status = m_Cache != nullptr ? DfaFindMatchMultipleLargeStringsCached(&input, m_Cache, &result)
                                         : DfaFindMatchMultipleLargeStrings(&input, m_Config.Automaton, &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatch failed: %!STATUS!.", status);
        return;
    }
    const bool matched = (result.Flags & DfaResultMatched) != 0;
    const ULONG64 matchValue = matched ? result.MatchMask : 0;

    // An event of the configuring bus takes the outputs with what its
    // manifest said of them; any other goes through IEnhanceEvent.
    PopulateEvent *populate = m_OutputsKnown ? PopulateEvent::FromEvent(event) : nullptr;
    if (populate != nullptr && populate->GetBus() != m_Bus) {
        populate = nullptr;
    }
    IEnhanceEvent *enhance = nullptr;
    if (populate == nullptr) {
        enhance = EnhancerQueryEnhance(event, &status);
        if (enhance == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!.",
                     event->GetEventId() & 0xFFFF, status);
            return;
        }
    }
    // The match value, then each capture in order, up to a capture that
    // cannot be read; all of them in one call.
    USHORT ids[STRING_DFA_MAX_OUTPUTS];
    UCHAR outputs[STRING_DFA_MAX_OUTPUTS];
    const void *values[STRING_DFA_MAX_OUTPUTS];
    UNICODE_STRING texts[STRING_DFA_MAX_OUTPUTS];
    SIZED_WIDE_BUFFER wide[STRING_DFA_MAX_OUTPUTS];
    UCHAR count = 0;
    USHORT matchField;
    memcpy(&matchField, m_Config.OutputFields, sizeof(matchField));
    if (matchField != 0) {
        ids[count] = matchField;
        outputs[count] = 0;
        values[count++] = &matchValue;
    }
    // The event copies each captured text into its own storage: no field
    // keeps a view into another.
    for (UCHAR i = 1; i < m_Config.OutputCount; ++i) {
        USHORT fieldId;
        memcpy(&fieldId, m_Config.OutputFields + i, sizeof(fieldId));
        const DfaCapture &capture = captures[i - 1];
        ULONG bytes = 0;
        PWSTR text = nullptr;
        if (matched && capture.StartOffset != DfaCaptureNotSet) {
            if (capture.StartString != capture.EndString || capture.StartString >= m_Config.InputCount ||
                capture.EndOffset == DfaCaptureNotSet || capture.EndOffset < capture.StartOffset ||
                ULONG64{capture.EndOffset} * 2 > inputs[capture.StartString].Length) {
                QV_TRACE(TRACE_LEVEL_ERROR, "StringDfa capture spans multiple input strings.");
                break;
            }
            bytes = (capture.EndOffset - capture.StartOffset) * 2;
            text = inputs[capture.StartString].Buffer + capture.StartOffset;
        }
        ids[count] = fieldId;
        outputs[count] = i;
        if (m_OutputLarge[i]) {
            wide[i] = {bytes, text};
            values[count++] = &wide[i];
        } else {
            const auto length = static_cast<USHORT>(bytes > kMaxStringBytes ? kMaxStringBytes : bytes);
            texts[i] = {length, length, text};
            values[count++] = &texts[i];
        }
    }
    if (populate != nullptr) {
        // EnhanceFieldData's steps: each field in order, stopping at the
        // first the event refuses.
        const EventTypeDescriptor &descriptor = populate->GetDescriptor();
        for (UCHAR k = 0; k < count; ++k) {
            const OutputField &field = m_Outputs[outputs[k]];
            status = populate->SetFieldDataKnown(descriptor.FindFieldIndex(ids[k]), ids[k], field.Type, field.WireType,
                                                 field.Size, values[k]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance field %u (%u of %u fields): %!STATUS!.", ULONG{ids[k]},
                         ULONG{k} + 1, ULONG{count}, status);
                break;
            }
        }
        return;
    }
    status = EnhanceFields(enhance, bus, count, ids, values);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance the match value and captures (%u fields): %!STATUS!.",
                 ULONG{count}, status);
    }
    enhance->Release();
}
