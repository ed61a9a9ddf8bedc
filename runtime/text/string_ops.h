#pragma once
// Higher-level operations on counted strings: substring search and extraction,
// concatenation, path base names, product paths, owned string lists and the
// UTF-8 wildcard matcher.

#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"

// First occurrence of Needle inside Haystack->Buffer, or null. An empty needle
// gives the haystack's start.
PWSTR FindSubStringInternal(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle, BOOLEAN CaseInSensitive);
BOOLEAN FindSubString(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle);
BOOLEAN FindSubStringCaseSensitive(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle);

// Copies the text between the first StartMarker and the next EndMarker (or the
// end of Source when EndMarker is null) into a new terminated Destination
// allocated with TagIndex; the caller frees Destination->Buffer with that tag.
NTSTATUS FindAndExtractSubString(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker, PCUNICODE_STRING EndMarker,
                                 PUNICODE_STRING Destination, ULONG TagIndex, BOOLEAN CaseInSensitive);
NTSTATUS FindAndExtractSubStringInsensitive(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker,
                                            PCUNICODE_STRING EndMarker, PUNICODE_STRING Destination,
                                            ULONG TagIndex);
NTSTATUS FindAndExtractSubStringSensitive(PCUNICODE_STRING Source, PCUNICODE_STRING StartMarker,
                                          PCUNICODE_STRING EndMarker, PUNICODE_STRING Destination, ULONG TagIndex);

// *Result = new inline-buffer string First + Second, terminated; free it with
// FreeUnicodeString.
NTSTATUS ConcatenateUnicodeStrings(PCUNICODE_STRING First, PCUNICODE_STRING Second, int PoolType,
                                   PUNICODE_STRING *Result);

// BaseName = the part of Path after its last "/", sharing Path's buffer.
NTSTATUS GetPathBaseName(PUNICODE_STRING BaseName, PCUNICODE_STRING Path);

// New inline-buffer string: install root + Directory + "/" (unless Directory is
// empty or already ends with one) + FileName, terminated; null on failure.
// Free with FreeUnicodeString.
PUNICODE_STRING BuildProductPath(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName);
PUNICODE_STRING BuildProductPathEx(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName);
PUNICODE_STRING BuildProductPathString(PCUNICODE_STRING Directory, PCUNICODE_STRING FileName);

// Circular doubly linked list of owned string copies. The head is a bare list
// entry; an empty list points to itself. Each node is one pool block (tag 933)
// holding the links, its UNICODE_STRING and the text.
struct UnicodeStringList {
    LIST_ENTRY m_Links;

    UnicodeStringList() { InitializeListHead(&m_Links); }
    UnicodeStringList(const UnicodeStringList &) = delete;
    UnicodeStringList &operator=(const UnicodeStringList &) = delete;

    // Makes List an empty list (for heads that were not constructed).
    static void Initialize(UnicodeStringList *List);
    static BOOLEAN IsEmpty(const UnicodeStringList *List);
    static NTSTATUS Add(UnicodeStringList *List, PCUNICODE_STRING String);
    static BOOLEAN Contains(const UnicodeStringList *List, PCUNICODE_STRING String, BOOLEAN CaseInSensitive);
    static void Free(UnicodeStringList *List);
};

// TRUE when the whole NUL-terminated UTF-8 Text matches the whole Pattern:
// "*" any run, "?" one UTF-8 character, "\" makes the next byte literal.
// Matching is byte-exact otherwise.
BOOLEAN WildcardMatchUtf8(const char *Pattern, const char *Text);
