#pragma once
// The scanner's pipe protocol: the sensor writes one command at a time into
// the command pipe (the scanner's descriptor 3) and reads one line of answer
// from the response pipe (its descriptor 4). Commands are maps of simple and
// bulk strings in the style of RESP3; answers are "+OK <name>" or
// "-ERR <name>: <message>", each in one write so that one read returns it.
//
// A waiting reader can be woken only through the pipe's eventfd: Cancel makes
// every current and later Wait on it return 0xC0000120 until the pipe is made
// again, which is how a stop ends a scan that waits on another thread.

#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"

// A command and an answer each fit this many bytes.
inline constexpr ULONG SCANNER_MESSAGE_BUFFER_SIZE = 65536;

inline constexpr LONG SCANNER_INIT_TIMEOUT_MS = 60000;
inline constexpr LONG SCANNER_QUIT_TIMEOUT_MS = 500;
inline constexpr LONG SCANNER_NO_TIMEOUT = -1;

// Response status values.
inline constexpr int SCANNER_RESPONSE_OK = 0;
inline constexpr int SCANNER_RESPONSE_ERROR = 1;
inline constexpr int SCANNER_RESPONSE_NONE = 2;

// One pipe and the eventfd that wakes its reader; -1 while not created.
class PollablePipe {
public:
    PollablePipe() = default;
    ~PollablePipe() { Close(); }
    PollablePipe(const PollablePipe &) = delete;
    PollablePipe &operator=(const PollablePipe &) = delete;

    NTSTATUS Create();
    NTSTATUS Wait(LONG timeoutMs);
    NTSTATUS Read(ULONG size, void *buffer, ULONG *length);
    NTSTATUS WriteAll(const void *buffer, ULONG length);
    void Cancel();
    void Close();
    // Closes one end (the child's, once the child holds its copy).
    void CloseReadEnd();
    void CloseWriteEnd();

    int ReadEnd() const { return m_ReadFd; }
    int WriteEnd() const { return m_WriteFd; }

private:
    int m_EventFd = -1;
    int m_ReadFd = -1;
    int m_WriteFd = -1;
};

class ScannerCommand;
struct ScannerResponse;

// The Input pipe carries commands to the scanner, the Output pipe its answers.
class PipePair {
public:
    NTSTATUS Create();
    NTSTATUS GetChildDescriptors(int *commandReadEnd, int *responseWriteEnd) const;
    NTSTATUS SendCommand(const ScannerCommand &command);
    NTSTATUS ReceiveResponse(ScannerResponse *response, LONG timeoutMs);
    void CancelWait();
    void Close();
    // After the scanner started: its ends are closed here, so that its death
    // is a hang-up of the response pipe and not a silence.
    void CloseChildDescriptors();
    bool IsInitialized() const { return m_Initialized; }

    // The scanner's side, for test equipment that plays the scanner.
    PollablePipe &Input() { return m_Input; }
    PollablePipe &Output() { return m_Output; }

private:
    PollablePipe m_Input;
    PollablePipe m_Output;
    bool m_Initialized = false;
};

// ---- Encodable elements -------------------------------------------------------
// Each refers to data its caller owns.

class RespElement {
public:
    virtual NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const = 0;

protected:
    ~RespElement() = default;
};

class RespSimpleString final : public RespElement {
public:
    RespSimpleString() = default;
    explicit RespSimpleString(const char *text) : m_Text(text) {}
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const char *m_Text = nullptr;
};

class RespBulkString final : public RespElement {
public:
    RespBulkString(const void *bytes, SIZE_T count) : m_Bytes(bytes), m_Count(count) {}
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const void *m_Bytes;
    SIZE_T m_Count;
};

class RespArray final : public RespElement {
public:
    RespArray(const RespElement *const *elements, SIZE_T count) : m_Elements(elements), m_Count(count) {}
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const RespElement *const *m_Elements;
    SIZE_T m_Count;
};

class RespMap final : public RespElement {
public:
    RespMap(const RespElement *const *keys, const RespElement *const *values, SIZE_T count)
        : m_Keys(keys), m_Values(values), m_Count(count)
    {
    }
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const RespElement *const *m_Keys;
    const RespElement *const *m_Values;
    SIZE_T m_Count;
};

NTSTATUS ComposeFormatted(SIZE_T bufferSize, char *buffer, SIZE_T *length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
NTSTATUS ComposeElement(const RespElement *element, SIZE_T totalSize, char *buffer, SIZE_T *used);

// ---- Commands -------------------------------------------------------------------

// Counted 8-bit text or bytes that the caller owns.
struct ScannerBytes {
    const char *Data = nullptr;
    USHORT Length = 0;
};

class ScannerCommand {
public:
    explicit ScannerCommand(const char *name) : m_Name(name) {}
    virtual ~ScannerCommand() = default;
    const char *Name() const { return m_Name; }
    virtual NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const = 0;

protected:
    NTSTATUS ComposeMap(const RespElement *const *keys, const RespElement *const *values, SIZE_T count,
                        SIZE_T bufferSize, char *buffer, SIZE_T *length) const;

private:
    const char *m_Name;
};

class QuitCommand final : public ScannerCommand {
public:
    QuitCommand() : ScannerCommand("quit") {}
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;
};

class ScriptsInitCommand final : public ScannerCommand {
public:
    explicit ScriptsInitCommand(const char *logPath) : ScannerCommand("scripts-init"), m_LogPath(logPath) {}
    ScriptsInitCommand(const char *logPath, const char *rootCaIndex, ScannerBytes signature, ScannerBytes certificate)
        : ScannerCommand("scripts-init"), m_LogPath(logPath), m_RootCaIndex(rootCaIndex), m_Signature(signature),
          m_Certificate(certificate), m_WithSignature(true)
    {
    }
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const char *m_LogPath;
    const char *m_RootCaIndex = nullptr;
    ScannerBytes m_Signature;
    ScannerBytes m_Certificate;
    bool m_WithSignature = false;
};

class ScriptsSelectCommand final : public ScannerCommand {
public:
    explicit ScriptsSelectCommand(const std::vector<std::string> *scripts)
        : ScannerCommand("scripts-select"), m_Scripts(scripts)
    {
    }
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const std::vector<std::string> *m_Scripts;
};

class RunScanCommand final : public ScannerCommand {
public:
    RunScanCommand(const char *outputPath, const char *argumentLine)
        : ScannerCommand("run-scan"), m_OutputPath(outputPath), m_ArgumentLine(argumentLine)
    {
    }
    NTSTATUS Compose(SIZE_T bufferSize, char *buffer, SIZE_T *length) const override;

private:
    const char *m_OutputPath;
    const char *m_ArgumentLine;
};

// ---- Answers --------------------------------------------------------------------------

struct ScannerResponse {
    std::string Name;
    int Status = SCANNER_RESPONSE_NONE;
    std::string ErrorText;

    void Reset()
    {
        Name.clear();
        Status = SCANNER_RESPONSE_NONE;
        ErrorText.clear();
    }
};

NTSTATUS ParseResponse(ScannerResponse *response, const char *bytes, SIZE_T length);

// Sends the command and waits for its answer: steps after the task check.
// 0 once an answer for this command arrived (its status is the caller's to
// read), 0x102 on a time-out, 0xC0000001 for an answer to another command.
NTSTATUS ExchangeOverPipes(PipePair *pipes, const ScannerCommand &command, ScannerResponse *response, LONG timeoutMs);
// A completed exchange whose answer is an error: logged, 0xC0000001.
NTSTATUS CheckResponseStatus(const ScannerCommand &command, const ScannerResponse &response);
