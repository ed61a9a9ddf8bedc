#pragma once
// The events a remote-response request is answered with: responses carrying
// a task's output in portions, and the error form of a response, whose
// message names the failing step ("An error has occurred: L%08x S%08x E%d").

#include "runtime/base/ntstatus.h"

class IEvent;
class IEventBus;

// Error codes of a response (0: none).
enum KTX_ERROR_CODE : USHORT {
    KTX_ERROR_NONE = 0,
    KTX_ERROR_GENERAL = 3,
    KTX_ERROR_UNKNOWN_COMMAND = 6,
    KTX_ERROR_MEMORY_LIMIT = 10,
    KTX_ERROR_TIMED_OUT = 11,
    KTX_ERROR_INVALID_GUARDRAILS = 12,
    KTX_ERROR_EXCESSIVE_OUTPUT = 13,
    KTX_ERROR_GUARDRAILS_SETUP = 14,
};

// Location codes: the step that failed.
enum KTX_LOCATION : ULONG {
    KTX_LOCATION_WORKING_DIRECTORY = 10,
    KTX_LOCATION_BASH_CHECK = 20,
    KTX_LOCATION_TASK_START = 30,
    KTX_LOCATION_ARGUMENTS = 100,
    KTX_LOCATION_READ = 200,
    KTX_LOCATION_CONVERSION = 210,
    KTX_LOCATION_IDLE = 220,
    KTX_LOCATION_OUTPUT_LIMIT = 230,
    KTX_LOCATION_UNKNOWN_COMMAND = 240,
    KTX_LOCATION_TIMED_OUT = 250,
    KTX_LOCATION_MEMORY_LIMIT = 260,
    KTX_LOCATION_NO_PACKAGE = 270,
    KTX_LOCATION_WORK_DIRECTORY_PATH = 280,
    KTX_LOCATION_EXTRACT = 290,
    KTX_LOCATION_VALIDATION = 300,
    KTX_LOCATION_NAMESPACED = 310,
    KTX_LOCATION_NO_WORK_DIRECTORY = 320,
    KTX_LOCATION_PATH_LENGTH = 340,
    KTX_LOCATION_INTERPRETER = 350,
};

// What one response is built from; the optional texts are left out when null.
struct KtxResponseRecord {
    ULONG64 StartTime; // 100 ns since 1601
    ULONG64 EndTime;
    PCUNICODE_STRING Stdout;
    PCUNICODE_STRING Stderr;
    PCUNICODE_STRING Message;
    ULONG Sequence;
    ULONG LastSequence; // the sequence on a task's last event, else 0
    USHORT ErrorCode;
};

// The real-time clock in 100-ns units since 1601.
ULONG64 KtxSystemTime();

NTSTATUS ThrowKtxResponseEvent(IEventBus *bus, IEvent *request, const KtxResponseRecord &record);
// startTime 0: now. message and stderrText may be null; without a message
// the located form is sent.
NTSTATUS ThrowKtxErrorEvent(IEventBus *bus, IEvent *request, USHORT errorCode, ULONG location, NTSTATUS status,
                            int error, ULONG sequence, ULONG64 startTime, const WCHAR *message,
                            const WCHAR *stderrText);
