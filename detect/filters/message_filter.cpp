// MessageFilter: record checks, value resolution, the operation table and
// the dynamic automaton channel.

#include "detect/filters/message_filter.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/cc_model.h"
#include "core/class_table.h"
#include "core/collections/cc_interfaces.h"
#include "core/collections/cc_query.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/correlator_query.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/template_telemetry_view.h"
#include "detect/bounding/bounding.h"
#include "detect/bounding/bounding_engine.h"
#include "detect/bounding/bounding_selector.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_validate.h"
#include "detect/model/situational_model.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

template <typename T>
T Rd(const UCHAR *base, ULONG offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}
const UCHAR *RefAt(const UCHAR *base, ULONG offset)
{
    return reinterpret_cast<const UCHAR *>(Rd<ULONG64>(base, offset));
}

USHORT WinTypeOfType(USHORT type)
{
    const UCHAR w = WinTypeOf(type);
    return w == 0xFF ? 0 : w;
}

bool IsUtf16(USHORT type) { return (type & 0x2000) != 0; }
bool IsBuffer(USHORT type) { return (type & 0x4000) != 0; }

// Statuses that only mean absent data: no log line.
bool IsAbsence(NTSTATUS status)
{
    return status == STATUS_NOT_FOUND || status == STATUS_SM_VALUE_ABSENT || status == STATUS_SM_FIELD_ABSENT ||
           status == STATUS_CC_ELEMENT_NOT_FOUND;
}

// The template telemetry's source kind of a dynamic message filter.
constexpr ULONG kTelemetryKind = 2;
std::atomic<bool> g_NoBoundingNoted{false};
std::atomic<bool> g_NoModelNoted{false};

} // namespace

bool MfBounds::Contains(const UCHAR *address, ULONG64 length) const
{
    if (address == nullptr) {
        return length == 0;
    }
    if (Start == nullptr) {
        return true;
    }
    return address >= Start && address <= End && length <= static_cast<ULONG64>(End - address);
}

// Values resolved on the stack; a record of more takes the heap.
constexpr UCHAR kInlineValues = 7;

// One value while an event is evaluated.
struct alignas(16) MfResolved {
    const UCHAR *Data;
    NTSTATUS Status;
    ULONG Length;
    UCHAR Source;
    bool HoldsElement;
    USHORT WinType;
    USHORT Type;
    ULONG OwnedTag;
    // What keeps the data alive.
    IResultSet *ResultSet;
    void *Owned; // pool block (QV_TAG_MESSAGE_FILTER or the correlator's)
    IContextCollection *Collection;
    CC_ELEMENT Element;
    const UCHAR *Path; // CcQuery: the label selection
    ULONG64 Inline;
    const DfaRunCache *Cache; // the automaton's, when Data is one that has it
    // A number's decimal text (at most 11 characters), written before Data
    // points at it.
    WCHAR Text[12];

    // Everything zero (STATUS_SUCCESS, no element, nothing held), in
    // 16-byte stores: the compiler's string instruction for a block this
    // size costs more than the short automaton run an evaluation may be.
    MfResolved()
    {
        using Chunk = char __attribute__((vector_size(16)));
        static_assert(sizeof(MfResolved) % sizeof(Chunk) == 0);
        const Chunk zero = {};
        auto *bytes = reinterpret_cast<char *>(this);
#pragma GCC unroll 16
        for (size_t at = 0; at < sizeof(MfResolved); at += sizeof(Chunk)) {
            memcpy(bytes + at, &zero, sizeof(Chunk));
        }
    }

    void Release()
    {
        ReleaseInterface(ResultSet);
        if (Owned != nullptr) {
            ExFreePoolWithTag(Owned, OwnedTag);
            Owned = nullptr;
        }
        ReleaseInterface(Collection);
        if (HoldsElement) {
            ReleaseCcElementValue(&Element);
            HoldsElement = false;
        }
    }
};

