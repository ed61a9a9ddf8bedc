#pragma once
// The state of one rule-program run: the configuration, the register array
// and its window, the frame stack, the temporary registers, the incoming
// collection and view, the loop and mutation stacks, the imported host
// functions, the budget, and the hooks a caller hands in (publish callback,
// composition storage, time source). A context is built, initialised and
// run once, on one thread, with no lock (darozazozu_behavior.cpp runs it).

#include <atomic>
#include <vector>

#include "core/collections/cc_interfaces.h"
#include "core/collections/cc_update_stack.h"
#include "detect/rules/darozazozu_format.h"
#include "detect/rules/darozazozu_register.h"
#include "detect/rules/darozazozu_stack.h"

class CcFormatCache;
class DzAutomatonCaches;

inline constexpr ULONG QV_TAG_REGISTER_ARRAY = 322;
inline constexpr ULONG QV_TAG_DZ_RUN_STATE = 322; // loop, mutation and import tables

// A function the host offers a run: called with the argument registers,
// it fills the return registers (with their declared types) and returns a
// status. Matched by name with the configuration's external functions.
struct ImportedFunction {
    UNICODE_STRING m_Name;
    USHORT m_ArgumentCount;
    const ULONG *m_ArgumentTypes; // register types
    USHORT m_ReturnCount;
    const ULONG *m_ReturnTypes;
    NTSTATUS (*m_Callback)(Register *arguments, Register *returns);
};

// A counted table of functions: the host's offer, and the imports a run
// resolved from it (by the configuration's order). The entries are copied;
// the names and type arrays they point at belong to the host.
struct DzFunctionTable {
    LONG m_RefCount;
    ULONG m_Count;
    ULONG m_Capacity;
    ImportedFunction *m_Functions;

    static NTSTATUS Create(ULONG capacity, DzFunctionTable **table);
    static NTSTATUS Append(DzFunctionTable *table, const ImportedFunction *function);
    static void AddRef(DzFunctionTable *table);
    static void Release(DzFunctionTable *table);
};

// One record of an execution trace: what one instruction was and did.
struct DzTraceEntry {
    const DarozazozuConfig *m_Config;
    USHORT m_Kind;
    USHORT m_ListIndex;
    USHORT m_Position;
    NTSTATUS m_Status;
    USHORT m_RecordSize; // bytes of m_Record in use (condition or expression)
    UCHAR m_Record[24];  // copy of the evaluated record
    BOOLEAN m_Truth;     // a condition's outcome
    // ConstructCC and Publish: the built or published collection, one
    // reference (DzDestroyTraceEntry releases it).
    IContextCollection *m_Collection = nullptr;
};

// Entry copies take a reference on the collection, moves hand it over and
// zero the source, destruction releases it.
void DzCopyTraceEntry(DzTraceEntry *destination, const DzTraceEntry *source);
void DzMoveTraceEntry(DzTraceEntry *destination, DzTraceEntry *source);
void DzDestroyTraceEntry(DzTraceEntry *entry);

class IDzExecutionTrace {
public:
    // The trace keeps its own copy of the entry.
    virtual NTSTATUS AddEntry(const DzTraceEntry *entry) = 0;

protected:
    virtual ~IDzExecutionTrace() = default;
};

// Deferred work a behaviour run leaves in the composition storage. An item
// carries the id of the run that pushed it (0 for the expiry sweep's):
// only that run, or any run for an unowned item, takes it off the queue.
enum : ULONG {
    DzWorkRunBehavior = 0,
    DzWorkComposeRetry = 1,
};
struct DzWorkItem {
    ULONG m_Type;
    ULONG m_Index; // behaviour index (0) or composer index (1)
    ULONG64 m_Expiry;
    IContextCollection *m_Collection; // one reference each, released by the run
    IContextInterface *m_Interface;
    ULONG64 m_Owner = 0;
};

// Columns of a rally key: one element each, holding its own reference for
// the reference kinds. Counted; the storage keeps keys it files data under.
struct DzRallyKey {
    LONG m_RefCount;
    ULONG m_Count;
    ULONG m_Capacity;
    CC_ELEMENT *m_Columns;
    ULONG64 *m_Hashes; // each column's hash, computed once on append

