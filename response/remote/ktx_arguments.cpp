// Request fields to task arguments.

#define QV_TRACE_FACILITY 13

#include "response/remote/ktx_arguments.h"

#include <cstdlib>
#include <cstring>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr const char kBash[] = "/bin/bash";
constexpr const char kBashPrefix[] = "GNU bash, version ";
// Arguments 1 and 2 are fields 1136 and 1137, which other events know by
// their own names; 3 to 10 follow them.
constexpr USHORT kArgumentFields[KTX_POSITIONAL_PARAMETERS] = {
    FIELD_MAIL_ARGUMENTS,
    FIELD_IMAP_ARGUMENTS,
    FIELD_REMOTE_RESPONSE_ARGUMENT3,
    FIELD_REMOTE_RESPONSE_ARGUMENT4,
    FIELD_REMOTE_RESPONSE_ARGUMENT5,
    FIELD_REMOTE_RESPONSE_ARGUMENT6,
    FIELD_REMOTE_RESPONSE_ARGUMENT7,
    FIELD_REMOTE_RESPONSE_ARGUMENT8,
    FIELD_REMOTE_RESPONSE_ARGUMENT9,
    FIELD_REMOTE_RESPONSE_ARGUMENT10,
};
static_assert(FIELD_MAIL_ARGUMENTS == 1136 && FIELD_IMAP_ARGUMENTS == 1137 && FIELD_REMOTE_RESPONSE_ARGUMENT4 == 1139);

// A UTF-16 text as a new terminated UTF-8 string of this module's tag.
NTSTATUS ToUtf8(PCUNICODE_STRING text, char **result)
{
    ULONG bytes = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &bytes, text->Buffer, text->Length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *copy = static_cast<char *>(ExAllocatePoolWithTag(0, bytes + 1, QV_TAG_KTX_STRING));
    if (copy == nullptr) {
        return STATUS_NO_MEMORY;
    }
    ULONG written = 0;
    status = RtlUnicodeToUTF8N(copy, bytes + 1, &written, text->Buffer, text->Length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, QV_TAG_KTX_STRING);
        return status;
    }
    copy[written] = '\0';
    *result = copy;
    return STATUS_SUCCESS;
}

// One positional parameter; argument 4 may carry the guardrails.
NTSTATUS ReadArgument(IEvent *request, USHORT fieldId, bool guardrailsField, char **argument, Guardrails *guardrails,
                      bool *guardrailsSet)
{
    if (guardrailsField) {
        const auto *text = static_cast<PCUNICODE_STRING>(request->GetFieldData(fieldId));
        if (text != nullptr && text->Length != 0) {
            UNICODE_STRING delimiters;
            RtlInitUnicodeString(&delimiters, u";");
            const NTSTATUS status = ParseGuardrails(text, &delimiters, guardrails);
            if (!NT_SUCCESS(status)) {
                *guardrails = {};
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract guardrails from %d field: %!STATUS!",
                         static_cast<int>(fieldId), status);
                return STATUS_INVALID_LOCAL_PORT;
            }
            *guardrailsSet = true;
            char decimal[16];
            snprintf(decimal, sizeof(decimal), "%u", guardrails->ScriptArgumentValue);
            const NTSTATUS copied = KtxDuplicateString(decimal, argument);
            if (!NT_SUCCESS(copied)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate string : %!STATUS!", copied);
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_SUCCESS;
        }
    }
    char *text = nullptr;
    NTSTATUS status = KtxReadTextField(request, fieldId, true, &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get field %d : %!STATUS!", static_cast<int>(fieldId), status);
        return STATUS_UNSUCCESSFUL;
    }
    if (text == nullptr) {
        status = KtxDuplicateString("", &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate string : %!STATUS!", status);
            return STATUS_UNSUCCESSFUL;
        }
    }
    *argument = text;
    return STATUS_SUCCESS;
}

