// The large-file download protocol and the temporary file's header.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/lfo_download.h"

#include <cstring>
#include <fcntl.h>

#include "cloud/lfo/lfo_paths.h"
#include "cloud/net/socket.h"
#include "core/compression.h"
#include "core/event_bus.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kMaximumServerTextBytes = 0xFFFE / 2 * 3;

ULONG LoadBe32(const UCHAR *at) { return (ULONG{at[0]} << 24) | (ULONG{at[1]} << 16) | (ULONG{at[2]} << 8) | at[3]; }
USHORT LoadBe16(const UCHAR *at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }
void StoreBe32(UCHAR *at, ULONG v)
{
    at[0] = static_cast<UCHAR>(v >> 24);
    at[1] = static_cast<UCHAR>(v >> 16);
    at[2] = static_cast<UCHAR>(v >> 8);
    at[3] = static_cast<UCHAR>(v);
}
void StoreBe16(UCHAR *at, USHORT v)
{
    at[0] = static_cast<UCHAR>(v >> 8);
    at[1] = static_cast<UCHAR>(v);
}

bool Stopping(const LfoConnection *connection)
{
    return connection->StopState != nullptr && connection->StopState->IsStopSignalled();
}

bool Preempted(const LfoConnection *connection)
{
    // A zero-time wait, which a synchronization event answers by resetting
    // itself: the next attempt of the entry starts unpreempted.
    return connection->Preemption != nullptr && QvWaitForEvent(connection->Preemption, 0) == STATUS_SUCCESS;
}

// Waits for bytes after a pending Receive.
NTSTATUS WaitForBytes(LfoConnection *connection)
{
    if (Stopping(connection)) {
        return STATUS_CANCELLED;
    }
    LONG64 timeout = connection->ReceiveTimeout;
    NTSTATUS status = connection->Socket->WaitForReceive(nullptr, &timeout);
    if (status == STATUS_TIMEOUT) {
        return STATUS_IO_TIMEOUT;
    }
    return status;
}

// UTF-8 text from the server into a new terminated UTF-16 string.
NTSTATUS ServerTextToUnicode(const UCHAR *text, ULONG length, PUNICODE_STRING result, const char *what)
{
    ULONG bytes = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &bytes, reinterpret_cast<PCSTR>(text), length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected status from RtlUTF8ToUnicodeN: %!STATUS!", status);
        return status;
    }
    if ((bytes & 1) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s length invalid: %u", what, bytes);
        return STATUS_DATA_ERROR;
    }
    if (bytes > 0xFFFC) { // room for the terminator in a counted string
        QV_TRACE(TRACE_LEVEL_ERROR, "%s length as unicode bytes %u too large", what, bytes);
        return STATUS_DATA_ERROR;
    }
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, bytes + sizeof(WCHAR), 2));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate UnicodeMessage length: %u", bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    status = RtlUTF8ToUnicodeN(buffer, bytes + sizeof(WCHAR), &written, reinterpret_cast<PCSTR>(text), length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUTF8ToUnicodeN() %s failed: %!STATUS!", what, status);
        ExFreePoolWithTag(buffer, 2);
        return status;
    }
    buffer[written / sizeof(WCHAR)] = 0;
    result->Buffer = buffer;
    result->Length = static_cast<USHORT>(written);
    result->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Reads n bytes of text into a new string (empty for 0).
NTSTATUS ReceiveText(LfoConnection *connection, ULONG length, PUNICODE_STRING result, const char *what)
{
    auto *bytes = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, length == 0 ? 1 : length, QV_TAG_LFO_DOWNLOAD));
    if (bytes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u bytes for %s buffer.", length, what);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ReceiveLfoExact(connection, bytes, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive %s: %!STATUS!", what, status);
    } else {
        status = ServerTextToUnicode(bytes, length, result, what);
    }
    ExFreePoolWithTag(bytes, QV_TAG_LFO_DOWNLOAD);
    return status;
}

NTSTATUS HandleMsgLfoGetFailure(LfoConnection *connection, ULONG length, PUNICODE_STRING text, USHORT *code)
{
    UCHAR fixed[8];
    NTSTATUS status = ReceiveLfoExact(connection, fixed, sizeof(fixed));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive LFOPROTO_FAILURE: %!STATUS!", status);
        return status;
    }
    *code = LoadBe16(fixed);
    if (length < 16) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFO download failure message too small. Need: %u. Got: %u", 17u, length);
        return STATUS_LFO_BAD_DATA;
    }
    if (length == 16) {
        return STATUS_SUCCESS;
    }
    // Text longer than this cannot fit the 0xFFFE bytes of UTF-16 a counted
    // string holds (three UTF-8 bytes give at least two): refused before a
    // buffer of the announced size is allocated.
    if (length - 16 > kMaximumServerTextBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error message length as unicode bytes %u too large", length - 16);
        return STATUS_DATA_ERROR;
    }
    return ReceiveText(connection, length - 16, text, "error message");
}