namespace {

// The payload size a source needs at its reference (nested data checked
// separately).
ULONG PayloadSize(UCHAR source)
{
    switch (source) {
    case MF_SOURCE_SM_QUERY:
        return 2 + MF_VALUE_SIZE;
    case MF_SOURCE_FIELD:
    case MF_SOURCE_FIELD_AS_STRING:
        return 4;
    case MF_SOURCE_CONSTANT:
        return 10;
    case MF_SOURCE_INLINE:
    case MF_SOURCE_CHANNEL:
        return 12;
    case MF_SOURCE_CM_QUERY:
        return 25;
    case MF_SOURCE_CC_QUERY:
        return MF_VALUE_SIZE + 18;
    case MF_SOURCE_CC_REFERENCE:
        return MF_VALUE_SIZE + 10;
    case MF_SOURCE_BM_QUERY:
        return 2;
    default:
        return 0;
    }
}

// Every reference of a value inside the bounds; nested values recursively.
bool ValueInBounds(const UCHAR *value, const MfBounds &b, int depth)
{
    const UCHAR source = value[0];
    const UCHAR *p = RefAt(value, 3);
    if (source > MF_SOURCE_BM_QUERY) {
        return true; // refused by source later
    }
    if (p == nullptr || !b.Contains(p, PayloadSize(source)) || depth > 2) {
        return false;
    }
    switch (source) {
    case MF_SOURCE_SM_QUERY:
        return ValueInBounds(p + 2, b, depth + 1);
    case MF_SOURCE_CONSTANT:
        return b.Contains(RefAt(p, 2), Rd<USHORT>(p, 0));
    case MF_SOURCE_INLINE:
        return b.Contains(RefAt(p, 4), Rd<ULONG>(p, 0));
    case MF_SOURCE_CHANNEL: {
        const UCHAR *inner = RefAt(p, 4);
        return inner != nullptr && b.Contains(inner, 12) && b.Contains(RefAt(inner, 4), Rd<ULONG>(inner, 0));
    }
    case MF_SOURCE_CM_QUERY: {
        const USHORT count = Rd<USHORT>(p, 15);
        const UCHAR *keys = RefAt(p, 17);
        if (!b.Contains(keys, ULONG64{count} * MF_VALUE_SIZE)) {
            return false;
        }
        for (USHORT i = 0; i < count; ++i) {
            if (!ValueInBounds(keys + i * MF_VALUE_SIZE, b, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case MF_SOURCE_CC_QUERY: {
        const USHORT count = Rd<USHORT>(p, MF_VALUE_SIZE);
        return ValueInBounds(p, b, depth + 1) && b.Contains(RefAt(p, MF_VALUE_SIZE + 2), ULONG64{count} * 16) &&
               b.Contains(RefAt(p, MF_VALUE_SIZE + 10), ULONG64{count} * 2);
    }
    case MF_SOURCE_CC_REFERENCE: {
        const USHORT count = Rd<USHORT>(p, MF_VALUE_SIZE);
        return ValueInBounds(p, b, depth + 1) && b.Contains(RefAt(p, MF_VALUE_SIZE + 2), ULONG64{count} * 16);
    }
    default:
        return true;
    }
}

USHORT TypeOf(const UCHAR *records, ULONG i) { return Rd<USHORT>(records + i * MF_VALUE_SIZE, 1); }
UCHAR SourceOf(const UCHAR *records, ULONG i) { return records[i * MF_VALUE_SIZE]; }

// The automaton an inline value, or a channel value's default, holds; null
// for other values and for a channel value with no default.
const UCHAR *RecordAutomaton(const UCHAR *value, ULONG *length)
{
    const UCHAR *p = RefAt(value, 3);
    if (value[0] == MF_SOURCE_CHANNEL) {
        p = RefAt(p, 4);
    } else if (value[0] != MF_SOURCE_INLINE) {
        return nullptr;
    }
    *length = Rd<ULONG>(p, 0);
    return *length != 0 ? RefAt(p, 4) : nullptr;
}

NTSTATUS ValidateAutomatonValue(const UCHAR *value)
{
    const UCHAR source = value[0];
    if (source != MF_SOURCE_INLINE && source != MF_SOURCE_CHANNEL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unexpected Source for DFA");
        return STATUS_BAD_CONFIGURATION;
    }
    const UCHAR *p = RefAt(value, 3);
    ULONG length = 0;
    const UCHAR *blob = nullptr;
    if (source == MF_SOURCE_INLINE) {
        length = Rd<ULONG>(p, 0);
        blob = RefAt(p, 4);
    } else {
        const UCHAR *inner = RefAt(p, 4);
        length = Rd<ULONG>(inner, 0);
        blob = RefAt(inner, 4);
        if (length == 0) {
            return STATUS_SUCCESS; // the channel brings it
        }
    }
    if (length <= 40 || blob == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Dfa blob too small. Have: %u. Need: >= %u", length, 41u);
        return STATUS_BAD_CONFIGURATION;
    }
    const NTSTATUS status = DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob), length, 0, DfaMaxCaptures);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaValidateConfig failed: %!STATUS!", status);
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

// The operation's own validator.
bool ValidateOperationValues(UCHAR op, UCHAR count, const UCHAR *v)
{
    switch (op) {
    case 0:
        if (count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount=%u or Operation=%u invalid.", count, op);
            return false;
        }
        return true;
    case 1:
    case 2:
    case 3:
        if (count != 2) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MfValueComparison needs ValueCount=2, not ValueCount=%u", count);
            return false;
        }
        if (TypeOf(v, 0) != TypeOf(v, 1) && !(IsBuffer(TypeOf(v, 0)) && IsBuffer(TypeOf(v, 1)))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Types Value[0].Type=%u and Value[1].Type=%u not compatible", TypeOf(v, 0),
                     TypeOf(v, 1));
            return false;
        }
        return true;
    case 4:
    case 5:
    case 6:
        if (count != 2 || TypeOf(v, 1) != 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ValueCount=%u or Values[1].Type.", count);
            return false;
        }
        return true;
    case 7:
    case 10:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13: {
        const bool contains = op == 7 || op == 10;
        if (count != 2) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     contains ? "MfContains needs ValueCount=2, not ValueCount=%u."
                              : "MfBeginsOrEndsWith needs ValueCount=2, not ValueCount=%u.",
                     count);
            return false;
        }
        const bool wide = IsUtf16(TypeOf(v, 0)) && IsUtf16(TypeOf(v, 1));
        const bool buffers = IsBuffer(TypeOf(v, 0)) && IsBuffer(TypeOf(v, 1));
        const bool buffersAllowed = op == 7 || op == 8 || op == 9;
        if (!wide && buffers && !buffersAllowed) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Operation=%u (case in-sensitive) for buffer type.", op);
            return false;
        }
        if (!wide && !buffers) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Invalid Values[0]->Type=%u or Values[1]->Type=%u for Contains-type operations.", TypeOf(v, 0),
                     TypeOf(v, 1));
            return false;
        }
        return true;
    }
    case 14:
    case 15:
        if (count != 3 || TypeOf(v, 2) != 39) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount, Values[2].Source or DataType invalid for TimeSpan.");
            return false;
        }
        if (TypeOf(v, 0) != 1 || TypeOf(v, 1) != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "A Values[0|1].Type was invalid. Expected Type=%u.", 1u);
            return false;
        }
        return true;
    case 16:
        if (count != 3 || TypeOf(v, 2) != 18) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount or Values[2].Type invalid for Masked operation.");
            return false;
        }
        return true;
    case 17:
    case 18: {
        if (count < 2 || !IsBuffer(TypeOf(v, count - 1))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount or Values[*].Type invalid for StringDfa operation.");
            return false;
        }
        for (UCHAR i = 0; i + 1 < count; ++i) {
            const USHORT type = TypeOf(v, i);
            const bool ok =
                op == 17 ? (IsUtf16(type) || type == 4 || type == 8 || type == 11 || type == 29 || type == 0xC02A)
                         : IsBuffer(type);
            if (!ok) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         op == 17 ? "Values[%d].Type %d invalid for StringDfa operation."
                                  : "Values[%d].Type %d invalid for BinaryDfa operation.",
                         static_cast<int>(i), static_cast<int>(type));
                return false;
            }
        }
        return NT_SUCCESS(ValidateAutomatonValue(v + (count - 1) * MF_VALUE_SIZE));
    }
    case 19:
    case 20: {
        const UCHAR sa = SourceOf(v, 0);
        if (count != 2 || TypeOf(v, 0) != 0x8429 || (sa != 0 && sa != 1 && sa != 8) || TypeOf(v, 1) != 39 ||
            SourceOf(v, 1) != MF_SOURCE_CONSTANT) {
            QV_TRACE(TRACE_LEVEL_ERROR, op == 19
                                            ? "ValueCount or Values Type invalid for CCFormatMatch operation."
                                            : "ValueCount or Values Type invalid for CCFulfillsInterface operation.");
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

NTSTATUS ValidateOperation(const UCHAR *record)
{
    const UCHAR op = record[2];
    const UCHAR count = record[3];
    const UCHAR *v = record + MF_HEADER_SIZE;
    if (op > MF_MAX_OPERATION || count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount=%u or Operation=%u invalid or unexpected.", count, op);
        return STATUS_BAD_CONFIGURATION;
    }
    for (UCHAR i = 0; i < count; ++i) {
        const UCHAR *value = v + i * MF_VALUE_SIZE;
        const UCHAR source = value[0];
        const UCHAR *p = RefAt(value, 3);
        if (source > MF_SOURCE_BM_QUERY) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].Source=%u.", i, source);
            return STATUS_BAD_CONFIGURATION;
        }
        if (p == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u]: no payload.", i);
            return STATUS_BAD_CONFIGURATION;
        }
        switch (source) {
        case MF_SOURCE_SM_QUERY:
            if (p[2] != MF_SOURCE_FIELD && p[2] != MF_SOURCE_CONSTANT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].SmQuery->Parameter.Source=%u.", i, p[2]);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case MF_SOURCE_CM_QUERY: {
            const USHORT keys = Rd<USHORT>(p, 15);
            const UCHAR *fields = RefAt(p, 17);
            for (USHORT k = 0; k < keys; ++k) {
                const UCHAR ks = fields[k * MF_VALUE_SIZE];
                if (ks != MF_SOURCE_FIELD && ks != MF_SOURCE_CONSTANT) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].CmQuery->Field[%u].Source=%u.", i, k, ks);
                    return STATUS_BAD_CONFIGURATION;
                }
            }
            break;
        }
        case MF_SOURCE_CC_QUERY: {
            if (p[0] != MF_SOURCE_FIELD) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].CcQuery->ContextContainer.Source=%u.", i, p[0]);
                return STATUS_BAD_CONFIGURATION;
            }
            const USHORT levels = Rd<USHORT>(p, MF_VALUE_SIZE);
            const UCHAR *flags = RefAt(p, MF_VALUE_SIZE + 10);
            for (USHORT l = 0; l < levels; ++l) {
                if (flags == nullptr || Rd<USHORT>(flags, l * 2U) > 6) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].CcQuery->PathIntoCollection[%u].PathFlags=%u.", i,
                             l, flags != nullptr ? Rd<USHORT>(flags, l * 2U) : 0);
                    return STATUS_BAD_CONFIGURATION;
                }
            }
            break;
        }
        case MF_SOURCE_CC_REFERENCE:
            if (p[0] != MF_SOURCE_FIELD) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].CcReference->ContextContainer.Source=%u.", i, p[0]);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case MF_SOURCE_BM_QUERY:
            if (Rd<USHORT>(p, 0) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Values[%u].BmQuery->QueryType=%u.", i, Rd<USHORT>(p, 0));
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        default:
            break;
        }
    }
    if (!ValidateOperationValues(op, count, v)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Validation for Operation=%u failed.", op);
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

ULONG64 ReadScalar(const MfResolved &value)
{
    ULONG64 out = 0;
    if (value.Data != nullptr) {
        memcpy(&out, value.Data, value.Length < 8 ? value.Length : 8);
    }
    return out;
}

int CompareBytes(const MfResolved &a, const MfResolved &b)
{
    const ULONG common = a.Length < b.Length ? a.Length : b.Length;
    const int order = common != 0 ? memcmp(a.Data, b.Data, common) : 0;
    if (order != 0) {
        return order;
    }
    return a.Length == b.Length ? 0 : (a.Length < b.Length ? -1 : 1);
}

bool EqualIgnoreCase(const UCHAR *a, const UCHAR *b, ULONG bytes)
{
    for (ULONG i = 0; i + 1 < bytes; i += 2) {
        WCHAR x;
        WCHAR y;
        memcpy(&x, a + i, 2);
        memcpy(&y, b + i, 2);
        if (x != y && RtlUpcaseUnicodeChar(x) != RtlUpcaseUnicodeChar(y)) {
            return false;
        }
    }
    return true;
}

// Operations 1 to 3: equal, less and greater, over numbers of 1 to 8 bytes or
// the bytes of strings and buffers.
NTSTATUS CompareOrdered(UCHAR op, const MfResolved &a, const MfResolved &b, UCHAR *answer)
{
    int order = 0;
    if (a.WinType != 11 && a.WinType != 17 && a.WinType != 20) {
        if (a.Length != b.Length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Values[0].Length=%u != Values[0].Length=%u. WinType=%u", a.Length, b.Length,
                     a.WinType);
            return STATUS_PB_MALFORMED;
        }
        if (a.Length != 1 && a.Length != 2 && a.Length != 4 && a.Length != 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected %u-sized data. Operation=%u, Values[0]->WinType=%u.", a.Length, op,
                     a.WinType);
            return STATUS_PB_MALFORMED;
        }
        const ULONG64 x = ReadScalar(a);
        const ULONG64 y = ReadScalar(b);
        order = x == y ? 0 : (x < y ? -1 : 1);
    } else {
        order = CompareBytes(a, b);
    }
    *answer = op == 1 ? order == 0 : op == 2 ? order < 0 : order > 0;
    return STATUS_SUCCESS;
}