NTSTATUS AppendCopy(char **argv, ULONG *count, const char *text)
{
    const NTSTATUS status = KtxDuplicateString(text, &argv[*count]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate string %s : %!STATUS!", text, status);
        return STATUS_UNSUCCESSFUL;
    }
    ++*count;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS KtxDuplicateString(const char *source, char **copy)
{
    *copy = nullptr;
    if (source == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // strnlen reads no further than the terminator, whatever the limit.
    const size_t length = strnlen(source, KTX_DUPLICATE_LIMIT);
    if (length == KTX_DUPLICATE_LIMIT) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(0, length + 1, QV_TAG_KTX_STRING));
    if (text == nullptr) {
        return STATUS_NO_MEMORY;
    }
    memcpy(text, source, length + 1);
    *copy = text;
    return STATUS_SUCCESS;
}

void KtxFreeString(char *text)
{
    if (text != nullptr) {
        ExFreePoolWithTag(text, QV_TAG_KTX_STRING);
    }
}

void KtxFreeArguments(char **argv)
{
    if (argv == nullptr) {
        return;
    }
    for (ULONG i = 0; i < KTX_ARGUMENT_SLOTS && argv[i] != nullptr; ++i) {
        KtxFreeString(argv[i]);
    }
    ExFreePoolWithTag(argv, QV_TAG_KTX_STRING);
}

void KtxNormalizeLineEnds(char *text)
{
    if (text == nullptr) {
        return;
    }
    char *to = text;
    for (const char *from = text; *from != '\0'; ++from) {
        if (from[0] == '\r' && from[1] == '\n') {
            continue;
        }
        *to++ = *from;
    }
    *to = '\0';
}

NTSTATUS KtxReadTextField(IEvent *event, USHORT fieldId, bool optional, char **text)
{
    *text = nullptr;
    const auto *value = static_cast<PCUNICODE_STRING>(event->GetFieldData(fieldId));
    if (value == nullptr || value->Length == 0 || value->Buffer == nullptr) {
        return optional ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = ToUtf8(value, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert unicode string %wZ to utf-8 string: %!STATUS!", value, status);
    }
    return status;
}

NTSTATUS KtxBuildArguments(IEvent *request, const char *extra, bool readGuardrails, char ***argv,
                           Guardrails *guardrails, bool *guardrailsSet)
{
    *argv = nullptr;
    *guardrails = {};
    *guardrailsSet = false;
    auto **vector =
        static_cast<char **>(ExAllocatePoolWithTag(0, KTX_ARGUMENT_SLOTS * sizeof(char *), QV_TAG_KTX_STRING));
    if (vector == nullptr) {
        return STATUS_NO_MEMORY;
    }
    memset(vector, 0, KTX_ARGUMENT_SLOTS * sizeof(char *));
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (const char *fixed : {kBash, "--noprofile", "--norc", "-c"}) {
        status = AppendCopy(vector, &count, fixed);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        status = KtxReadTextField(request, FIELD_COMMAND_SCRIPT, false, &vector[count]);
        if (NT_SUCCESS(status)) {
            KtxNormalizeLineEnds(vector[count++]);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add CommandScript: %!STATUS!", status);
        }
    }
    // The script's $0.
    if (NT_SUCCESS(status)) {
        status = AppendCopy(vector, &count, kBash);
    }
    if (NT_SUCCESS(status) && extra != nullptr) {
        status = AppendCopy(vector, &count, extra);
    }
    for (ULONG i = 0; i < KTX_POSITIONAL_PARAMETERS && NT_SUCCESS(status); ++i) {
        const USHORT field = kArgumentFields[i];
        status = ReadArgument(request, field, readGuardrails && field == FIELD_REMOTE_RESPONSE_ARGUMENT4,
                              &vector[count], guardrails, guardrailsSet);
        if (NT_SUCCESS(status)) {
            ++count;
        }
    }
    if (!NT_SUCCESS(status)) {
        KtxFreeArguments(vector);
        if (status == STATUS_INVALID_LOCAL_PORT) {
            *guardrails = {};
        }
        *guardrailsSet = false;
        return status;
    }
    *argv = vector;
    return STATUS_SUCCESS;
}

NTSTATUS KtxCheckBashVersion(const char *output, ULONG length, NTSTATUS taskStatus)
{
    const size_t prefix = sizeof(kBashPrefix) - 1;
    if (output == nullptr || length < 20 || strncmp(output, kBashPrefix, prefix) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Digits only: strtoul would also take a sign or blanks.
    ULONG64 major = 0;
    size_t at = prefix;
    while (at < length && output[at] >= '0' && output[at] <= '9' && major < 100000) {
        major = major * 10 + static_cast<ULONG64>(output[at] - '0');
        ++at;
    }
    if (at == prefix || at >= length || output[at] != '.' || major <= 2) {
        return STATUS_REVISION_MISMATCH;
    }
    return taskStatus;
}
