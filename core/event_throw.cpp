// The encoded form of string lists (the one-call throw is in core/throw_event.cpp).

#include "core/event_throw.h"

#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

// ---- Encoded string lists ----------------------------------------------------

namespace {

// Larger counts leave no room for the sizes derived from them.
constexpr ULONG64 kMaxListCount = 0xFFFFFFFB;
constexpr ULONG kMaxTextBytes = 0xFFFF;
// Room for one escaped entry: its longest escape plus slack.
constexpr ULONG kMaxScratchBytes = 0xFFFB;
// Every UTF-16 unit becomes at most three.
constexpr ULONG kEscapeGrowth = 3;

// Escapes one entry into part ("%" as "%25", "|" as "%7c").
NTSTATUS EncodeListEntry(PCUNICODE_STRING entry, PUNICODE_STRING part)
{
    part->Length = 0;
    // A length the buffer cannot hold would read past it.
    if (entry->Length > entry->MaximumLength || (entry->Length >= sizeof(WCHAR) && entry->Buffer == nullptr)) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    const ULONG units = entry->Length / sizeof(WCHAR);
    const ULONG room = part->MaximumLength / sizeof(WCHAR);
    ULONG written = 0;
    for (ULONG i = 0; i < units; ++i) {
        const WCHAR unit = entry->Buffer[i];
        const char16_t *escape = unit == u'%' ? u"%25" : unit == u'|' ? u"%7c" : nullptr;
        const ULONG needed = escape != nullptr ? 3 : 1;
        if (room - written < needed) {
            part->Length = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (escape != nullptr) {
            std::memcpy(part->Buffer + written, escape, 3 * sizeof(WCHAR));
        } else {
            part->Buffer[written] = unit;
        }
        written += needed;
    }
    part->Length = static_cast<USHORT>(written * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void FreeEncodedStrings(PUNICODE_STRING text, PUNICODE_STRING scratch)
{
    if (scratch != nullptr) {
        FreeUnicodeString(scratch);
    }
    if (text != nullptr) {
        FreeUnicodeString(text);
    }
}

} // namespace

NTSTATUS ToStringEncodedListFieldValue(const REFERENCED_STRING_LIST *list, PUNICODE_STRING *result,
                                       UCHAR lowerCase)
{
    if (result == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (list == nullptr || (list->Count != 0 && list->Items == nullptr)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No string list to encode");
        return STATUS_INVALID_PARAMETER;
    }
    if (list->Count > kMaxListCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot size encoded list of %I64u strings - %!STATUS!", list->Count,
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }

    ULONG sum = 0;
    ULONG longest = 0;
    ULONG64 present = 0;
    for (ULONG64 i = 0; i < list->Count; ++i) {
        const ReferencedUnicodeString *item = list->Items[i];
        if (item == nullptr) {
            continue;
        }
        const ULONG length = ReferencedUnicodeString::GetString(item)->Length;
        sum += length;
        if (sum > kMaxTextBytes) {
            break;
        }
        longest = length > longest ? length : longest;
        ++present;
    }
    // Each present entry but the first brings a 2-byte separator; the spare
    // room holds the terminator.
    const ULONG64 capacity = 2 * present + 4 + ULONG64{kEscapeGrowth} * sum;
    if (sum > kMaxTextBytes || kEscapeGrowth * sum > kMaxTextBytes || capacity > kMaxTextBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot size encoded list of %I64u strings - %!STATUS!", list->Count,
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    PUNICODE_STRING text = AllocateUnicodeString(static_cast<USHORT>(capacity / sizeof(WCHAR)), PagedPool);
    if (text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate encoded list - %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (list->Count == 0) {
        *result = text;
        return STATUS_SUCCESS;
    }

    const ULONG scratchBytes = kEscapeGrowth * longest + 4;
    if (scratchBytes > kMaxScratchBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot size encoded part of %lu bytes - %!STATUS!",
                 static_cast<unsigned long>(longest), STATUS_INTEGER_OVERFLOW);
        FreeEncodedStrings(text, nullptr);
        return STATUS_INTEGER_OVERFLOW;
    }
    PUNICODE_STRING scratch = AllocateUnicodeStringBytes(static_cast<USHORT>(scratchBytes), PagedPool);
    if (scratch == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate encoded part - %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        FreeEncodedStrings(text, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (ULONG64 i = 0; i < list->Count; ++i) {
        const ReferencedUnicodeString *item = list->Items[i];
        if (item == nullptr) {
            continue;
        }
        // The separator goes by index, not by earlier entries being present:
        // a list led by missing entries starts with "|".
        NTSTATUS status = STATUS_SUCCESS;
        if (i > 0) {
            status = RtlAppendUnicodeToString(text, u"|");
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot append string to encoded stream - %!STATUS!", status);
                FreeEncodedStrings(text, scratch);
                return status;
            }
        }
        status = EncodeListEntry(ReferencedUnicodeString::GetString(item), scratch);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot encode string - %!STATUS!", status);
            FreeEncodedStrings(text, scratch);
            return status;
        }
        status = RtlAppendUnicodeStringToString(text, scratch);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot append encoded part to encoded stream - %!STATUS!", status);
            FreeEncodedStrings(text, scratch);
            return status;
        }
    }
    if (lowerCase) {
        for (ULONG k = 0; k < text->Length / sizeof(WCHAR); ++k) {
            text->Buffer[k] = RtlDowncaseUnicodeChar(text->Buffer[k]);
        }
    }
    FreeUnicodeString(scratch);
    *result = text;
    return STATUS_SUCCESS;
}