// Operations 17 and 18: whether the automaton, the last value, matches the
// others as UTF-16 strings (17) or bytes (18).
NTSTATUS MatchAutomaton(UCHAR op, UCHAR count, const MfResolved *v, UCHAR *answer)
{
    const MfResolved &dfa = v[count - 1];
    if (dfa.Length == 0 || dfa.Data == nullptr) {
        return STATUS_SUCCESS;
    }
    SIZED_WIDE_BUFFER wide[MF_MAX_VALUE_COUNT];
    SIZED_BUFFER bytes[MF_MAX_VALUE_COUNT];
    const void *items[MF_MAX_VALUE_COUNT];
    for (UCHAR i = 0; i + 1 < count; ++i) {
        if (op == 17) {
            wide[i] = {v[i].Length & ~1u, reinterpret_cast<PWSTR>(const_cast<UCHAR *>(v[i].Data))};
            items[i] = &wide[i];
        } else {
            bytes[i] = {v[i].Length, const_cast<PUCHAR>(v[i].Data)};
            items[i] = &bytes[i];
        }
    }
    const DfaInputStrings input{op == 17 ? DfaInputLargeString : DfaInputBinary, DfaInputValid,
                                static_cast<UCHAR>(count - 1), items};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    const auto *header = reinterpret_cast<const DfaHeader *>(dfa.Data);
    NTSTATUS status;
    if (dfa.Cache != nullptr) {
        status = op == 17 ? DfaFindMatchMultipleLargeStringsCached(&input, dfa.Cache, &result)
                          : DfaFindMatchLargeStringsBinaryCached(&input, dfa.Cache, &result);
    } else {
        status = op == 17 ? DfaFindMatchMultipleLargeStrings(&input, header, &result)
                          : DfaFindMatchLargeStringsBinary(&input, header, &result);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatchMultipleLargeStrings failed: %!STATUS!", status);
        return status;
    }
    *answer = (result.Flags & DfaResultMatched) != 0;
    return STATUS_SUCCESS;
}