NTSTATUS ReceiveRedirect(LfoConnection *connection, RedirectConfig **result)
{
    UCHAR fixed[20];
    NTSTATUS status = ReceiveLfoExact(connection, fixed, sizeof(fixed));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive LFOPROTO_REDIRECT_RESPONSE: %!STATUS!", status);
        return status;
    }
    USHORT limit = LoadBe16(fixed + 16);
    const USHORT count = LoadBe16(fixed + 18);
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFO redirect response endpoint count must be greater than zero.");
        return STATUS_LFO_BAD_DATA;
    }
    if (limit > LFO_REDIRECT_MAX_ATTEMPTS) {
        limit = LFO_REDIRECT_MAX_ATTEMPTS;
    }
    RedirectConfig *config = nullptr;
    status = AllocateRedirectConfig(count, limit, &config);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AllocateRedirectConfig failed: %!STATUS!", status);
        return status;
    }
    memcpy(config->Token, fixed, sizeof(config->Token));
    for (USHORT i = 0; i < count && NT_SUCCESS(status); ++i) {
        UCHAR endpoint[4];
        status = ReceiveLfoExact(connection, endpoint, sizeof(endpoint));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive LFO_REDIRECT_ENDPOINT_RESPONSE: %!STATUS!", status);
        } else if ((config->Endpoints[i].Port = LoadBe16(endpoint)) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Recieved zero as the redirect port.");
            status = STATUS_LFO_BAD_DATA;
        } else if (LoadBe16(endpoint + 2) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Recieved zero as length of redirect host name.");
            status = STATUS_LFO_BAD_DATA;
        } else {
            status = ReceiveText(connection, LoadBe16(endpoint + 2), &config->Endpoints[i].Host, "host name");
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed getting %u endoint host name : %!STATUS!", i, status);
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeRedirectConfig(config);
        return status;
    }
    *result = config;
    return STATUS_SUCCESS;
}

NTSTATUS HandleMsgLfoRedirect(LfoConnection *connection, LfoRedirectState *redirect)
{
    NTSTATUS status;
    if (redirect->Config != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Unexpected second redirect request was made. Clearing redirect config and falling back to origin");
        FreeRedirectConfig(redirect->Config);
        redirect->Config = nullptr;
        status = STATUS_LFO_BAD_DATA;
    } else {
        status = ReceiveRedirect(connection, &redirect->Config);
    }
    if (!NT_SUCCESS(status)) {
        redirect->OriginFallback = TRUE;
    }
    return status;
}

// A consistency failure: back to state 1 with no data (a failing reset is
// only logged).
NTSTATUS ResetAndFail(int fd, USHORT flags, NTSTATUS status)
{
    USHORT ignored = 0;
    ResetDownloadState(fd, flags, &ignored);
    return status;
}

// A resumed download: the server's answer must continue the partial file
// (same coding, source size, offset and source hash).
NTSTATUS CheckResumedFile(int fd, const LfoFileHeader &header, USHORT flags, ULONG sourceSize, ULONG stateSource,
                          ULONG responseOffset, const UCHAR *stateSha, const UCHAR *sha)
{
    if (flags != header.CompressionFlags) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected compression flags: got %04x, wanted %04x", flags,
                 header.CompressionFlags);
        return ResetAndFail(fd, 0, STATUS_LFO_BAD_DATA);
    }
    if (sourceSize != stateSource) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected source size change: got %u, wanted %u", sourceSize, stateSource);
        return ResetAndFail(fd, flags, STATUS_LFO_BAD_DATA);
    }
    if (responseOffset != header.DataLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected download offset: got %u, wanted %u", responseOffset, header.DataLength);
        return ResetAndFail(fd, flags, STATUS_LFO_BAD_DATA);
    }
    if (memcmp(stateSha, sha, 32) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected source file hash change");
        return ResetAndFail(fd, flags, STATUS_LFO_BAD_DATA);
    }
    return STATUS_SUCCESS;
}

// A new download starts at offset 0 of an empty file.
NTSTATUS CheckNewFile(int fd, const LfoFileHeader &header, USHORT flags, ULONG responseOffset)
{
    if (header.DataLength != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected non-zero offset in new LFO file: %u", header.DataLength);
        return ResetAndFail(fd, flags, STATUS_LFO_BAD_DATA);
    }
    if (responseOffset != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected non-zero offset in initial LFO GET: %u", responseOffset);
        return ResetAndFail(fd, flags, STATUS_LFO_BAD_DATA);
    }
    return STATUS_SUCCESS;
}