    static NTSTATUS Create(DzRallyKey **key);
    // Takes a reference of its own on the column's value.
    static NTSTATUS Append(DzRallyKey *key, const CC_ELEMENT *column);
    static void AddRef(DzRallyKey *key);
    static void Release(DzRallyKey *key);
};

// One stored rally point.
struct DzCompositionData {
    IContextCollection *m_Collection; // one reference, or none
    ULONG64 m_Expiry;
    USHORT m_ExpiryBehavior; // 0xFFFF: none
    ULONG m_ComposeCount;
};

// What a composer function sees of one stored entry.
struct DzComposerInput {
    void *m_Context;
    ULONG64 m_Now;
    ULONG64 m_Expiry;
    USHORT m_ExpiryBehavior;
    IContextCollection *m_Stored;
    IContextCollection *m_Incoming;
    IContextInterface *m_IncomingInterface;
};
// Stored and queued collections are handed out with one reference each
// (the holders start empty); actions 0-4 as the storage defines them.
using DzComposerFunction = NTSTATUS (*)(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                        IContextCollection **stored, IContextCollection **queued, USHORT *action);

struct DzComposeRequest {
    DzRallyKey *m_Key;
    ULONG64 m_WildcardColumns;
    ReferencedSizedBuffer *m_CompId;
    USHORT m_ComposerIndex;
    DzComposerFunction m_Composer;
    void *m_ComposerContext;
    ULONG64 m_Now;
    LONG64 m_RetryWindow; // 0 in a retry's request
    ULONG m_MaximumComposeCount;
    USHORT m_ComposeMode;
    IContextCollection *m_Incoming; // lent for the call
    ULONG64 m_ResultCapacity;
    IContextInterface *m_IncomingInterface;
};

// The composition storage as a run sees it.
class IDzCompositionStorage {
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    virtual bool IsCompositionEnabled() = 0;
    // Takes the item's references in every case.
    virtual NTSTATUS PushDeferredWork(DzWorkItem *item) = 0;
    // The newest item of the owner or of no owner; STATUS_NOT_FOUND when
    // there is none.
    virtual NTSTATUS PopDeferredWork(ULONG64 owner, DzWorkItem *item) = 0;
    // Releases whatever the owner left queued.
    virtual void DiscardDeferredWork(ULONG64 owner) = 0;
    virtual ULONG64 GetDeferredWorkCapacity() = 0;
    // Retries the insert triggers are queued for owner.
    virtual NTSTATUS Insert(DzRallyKey *key, ReferencedSizedBuffer *compId, ULONG64 expiry, USHORT expiryBehavior,
                            IContextCollection *collection, ULONG composeCount, USHORT mode, ULONG64 owner) = 0;
    virtual NTSTATUS Delete(DzRallyKey *key, USHORT wildcardColumns, ReferencedSizedBuffer *const *compIds,
                            ULONG count) = 0;
    // results receives the queued collections, one reference each.
    virtual NTSTATUS Compose(const DzComposeRequest *request, bool *didCompose,
                             std::vector<IContextCollection *> *results) = 0;

protected:
    virtual ~IDzCompositionStorage() = default;
};

using DzPublishCallback = NTSTATUS (*)(IContextCollection *collection, ULONG behaviorId, void *context);
using DzTimeSource = void (*)(void *context, ULONG64 *time);

// Entry types of a behaviour run.
enum : USHORT {
    DzEntryByBehaviorId = 0,
    DzEntryDirect = 1,
};
struct DzEntryPoint {
    USHORT m_Type = DzEntryByBehaviorId;
    ULONG m_BehaviorId = 0;          // type 0
    USHORT m_List = 0;               // type 1
    ULONG m_MaximumInstructions = 0; // type 1
    ULONG64 m_InterfaceId = 0;       // type 1
};

