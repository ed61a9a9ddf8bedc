#include "runtime/text/string_ops.h"

#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"

namespace {

// A list node: the links first, so a node and its link pair share an address.
struct UNICODE_STRING_LIST_NODE {
    LIST_ENTRY Link;
    UNICODE_STRING String;
    // The text follows in the same block.
};

UNICODE_STRING_LIST_NODE *NodeOf(LIST_ENTRY *link) { return CONTAINING_RECORD(link, UNICODE_STRING_LIST_NODE, Link); }

// Bytes of the UTF-8 character whose lead byte is at text, never past its NUL.
const char *NextUtf8Character(const char *text)
{
    auto lead = static_cast<unsigned char>(*text);
    int length = 1;
    if (lead >= 0xC0 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4;
    }
    for (int i = 0; i < length && *text != '\0'; ++i) {
        ++text;
    }
    return text;
}

PUNICODE_STRING BuildProductPathCommon(PCUNICODE_STRING directory, PCUNICODE_STRING fileName)
{
    PCUNICODE_STRING root = QvProductRootString();
    if (root->Length >= 0xFFFE) {
        return nullptr;
    }
    // 16-bit byte arithmetic: the result must stay a valid counted string.
    ULONG size = root->Length + sizeof(WCHAR);
    bool separator = false;
    if (directory != nullptr) {
        size += directory->Length;
        // An empty directory has no last character to look at and adds no
        // separator: the root already ends with one.
        USHORT units = directory->Length / sizeof(WCHAR);
        if (units != 0 && directory->Buffer[units - 1] != u'/') {
            separator = true;
            size += sizeof(WCHAR);
        }
    }
    if (fileName != nullptr) {
        size += fileName->Length;
    }
    if (size > 0xFFFF) {
        return nullptr;
    }

    PUNICODE_STRING path = AllocateUnicodeString(static_cast<USHORT>(size / sizeof(WCHAR)), NonPagedPool);
    if (path == nullptr) {
        return nullptr;
    }
    static const UNICODE_STRING slash = RTL_CONSTANT_STRING(u"/");
    NTSTATUS status = RtlAppendUnicodeStringToString(path, root);
    if (NT_SUCCESS(status) && directory != nullptr) {
        status = RtlAppendUnicodeStringToString(path, directory);
    }
    if (NT_SUCCESS(status) && separator) {
        status = RtlAppendUnicodeStringToString(path, &slash);
    }
    if (NT_SUCCESS(status) && fileName != nullptr) {
        status = RtlAppendUnicodeStringToString(path, fileName);
    }
    // Only malformed (odd) lengths can make an append miss its room.
    if (!NT_SUCCESS(status) || path->MaximumLength < path->Length + sizeof(WCHAR)) {
        FreeUnicodeString(path);
        return nullptr;
    }
    path->Buffer[path->Length / sizeof(WCHAR)] = 0;
    return path;
}

} // namespace

// ---- Substring search -----------------------------------------------------

PWSTR FindSubStringInternal(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle, BOOLEAN CaseInSensitive)
{
    if (Haystack == nullptr || Needle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FindSubStringInternal called with a NULL required argument");
        return nullptr;
    }
    if (Needle->Length == 0) {
        return Haystack->Buffer;
    }
    if (Needle->Length > Haystack->Length) {
        return nullptr;
    }
    UNICODE_STRING window;
    window.Length = Needle->Length;
    window.MaximumLength = Needle->Length;
    size_t last = (Haystack->Length - Needle->Length) / sizeof(WCHAR);
    for (size_t i = 0; i <= last; ++i) {
        window.Buffer = Haystack->Buffer + i;
        if (RtlEqualUnicodeString(&window, Needle, CaseInSensitive)) {
            return window.Buffer;
        }
    }
    return nullptr;
}

BOOLEAN FindSubString(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle)
{
    return FindSubStringInternal(Haystack, Needle, TRUE) != nullptr;
}

BOOLEAN FindSubStringCaseSensitive(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle)
{
    return FindSubStringInternal(Haystack, Needle, FALSE) != nullptr;
}

