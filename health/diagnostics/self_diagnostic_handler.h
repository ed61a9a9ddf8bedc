#pragma once
// SelfDiagnosticHandler (class 0x40004EB): the hub of a diagnostic run. It
// files each run request, hands it to the sources registered in the same
// context and throws their answers as DiagnosticResult, files every result
// it receives and, on the finalize event, throws the run's summary.

#include "core/class_table.h"
#include "core/event_components.h"
#include "core/object.h"
#include "health/diagnostics/self_diagnostic.h"
#include "runtime/sync/locks.h"

class IContextCollectionFormat;

// The summary's id lists (one unsigned 32-bit element per id).
inline constexpr ULONG64 CC_FORMAT_DIAGNOSTIC_ID_LIST = 212;

struct DiagnosticIdVector {
    ULONG64 Count;
    ULONG64 Capacity;
    ULONG *Items; // tag "DIA3"
};

struct DiagnosticResultEntry {
    LIST_ENTRY Link;
    ULONG DiagnosticId;
    USHORT Code;
    UNICODE_STRING Text; // tag "DIA5"
};

struct DiagnosticRunEntry {
    LIST_ENTRY Link;
    UCHAR RunId[DIAGNOSTIC_RUN_ID_SIZE];
    ULONG RunType;
    LIST_ENTRY Entries; // DiagnosticResultEntry, ascending DiagnosticId
    DiagnosticIdVector Ids[3];
    UNICODE_STRING RunContext; // tag "DIA4"; empty buffer when none
    USHORT TextLength;
    ComponentContext *Context;
};

class SelfDiagnosticHandler : public ObjectBase,
                              public IEventReceiver,
                              public ISelfDiagnostic,
                              public ISingletonComponent {
public:
    explicit SelfDiagnosticHandler(ComponentContext *context);
    ~SelfDiagnosticHandler() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // IContextAttach
    void OnConfigurationCommitted(ComponentContext *context) override { AttachContext(context); }
    void AttachContext(ComponentContext *context);
    NTSTATUS Initialize();

    NTSTATUS RequestDiagnosticRun(const DiagnosticRunRequest *request) override;
    NTSTATUS ReportDiagnosticResults(const UCHAR *runId, const DiagnosticResultVector *results,
                                     ComponentContext *context) override;
    NTSTATUS RegisterSelfDiagnosticRunNotification(ISelfDiagnosticNotify *registrant, ComponentContext *context,
                                                   DiagnosticNotifyElement **element) override;
    void UnregisterSelfDiagnosticRunNotification(DiagnosticNotifyElement *element) override;

    // The filed state of a run, for tests: false when the run is unknown.
    bool GetRunForTest(const UCHAR *runId, ULONG *counts, USHORT *textLength);

private:
    NTSTATUS LookupFormat(ComponentContext *context);
    NTSTATUS NotifyRegistrants(IEventBus *bus, IEvent *event, const UCHAR *runId);
    NTSTATUS AddRun(const UCHAR *runId, ULONG runType, ComponentContext *context, PCUNICODE_STRING text);
    NTSTATUS AddResult(const UCHAR *runId, ULONG diagnosticId, USHORT code, PCUNICODE_STRING text);
    NTSTATUS SendSummary(IEventBus *bus, ComponentContext *context, const UCHAR *runId);
    NTSTATUS RemoveRun(const UCHAR *runId);
    DiagnosticRunEntry *FindRun(const UCHAR *runId);
    static void ClearRun(DiagnosticRunEntry *run);
    static void FreeRun(DiagnosticRunEntry *run);

    RwLock m_NotifyLock;
    LIST_ENTRY m_NotifyList;
    RecursiveMutex m_ContextLock;
    // The composition: the run map, its lock and the id-list format.
    RwLock m_MapLock;
    LIST_ENTRY m_Runs;
    IContextCollectionFormat *m_Format = nullptr;
    bool m_Initialized = false;
};

NTSTATUS CreateSelfDiagnosticHandlerInstance(ComponentContext *context, IObject **object);
InstanceSlot &GetSelfDiagnosticHandlerSlotForTest();