// What a caller fills before Initialize. The record holds one reference on
// its storage and function table and drops them when it is destroyed.
struct ExecutionParameters {
    const DarozazozuConfig *m_Config = nullptr;
    // The run caches of m_Config's automaton constants (its configuration
    // object's); null: the automata run uncached.
    const DzAutomatonCaches *m_AutomatonCaches = nullptr;
    IContextCollection *m_IncomingCollection = nullptr;
    IContextInterface *m_IncomingInterface = nullptr;
    DzEntryPoint m_Entry;
    RegisterArray *m_ExternalRegisters = nullptr;
    IDzCompositionStorage *m_Storage = nullptr;
    DzPublishCallback m_Publish = nullptr;
    void *m_PublishContext = nullptr;
    DzFunctionTable *m_ExternalFunctions = nullptr;
    DzTimeSource m_TimeSource = nullptr;
    void *m_TimeSourceContext = nullptr;
    CcFormatCache *m_Formats = nullptr; // the owner's, for collections of the run's context; may be null
    // The caller holds m_IncomingCollection until the context is released,
    // so the context takes no reference of its own on it.
    bool m_IncomingLent = false;
    // The owner's switch (null: none): the run stops before the next
    // instruction once it reads false. It outlives the run.
    const std::atomic<bool> *m_Enabled = nullptr;

    ExecutionParameters() = default;
    ~ExecutionParameters();
    ExecutionParameters(const ExecutionParameters &) = delete;
    ExecutionParameters &operator=(const ExecutionParameters &) = delete;
};

// One loop of the loop stack; its scratch register holds the values of a
// selector iterable.
struct DzLoopState {
    const DarozazozuLoopInit *m_Init;
    USHORT m_Iteration;
    Register m_Scratch;
    Register *m_Iterable;
    bool m_Break;
    bool m_InUse;
};
struct DzLoopStack {
    USHORT m_Top = 0;
    USHORT m_Size = 0;
    DzLoopState *m_States = nullptr;
};

// One mutation of the MutateCc stack: the root it rewrites (one
// reference), the label it is at, and while a label is in progress the
// update stack's current node (for interface nodes, the node collection
// reached through the interface stack and its label).
struct DzMutation {
    bool m_InUse;
    const DarozazozuMutateCcInit *m_Init;
    USHORT m_LabelIndex;
    USHORT m_Iterations;
    bool m_InProgress;
    Register *m_Source;
    Register *m_Result;
    CC_PATH_NODE m_Root;
    CcUpdateStack *m_Update;
    CcUpdateStackList *m_Interfaces;
    bool m_ViaInterface;
    CC_PATH_NODE m_Leaf;
    IPopulateCollection *m_LeafCopy;
    USHORT m_Label;
    USHORT *m_PathCopy; // the label path when the configuration's is not 2-byte aligned
};
struct DzMutateStack {
    USHORT m_Top = 0;
    USHORT m_Size = 0;
    DzMutation *m_Entries = nullptr;
    bool m_Initialized = false;
};

// The most behaviours one Run restarts on through deferred work: a program
// that queues itself again ends with STATUS_QUOTA_EXCEEDED instead of
// running forever on the event's thread.
inline constexpr ULONG DZ_MAX_DEFERRED_RUNS = 200;

// Frees the register storage finished runs left to this thread (tests
// counting pool objects call it first).
void DzReleaseParkedRunStorage();

struct ExecutionContext;
// The calling thread's kept context for one run of the given component
// context, or null while that context is running (a run that starts another
// on the same thread builds its own). DzReturnThreadContext ends the run: it
// releases what the run held and keeps the register storage for the next.
ExecutionContext *DzTakeThreadContext(ComponentContext *context);
void DzReturnThreadContext(ExecutionContext *context);

// A new writable collection of the format for the run: through the run's
// format cache when it serves the run's context, else as
// CreateContextCollectionWithFormat. With lent, the collection's format when
// the cache knows it (borrowed: the collection holds it), else null.
NTSTATUS DzCreateCollection(ExecutionContext *context, ULONG64 formatId, IPopulateCollection **collection,
                            IContextCollectionFormat **lent = nullptr);