// The message's remaining bytes into the file: what came with the header
// first, then what the connection brings.
NTSTATUS ReceivePayload(LfoConnection *connection, int fd, ULONG remaining, LfoFileHeader *header,
                        LfoDownloadState *state)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (connection->LeftoverLength != 0) {
        const ULONG count = connection->LeftoverLength;
        status = WriteChunkUpdateHeader(fd, connection->Leftover, count, header, &remaining);
        connection->Leftover = nullptr;
        connection->LeftoverLength = 0;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WriteChunkUpdateHeader failed: %!STATUS!", status);
            return status;
        }
        state->BytesWritten += count;
    }
    while (remaining != 0) {
        UCHAR *data = nullptr;
        ULONG count = 0;
        status = connection->Socket->Receive(&data, &count);
        if (status == STATUS_PENDING) {
            status = WaitForBytes(connection);
            if (NT_SUCCESS(status) && status != STATUS_TIMEOUT && Preempted(connection)) {
                status = STATUS_LFO_PREEMPTED;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Receive error: %!STATUS!", status);
                return status;
            }
            continue;
        }
        if (NT_SUCCESS(status) && count == 0) {
            status = STATUS_CONNECTION_DISCONNECTED; // the server closed mid-payload
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Receive error: %!STATUS!", status);
            return status;
        }
        status = WriteChunkUpdateHeader(fd, data, count, header, &remaining);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WriteChunkUpdateHeader failed: %!STATUS!", status);
            return status;
        }
        state->BytesWritten += count;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ProcessDownloadedFile(LfoConnection *connection, int fd, LfoDownloadState *state, USHORT version,
                               ULONG length)
{
    state->BytesWritten = 0;
    if (version != LFOPROTO_SUCCESS_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFO protocol version %u invalid.", version);
        return STATUS_LFO_BAD_MESSAGE;
    }
    if (length < LFOPROTO_SUCCESS_MINIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Header size too small: %u.", length);
        return STATUS_LFO_BAD_MESSAGE;
    }
    const ULONG64 payload = static_cast<ULONG64>(state->StartOffset) + length - LFOPROTO_SUCCESS_MINIMUM;
    if (payload == 0 || payload > 0xFFFFFFFFull - LFO_FILE_HEADER_SIZE - 4) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Payload size too small: %u.", length);
        return STATUS_LFO_BAD_MESSAGE;
    }
    state->PayloadSize = static_cast<ULONG>(payload);
    UCHAR sub[LFOPROTO_SUCCESS_SUBHEADER];
    NTSTATUS status = ReceiveLfoExact(connection, sub, sizeof(sub));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive other LFOPROTO_SUCCESS: %!STATUS!", status);
        return status;
    }
    const ULONG responseOffset = LoadBe32(sub);
    const ULONG sourceSize = LoadBe32(sub + 4);
    const USHORT flags = LoadBe16(sub + 40);
    if (flags > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported compression flags: %04x", flags);
        return ResetAndFail(fd, 0, STATUS_LFO_BAD_DATA);
    }
    if (responseOffset != state->ExpectedResponseOffset) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid response offset: got %u, wanted %u", responseOffset,
                 state->ExpectedResponseOffset);
        return ResetAndFail(fd, state->CompressionFlags, STATUS_LFO_BAD_DATA);
    }
    if (responseOffset > state->PayloadSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Response offset %u exceeds payload size %u", responseOffset, state->PayloadSize);
        return ResetAndFail(fd, state->CompressionFlags, STATUS_LFO_BAD_DATA);
    }
    const bool resume = state->Resume != FALSE;
    const USHORT stateFlags = state->CompressionFlags;
    const ULONG stateSource = state->SourceSize;
    UCHAR stateSha[32];
    memcpy(stateSha, state->Sha256, sizeof(stateSha));
    state->CompressionFlags = flags;
    state->SourceSize = sourceSize;
    memcpy(state->Sha256, sub + 8, 32);
    LfoFileHeader header{};
    USHORT code = 0;
    status = ReadLfoFileHeader(fd, &header, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file header: %!STATUS!", status);
        return status;
    }
    if (resume) {
        status = CheckResumedFile(fd, header, flags, sourceSize, stateSource, responseOffset, stateSha, sub + 8);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        (void)stateFlags;
        status = UpdateLfoFileHeader(fd, LFO_STATE_WRITING, &header, &code);
    } else {
        status = CheckNewFile(fd, header, flags, responseOffset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        header.SourceSize = sourceSize;
        header.CompressionFlags = flags;
        memcpy(header.Sha256, sub + 8, 32);
        status = UpdateLfoFileHeader(fd, LFO_STATE_ACCEPTED, &header, &code);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateLfoFileHeader() failed: %!STATUS!", status);
        return status;
    }
    ULONG64 fullSize = static_cast<ULONG64>(state->PayloadSize) + 4 + LFO_FILE_HEADER_SIZE;
    if (sourceSize > fullSize) {
        fullSize = sourceSize;
    }
    status = QvSetFileSize(fd, fullSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFileSize(%s, %u) failed: %!STATUS!", state->TempPath.c_str(),
                 static_cast<ULONG>(fullSize), status);
        return status;
    }
    status = UpdateLfoFileHeader(fd, LFO_STATE_EXTENDED, &header, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateLfoFileHeader() failed: %!STATUS!", status);
        return status;
    }
    // The payload from the response offset on, then the 4 trailer bytes.
    status = ReceivePayload(connection, fd, length - 50, &header, state);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = UpdateLfoFileHeader(fd, LFO_STATE_RECEIVED, &header, &code);
    if (NT_SUCCESS(status)) {
        status = FinalizeDownloadedFile(fd, &header, state);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessDownloadedFile() failed: %!STATUS!", status);
    }
    return status;
}

} // namespace

