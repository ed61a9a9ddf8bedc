// One download attempt: target check, temporary file, request, response,
// digest check and the replacing rename, all beneath the install root.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/lfo_attempt.h"

#include <cstring>
#include <fcntl.h>

#include "cloud/lfo/lfo_paths.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

NTSTATUS LfoFileHasSha256(const std::string &relative, const SIZED_BUFFER &expected)
{
    int fd = -1;
    NTSTATUS status = LfoOpenBeneath(relative, O_RDONLY | O_NOFOLLOW, 0, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HashContext context{};
    status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    static thread_local UCHAR chunk[65536];
    while (NT_SUCCESS(status)) {
        ULONG count = 0;
        status = QvReadFile(fd, chunk, sizeof(chunk), &count);
        if (!NT_SUCCESS(status) || count == 0) {
            break;
        }
        const SIZED_BUFFER input{count, chunk};
        status = QvUpdateHashContext(&context, &input);
    }
    UCHAR digest[SHA256_DIGEST_SIZE];
    if (NT_SUCCESS(status)) {
        status = QvFinalizeHashContextInto(&context, digest, sizeof(digest));
    }
    QvResetHashContext(&context);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return expected.Size == sizeof(digest) && memcmp(expected.Data, digest, sizeof(digest)) == 0
               ? STATUS_SUCCESS
               : STATUS_DIGEST_MISMATCH;
}

namespace {

std::string UpperHex(const SIZED_BUFFER &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (ULONG i = 0; i < bytes.Size; ++i) {
        text.push_back(digits[bytes.Data[i] >> 4]);
        text.push_back(digits[bytes.Data[i] & 0xF]);
    }
    return text;
}

} // namespace

NTSTATUS LfoDownloadAttempt(LfoConnection *connection, const LfoDownloadRequest &request, LfoRedirectState *redirect,
                            LfoAttemptResult *result)
{
    *result = LfoAttemptResult{};
    NTSTATUS status = LfoCheckRelativePath(request.Target);
    if (!NT_SUCCESS(status)) {
        result->LfoError = LFO_DL_TEMP_PATH;
        return status;
    }
    if (LfoFileHasSha256(request.Target, request.ExpectedSha256) == STATUS_SUCCESS) {
        result->NoTraffic = TRUE;
        return STATUS_SUCCESS;
    }
    if (request.ExpectedSha256.Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SHA256 hash size: %u", request.ExpectedSha256.Size);
        result->LfoError = LFO_DL_HASH_SIZE;
        return STATUS_LFO_BAD_DATA;
    }
    result->TempPath = "Downloads/" + UpperHex(request.ExpectedSha256);
    status = LfoCreateParentsBeneath(result->TempPath);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create directory path: %!STATUS!", status);
        result->LfoError = LFO_DL_TEMP_DIRECTORY;
        return status;
    }
    LfoDownloadState state;
    int fd = -1;
    status = GetLfoFileHeader(result->TempPath, &state, &fd, &result->LfoError);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Open/Create temp file '%s' failed: %!STATUS!", result->TempPath.c_str(), status);
        return status;
    }
    result->StartOffset = state.StartOffset;
    if (request.Connect != nullptr) {
        status = request.Connect(request.ConnectContext, &connection, &result->LfoError);
        if (status != STATUS_SUCCESS) {
            QvCloseFile(fd);
            return status;
        }
    }
    status = SendLfoGetRequest(connection, request.ServerPath, state, redirect->Config, request.CloudRequestId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to send File Get Request %!STATUS! while downloading file: %s", status,
                 request.Target.c_str());
        result->LfoError = LFO_DL_SEND;
        QvCloseFile(fd);
        return status;
    }
    UNICODE_STRING text{};
    status = HandleLfoResponse(connection, fd, &state, redirect, &text, &result->FailureCode);
    QvCloseFile(fd);
    result->BytesWritten = state.BytesWritten;
    if (text.Buffer != nullptr) {
        result->FailureText.assign(reinterpret_cast<const char16_t *>(text.Buffer), text.Length / sizeof(WCHAR));
    }
    if (status == STATUS_LFO_SERVER_FAILURE) {
        if (result->FailureCode == LFO_FAILURE_INVALID_OFFSET) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid starting offset: %u", state.StartOffset);
            result->LfoError = LFO_DL_SERVER_BAD_OFFSET;
            result->DeleteTemp = TRUE;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cloud error: %u - %wZ", result->FailureCode, &text);
            result->LfoError = LFO_DL_SERVER_FAILURE;
        }
    } else if (status == STATUS_LFO_REDIRECTED || status == STATUS_LFO_PREEMPTED) {
        // Handled by the caller; the file keeps its data.
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Receiving Get Response failed with %!STATUS! after writing %u bytes while downloading file: %s",
                 status, state.BytesWritten, request.Target.c_str());
        result->LfoError = LFO_DL_RESPONSE;
    } else {
        status = LfoFileHasSha256(result->TempPath, request.ExpectedSha256);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TargetFileExists failed: %!STATUS!. (wrote %u bytes @ offset %u) for file %s",
                     status, state.BytesWritten, state.StartOffset, request.Target.c_str());
            result->LfoError = LFO_DL_DIGEST;
            result->DeleteTemp = TRUE;
        } else if (!NT_SUCCESS(status = LfoCreateParentsBeneath(request.Target))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create directory path: %!STATUS!", status);
            result->LfoError = LFO_DL_TARGET_DIRECTORY;
        } else if (!NT_SUCCESS(status = LfoRenameBeneath(result->TempPath, request.Target))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error: %!STATUS! not rename temp file %s to %s", status,
                     result->TempPath.c_str(), request.Target.c_str());
            result->LfoError = LFO_DL_RENAME;
        }
    }
    if (text.Buffer != nullptr) {
        ExFreePoolWithTag(text.Buffer, 2);
    }
    if (result->DeleteTemp) {
        NTSTATUS deleted = LfoDeleteBeneath(result->TempPath);
        if (!NT_SUCCESS(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not delete tempfile after failure: %!STATUS!", deleted);
        }
    }
    return status;
}