NTSTATUS EvaluateOperation(UCHAR op, UCHAR count, MfResolved *v, UCHAR *answer)
{
    *answer = 0;
    if (op == 0) {
        if (NT_SUCCESS(v[0].Status)) {
            *answer = 1;
            return STATUS_SUCCESS;
        }
        return v[0].Status; // absence passes silently, unnegated
    }
    for (UCHAR i = 0; i < count; ++i) {
        if (!NT_SUCCESS(v[i].Status)) {
            return STATUS_SM_FIELD_ABSENT;
        }
    }
    MfResolved &a = v[0];
    MfResolved &b = v[1];
    switch (op) {
    case 1:
    case 2:
    case 3:
        return CompareOrdered(op, a, b, answer);
    case 4:
    case 5:
    case 6: {
        if (b.Length < 4) {
            return STATUS_PB_MALFORMED;
        }
        const ULONG limit = Rd<ULONG>(b.Data, 0);
        *answer = op == 4 ? a.Length == limit : op == 5 ? a.Length < limit : a.Length > limit;
        return STATUS_SUCCESS;
    }
    case 7:
    case 10: {
        if (a.WinType == 17) {
            *answer = KmpFindWide(reinterpret_cast<const WCHAR *>(a.Data), a.Length / 2,
                                  reinterpret_cast<const WCHAR *>(b.Data), b.Length / 2, op == 10) >= 0;
        } else {
            *answer = KmpFindBytes(a.Data, a.Length, b.Data, b.Length, false) >= 0;
        }
        return STATUS_SUCCESS;
    }
    case 8:
    case 9:
    case 11:
    case 12:
    case 13: {
        if (a.Length < b.Length) {
            return STATUS_SUCCESS;
        }
        if (op == 13 && a.Length != b.Length) {
            return STATUS_SUCCESS;
        }
        const bool end = op == 9 || op == 12;
        const UCHAR *at = end ? a.Data + (a.Length - b.Length) : a.Data;
        if (b.Length == 0) {
            *answer = 1;
        } else if (op >= 11) {
            *answer = a.WinType == 17 ? EqualIgnoreCase(at, b.Data, b.Length) : memcmp(at, b.Data, b.Length) == 0;
        } else {
            *answer = memcmp(at, b.Data, b.Length) == 0;
        }
        return STATUS_SUCCESS;
    }
    case 14:
    case 15: {
        if (a.Length != 8 || b.Length != 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Values[0].Length=%x or Values[1].Length=%x isn't %x.", a.Length, b.Length, 8u);
            return STATUS_PB_MALFORMED;
        }
        const ULONG64 x = ReadScalar(a);
        const ULONG64 y = ReadScalar(b);
        const ULONG64 span = ReadScalar(v[2]);
        if (x == y) {
            *answer = 1;
        } else if (op == 15 && y < x) {
            *answer = 0;
        } else {
            const ULONG64 distance = x < y ? y - x : x - y;
            *answer = distance / 10000 <= span;
        }
        return STATUS_SUCCESS;
    }
    case 16: {
        if (a.Length != b.Length || (a.Length != 1 && a.Length != 2 && a.Length != 4 && a.Length != 8)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Values[0].Length=%x != Values[1].Length=%x, unexpected.", a.Length, b.Length);
            return STATUS_PB_MALFORMED;
        }
        ULONG64 mask = ReadScalar(v[2]);
        if (a.Length < 8) {
            mask &= (1ull << (a.Length * 8)) - 1;
        }
        *answer = ((ReadScalar(a) ^ ReadScalar(b)) & mask) == 0;
        return STATUS_SUCCESS;
    }
    case 17:
    case 18:
        return MatchAutomaton(op, count, v, answer);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

// ---- Object ---------------------------------------------------------------------

MessageFilter::~MessageFilter()
{
    ReleaseInterface(m_Model);
    ReleaseChannel();
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

void MessageFilter::ReleaseChannel()
{
    if (m_Handle != nullptr && m_Registration != nullptr) {
        m_Registration->UnregisterChannelNotification(m_Handle);
    }
    m_Handle = nullptr;
    ReleaseInterface(m_Registration);
    if (m_TelemetrySource != nullptr && m_Telemetry != nullptr) {
        m_Telemetry->UnregisterTemplateTelemetrySource(m_TelemetrySource);
    }
    m_TelemetrySource = nullptr;
    ReleaseInterface(m_Telemetry);
    m_ChannelCache.reset(); // before the blob it was built from
    if (m_ChannelCopy != nullptr) {
        ExFreePoolWithTag(m_ChannelCopy, QV_TAG_MESSAGE_FILTER);
        m_ChannelCopy = nullptr;
    }
    m_Automaton = nullptr;
    m_AutomatonLength = 0;
}

NTSTATUS MessageFilter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventFilter:
        return GiveInterface(static_cast<IEventFilter *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_IMessageFilterReserved:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS MessageFilter::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_SituationalModel || interfaceId != IID_ISituationalModel || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ClassId(%08x) or InterfaceId(%08x).", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *model = static_cast<ISituationalModel *>(interfacePointer);
    model->AddRef();
    ReleaseInterface(m_Model);
    m_Model = model;
    return STATUS_SUCCESS;
}

void MessageFilter::AbortSetConfiguration() { ReleaseInterface(m_Model); }

NTSTATUS MessageFilter::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *)
{
    return Configure(config, size, MfBounds{}, true);
}

NTSTATUS MessageFilter::Configure(const void *config, SIZE_T size, const MfBounds &bounds, bool registerChannel)
{
    const auto *record = static_cast<const UCHAR *>(config);
    NTSTATUS status = STATUS_SUCCESS;
    // The record is immutable once configured: evaluations on the bus
    // threads read it without a lock.
    if (m_Configured.load(std::memory_order_acquire)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Message filter is configured already: %!STATUS!", STATUS_INVALID_DEVICE_STATE);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (record == nullptr || size < MF_HEADER_SIZE + MF_VALUE_SIZE || record[0] != MF_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ConfigSize=%Ix or config->Version", static_cast<size_t>(size), 0);
        status = STATUS_VERSION_MISMATCH;
    } else if (record[3] == 0 || record[3] > MF_MAX_VALUE_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ValueCount=%u. 0 or > max=%u; check MF_MAX_VALUE_COUNT?", record[3],
                 MF_MAX_VALUE_COUNT);
        status = STATUS_VERSION_MISMATCH;
    } else if (size < MF_HEADER_SIZE + MF_VALUE_SIZE * SIZE_T{record[3]}) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid filter config; ValueCount=%u too large (ConfigSize=%Ix)", record[3],
                 static_cast<size_t>(size));
        status = STATUS_VERSION_MISMATCH;
    }
    if (NT_SUCCESS(status)) {
        for (UCHAR i = 0; i < record[3]; ++i) {
            if (!ValueInBounds(record + MF_HEADER_SIZE + i * MF_VALUE_SIZE, bounds, 0)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Values[%u] refers outside the configuration.", i);
                status = STATUS_BAD_CONFIGURATION;
                break;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = ValidateOperation(record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MfValidateOperation failed: %!STATUS!.", status);
        }
    }
    const bool dynamic = NT_SUCCESS(status) && SourceOf(record + MF_HEADER_SIZE, record[3] - 1) == MF_SOURCE_CHANNEL;
    if (dynamic) {
        if (!m_LockReady) {
            status = m_Lock.Initialize();
            m_LockReady = NT_SUCCESS(status);
        }
        ReleaseChannel();
        const ULONG channel = Rd<ULONG>(RefAt(record + MF_HEADER_SIZE + (record[3] - 1) * MF_VALUE_SIZE, 3), 0);
        if (NT_SUCCESS(status) && registerChannel) {
            status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager,
                                                        IID_IChannelNotificationRegistration,
                                                        reinterpret_cast<void **>(&m_Registration));
            if (!NT_SUCCESS(status) || m_Registration == nullptr) {
                m_Registration = nullptr;
                status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
            } else if (!NT_SUCCESS(status = m_Registration->RegisterChannelNotification(channel, this, &m_Handle))) {
                m_Handle = nullptr;
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel notification! %!STATUS!", status);
            }
            if (NT_SUCCESS(status)) {
                status = ComponentContextOps.CreateInstance(GetContext(), CLID_TemplateTelemetryActor,
                                                            IID_ITemplateTelemetry,
                                                            reinterpret_cast<void **>(&m_Telemetry));
                if (!NT_SUCCESS(status) || m_Telemetry == nullptr) {
                    m_Telemetry = nullptr;
                    status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get TemplateTelemetryActor instance: %!STATUS!", status);
                } else if (!NT_SUCCESS(status = m_Telemetry->RegisterTemplateTelemetrySource(channel, kTelemetryKind,
                                                                                             &m_TelemetrySource))) {
                    m_TelemetrySource = nullptr;
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register template telemetry source: %!STATUS!", status);
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        ReleaseChannel();
        if (m_LockReady) {
            m_Lock.Destroy();
            m_LockReady = false;
        }
        return status;
    }
    m_Record = record;
    m_Operation = record[2];
    m_Count = record[3];
    m_Negate = (record[1] & 1) != 0;
    m_Dynamic = dynamic;
    m_RecordCache.reset();
    if (m_Operation == 17 || m_Operation == 18) {
        ULONG length = 0;
        if (const UCHAR *blob = RecordAutomaton(record + MF_HEADER_SIZE + (m_Count - 1) * MF_VALUE_SIZE, &length)) {
            m_RecordCache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(blob), length);
        }
    }
    m_Configured.store(true, std::memory_order_release);
    return STATUS_SUCCESS;
}

ComponentContext *MessageFilter::ContextOf(const EVENT_DISPATCH_INFO *info)
{
    if (info != nullptr && info->Bus != nullptr && info->Bus->GetContext() != nullptr) {
        return info->Bus->GetContext();
    }
    return GetContext();
}

// ---- Values -------------------------------------------------------------------------

NTSTATUS MessageFilter::ResolveSmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *p, MfResolved *out)
{
    if (m_Model == nullptr) {
        // Never handed the model: the value fails, as any failed query.
        if (!g_NoModelNoted.exchange(true)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Query failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        }
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = ComponentContextOps.CreateInstance(ContextOf(info), CLID_ResultSet, IID_IResultSet,
                                                         reinterpret_cast<void **>(&out->ResultSet));
    if (!NT_SUCCESS(status)) {
        out->ResultSet = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ResultSet: %!STATUS!", status);
        return status;
    }
    MfResolved parameter;
    status = Resolve(info, event, p + 2, &parameter);
    if (!NT_SUCCESS(status)) {
        parameter.Release();
        return status;
    }
    const USHORT queryId = Rd<USHORT>(p, 0);
    const SM_PARAMETER argument{parameter.Data, parameter.Length};
    status = m_Model->QueryById(&queryId, 1, &argument, 1, out->ResultSet);
    parameter.Release();
    const void *value = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed: %!STATUS!", status);
    } else if (out->ResultSet->GetRowCount() == 0) {
        status = STATUS_NOT_FOUND;
    } else if (out->ResultSet->GetRowCount() != 1 || out->ResultSet->GetColumnCount() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRowCount()=%u, GetColumnCount()=%u. Both != 1, unexpected.",
                 out->ResultSet->GetRowCount(), out->ResultSet->GetColumnCount());
        status = STATUS_VERSION_MISMATCH;
    } else if (!NT_SUCCESS(status = out->ResultSet->SetCurrentRow(0))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetCurrentRow(0) failed: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = out->ResultSet->GetAttribute(0, &value, &length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAttributeByColumn(0) failed: %!STATUS!", status);
    } else if (value == nullptr || length == 0) {
        status = STATUS_SM_VALUE_ABSENT;
    } else {
        out->Data = static_cast<const UCHAR *>(value);
        out->Length = length;
    }
    return status;
}

NTSTATUS MessageFilter::ResolveCmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *p, MfResolved *out)
{
    ICorrelatorQuery *query = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(ContextOf(info), CLID_CorrelatorManager, IID_ICorrelatorQuery,
                                                         reinterpret_cast<void **>(&query));
    if (!NT_SUCCESS(status) || query == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ICorrelatorQuery: %!STATUS!", status);
        return status;
    }
    const UCHAR kind = p[0];
    const ULONG64 id = Rd<ULONG64>(p, 1);
    const USHORT lookup = Rd<USHORT>(p, 9);
    const USHORT index = Rd<USHORT>(p, 11);
    const USHORT dimension = Rd<USHORT>(p, 13);
    const USHORT count = Rd<USHORT>(p, 15);
    const UCHAR *fields = RefAt(p, 17);
    std::vector<MfResolved> resolved(count);
    std::vector<CORRELATOR_KEY_VALUE> keys(count);
    for (USHORT i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = Resolve(info, event, fields + i * MF_VALUE_SIZE, &resolved[i]);
        keys[i] = {resolved[i].WinType, resolved[i].Data, resolved[i].Length};
    }
    const CORRELATOR_BUS_CONTEXT bus{info != nullptr ? info->Bus : nullptr};
    if (NT_SUCCESS(status)) {
        switch (kind) {
        case 0: {
            bool exists = false;
            status = query->QueryExists(&bus, id, lookup, count, keys.data(), &exists);
            if (status == STATUS_NOT_FOUND) {
                status = STATUS_SUCCESS; // a missing instance answers false
            } else if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Exists Query failed: %!STATUS!", status);
            }
            out->Inline = exists ? 1 : 0;
            out->Length = 1;
            out->WinType = 2;
            break;
        }
        case 1: {
            SHORT state = 0;
            status = query->QueryState(&bus, id, lookup, count, keys.data(), &state);
            if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "State Query failed: %!STATUS!", status);
            }
            out->Inline = static_cast<USHORT>(state);
            out->Length = 2;
            out->WinType = 18;
            break;
        }
        case 2:
            status = query->QueryAccumulator(&bus, id, lookup, count, keys.data(), index, &out->Inline);
            if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator Query failed: %!STATUS!", status);
            }
            out->Length = 8;
            out->WinType = 8;
            break;
        case 3: {
            SHORT type = 0;
            void *data = nullptr;
            ULONG length = 0;
            status = query->QueryData(&bus, id, lookup, count, keys.data(), index, dimension, &type, &data, &length);
            if (NT_SUCCESS(status)) {
                out->Owned = data;
                out->OwnedTag = QV_TAG_CORRELATOR_QUERY_DATA;
                out->Data = static_cast<const UCHAR *>(data);
                out->Length = length;
                out->WinType = WinTypeOfType(static_cast<USHORT>(type));
            } else if (status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Data Query index %d slot %d lookup %d Container %I64x failed: %!STATUS!",
                         static_cast<int>(index), static_cast<int>(dimension), static_cast<int>(lookup),
                         static_cast<unsigned long long>(id), status);
            }
            break;
        }
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown CmQuery->QueryType: %d", static_cast<int>(kind));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    for (MfResolved &value : resolved) {
        value.Release();
    }
    query->Release();
    if (NT_SUCCESS(status) && out->Data == nullptr) {
        out->Data = reinterpret_cast<const UCHAR *>(&out->Inline);
    }
    return status;
}

