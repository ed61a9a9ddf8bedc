// The scanner pipe protocol: pipes with a cancellable wait, the command
// encoding and the answer grammar.

#include "companions/scanner/scanner_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/base/status.h"
#include "runtime/base/trace.h"

// ---- PollablePipe ---------------------------------------------------------------------

NTSTATUS PollablePipe::Create()
{
    if (m_EventFd != -1 || m_ReadFd != -1 || m_WriteFd != -1) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    m_EventFd = eventfd(0, EFD_CLOEXEC);
    if (m_EventFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create eventfd for pipe poll: %!ERRNO!", errno);
        m_EventFd = -1;
        return STATUS_UNSUCCESSFUL;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create pipe %!ERRNO!", errno);
        close(m_EventFd);
        m_EventFd = -1;
        return STATUS_UNSUCCESSFUL;
    }
    m_ReadFd = ends[0];
    m_WriteFd = ends[1];
    return STATUS_SUCCESS;
}

NTSTATUS PollablePipe::Wait(LONG timeoutMs)
{
    if (m_ReadFd < 0 || m_EventFd < 0) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    pollfd fds[2] = {{m_EventFd, POLLIN, 0}, {m_ReadFd, POLLIN, 0}};
    int ready;
    do {
        ready = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return STATUS_INTERNAL_ERROR;
    }
    if (ready == 0) {
        return STATUS_TIMEOUT;
    }
    // A cancel wins over waiting data: the waiter is being stopped.
    if ((fds[0].revents & POLLIN) != 0) {
        return STATUS_CANCELLED;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS PollablePipe::Read(ULONG size, void *buffer, ULONG *length)
{
    *length = 0;
    if (m_ReadFd < 0) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    if (buffer == nullptr || size == 0) {
        return STATUS_INVALID_USER_BUFFER;
    }
    ssize_t count;
    do {
        count = read(m_ReadFd, buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return STATUS_INTERNAL_ERROR;
    }
    *length = static_cast<ULONG>(count);
    return STATUS_SUCCESS;
}

NTSTATUS PollablePipe::WriteAll(const void *buffer, ULONG length)
{
    if (m_WriteFd < 0) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    const char *next = static_cast<const char *>(buffer);
    ULONG left = length;
    while (left != 0) {
        const ssize_t written = write(m_WriteFd, next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return STATUS_INTERNAL_ERROR;
        }
        next += written;
        left -= static_cast<ULONG>(written);
    }
    return STATUS_SUCCESS;
}

void PollablePipe::Cancel()
{
    if (m_EventFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_EventFd, &one, sizeof(one));
    }
}

void PollablePipe::Close()
{
    Cancel();
    for (int *fd : {&m_WriteFd, &m_ReadFd, &m_EventFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void PollablePipe::CloseReadEnd()
{
    if (m_ReadFd >= 0) {
        close(m_ReadFd);
        m_ReadFd = -1;
    }
}

void PollablePipe::CloseWriteEnd()
{
    if (m_WriteFd >= 0) {
        close(m_WriteFd);
        m_WriteFd = -1;
    }
}

// ---- PipePair ------------------------------------------------------------------------

NTSTATUS PipePair::Create()
{
    if (m_Initialized) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    NTSTATUS status = m_Input.Create();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create Input pipe");
        return status;
    }
    status = m_Output.Create();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create Output pipe");
        m_Input.Close();
        return status;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS PipePair::GetChildDescriptors(int *commandReadEnd, int *responseWriteEnd) const
{
    if (!m_Initialized) {
        *commandReadEnd = -1;
        *responseWriteEnd = -1;
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    *commandReadEnd = m_Input.ReadEnd();
    *responseWriteEnd = m_Output.WriteEnd();
    return STATUS_SUCCESS;
}

NTSTATUS PipePair::SendCommand(const ScannerCommand &command)
{
    if (!m_Initialized) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    char buffer[SCANNER_MESSAGE_BUFFER_SIZE];
    SIZE_T length = 0;
    NTSTATUS status = command.Compose(sizeof(buffer), buffer, &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build command %!STATUS!", status);
        return status;
    }
    status = m_Input.WriteAll(buffer, static_cast<ULONG>(length));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write command over pipe %!STATUS!", status);
    }
    return status;
}

NTSTATUS PipePair::ReceiveResponse(ScannerResponse *response, LONG timeoutMs)
{
    if (!m_Initialized) {
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    NTSTATUS status = m_Output.Wait(timeoutMs);
    if (status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Poll timed out");
        return STATUS_TIMEOUT;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Poll on pipe failed %!STATUS!", status);
        return status;
    }
    char buffer[SCANNER_MESSAGE_BUFFER_SIZE];
    ULONG length = 0;
    status = m_Output.Read(sizeof(buffer), buffer, &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Read on pipe failed %!STATUS!", status);
        return status;
    }
    return ParseResponse(response, buffer, length);
}

void PipePair::CancelWait() { m_Output.Cancel(); }

void PipePair::CloseChildDescriptors()
{
    m_Input.CloseReadEnd();
    m_Output.CloseWriteEnd();
}

void PipePair::Close()
{
    if (m_Initialized) {
        m_Input.Close();
        m_Output.Close();
        m_Initialized = false;
    }
}

// ---- Composing --------------------------------------------------------------------------

NTSTATUS ComposeFormatted(SIZE_T bufferSize, char *buffer, SIZE_T *length, const char *format, ...)
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        return STATUS_INVALID_USER_BUFFER;
    }
    if (bufferSize > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    va_list args;
    va_start(args, format);
    ULONG count = 0;
    const NTSTATUS status = QvVSnprintf(&count, buffer, static_cast<ULONG>(bufferSize), format, args);
    va_end(args);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvVSnprintf failed %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
    }
    *length = count;
    return STATUS_SUCCESS;
}

NTSTATUS ComposeElement(const RespElement *element, SIZE_T totalSize, char *buffer, SIZE_T *used)
{
    if (element == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid element");
        return STATUS_INVALID_PARAMETER;
    }
    if (*used >= totalSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient memory for elements");
        return STATUS_NO_MEMORY;
    }
    SIZE_T length = 0;
    const NTSTATUS status = element->Compose(totalSize - *used, buffer + *used, &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Compose for element failed %!STATUS!", status);
        return status;
    }
    if (__builtin_add_overflow(*used, length, used)) {
        *used = ~SIZE_T{0};
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RespSimpleString::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    if (m_Text == nullptr || m_Text[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid simple string value");
        return STATUS_INVALID_PARAMETER;
    }
    return ComposeFormatted(bufferSize, buffer, length, "+%s\r\n", m_Text);
}

NTSTATUS RespBulkString::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    if (m_Bytes == nullptr || m_Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid bulk string");
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T prefix = 0;
    NTSTATUS status = ComposeFormatted(bufferSize, buffer, &prefix, "$%zu\r\n", static_cast<size_t>(m_Count));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (bufferSize - prefix < m_Count + 2 || m_Count + 2 < m_Count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient memory for bulk string");
        return STATUS_NO_MEMORY;
    }
    memcpy(buffer + prefix, m_Bytes, m_Count);
    buffer[prefix + m_Count] = '\r';
    buffer[prefix + m_Count + 1] = '\n';
    *length = prefix + m_Count + 2;
    return STATUS_SUCCESS;
}

NTSTATUS RespArray::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    if (m_Elements == nullptr || m_Count == 0 || m_Elements[0] == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Array elements");
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T used = 0;
    NTSTATUS status = ComposeFormatted(bufferSize, buffer, &used, "*%zu\r\n", static_cast<size_t>(m_Count));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Array -> ComposeFormatted failed %!STATUS!", status);
        return status;
    }
    for (SIZE_T i = 0; i < m_Count; ++i) {
        status = ComposeElement(m_Elements[i], bufferSize, buffer, &used);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Array element ComposeElement failed %!STATUS!", status);
            return status;
        }
    }
    *length = used;
    return STATUS_SUCCESS;
}

NTSTATUS RespMap::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    if (m_Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid number of Map elements");
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Keys == nullptr || m_Keys[0] == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Map key elements");
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Values == nullptr || m_Values[0] == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Map value elements");
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T used = 0;
    NTSTATUS status = ComposeFormatted(bufferSize, buffer, &used, "%%%zu\r\n", static_cast<size_t>(m_Count));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Map -> ComposeFormatted failed %!STATUS!", status);
        return status;
    }
    for (SIZE_T i = 0; i < m_Count; ++i) {
        status = ComposeElement(m_Keys[i], bufferSize, buffer, &used);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Map key ComposeElement failed %!STATUS!", status);
            return status;
        }
        status = ComposeElement(m_Values[i], bufferSize, buffer, &used);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Map value ComposeElement failed %!STATUS!", status);
            return status;
        }
    }
    *length = used;
    return STATUS_SUCCESS;
}

// ---- Commands ---------------------------------------------------------------------------

NTSTATUS ScannerCommand::ComposeMap(const RespElement *const *keys, const RespElement *const *values, SIZE_T count,
                                    SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (buffer == nullptr || bufferSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid user buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    return RespMap(keys, values, count).Compose(bufferSize, buffer, length);
}

NTSTATUS QuitCommand::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    const RespSimpleString nameKey("name");
    const RespSimpleString name(Name());
    const RespElement *keys[] = {&nameKey};
    const RespElement *values[] = {&name};
    return ComposeMap(keys, values, 1, bufferSize, buffer, length);
}

NTSTATUS ScriptsInitCommand::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    const RespSimpleString nameKey("name");
    const RespSimpleString name(Name());
    const RespSimpleString logKey("log-path");
    const RespSimpleString log(m_LogPath);
    const RespSimpleString indexKey("root-ca-index");
    const RespSimpleString index(m_RootCaIndex);
    const RespSimpleString signatureKey("scripts-sig");
    const RespBulkString signature(m_Signature.Data, m_Signature.Length);
    const RespSimpleString certificateKey("scripts-crt");
    const RespBulkString certificate(m_Certificate.Data, m_Certificate.Length);
    const RespElement *keys[] = {&nameKey, &logKey, &indexKey, &signatureKey, &certificateKey};
    const RespElement *values[] = {&name, &log, &index, &signature, &certificate};
    return ComposeMap(keys, values, m_WithSignature ? 5 : 2, bufferSize, buffer, length);
}