// ---- Redirect configurations -----------------------------------------------

NTSTATUS AllocateRedirectConfig(USHORT endpointCount, USHORT attemptLimit, RedirectConfig **config)
{
    *config = nullptr;
    auto *result = static_cast<RedirectConfig *>(ExAllocatePoolWithTag(0, sizeof(RedirectConfig), QV_TAG_LFO_DOWNLOAD));
    auto *endpoints = static_cast<LfoRedirectEndpoint *>(
        ExAllocatePoolWithTag(0, sizeof(LfoRedirectEndpoint) * endpointCount, QV_TAG_LFO_DOWNLOAD));
    if (result == nullptr || endpoints == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough memory");
        if (result != nullptr) {
            ExFreePoolWithTag(result, QV_TAG_LFO_DOWNLOAD);
        }
        if (endpoints != nullptr) {
            ExFreePoolWithTag(endpoints, QV_TAG_LFO_DOWNLOAD);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(result, 0, sizeof(*result));
    memset(endpoints, 0, sizeof(LfoRedirectEndpoint) * endpointCount);
    result->EndpointCount = endpointCount;
    result->AttemptLimit = attemptLimit;
    result->ConnectionAttempt = 1;
    result->Endpoints = endpoints;
    *config = result;
    return STATUS_SUCCESS;
}

void FreeRedirectConfig(RedirectConfig *config)
{
    if (config == nullptr) {
        return;
    }
    for (USHORT i = 0; i < config->EndpointCount; ++i) {
        if (config->Endpoints[i].Host.Buffer != nullptr) {
            ExFreePoolWithTag(config->Endpoints[i].Host.Buffer, 2);
        }
    }
    ExFreePoolWithTag(config->Endpoints, QV_TAG_LFO_DOWNLOAD);
    ExFreePoolWithTag(config, QV_TAG_LFO_DOWNLOAD);
}

// ---- Receiving and sending ----------------------------------------------------

NTSTATUS ReceiveLfoExact(LfoConnection *connection, void *buffer, ULONG count)
{
    auto *out = static_cast<UCHAR *>(buffer);
    ULONG copied = 0;
    while (copied < count) {
        UCHAR *data = nullptr;
        ULONG available = 0;
        if (connection->LeftoverLength != 0) {
            data = connection->Leftover;
            available = connection->LeftoverLength;
            connection->Leftover = nullptr;
            connection->LeftoverLength = 0;
        } else {
            if (!connection->Socket->IsConnected()) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot receive on disconnected socket");
                return STATUS_CONNECTION_DISCONNECTED;
            }
            NTSTATUS status = connection->Socket->Receive(&data, &available);
            while (status == STATUS_PENDING) {
                status = WaitForBytes(connection);
                if (NT_SUCCESS(status) && status != STATUS_TIMEOUT) {
                    status = connection->Socket->Receive(&data, &available);
                }
            }
            if (NT_SUCCESS(status) && available == 0) {
                status = STATUS_CONNECTION_DISCONNECTED; // the peer closed
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Receive error: %!STATUS!", status);
                return status;
            }
        }
        const ULONG take = available < count - copied ? available : count - copied;
        memcpy(out + copied, data, take);
        copied += take;
        if (take < available) {
            connection->Leftover = data + take;
            connection->LeftoverLength = available - take;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildLfoGetRequest(PCUNICODE_STRING serverPath, const LfoDownloadState &state, const RedirectConfig *redirect,
                            const SIZED_BUFFER *cloudRequestId, const UCHAR *customerId, const UCHAR *agentId,
                            std::string *request)
{
    ULONG pathBytes = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &pathBytes, serverPath->Buffer, serverPath->Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received error from RtlUnicodeToUTF8N in call to get size: %!STATUS!", status);
        return status;
    }
    if (pathBytes > 0xFFFFFFFFu - LFOPROTO_REQUEST_FIXED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not add to size of LFOPROTO_REQUEST: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG total = LFOPROTO_REQUEST_FIXED + pathBytes;
    request->assign(total + 1, '\0');
    auto *r = reinterpret_cast<UCHAR *>(request->data());
    StoreBe16(r, LFOPROTO_REQUEST);
    StoreBe16(r + 2, LFOPROTO_REQUEST_VERSION);
    StoreBe32(r + 4, total);
    memcpy(r + 8, customerId, 16);
    memcpy(r + 24, agentId, 16);
    StoreBe32(r + 40, 8);
    StoreBe32(r + 44, state.StartOffset);
    StoreBe16(r + 48, state.CompressionFlags);
    StoreBe16(r + 50, 4);
    if (redirect != nullptr) {
        memcpy(r + 52, redirect->Token, 16);
        StoreBe16(r + 68, redirect->ConnectionAttempt);
    }
    if (cloudRequestId != nullptr && cloudRequestId->Data != nullptr) {
        memcpy(r + 70, cloudRequestId->Data, cloudRequestId->Size < 16 ? cloudRequestId->Size : 16);
    }
    ULONG written = 0;
    status = RtlUnicodeToUTF8N(reinterpret_cast<PSTR>(r + LFOPROTO_REQUEST_FIXED), pathBytes + 1, &written,
                               serverPath->Buffer, serverPath->Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received error from RtlUnicodeToUTF8N in call to get data: %!STATUS!", status);
        return status;
    }
    request->resize(total);
    return STATUS_SUCCESS;
}

NTSTATUS SendLfoGetRequest(LfoConnection *connection, PCUNICODE_STRING serverPath, const LfoDownloadState &state,
                           const RedirectConfig *redirect, const SIZED_BUFFER *cloudRequestId)
{
    UCHAR agent[16] = {};
    UCHAR customer[16] = {};
    ISettingsReader *settings = QvSettingsReader();
    struct {
        const char *Name;
        const char *Text;
        UCHAR *Id;
    } ids[] = {{"AG", "No valid AID, initializing to 0: %!STATUS!", agent},
               {"CU", "No valid CID, initializing to 0: %!STATUS!", customer}};
    for (auto &id : ids) {
        WCHAR name[3] = {static_cast<WCHAR>(id.Name[0]), static_cast<WCHAR>(id.Name[1]), 0};
        UNICODE_STRING value{4, 6, name};
        ULONG length = 16;
        NTSTATUS status = settings != nullptr ? settings->SimpleStoreRead(&value, id.Id, &length)
                                              : STATUS_OBJECT_NAME_NOT_FOUND;
        if (!NT_SUCCESS(status) || length != 16) {
            QV_TRACE(TRACE_LEVEL_ERROR, id.Text, NT_SUCCESS(status) ? STATUS_INFO_LENGTH_MISMATCH : status);
            memset(id.Id, 0, 16);
        }
    }
    std::string request;
    NTSTATUS status = BuildLfoGetRequest(serverPath, state, redirect, cloudRequestId, customer, agent, &request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LONG64 timeout = connection->SendTimeout;
    status = connection->Socket->Send(reinterpret_cast<const UCHAR *>(request.data()),
                                      static_cast<LONG>(request.size()), nullptr, &timeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not call Socket->Send: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HandleLfoResponse(LfoConnection *connection, int fd, LfoDownloadState *state, LfoRedirectState *redirect,
                           PUNICODE_STRING failureText, USHORT *failureCode)
{
    UCHAR head[8];
    NTSTATUS status = ReceiveLfoExact(connection, head, sizeof(head));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive CLOUD_COMMON_HEADER: %!STATUS!", status);
        return status;
    }
    const USHORT kind = LoadBe16(head);
    const USHORT version = LoadBe16(head + 2);
    const ULONG length = LoadBe32(head + 4);
    switch (kind) {
    case LFOPROTO_FAILURE:
        status = HandleMsgLfoGetFailure(connection, length, failureText, failureCode);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleMsgLfoGetFailure() failed: %!STATUS!", status);
            return status;
        }
        return STATUS_LFO_SERVER_FAILURE;
    case LFOPROTO_REDIRECT_RESPONSE:
        status = HandleMsgLfoRedirect(connection, redirect);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleMsgLfoRedirect() failed: %!STATUS!", status);
            return status;
        }
        return STATUS_LFO_REDIRECTED;
    case LFOPROTO_SUCCESS:
        status = ProcessDownloadedFile(connection, fd, state, version, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleMsgLfoGetOK() failed: %!STATUS!", status);
        }
        return status;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Received bad message from LFO Download Server");
        return STATUS_LFO_BAD_MESSAGE;
    }
}

// ---- The temporary file ---------------------------------------------------------

NTSTATUS ReadLfoFileHeader(int fd, LfoFileHeader *header, USHORT *lfoError)
{
    ULONG64 position = 0;
    NTSTATUS status = QvGetFilePointer(fd, &position);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_HEADER_GET_POSITION;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvGetFilePointer() failed: %!STATUS!", status);
        return status;
    }
    status = QvSetFilePointer(fd, 0, 0);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_HEADER_SEEK;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer() failed: %!STATUS!", status);
        return status;
    }
    ULONG read = 0;
    status = QvReadFileFully(fd, header, LFO_FILE_HEADER_SIZE, &read);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_HEADER_READ;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvReadFile(%u) failed: %!STATUS!", LFO_FILE_HEADER_SIZE, status);
        return status;
    }
    if (read != LFO_FILE_HEADER_SIZE) {
        *lfoError = LFO_DL_HEADER_SHORT_READ;
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not read full header (read = %u, wanted = %u)", read, LFO_FILE_HEADER_SIZE);
        return STATUS_LFO_BAD_DATA;
    }
    status = QvSetFilePointer(fd, static_cast<LONG64>(position), 0);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_HEADER_SEEK_BACK;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer() failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS UpdateLfoFileHeader(int fd, USHORT state, LfoFileHeader *header, USHORT *lfoError)
{
    ULONG64 position = 0;
    NTSTATUS status = QvGetFilePointer(fd, &position);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_WRITE_GET_POSITION;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvGetFilePointer() failed: %!STATUS!", status);
        return status;
    }
    if (position < LFO_FILE_HEADER_SIZE) {
        position = LFO_FILE_HEADER_SIZE;
    }
    header->State = state;
    header->DataLength = static_cast<ULONG>(position - LFO_FILE_HEADER_SIZE);
    // One positioned write: the file position (the end of the data) stays.
    const ssize_t written = pwrite(fd, header, LFO_FILE_HEADER_SIZE, 0);
    if (written < 0) {
        status = STATUS_UNSUCCESSFUL;
        *lfoError = LFO_DL_WRITE;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile() header failed: %!STATUS!", status);
        return status;
    }
    if (written != static_cast<ssize_t>(LFO_FILE_HEADER_SIZE)) {
        *lfoError = LFO_DL_WRITE_SHORT;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile() header only partially wrote data. (%u written, needed %u)",
                 static_cast<ULONG>(written), LFO_FILE_HEADER_SIZE);
        return STATUS_BUFFER_OVERFLOW;
    }
    status = QvSetFilePointer(fd, static_cast<LONG64>(position), 0);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_WRITE_SEEK_BACK;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer(%u) failed: %!STATUS!", static_cast<ULONG>(position), status);
    }
    return status;
}

