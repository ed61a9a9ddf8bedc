#pragma once
// One attempt of one download over a connected socket: the target already in
// place with its digest ends it at once; otherwise the temporary file
// "Downloads/<SHA-256 in hexadecimal>" is opened for resume or created, the
// request is sent and the response handled, and a complete file whose
// SHA-256 matches replaces the target. Target and temporary paths are
// relative to the install root and held beneath it.

#include <string>

#include "cloud/lfo/lfo_download.h"

// Chooses and connects the attempt's connection once the temporary file is
// open; anything but STATUS_SUCCESS ends the attempt with that status (and
// the LfoError the routine stored).
using LFO_CONNECT_ROUTINE = NTSTATUS (*)(void *context, LfoConnection **connection, USHORT *lfoError);

struct LfoDownloadRequest {
    PCUNICODE_STRING ServerPath = nullptr;
    // Null: the connection passed to LfoDownloadAttempt is used as it is.
    LFO_CONNECT_ROUTINE Connect = nullptr;
    void *ConnectContext = nullptr;
    std::string Target; // below the install root ("Ktx/..." for kernel modules)
    SIZED_BUFFER ExpectedSha256{};
    const SIZED_BUFFER *CloudRequestId = nullptr;
};

struct LfoAttemptResult {
    USHORT LfoError = LFO_DL_OK;
    USHORT FailureCode = 0;
    std::u16string FailureText;
    ULONG StartOffset = 0;
    ULONG BytesWritten = 0;
    BOOLEAN DeleteTemp = FALSE;
    BOOLEAN NoTraffic = FALSE; // the target was already in place
    std::string TempPath;
};

// The attempt's steps; the connection is chosen through request.Connect when
// there is one, after the target check and the temporary file. The result's status
// follows the handler's (STATUS_LFO_REDIRECTED when the server redirected);
// a temporary file marked for deletion is deleted before returning.
NTSTATUS LfoDownloadAttempt(LfoConnection *connection, const LfoDownloadRequest &request, LfoRedirectState *redirect,
                            LfoAttemptResult *result);

// Whether the file below the install root exists with that SHA-256 (0), has
// another (STATUS_DIGEST_MISMATCH), or cannot be read.
NTSTATUS LfoFileHasSha256(const std::string &relative, const SIZED_BUFFER &expected);