NTSTATUS ScriptsSelectCommand::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    *length = 0;
    if (m_Scripts == nullptr || m_Scripts->empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "number of scripts 0");
        return STATUS_INVALID_PARAMETER;
    }
    const SIZE_T count = m_Scripts->size();
    std::unique_ptr<RespSimpleString[]> scripts(new (std::nothrow) RespSimpleString[count]);
    std::unique_ptr<const RespElement *[]> pointers(new (std::nothrow) const RespElement *[count]);
    if (scripts == nullptr || pointers == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for list of scripts");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (SIZE_T i = 0; i < count; ++i) {
        scripts[i] = RespSimpleString((*m_Scripts)[i].c_str());
        pointers[i] = &scripts[i];
    }
    const RespSimpleString nameKey("name");
    const RespSimpleString name(Name());
    const RespSimpleString pathKey("path");
    const RespArray paths(pointers.get(), count);
    const RespElement *keys[] = {&nameKey, &pathKey};
    const RespElement *values[] = {&name, &paths};
    return ComposeMap(keys, values, 2, bufferSize, buffer, length);
}

NTSTATUS RunScanCommand::Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const
{
    const RespSimpleString nameKey("name");
    const RespSimpleString name(Name());
    const RespSimpleString outKey("out-path");
    const RespSimpleString out(m_OutputPath);
    const RespSimpleString argKey("arg-line");
    const RespSimpleString arg(m_ArgumentLine);
    const RespElement *keys[] = {&nameKey, &outKey, &argKey};
    const RespElement *values[] = {&name, &out, &arg};
    return ComposeMap(keys, values, 3, bufferSize, buffer, length);
}

