#pragma once
// What the self-diagnostic handler and its sources exchange: result records
// and vectors, the run request record, the two interfaces and the
// registration a source keeps with the handler.

#include "core/object.h"
#include "runtime/base/list.h"

inline constexpr ULONG CLID_SelfDiagnosticHandler = 0x40004EB;
inline constexpr ULONG CLID_EventSourceDiagnostic = 0x4F4;
inline constexpr ULONG IID_ISelfDiagnosticNotify = 54000;
inline constexpr ULONG IID_ISelfDiagnostic = 54001;

inline constexpr ULONG DIAGNOSTIC_RUN_ID_SIZE = 16;

// Result codes; only the first three are filed.
enum : USHORT {
    DIAGNOSTIC_RESULT_SUCCEEDED = 0,
    DIAGNOSTIC_RESULT_NOT_OBSERVED = 1,
    DIAGNOSTIC_RESULT_FAILED = 2,
    DIAGNOSTIC_RESULT_PENDING = 3,
};

// Pool tags ("DIA0" to "DIA6").
enum : ULONG {
    QV_TAG_DIAG_NOTIFY = 2083,
    QV_TAG_DIAG_RESULTS = 2084,
    QV_TAG_DIAG_MAP = 2089,
    QV_TAG_DIAG_IDS = 2091,
    QV_TAG_DIAG_RUN_TEXT = 2092,
    QV_TAG_DIAG_RESULT_TEXT = 2093,
    QV_TAG_DIAG_ENTRY = 2094,
};

struct DiagnosticResultRecord {
    ULONG DiagnosticId;
    USHORT Code;
    PCUNICODE_STRING Text; // null: none
};

// Grows by doubling from 1 (tag "DIA1").
struct DiagnosticResultVector {
    ULONG64 Count = 0;
    ULONG64 Capacity = 0;
    DiagnosticResultRecord *Items = nullptr;
};
// STATUS_INVALID_PARAMETER when the size overflows, STATUS_INSUFFICIENT_RESOURCES
// without memory; the record is then not added.
NTSTATUS AppendDiagnosticResult(DiagnosticResultVector *vector, const DiagnosticResultRecord &record);
void FreeDiagnosticResults(DiagnosticResultVector *vector);

struct DiagnosticRunRequest {
    UCHAR RunId[DIAGNOSTIC_RUN_ID_SIZE];
    ULONG RunType;
    ULONG Option;
    ULONG64 Parameter;
    PCUNICODE_STRING Context; // an empty string when the request has none
};

class ISelfDiagnosticNotify : public virtual IObject {
public:
    // Appends the source's immediate answers.
    virtual NTSTATUS QueueDiagnosticRun(const DiagnosticRunRequest *request, DiagnosticResultVector *results) = 0;

protected:
    ~ISelfDiagnosticNotify() = default;
};

struct DiagnosticNotifyElement {
    LIST_ENTRY Link;
    ISelfDiagnosticNotify *Registrant;
    ComponentContext *Context;
};

class ISelfDiagnostic : public virtual IObject {
public:
    virtual NTSTATUS RequestDiagnosticRun(const DiagnosticRunRequest *request) = 0;
    // Throws each result but the pending ones; the texts stay the caller's.
    virtual NTSTATUS ReportDiagnosticResults(const UCHAR *runId, const DiagnosticResultVector *results,
                                             ComponentContext *context) = 0;
    virtual NTSTATUS RegisterSelfDiagnosticRunNotification(ISelfDiagnosticNotify *registrant, ComponentContext *context,
                                                           DiagnosticNotifyElement **element) = 0;
    virtual void UnregisterSelfDiagnosticRunNotification(DiagnosticNotifyElement *element) = 0;

protected:
    ~ISelfDiagnostic() = default;
};

// A source's registration with the handler, which it creates on first use.
class SelfDiagnosticRegistration {
public:
    SelfDiagnosticRegistration() = default;
    ~SelfDiagnosticRegistration();
    SelfDiagnosticRegistration(const SelfDiagnosticRegistration &) = delete;
    SelfDiagnosticRegistration &operator=(const SelfDiagnosticRegistration &) = delete;

    NTSTATUS RegisterSelfDiagnostic(ComponentContext *context, ISelfDiagnosticNotify *owner);
    void Release();
    NTSTATUS Run(const UCHAR *runId, const DiagnosticResultVector *results);

private:
    ISelfDiagnostic *m_Handler = nullptr;
    DiagnosticNotifyElement *m_Element = nullptr;
    ComponentContext *m_Context = nullptr;
};