NTSTATUS FindAndExtractSubString(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker, PCUNICODE_STRING EndMarker,
                                 PUNICODE_STRING Destination, ULONG TagIndex, BOOLEAN CaseInSensitive)
{
    if (Destination != nullptr) {
        *Destination = UNICODE_STRING{};
    }
    if (Source == nullptr || StartMarker == nullptr || Destination == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FindAndExtractSubString called with a NULL required argument");
        return STATUS_INVALID_PARAMETER;
    }

    PWSTR match = FindSubStringInternal(Source, StartMarker, CaseInSensitive);
    if (match == nullptr) {
        return STATUS_NOT_FOUND;
    }

    size_t offset = static_cast<size_t>(reinterpret_cast<const unsigned char *>(match) -
                                        reinterpret_cast<const unsigned char *>(Source->Buffer)) +
                    StartMarker->Length;
    UNICODE_STRING remainder;
    remainder.Buffer = reinterpret_cast<PWSTR>(reinterpret_cast<unsigned char *>(match) + StartMarker->Length);
    remainder.Length = static_cast<USHORT>(Source->Length - offset);
    remainder.MaximumLength = static_cast<USHORT>(Source->MaximumLength - offset);
    NTSTATUS status = RtlUnicodeStringValidate(0, &remainder);
    // An odd marker length would leave the remainder between code units.
    if (NT_SUCCESS(status) && (offset & 1) != 0) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate string: %!STATUS!", status);
        return status;
    }

    size_t length = remainder.Length;
    if (EndMarker != nullptr) {
        PWSTR end = FindSubStringInternal(&remainder, EndMarker, CaseInSensitive);
        if (end == nullptr) {
            return STATUS_NOT_FOUND;
        }
        length = static_cast<size_t>(end - remainder.Buffer) * sizeof(WCHAR);
    }
    // The copy carries a terminator inside its 16-bit capacity.
    if (length > QV_MAX_TERMINATED_UNICODE_BYTES) {
        return STATUS_NAME_TOO_LONG;
    }

    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), TagIndex));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        memcpy(buffer, remainder.Buffer, length);
    }
    buffer[length / sizeof(WCHAR)] = 0;
    Destination->Buffer = buffer;
    Destination->Length = static_cast<USHORT>(length);
    Destination->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS FindAndExtractSubStringInsensitive(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker,
                                            PCUNICODE_STRING EndMarker, PUNICODE_STRING Destination,
                                            ULONG TagIndex)
{
    return FindAndExtractSubString(Source, StartMarker, EndMarker, Destination, TagIndex, TRUE);
}

NTSTATUS FindAndExtractSubStringSensitive(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker,
                                          PCUNICODE_STRING EndMarker, PUNICODE_STRING Destination, ULONG TagIndex)
{
    return FindAndExtractSubString(Source, StartMarker, EndMarker, Destination, TagIndex, FALSE);
}

// ---- Concatenation and paths ----------------------------------------------