NTSTATUS MessageFilter::ResolveCcReference(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *p,
                                           MfResolved *out)
{
    MfResolved container;
    NTSTATUS status = Resolve(info, event, p, &container);
    if (!NT_SUCCESS(status)) {
        container.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "ContextContainer query returned %!STATUS!", status);
        return status;
    }
    if (container.WinType != BM_WT_CONTEXT_COLLECTION || container.Length < 8) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Expected eWTCONTEXT_COLLECTIONS got type %d", static_cast<int>(container.WinType));
        container.Release();
        return STATUS_INVALID_PARAMETER;
    }
    IContextCollection *collection = nullptr;
    memcpy(&collection, container.Data, sizeof(collection));
    container.Release();
    if (collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContextCollection is null");
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT count = Rd<USHORT>(p, MF_VALUE_SIZE);
    const UCHAR *elements = RefAt(p, MF_VALUE_SIZE + 2);
    std::vector<BmPathElement> path(count);
    for (USHORT i = 0; i < count; ++i) {
        const UCHAR *e = elements + i * 16U;
        path[i] = {Rd<USHORT>(e, 0), Rd<ULONG>(e, 2), Rd<USHORT>(e, 6), Rd<ULONG64>(e, 8)};
    }
    const BmCcSelector selector{count, path.data(), nullptr};
    USHORT pathFlags[8];
    const USHORT *table = info != nullptr ? info->LoopIndexes : nullptr;
    for (ULONG i = 0; i < 8; ++i) {
        pathFlags[i] = table != nullptr && i < EVENT_LOOP_LEVELS ? table[i] : 0xFFFF;
    }
    BmCcValue value{};
    USHORT winType = 0;
    status =
        GetElementAtSelector(collection, &selector, pathFlags, ContextOf(info), &value, &winType, nullptr, nullptr);
    if (status == STATUS_CC_ELEMENT_NOT_FOUND) {
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetElementAtSelector failed %!STATUS!", status);
        return status;
    }
    // The element stays referenced while the value is in use.
    out->Element = CcMakeElement(value.Kind, value.Value);
    AddRefCcElementValue(&out->Element);
    out->HoldsElement = true;
    switch (value.Kind) {
    case 1:
    case 2:
        out->Inline = value.Value & 0xFF;
        out->Length = 1;
        break;
    case 3:
    case 4:
        out->Inline = value.Value & 0xFFFF;
        out->Length = 2;
        break;
    case 5:
    case 6:
        out->Inline = value.Value & 0xFFFFFFFF;
        out->Length = 4;
        break;
    case 7:
    case 8:
        out->Inline = value.Value;
        out->Length = 8;
        break;
    case CcElementSizedBuffer:
        out->Data = out->Element.Buffer != nullptr ? out->Element.Buffer->m_Buffer.Data : nullptr;
        out->Length = out->Element.Buffer != nullptr ? out->Element.Buffer->m_Buffer.Size : 0;
        out->WinType = 11;
        return STATUS_SUCCESS;
    case CcElementUnicodeString:
        out->Data = out->Element.String != nullptr
                        ? reinterpret_cast<const UCHAR *>(out->Element.String->m_String.Buffer)
                        : nullptr;
        out->Length = out->Element.String != nullptr ? out->Element.String->m_String.Length : 0;
        out->WinType = 17;
        return STATUS_SUCCESS;
    case CcElementCollection:
        out->Inline = value.Value;
        out->Length = 8;
        out->WinType = BM_WT_CONTEXT_COLLECTION;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    out->Data = reinterpret_cast<const UCHAR *>(&out->Inline);
    return STATUS_SUCCESS;
}

NTSTATUS MessageFilter::ResolveBmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *p, MfResolved *out)
{
    if (Rd<USHORT>(p, 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unkonwn bm query type %d", static_cast<int>(Rd<USHORT>(p, 0)));
        return STATUS_INVALID_PARAMETER;
    }
    out->Length = 2;
    out->WinType = 18;
    out->Data = reinterpret_cast<const UCHAR *>(&out->Inline);
    IBoundingManager *manager = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(ContextOf(info), CLID_BoundingManager, IID_IBoundingManager,
                                                         reinterpret_cast<void **>(&manager));
    if (!NT_SUCCESS(status) || manager == nullptr) {
        // Without a bounding manager no selector covers the event.
        if (!g_NoBoundingNoted.exchange(true)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IBoundingManager: %!STATUS!", status);
        }
        out->Inline = 1;
        return STATUS_SUCCESS;
    }
    BoundingDecision decision{};
    status = manager->GetBoundingDecision(info != nullptr ? info->Bus : nullptr, event, 0, 1, 0, &decision);
    manager->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get bounding decision: %!STATUS!", status);
        return status;
    }
    out->Inline = decision.Kind == BOUNDING_KIND_NOT_COVERED ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS MessageFilter::Resolve(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *value, MfResolved *out)
{
    out->Source = value[0];
    out->Type = Rd<USHORT>(value, 1);
    out->WinType = WinTypeOfType(out->Type);
    const UCHAR *p = RefAt(value, 3);
    NTSTATUS status = STATUS_SUCCESS;
    switch (out->Source) {
    case MF_SOURCE_SM_QUERY:
        status = ResolveSmQuery(info, event, p, out);
        break;
    case MF_SOURCE_FIELD:
    case MF_SOURCE_FIELD_AS_STRING: {
        const USHORT fieldId = Rd<USHORT>(p, 2);
        const void *field = event != nullptr ? event->GetFieldData(fieldId) : nullptr;
        if (field == nullptr) {
            status = STATUS_NOT_FOUND;
            break;
        }
        // A value read through a pointer (string, buffer, collection) only
        // from a field the bus says is stored that way: the record's Type
        // alone would turn a number into an address.
        constexpr USHORT kHeld = 0x2000 | 0x4000 | 0x0400 | 0x0800;
        const bool collection = out->WinType == BM_WT_CONTEXT_COLLECTION;
        if (out->Source == MF_SOURCE_FIELD && ((out->Type & kHeld) != 0 || collection)) {
            IEventBus *bus = info != nullptr ? info->Bus : nullptr;
            USHORT actual = 0;
            if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(fieldId, &actual)) ||
                (actual & kHeld) != (out->Type & kHeld) || (collection && (actual & 0x0400) == 0)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Field %u is not of Type %x", static_cast<unsigned>(fieldId),
                         static_cast<unsigned>(out->Type));
                status = STATUS_BAD_FIELD_TYPE;
                break;
            }
        }
        if (out->Source == MF_SOURCE_FIELD_AS_STRING) {
            LONG number = 0;
            if (out->Type == 8 || out->Type == 4) {
                memcpy(&number, field, 4);
            } else if (out->Type == 11 || out->Type == 29) {
                // Unsigned, as the matchers render these: a port above
                // 32767 is no negative number.
                USHORT small = 0;
                memcpy(&small, field, 2);
                number = small;
            } else {
                status = STATUS_PB_MALFORMED;
                break;
            }
            char text[sizeof(out->Text) / sizeof(WCHAR)];
            int length = snprintf(text, sizeof(text), "%d", static_cast<int>(number));
            length = length < 0 ? 0 : (length < static_cast<int>(sizeof(text)) ? length : sizeof(text) - 1);
            for (int i = 0; i < length; ++i) {
                out->Text[i] = static_cast<WCHAR>(text[i]);
            }
            out->Data = reinterpret_cast<const UCHAR *>(out->Text);
            out->Length = static_cast<ULONG>(length) * 2;
            out->WinType = 17;
            break;
        }
        if (IsUtf16(out->Type)) {
            UNICODE_STRING text;
            memcpy(&text, field, sizeof(text));
            out->Data = reinterpret_cast<const UCHAR *>(text.Buffer);
            out->Length = text.Buffer != nullptr ? text.Length : 0;
        } else if (IsBuffer(out->Type)) {
            SIZED_BUFFER buffer;
            memcpy(&buffer, field, sizeof(buffer));
            out->Data = buffer.Data;
            out->Length = buffer.Data != nullptr ? buffer.Size : 0;
        } else {
            out->Data = static_cast<const UCHAR *>(field);
            out->Length = Rd<USHORT>(p, 0);
            if (out->Length > 8) {
                out->Length = 8; // a scalar field stores at most 8 bytes
            }
        }
        break;
    }
    case MF_SOURCE_CONSTANT:
        out->Length = Rd<USHORT>(p, 0);
        out->Data = RefAt(p, 2);
        break;
    case MF_SOURCE_INLINE:
        out->Length = Rd<ULONG>(p, 0);
        out->Data = RefAt(p, 4);
        break;
    case MF_SOURCE_CHANNEL: {
        const UCHAR *inner = RefAt(p, 4);
        out->Length = Rd<ULONG>(inner, 0);
        out->Data = RefAt(inner, 4);
        break;
    }
    case MF_SOURCE_CM_QUERY:
        status = ResolveCmQuery(info, event, p, out);
        break;
    case MF_SOURCE_CC_QUERY: {
        MfResolved container;
        status = Resolve(info, event, p, &container);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ContextContainer query returned %!STATUS!", status);
        } else if (container.WinType != BM_WT_CONTEXT_COLLECTION || container.Length < 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Expected eWTCONTEXT_COLLECTION got type %d",
                     static_cast<int>(container.WinType));
            status = STATUS_INVALID_PARAMETER;
        } else {
            IContextCollection *collection = nullptr;
            memcpy(&collection, container.Data, sizeof(collection));
            if (collection != nullptr) {
                collection->AddRef();
            }
            out->Collection = collection;
            out->Path = p + MF_VALUE_SIZE;
        }
        container.Release();
        break;
    }
    case MF_SOURCE_CC_REFERENCE:
        status = ResolveCcReference(info, event, p, out);
        break;
    case MF_SOURCE_BM_QUERY:
        status = ResolveBmQuery(info, event, p, out);
        break;
    default:
        status = STATUS_BAD_CONFIGURATION;
        break;
    }
    if (NT_SUCCESS(status) && (out->Type == 2 || out->Type == 5 || out->Type == 10) && out->Data != nullptr &&
        out->Length >= 8) {
        out->Length = 8;
    }
    out->Status = status;
    if (!NT_SUCCESS(status)) {
        out->Data = nullptr;
    }
    return status;
}