NTSTATUS ResetDownloadState(int fd, USHORT compressionFlags, USHORT *lfoError)
{
    NTSTATUS status = QvSetFilePointer(fd, 0, 0);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_RESET_SEEK;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer() failed: %!STATUS!", status);
        return status;
    }
    status = QvSetFileSize(fd, LFO_FILE_HEADER_SIZE);
    if (!NT_SUCCESS(status)) {
        *lfoError = LFO_DL_RESET_TRUNCATE;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFileSize() failed: %!STATUS!", status);
        return status;
    }
    LfoFileHeader header{};
    header.Magic = LFO_FILE_MAGIC;
    header.Version = LFO_FILE_VERSION;
    header.CompressionFlags = compressionFlags;
    status = UpdateLfoFileHeader(fd, LFO_STATE_RESET, &header, lfoError);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateLfoFileHeader() failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS GetLfoFileHeader(const std::string &tempPath, LfoDownloadState *state, int *fd, USHORT *lfoError)
{
    *fd = -1;
    state->TempPath = tempPath;
    int descriptor = -1;
    NTSTATUS status = LfoOpenBeneath(tempPath, O_RDWR | O_NOFOLLOW, 0, &descriptor);
    if (NT_SUCCESS(status)) {
        LfoFileHeader header{};
        status = ReadLfoFileHeader(descriptor, &header, lfoError);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetLfoFileHeader() failed: %!STATUS!", status);
        } else if (header.Magic != LFO_FILE_MAGIC || header.Version != LFO_FILE_VERSION) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Existing data bad. Magic = %08x, Version = %u", header.Magic, header.Version);
            *lfoError = LFO_DL_EXISTING_MAGIC;
            status = STATUS_LFO_BAD_DATA;
        } else if (header.DataLength > 0xFFFFFFFFu - LFO_FILE_HEADER_SIZE) {
            status = STATUS_INTEGER_OVERFLOW;
            QV_TRACE(TRACE_LEVEL_ERROR, "fileOffset is too large: %!STATUS!", status);
            *lfoError = LFO_DL_EXISTING_LENGTH;
        } else if (!NT_SUCCESS(status = QvSetFilePointer(descriptor, header.DataLength + LFO_FILE_HEADER_SIZE, 0))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer() failed: %!STATUS!", status);
            *lfoError = LFO_DL_EXISTING_SEEK;
        } else if (header.State == LFO_STATE_NONE) {
            *state = LfoDownloadState{};
            state->TempPath = tempPath;
            *fd = descriptor;
            return STATUS_SUCCESS;
        } else if (header.CompressionFlags > 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Existing data bad. CompressionFlags = %04x", header.CompressionFlags);
            *lfoError = LFO_DL_EXISTING_FLAGS;
            status = STATUS_LFO_BAD_DATA;
        } else {
            state->CompressionFlags = header.CompressionFlags;
            if (header.State == LFO_STATE_RESET) {
                *fd = descriptor;
                return STATUS_SUCCESS;
            }
            if (header.SourceSize == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Existing data bad. SourceSize = %08x, CompressionFlags = %04x", 0u,
                         header.CompressionFlags);
                *lfoError = LFO_DL_EXISTING_SOURCE_SIZE;
                status = STATUS_LFO_BAD_DATA;
            } else {
                state->Resume = TRUE;
                state->SourceSize = header.SourceSize;
                memcpy(state->Sha256, header.Sha256, sizeof(state->Sha256));
                state->StartOffset = header.DataLength;
                state->ExpectedResponseOffset = header.DataLength;
                *fd = descriptor;
                return STATUS_SUCCESS;
            }
        }
        *state = LfoDownloadState{};
        state->TempPath = tempPath;
        QvCloseFile(descriptor);
        descriptor = -1;
        QV_TRACE(TRACE_LEVEL_WARNING, "Existing file '%s' had bad data: %!STATUS!. LfoError: %u", tempPath.c_str(),
                 status, *lfoError);
    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        // Refused paths (a link leading out) are not created either.
        *lfoError = LFO_DL_CREATE;
        return status;
    }
    status = LfoOpenBeneath(tempPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create file %s: %!STATUS!", tempPath.c_str(), status);
        *lfoError = LFO_DL_CREATE;
        return status;
    }
    USHORT flags = 1;
    ULONG value = 0;
    ULONG length = sizeof(value);
    WCHAR name[] = {'L', 'F', 'O', 'C', 'o', 'm', 'p', 0};
    UNICODE_STRING valueName{14, 16, name};
    ISettingsReader *settings = QvSettingsReader();
    if (settings != nullptr && NT_SUCCESS(settings->SimpleStoreRead(&valueName, &value, &length)) &&
        length == sizeof(value)) {
        flags = static_cast<USHORT>(value & 1);
        QV_TRACE(TRACE_LEVEL_WARNING, "Manual compression override enabled: %04x", flags);
    }
    state->Resume = FALSE;
    state->CompressionFlags = flags;
    status = ResetDownloadState(descriptor, flags, lfoError);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ResetDownloadState failed: %!STATUS!", status);
        QvCloseFile(descriptor);
        return status;
    }
    *lfoError = LFO_DL_OK;
    *fd = descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS WriteChunkUpdateHeader(int fd, const UCHAR *bytes, ULONG count, LfoFileHeader *header, ULONG *remaining)
{
    if (count > *remaining) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected extra data in protocol during write: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    ULONG written = 0;
    NTSTATUS status = QvWriteFile(fd, bytes, count, &written);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not write first data to file: %!STATUS!", status);
        return status;
    }
    if (written != count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not write data to file, only wrote %u of %u bytes", written, count);
        return STATUS_BUFFER_OVERFLOW;
    }
    *remaining -= count;
    USHORT code = 0;
    status = UpdateLfoFileHeader(fd, LFO_STATE_WRITING, header, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update LFO header in file: %!STATUS!", status);
    }
    return status;
}