NTSTATUS ConcatenateUnicodeStrings(PCUNICODE_STRING First, PCUNICODE_STRING Second, int PoolType,
                                   PUNICODE_STRING *Result)
{
    if (Result != nullptr) {
        *Result = nullptr;
    }
    if (First == nullptr || Second == nullptr || Result == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG total = static_cast<ULONG>(First->Length) + Second->Length;
    if (total > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating len of concatenated string: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (total >= 0xFFFE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error adding space for NULL character: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (total == 0xFFFD) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid length: %d", 65535);
        return STATUS_UNSUCCESSFUL;
    }

    PUNICODE_STRING joined = AllocateUnicodeString(static_cast<USHORT>((total + 2) / 2), PoolType);
    if (joined == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't alloc space for concatenated string: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(joined, First);
    NTSTATUS status = RtlAppendUnicodeStringToString(joined, Second);
    if (!NT_SUCCESS(status)) {
        FreeUnicodeString(joined);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't append second string: %!STATUS!", status);
        return status;
    }
    if (joined->MaximumLength >= joined->Length + sizeof(WCHAR)) {
        joined->Buffer[joined->Length / sizeof(WCHAR)] = 0;
    }
    *Result = joined;
    return STATUS_SUCCESS;
}

NTSTATUS GetPathBaseName(PUNICODE_STRING BaseName, PCUNICODE_STRING Path)
{
    if (BaseName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *BaseName = UNICODE_STRING{};
    if (Path == nullptr || Path->Buffer == nullptr || Path->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    size_t units = Path->Length / sizeof(WCHAR);
    size_t k = units;
    while (k > 0) {
        if (Path->Buffer[k - 1] == u'/') {
            break;
        }
        --k;
    }
    if (k == 0) {
        *BaseName = *Path;
        return STATUS_SUCCESS;
    }
    // k is one past the slash.
    if (k == units) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find path basename.");
        return STATUS_NOT_FOUND;
    }
    BaseName->Buffer = Path->Buffer + k;
    BaseName->Length = static_cast<USHORT>(Path->Length - k * sizeof(WCHAR));
    BaseName->MaximumLength = static_cast<USHORT>(Path->MaximumLength - k * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

PUNICODE_STRING BuildProductPath(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName)
{
    return BuildProductPathCommon(Directory, FileName);
}

PUNICODE_STRING BuildProductPathEx(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName)
{
    return BuildProductPathCommon(Directory, FileName);
}

PUNICODE_STRING BuildProductPathString(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName)
{
    return BuildProductPathCommon(Directory, FileName);
}

// ---- String lists ---------------------------------------------------------

void UnicodeStringList::Initialize(UnicodeStringList *List)
{
    InitializeListHead(&List->m_Links);
}

BOOLEAN UnicodeStringList::IsEmpty(const UnicodeStringList *List) { return IsListEmpty(&List->m_Links); }

NTSTATUS UnicodeStringList::Add(UnicodeStringList *List, PCUNICODE_STRING String)
{
    if (List == nullptr || String == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    void *block = ExAllocatePoolWithTag(PagedPool, sizeof(UNICODE_STRING_LIST_NODE) + String->MaximumLength,
                                        QV_TAG_STRING_LIST);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate a unicode string list node");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *node = new (block) UNICODE_STRING_LIST_NODE;
    node->String.Length = 0;
    node->String.MaximumLength = String->MaximumLength;
    node->String.Buffer = reinterpret_cast<PWSTR>(node + 1);
    RtlCopyUnicodeString(&node->String, String);

    InsertTailList(&List->m_Links, &node->Link);
    return STATUS_SUCCESS;
}

BOOLEAN UnicodeStringList::Contains(const UnicodeStringList *List, PCUNICODE_STRING String, BOOLEAN CaseInSensitive)
{
    if (List == nullptr || String == nullptr) {
        return FALSE;
    }
    LIST_ENTRY *head = const_cast<LIST_ENTRY *>(&List->m_Links);
    for (LIST_ENTRY *link = head->Flink; link != head; link = link->Flink) {
        if (RtlCompareUnicodeString(&NodeOf(link)->String, String, CaseInSensitive) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

void UnicodeStringList::Free(UnicodeStringList *List)
{
    if (List == nullptr) {
        return;
    }
    while (LIST_ENTRY *link = RemoveHeadList(&List->m_Links)) {
        ExFreePoolWithTag(NodeOf(link), QV_TAG_STRING_LIST);
    }
    Initialize(List);
}

// ---- Wildcards ------------------------------------------------------------

BOOLEAN WildcardMatchUtf8(const char *Pattern, const char *Text)
{
    if (Pattern == nullptr || Text == nullptr) {
        return FALSE;
    }
    const char *p = Pattern;
    const char *t = Text;
    const char *starPattern = nullptr; // just behind the last star
    const char *starText = nullptr;    // where that star's run currently ends

    while (*t != '\0') {
        if (*p == '\\' && p[1] == *t) {
            p += 2;
            ++t;
            continue;
        }
        if (*p == '?') {
            ++p;
            t = NextUtf8Character(t);
            continue;
        }
        // A star is a wildcard even where the text holds a literal star.
        if (*p == '*') {
            starPattern = ++p;
            starText = t;
            continue;
        }
        if (*p != '\\' && *p == *t) {
            ++p;
            ++t;
            continue;
        }
        if (starPattern == nullptr) {
            return FALSE;
        }
        starText = NextUtf8Character(starText);
        t = starText;
        p = starPattern;
    }
    while (*p == '*') {
        ++p;
    }
    return *p == '\0' ? TRUE : FALSE;
}