struct ExecutionContext {
    ComponentContext *m_Context = nullptr;
    const DarozazozuConfig *m_Config = nullptr;
    const DzAutomatonCaches *m_AutomatonCaches = nullptr; // m_Config's, or null
    IContextCollection *m_IncomingCollection = nullptr; // one reference while set, unless lent
    bool m_IncomingLent = false;                        // the caller holds m_IncomingCollection
    IContextInterface *m_IncomingInterface = nullptr;   // one reference while set
    ULONG m_BehaviorId = 0;
    ComputeStack m_Stack;
    DzLoopStack m_LoopStack;
    DzMutateStack m_MutateCcStack;
    DzFunctionTable *m_Imports = nullptr;                  // one reference while set
    const ImportedFunction *m_ImportedFunctions = nullptr; // by position; the imports' entries
    USHORT m_ImportedFunctionCount = 0;
    RegisterArray m_Registers;
    USHORT m_RegisterCapacity = 0;    // registers allocated in m_Registers (the run sees m_Count)
    bool m_ExternalRegisters = false; // m_Registers views the caller's array
    TemporaryRegisterPool m_Temporaries;
    DzPublishCallback m_Publish = nullptr;
    void *m_PublishContext = nullptr;
    IDzCompositionStorage *m_Storage = nullptr; // one reference while set
    ULONG m_InstructionsExecuted = 0;
    // The behaviour's budget cut to the engine's ceiling (the ceiling alone
    // for configurations without budgets).
    ULONG m_MaximumInstructions = 0;
    bool m_AtCeiling = false;                     // m_MaximumInstructions is the engine's ceiling
    const std::atomic<bool> *m_Enabled = nullptr; // the owner's switch, null: none
    DzTimeSource m_TimeSource = nullptr;
    void *m_TimeSourceContext = nullptr;
    CcFormatCache *m_Formats = nullptr; // used only while it serves m_Context
    ULONG64 m_RunId = 0;           // owner of the deferred work this run queues
    ULONG m_DeferredRuns = 0;      // behaviours the current Run restarted on
    bool m_AlwaysBudgeted = false; // the budget applies whatever the version
    // What a finished run kept, emptied, for this context's next Initialize:
    // its own register array (m_RegisterCapacity registers) and the two
    // temporaries.
    bool m_KeptRegisters = false;
    bool m_KeptTemporaries = false;

    ExecutionContext() = default;
    explicit ExecutionContext(ComponentContext *context) : m_Context(context) {}
    ~ExecutionContext() { ReleaseValueStorage(); }
    ExecutionContext(const ExecutionContext &) = delete;
    ExecutionContext &operator=(const ExecutionContext &) = delete;

    // The configuration's registers and frame depth, two temporaries, and a
    // reference on the incoming collection and interface (either may be null).
    NTSTATUS PrepareValueStorage(ComponentContext *context, const DarozazozuConfig *config,
                                 IContextCollection *incoming, IContextInterface *incomingInterface);
    // Releases everything the context holds; with keep, the own registers
    // and the two temporaries stay, emptied, for the next Initialize, and the
    // per-run settings return to those of a new context.
    void ReleaseValueStorage(bool keep = false);
    // The run's own registers and its two temporaries: a finished run's on
    // this thread when there are, so that a run per event allocates none.
    NTSTATUS AcquireRegisters(USHORT count);
    void ReleaseRegisters();
    NTSTATUS ReserveTemporaries();
    void ReleaseTemporaries();
    // Empty the own registers and the two temporaries in place for the next
    // Initialize; false, nothing kept, where they would not be parked.
    bool KeepRegisters();
    bool KeepTemporaries();

    NTSTATUS Initialize(const ExecutionParameters *parameters);
    // With lend, the caller holds incoming until the context is released.
    NTSTATUS InitializeBehavior(IContextCollection *incoming, IContextInterface *incomingInterface,
                                const DzEntryPoint *entry, bool lend = false);
    NTSTATUS Run(IDzExecutionTrace *trace);
    NTSTATUS RunInstructions(IDzExecutionTrace *trace);
    NTSTATUS ExecuteInstruction(bool *done, DzTraceEntry *entry);
    RegisterArray *GetRegisterArray() { return &m_Registers; }
};
