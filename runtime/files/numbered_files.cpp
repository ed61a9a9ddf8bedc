#include "runtime/files/numbered_files.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cstdio>
#include <cstring>

#include "runtime/files/directory.h"
#include "runtime/base/pool.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

// Owns a temporary UTF-8 copy (tag 424).
class Utf8Text {
public:
    Utf8Text() = default;
    Utf8Text(const Utf8Text &) = delete;
    Utf8Text &operator=(const Utf8Text &) = delete;
    ~Utf8Text() { Reset(); }

    // Traces Message (a format taking %!STATUS!) on failure.
    NTSTATUS Convert(PCUNICODE_STRING source, const char *message)
    {
        Reset();
        NTSTATUS status =
            source == nullptr ? STATUS_INVALID_PARAMETER : UnicodeStringToUTF8String(&m_Text, nullptr, source);
        if (!NT_SUCCESS(status)) {
            m_Text = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, message, status);
        }
        return status;
    }
    void Reset()
    {
        if (m_Text != nullptr) {
            ExFreePoolWithTag(m_Text, QV_TAG_UTF8_TEMP);
            m_Text = nullptr;
        }
    }
    PSTR Text() const { return m_Text; }

private:
    PSTR m_Text = nullptr;
};

// The format reaches sscanf with one unsigned int behind it: any other
// conversion would write through a pointer that was never passed.
bool IsSingleNumberFormat(const char *format)
{
    int conversions = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (*p == '\0' || strchr("udixXo", *p) == nullptr) {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

void UpcaseAscii(char *text)
{
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z') {
            *text = static_cast<char>(*text - 'a' + 'A');
        }
    }
}

// The number of Name (upper-cased in place) when exactly one value scans.
bool ScanNumber(char *name, const char *format, ULONG *number)
{
    UpcaseAscii(name);
    unsigned int value = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int scanned = sscanf(name, format, &value);
#pragma GCC diagnostic pop
    if (scanned != 1) {
        return false;
    }
    *number = value;
    return true;
}

NTSTATUS ConvertFormat(PCUNICODE_STRING source, Utf8Text *format)
{
    NTSTATUS status = format->Convert(source, "Could not allocate string: %!STATUS!");
    if (NT_SUCCESS(status) && !IsSingleNumberFormat(format->Text())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File number format '%s' must hold exactly one integer conversion",
                 format->Text());
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

} // namespace

NTSTATUS FindHighestNumberedFile(PCUNICODE_STRING Directory, PCUNICODE_STRING Pattern, PCUNICODE_STRING Format,
                                 ULONG *Number, PUNICODE_STRING FileName)
{
    if (Number == nullptr || FileName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Number = 0;
    *FileName = {};
    Utf8Text format;
    NTSTATUS status = ConvertFormat(Format, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DIR *directory = nullptr;
    status = QvOpenDirectory(Directory, &directory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open Velmonquist directory: %!STATUS!", status);
        return status;
    }

    ULONG best = 0;
    UNICODE_STRING bestName{};
    for (;;) {
        UNICODE_STRING name{};
        const long position = telldir(directory);
        status = QvQueryDirectory(directory, Pattern, &name);
        if (status == STATUS_NO_MORE_FILES) {
            break;
        }
        // File names are bytes: one entry that is not UTF-8 (the query has
        // consumed it) must not hide the valid files beside it.
        if (status == STATUS_UNSUCCESSFUL && telldir(directory) != position) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Skipping directory entry whose name is not UTF-8");
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not query directory: %!STATUS!", status);
            break;
        }
        Utf8Text upper;
        status = upper.Convert(&name, "Could not upcase filename string: %!STATUS!");
        if (!NT_SUCCESS(status)) {
            RtlFreeUnicodeString(&name);
            break;
        }
        ULONG number = 0;
        if (ScanNumber(upper.Text(), format.Text(), &number) && number > best) {
            best = number;
            RtlFreeUnicodeString(&bestName);
            bestName = name;
        } else {
            RtlFreeUnicodeString(&name);
        }
    }
    QvCloseDirectory(directory);

    if (status != STATUS_NO_MORE_FILES) {
        RtlFreeUnicodeString(&bestName);
        return status;
    }
    if (best == 0) {
        return STATUS_NO_MORE_FILES;
    }
    *Number = best;
    *FileName = bestName;
    return STATUS_SUCCESS;
}

NTSTATUS FindConfigFileInProductDirectory(PCUNICODE_STRING Pattern, PCUNICODE_STRING Format, ULONG *Number,
                                          PUNICODE_STRING *Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Path = nullptr;
    PUNICODE_STRING root = BuildProductPath(nullptr, nullptr);
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve Velmonquist path");
        return STATUS_UNSUCCESSFUL;
    }
    UNICODE_STRING name{};
    NTSTATUS status = FindHighestNumberedFile(root, Pattern, Format, Number, &name);
    FreeUnicodeString(root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find config in Velmonquist directory: %!STATUS!", status);
        return status;
    }
    *Path = BuildProductPath(nullptr, &name);
    RtlFreeUnicodeString(&name);
    if (*Path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get config file with path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRulesetFileName(PCUNICODE_STRING FileName, PCUNICODE_STRING Pattern, PCUNICODE_STRING Format,
                              ULONG *Number)
{
    if (Number == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Number = 0;
    Utf8Text pattern;
    NTSTATUS status = pattern.Convert(Pattern, "Could not allocate string: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Utf8Text name;
    status = name.Convert(FileName, "Could not allocate string: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (fnmatch(pattern.Text(), name.Text(), 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ruleset file name %wZ does not match expected form.", FileName);
        return STATUS_NO_MORE_FILES;
    }
    Utf8Text format;
    status = ConvertFormat(Format, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG number = 0;
    if (ScanNumber(name.Text(), format.Text(), &number)) {
        *Number = number;
    }
    return STATUS_SUCCESS;
}