// ---- Evaluation ------------------------------------------------------------------------

namespace {

struct CcFilterContext {
    UCHAR Operation;
    UCHAR Count;
    MfResolved *Values;
    ULONG Which;
};

NTSTATUS CcElementFilter(void *context, const CC_ELEMENT *element, USHORT winType, UCHAR *result)
{
    auto *c = static_cast<CcFilterContext *>(context);
    MfResolved saved = c->Values[c->Which];
    MfResolved &slot = c->Values[c->Which];
    slot = MfResolved{};
    slot.Type = saved.Type;
    slot.WinType = winType;
    switch (element->Kind) {
    case CcElementSizedBuffer:
        slot.Data = element->Buffer != nullptr ? element->Buffer->m_Buffer.Data : nullptr;
        slot.Length = element->Buffer != nullptr ? element->Buffer->m_Buffer.Size : 0;
        break;
    case CcElementUnicodeString:
        slot.Data = element->String != nullptr ? reinterpret_cast<const UCHAR *>(element->String->m_String.Buffer)
                                               : nullptr;
        slot.Length = element->String != nullptr ? element->String->m_String.Length : 0;
        slot.WinType = 17;
        break;
    default: {
        static constexpr UCHAR widths[] = {0, 1, 1, 2, 2, 4, 4, 8, 8};
        if (element->Kind == 0 || element->Kind > 8) {
            c->Values[c->Which] = saved;
            return STATUS_NOT_SUPPORTED;
        }
        slot.Inline = element->Value;
        slot.Data = reinterpret_cast<const UCHAR *>(&slot.Inline);
        slot.Length = widths[element->Kind];
        break;
    }
    }
    UCHAR answer = 0;
    const NTSTATUS status = EvaluateOperation(c->Operation, c->Count, c->Values, &answer);
    c->Values[c->Which] = saved;
    *result = NT_SUCCESS(status) ? answer : 0;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS MessageFilter::EvaluateCcQuery(const EVENT_DISPATCH_INFO *info, MfResolved *values, ULONG which, UCHAR *answer)
{
    MfResolved &query = values[which];
    if (query.Collection == nullptr || query.Path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context Collection field is null");
        return STATUS_INVALID_PARAMETER;
    }
    CcQuery path;
    memcpy(&path, query.Path, sizeof(path));
    if (path.LevelCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No Element specified to query");
        return STATUS_INVALID_PARAMETER;
    }
    CcFilterContext context{m_Operation, m_Count, values, which};
    CcQueryTraversal traversal;
    BOOLEAN result = FALSE;
    const NTSTATUS status = traversal.Run(ContextOf(info), query.Collection, &path, CcElementFilter, &context, &result);
    *answer = NT_SUCCESS(status) && result ? 1 : 0;
    return status;
}

NTSTATUS MessageFilter::Evaluate(const EVENT_DISPATCH_INFO *info, MfResolved *values, UCHAR *answer)
{
    *answer = 0;
    if (m_Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValueCount=0 unexpected and invalid.");
        return STATUS_VERSION_MISMATCH;
    }
    for (ULONG i = 0; i < m_Count && i < 2; ++i) {
        if (values[i].Source == MF_SOURCE_CC_QUERY) {
            if (!NT_SUCCESS(values[i].Status)) {
                return values[i].Status;
            }
            return EvaluateCcQuery(info, values, i, answer);
        }
    }
    if (m_Operation == 19 || m_Operation == 20) {
        if (!NT_SUCCESS(values[0].Status) || !NT_SUCCESS(values[1].Status)) {
            return STATUS_SM_FIELD_ABSENT;
        }
        IContextCollection *collection = nullptr;
        if (values[0].Data == nullptr || values[0].Length < 8 || values[1].Length < 8) {
            return STATUS_INVALID_PARAMETER;
        }
        memcpy(&collection, values[0].Data, sizeof(collection));
        if (collection == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG64 wanted = ReadScalar(values[1]);
        if (m_Operation == 19) {
            *answer = collection->GetFormatId() == wanted;
        } else {
            *answer = collection->FulfillsInterface(ContextOf(info), wanted) ? 1 : 0;
        }
        return STATUS_SUCCESS;
    }
    return EvaluateOperation(m_Operation, m_Count, values, answer);
}

UCHAR MessageFilter::Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event)
{
    NTSTATUS status = STATUS_SUCCESS;
    return FilterWithStatus(dispatchInfo, event, &status);
}

UCHAR MessageFilter::FilterWithStatus(const EVENT_DISPATCH_INFO *info, IEvent *event, NTSTATUS *outStatus)
{
    *outStatus = STATUS_UNSUCCESSFUL;
    if (!m_Configured.load(std::memory_order_acquire)) {
        return 0;
    }
    const bool locked = m_Dynamic && m_LockReady;
    if (locked) {
        // The lock prefers readers: a waiting swap goes first, or a steady
        // stream of evaluations would keep it out for good.
        while (m_SwapsWaiting.load(std::memory_order_acquire) != 0) {
            sched_yield();
        }
        m_Lock.AcquireShared();
    }
    // Only the values the record has (and at least the three an operation
    // may name) are set up: zeroing seven would cost a short automaton run
    // more than its scan.
    alignas(MfResolved) UCHAR storage[kInlineValues * sizeof(MfResolved)];
    std::vector<MfResolved> more;
    MfResolved *values = reinterpret_cast<MfResolved *>(storage);
    if (m_Count > kInlineValues) {
        more.resize(m_Count);
        values = more.data();
    } else {
        for (UCHAR i = 0; i < kInlineValues && (i < m_Count || i < 3); ++i) {
            new (&values[i]) MfResolved();
        }
    }
    const UCHAR *records = m_Record + MF_HEADER_SIZE;
    for (UCHAR i = 0; i < m_Count; ++i) {
        const UCHAR *value = records + i * MF_VALUE_SIZE;
        if (m_Dynamic && i + 1 == m_Count && m_Automaton != nullptr) {
            values[i].Source = MF_SOURCE_CHANNEL;
            values[i].Type = Rd<USHORT>(value, 1);
            values[i].WinType = WinTypeOfType(values[i].Type);
            values[i].Data = m_Automaton;
            values[i].Length = m_AutomatonLength;
            values[i].Cache = CacheOf(m_Automaton);
            continue;
        }
        (void)Resolve(info, event, value, &values[i]);
    }
    if (m_Operation == 17 || m_Operation == 18) {
        MfResolved &automaton = values[m_Count - 1];
        if (automaton.Cache == nullptr && automaton.Data != nullptr &&
            (automaton.Source == MF_SOURCE_INLINE || automaton.Source == MF_SOURCE_CHANNEL)) {
            automaton.Cache = CacheOf(automaton.Data);
        }
    }
    UCHAR answer = 0;
    const NTSTATUS status = Evaluate(info, values, &answer);
    if (NT_SUCCESS(status)) {
        answer = m_Negate ? !answer : answer;
    } else {
        answer = 0;
        if (!IsAbsence(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "MfEvaluateFilterOperation failed: %!STATUS!, op = %x, event = %x, wintype0 = %d, wintype1 = %d",
                     status, m_Operation, event != nullptr ? event->GetEventId() : 0u,
                     static_cast<int>(values[0].WinType), m_Count > 1 ? static_cast<int>(values[1].WinType) : 0);
        }
    }
    if (m_TelemetrySource != nullptr) {
        (void)m_Telemetry->RecordTemplateEvaluation(m_TelemetrySource, answer != 0);
    }
    for (UCHAR i = 0; i < m_Count; ++i) {
        values[i].Release();
    }
    if (locked) {
        m_Lock.ReleaseShared();
    }
    *outStatus = status;
    return answer;
}

// ---- Channel -----------------------------------------------------------------------------

NTSTATUS MessageFilter::OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    return AcceptChannelFile(channel, content, size);
}

NTSTATUS MessageFilter::AcceptChannelFile(ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size < GENERIC_CHANNEL_FILE_HEADER_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContentSize is out of boundaries %llu", static_cast<unsigned long long>(size));
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Configured.load(std::memory_order_acquire) || !m_Dynamic || !m_LockReady) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Operation not defined for non-dynamic channel");
        return STATUS_INVALID_DEVICE_STATE;
    }
    void *copy = ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_MESSAGE_FILTER);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate dynp data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, content, size);
    const USHORT type = Rd<USHORT>(static_cast<const UCHAR *>(copy), 10);
    if (type != DfaChannelStringDfa && type != DfaChannelStringDfaAlternate) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported format id %d.", static_cast<int>(type));
        ExFreePoolWithTag(copy, QV_TAG_MESSAGE_FILTER);
        return STATUS_NOT_SUPPORTED;
    }
    static constexpr ULONG versions[] = {6, 5, 4, 3};
    const UCHAR *entry = FixupAndValidateStringDfaBlob(size, copy, 4, versions, type);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fixup and validation of DFA blob failed.");
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            (void)errors->ReportError(CLID_MessageFilter, STATUS_REPORT_CONTENT_SIZE, 0, 1042, channel,
                                      Rd<ULONG>(static_cast<const UCHAR *>(content), 16), 1, nullptr);
        }
        ExFreePoolWithTag(copy, QV_TAG_MESSAGE_FILTER);
        return STATUS_BAD_CONFIGURATION;
    }
    if (m_Record == nullptr || SourceOf(m_Record + MF_HEADER_SIZE, m_Count - 1) != MF_SOURCE_CHANNEL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find Channel in expected position");
        ExFreePoolWithTag(copy, QV_TAG_MESSAGE_FILTER);
        return STATUS_BAD_CONFIGURATION;
    }
    // Built outside the lock: readers go on with the old automaton and its
    // cache until both are replaced together.
    const ULONG length = Rd<ULONG>(entry, 0);
    const UCHAR *automaton = RefAt(entry, 4);
    DfaRunCacheHolder cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(automaton), length);
    m_SwapsWaiting.fetch_add(1, std::memory_order_acq_rel);
    m_Lock.AcquireExclusive();
    m_SwapsWaiting.fetch_sub(1, std::memory_order_acq_rel);
    void *previous = m_ChannelCopy;
    m_ChannelCopy = copy;
    m_AutomatonLength = length;
    m_Automaton = automaton;
    m_ChannelCache.swap(cache);
    m_Lock.ReleaseExclusive();
    cache.reset(); // the old automaton's, before its blob
    if (previous != nullptr) {
        ExFreePoolWithTag(previous, QV_TAG_MESSAGE_FILTER);
    }
    if (m_TelemetrySource != nullptr) {
        (void)m_Telemetry->ReportChannelUpdate(m_TelemetrySource, channel,
                                               Rd<ULONG>(static_cast<const UCHAR *>(content), 16));
    }
    return STATUS_SUCCESS;
}