NTSTATUS WriteAndTruncateFile(int fd, const UCHAR *buffer, ULONG length)
{
    NTSTATUS status = QvSetFilePointer(fd, 0, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer(0) failed: %!STATUS!", status);
        return status;
    }
    ULONG written = 0;
    status = QvWriteFile(fd, buffer, length, &written);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile(%u bytes) failed: %!STATUS!", length, status);
        return status;
    }
    if (written != length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Wrote %u bytes, needed %u.", written, length);
        return STATUS_BUFFER_OVERFLOW;
    }
    status = QvSetFileSize(fd, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFileSize(%u) failed: %!STATUS!", length, status);
    }
    return status;
}

NTSTATUS LfoSha256(const void *data, ULONG length, UCHAR *digest)
{
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash initialization failed: %!STATUS!", status);
        return status;
    }
    const SIZED_BUFFER input{length, static_cast<PUCHAR>(const_cast<void *>(data))};
    status = QvUpdateHashContext(&context, &input);
    if (NT_SUCCESS(status)) {
        status = QvFinalizeHashContextInto(&context, digest, SHA256_DIGEST_SIZE);
    }
    QvResetHashContext(&context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate decompressed buffer hash: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FinalizeDownloadedFile(int fd, LfoFileHeader *header, LfoDownloadState *state)
{
    const ULONG size = state->PayloadSize;
    auto *payload = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, size + 4, QV_TAG_LFO_DOWNLOAD));
    if (payload == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc %u bytes for file payload.", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = QvSetFilePointer(fd, LFO_FILE_HEADER_SIZE, 0);
    ULONG read = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSetFilePointer(%u) failed: %!STATUS!", LFO_FILE_HEADER_SIZE, status);
    } else if (!NT_SUCCESS(status = QvReadFileFully(fd, payload, size, &read))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvReadFile() failed: %!STATUS!", status);
    } else if (read != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Read %u payload bytes, needed %u.", read, size);
        status = STATUS_BUFFER_OVERFLOW;
    } else if (!NT_SUCCESS(status = QvReadFileFully(fd, payload + size, 4, &read))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvReadFile() to get final checksum failed: %!STATUS!", status);
    } else if (read != 4) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Read %u crc32 bytes, needed %u.", read, 4u);
        status = STATUS_BUFFER_OVERFLOW;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(payload, QV_TAG_LFO_DOWNLOAD);
        return status;
    }
    const ULONG expected = LoadBe32(payload + size);
    const ULONG crc = RtlComputeCrc32(0, payload, size);
    if (expected != crc) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Expected CRC32: %08x, got: %08x", expected, crc);
        ExFreePoolWithTag(payload, QV_TAG_LFO_DOWNLOAD);
        return ResetAndFail(fd, header->CompressionFlags, STATUS_LFO_BAD_DATA);
    }
    if (header->CompressionFlags == 0) {
        status = WriteAndTruncateFile(fd, payload, size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error from WriteAndTruncateFile: %!STATUS!", status);
        }
    } else if (header->CompressionFlags == 1) {
        CompressObject *compress = nullptr;
        status = CreateCompressObject(&compress);
        void *output = nullptr;
        ULONG outputLength = state->SourceSize;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create compress object: %!STATUS!", status);
        } else if (outputLength == 0) {
            // A zero expected size would let the stream pick its own size.
            status = STATUS_LFO_BAD_DATA;
            QV_TRACE(TRACE_LEVEL_ERROR, "UncompressBuffer failed with %!STATUS! on file: %s", status,
                     state->TempPath.c_str());
            ResetAndFail(fd, 0, status);
        } else if (!NT_SUCCESS(status = UncompressBuffer(compress, QV_COMPRESSION_LZMA2, payload, size, &output,
                                                         &outputLength, QV_TAG_LFO_DOWNLOAD))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UncompressBuffer failed with %!STATUS! on file: %s", status,
                     state->TempPath.c_str());
            if (status != STATUS_INSUFFICIENT_RESOURCES) {
                ResetAndFail(fd, 0, status);
            }
        } else {
            UCHAR digest[32];
            status = LfoSha256(output, outputLength, digest);
            if (NT_SUCCESS(status) && memcmp(digest, state->Sha256, sizeof(digest)) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Decompressed sha does not match expected");
                status = ResetAndFail(fd, 0, STATUS_DIGEST_MISMATCH);
            } else if (NT_SUCCESS(status)) {
                status = WriteAndTruncateFile(fd, static_cast<const UCHAR *>(output), outputLength);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Error in WriteAndTruncateFile: %!STATUS!", status);
                }
            }
            ExFreePoolWithTag(output, QV_TAG_LFO_DOWNLOAD);
        }
    } else {
        status = STATUS_UNSUPPORTED_COMPRESSION;
    }
    ExFreePoolWithTag(payload, QV_TAG_LFO_DOWNLOAD);
    return status;
}