// ---- Answers --------------------------------------------------------------------------------

namespace {

// The offset of the first CR LF at or after start, or length when none.
SIZE_T FindLineEnd(const char *bytes, SIZE_T start, SIZE_T length)
{
    for (SIZE_T i = start; i + 1 < length; ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
            return i;
        }
    }
    return length;
}

} // namespace

NTSTATUS ParseResponse(ScannerResponse *response, const char *bytes, SIZE_T length)
{
    if (bytes == nullptr || length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid user buffer");
        return STATUS_INVALID_USER_BUFFER;
    }
    const void *found = memchr(bytes, ' ', length);
    SIZE_T blank = found != nullptr ? static_cast<SIZE_T>(static_cast<const char *>(found) - bytes) : length;
    if ((found == nullptr && length >= SCANNER_MESSAGE_BUFFER_SIZE) || blank > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid scanner response data");
        return STATUS_DATA_ERROR;
    }
    int status;
    if (blank == 3 && memcmp(bytes, "+OK", 3) == 0) {
        status = SCANNER_RESPONSE_OK;
    } else if (blank == 4 && memcmp(bytes, "-ERR", 4) == 0) {
        status = SCANNER_RESPONSE_ERROR;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid response data");
        return STATUS_DATA_ERROR;
    }
    response->Name.clear();
    response->ErrorText.clear();
    const SIZE_T start = blank + 1;
    if (start >= length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid response data");
        return STATUS_DATA_ERROR;
    }
    SIZE_T end;
    if (status == SCANNER_RESPONSE_OK) {
        end = FindLineEnd(bytes, start, length);
    } else {
        const void *colon = memchr(bytes + start, ':', length - start);
        end = colon != nullptr ? static_cast<SIZE_T>(static_cast<const char *>(colon) - bytes) : length;
    }
    if (end - start > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid response data");
        return STATUS_DATA_ERROR;
    }
    response->Name.assign(bytes + start, end - start);
    response->Status = status;
    if (status == SCANNER_RESPONSE_ERROR) {
        // The message starts after the colon and one more character.
        const SIZE_T message = end + 2;
        if (message > length) {
            return STATUS_UNSUCCESSFUL;
        }
        if (message < length) {
            response->ErrorText.assign(bytes + message, FindLineEnd(bytes, message, length) - message);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExchangeOverPipes(PipePair *pipes, const ScannerCommand &command, ScannerResponse *response, LONG timeoutMs)
{
    NTSTATUS status = pipes->SendCommand(command);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sending command failed: %!STATUS!", status);
        return status;
    }
    status = pipes->ReceiveResponse(response, timeoutMs);
    if (status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command %s timed out, no response received", command.Name());
        return STATUS_TIMEOUT;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive command response %!STATUS!", status);
        return status;
    }
    if (response->Name != command.Name()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received out of sync response! command: %s, response received for: %s",
                 command.Name(), response->Name.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckResponseStatus(const ScannerCommand &command, const ScannerResponse &response)
{
    if (response.Status == SCANNER_RESPONSE_OK) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Received error response for command: %s", command.Name());
    if (!response.ErrorText.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Response error: %s", response.ErrorText.c_str());
    }
    return STATUS_UNSUCCESSFUL;
}