ULONG MessageFilter::AutomatonLengthForTest()
{
    if (!m_LockReady) {
        return 0;
    }
    m_Lock.AcquireShared();
    const ULONG length = m_AutomatonLength;
    m_Lock.ReleaseShared();
    return length;
}

// The cache of the automaton at `automaton`, when the filter holds one built
// from that very blob (readers of the channel's hold m_Lock).
const DfaRunCache *MessageFilter::CacheOf(const UCHAR *automaton) const
{
    const auto *header = reinterpret_cast<const DfaHeader *>(automaton);
    if (m_ChannelCache != nullptr && m_ChannelCache->Header == header) {
        return m_ChannelCache.get();
    }
    if (m_RecordCache != nullptr && m_RecordCache->Header == header) {
        return m_RecordCache.get();
    }
    return nullptr;
}

bool MessageFilter::AutomatonCachedForTest()
{
    if (!m_Configured.load(std::memory_order_acquire)) {
        return false;
    }
    if (m_Dynamic && m_LockReady) {
        m_Lock.AcquireShared();
        const bool cached = m_Automaton != nullptr ? CacheOf(m_Automaton) != nullptr : m_RecordCache != nullptr;
        m_Lock.ReleaseShared();
        return cached;
    }
    return m_RecordCache != nullptr;
}

NTSTATUS CreateMessageFilter(ComponentContext *context, IObject **object)
{
    return CreatePlain<MessageFilter>(context, object);
}
