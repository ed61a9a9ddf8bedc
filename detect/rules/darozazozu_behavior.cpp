#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_behavior.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_format_cache.h"
#include "detect/rules/darozazozu_condition.h"
#include "detect/rules/darozazozu_eval.h"
#include "detect/rules/darozazozu_expression.h"
#include "detect/rules/darozazozu_extended.h"
#include "detect/rules/darozazozu_mutate.h"
#include "detect/rules/darozazozu_structure.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

using namespace dzeval;

namespace {

using ULL = unsigned long long;

std::atomic<ULONG> g_InstructionCeiling{DZ_INSTRUCTION_CEILING_DEFAULT};
std::atomic<ULONG64> g_CeilingHits{0};
std::atomic<ULONG64> g_StoppedRuns{0};

// Composition is off: the deferred-work step did nothing.
constexpr NTSTATUS kCompositionDisabled = STATUS_EXTENSION_TASK_ENDED;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

template <typename T>
T ArrayEntry(ULONG64 array, ULONG index)
{
    T value;
    std::memcpy(&value, At<UCHAR>(array) + size_t{index} * sizeof(T), sizeof(T));
    return value;
}

// A record of a configuration table in place; null (with the refusal
// logged by the caller) for an index beyond the table.
template <typename T>
const T *Record(const DarozazozuTable &table, USHORT index)
{
    return index < table.Count ? At<T>(table.Items) + index : nullptr;
}

const DarozazozuTable *InstructionList(const DarozazozuConfig *config, USHORT index)
{
    return Record<DarozazozuTable>(config->InstructionLists, index);
}

// ---- Control flow -----------------------------------------------------------------------

NTSTATUS Branch(ExecutionContext *context, USHORT operand, DzTraceEntry *entry, bool jump)
{
    const DarozazozuConfig *config = context->m_Config;
    const DarozazozuBranch *branch =
        Record<DarozazozuBranch>(jump ? config->ConditionalJumps : config->IfElses, operand);
    const DarozazozuCondition *condition =
        branch != nullptr ? Record<DarozazozuCondition>(config->Conditions, branch->Condition) : nullptr;
    if (condition == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    BOOLEAN truth = FALSE;
    NTSTATUS status = EvaluateCondition(context, condition, &truth, entry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT index = truth ? branch->TrueList : branch->FalseList;
    const DarozazozuTable *list = InstructionList(config, index);
    if (list == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    return jump ? context->m_Stack.ReplaceTopInstructionList(list, index)
                : context->m_Stack.AdvanceAndPushInstructionList(list, index);
}

NTSTATUS IfElse(ExecutionContext *context, USHORT operand, DzTraceEntry *entry)
{
    return Branch(context, operand, entry, false);
}

NTSTATUS ConditionalJump(ExecutionContext *context, USHORT operand, DzTraceEntry *entry)
{
    return Branch(context, operand, entry, true);
}

NTSTATUS Jump(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    const DarozazozuTable *list = InstructionList(context->m_Config, operand);
    if (list == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    return context->m_Stack.ReplaceTopInstructionList(list, operand);
}

NTSTATUS Expression(ExecutionContext *context, USHORT operand, DzTraceEntry *entry)
{
    const DarozazozuExpression *expression = Record<DarozazozuExpression>(context->m_Config->Expressions, operand);
    return expression == nullptr ? STATUS_BAD_CONFIGURATION : EvaluateExpression(context, expression, entry);
}

NTSTATUS ExpressionExtended(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    const auto *expression = Record<DarozazozuExtendedExpression>(context->m_Config->ExtendedExpressions, operand);
    return expression == nullptr ? STATUS_BAD_CONFIGURATION : EvaluateExpressionExtended(context, expression);
}

NTSTATUS ClearRegister(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    Register *reg = RegisterArray::GetRegister(&context->m_Registers, operand);
    if (reg == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    Register::Clear(reg);
    return STATUS_SUCCESS;
}

// Every instruction kind has its handler here; 6 and 20 onwards are no
// instructions.
constexpr DzInstructionRow kInstructions[DzInstructionKindCount] = {
    {IfElse, true, "Run-time error in IfElse instruction evaluation: %!STATUS!"},
    {Expression, false, "Run-time error in Expression instruction evaluation: %!STATUS!"},
    {ConstructCcInstruction, false, "Run-time error in ConstructCC instruction evaluation: %!STATUS!"},
    {RunBehaviorInstruction, false, "Run-time error in RunBehavior instruction: %!STATUS!"},
    {PublishInstruction, false, "Run-time error in Publish invocation: %!STATUS!"},
    {nullptr, true, nullptr}, // Finish
    {nullptr, false, nullptr},
    {InsertRallyPointInstruction, false, "Run-time error in InsertRallyPoint invocation: %!STATUS!"},
    {DeleteRallyPointsInstruction, false, "Run-time error in DeleteRallyPoints invocation: %!STATUS!"},
    {ComposeInstruction, false, "Run-time error in Compose invocation: %!STATUS!"},
    {ConditionalJump, true, "Run-time error in ConditionalJump instruction evaluation: %!STATUS!"},
    {Jump, true, nullptr},
    {ClearRegister, false, nullptr},
    {LoopInitInstruction, false, "Run-time error in LoopInit instruction evaluation: %!STATUS!"},
    {LoopStepInstruction, true, "Run-time error in LoopStep instruction evaluation: %!STATUS!"},
    {LoopBreakInstruction, false, "Run-time error in LoopBreak instruction evaluation: %!STATUS!"},
    {ExpressionExtended, true, "Run-time error in ExpressionExtended instruction evaluation: %!STATUS!"},
    {MutateCcInitInstruction, false, "Run-time error in MutateCcInit instruction evaluation: %!STATUS!"},
    {MutateCcLabelInstruction, true, "Run-time error in MutateCcLabel instruction evaluation: %!STATUS!"},
    {nullptr, true, nullptr}, // Panic
};

// ---- Imports ----------------------------------------------------------------------------

bool SameName(const DarozazozuTable *configured, const UNICODE_STRING &offered)
{
    // The configured name counts UTF-16 characters.
    const size_t bytes = size_t{configured->Count} * 2;
    return offered.Length == bytes &&
           (bytes == 0 || std::memcmp(At<UCHAR>(configured->Items), offered.Buffer, bytes) == 0);
}

UNICODE_STRING NameOf(const DarozazozuTable *configured)
{
    const auto bytes = static_cast<USHORT>(configured->Count * 2);
    return UNICODE_STRING{bytes, bytes, const_cast<WCHAR *>(At<WCHAR>(configured->Items))};
}

NTSTATUS CheckImport(ULONG i, const DarozazozuExternalFunction &f, const ImportedFunction &offered)
{
    if (f.ArgumentCount != offered.m_ArgumentCount) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Function import failed; mismatched argument count: function %u config expected %u, got %u", i,
                 static_cast<unsigned>(f.ArgumentCount), static_cast<unsigned>(offered.m_ArgumentCount));
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG k = 0; k < f.ArgumentCount; ++k) {
        if (!IsParameterTypeCompatible(ArrayEntry<DarozazozuParameter>(f.Arguments, k).Type,
                                       offered.m_ArgumentTypes[k])) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Function import failed; function %u parameter types at argument %u are incompatible", i, k);
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (f.ReturnCount != offered.m_ReturnCount) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Function import failed; mismatched return count: function %u config expected %u, got %u", i,
                 static_cast<unsigned>(f.ReturnCount), static_cast<unsigned>(offered.m_ReturnCount));
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG k = 0; k < f.ReturnCount; ++k) {
        if (!IsParameterTypeCompatible(ArrayEntry<DarozazozuParameter>(f.Returns, k).Type, offered.m_ReturnTypes[k])) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Function import failed; function %u return types at return value %u are not compatible", i, k);
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

const DzInstructionRow *DzInstructionTable() { return kInstructions; }

void DzSetInstructionCeiling(ULONG ceiling)
{
    g_InstructionCeiling.store(ceiling != 0 ? ceiling : DZ_INSTRUCTION_CEILING_DEFAULT, std::memory_order_relaxed);
}

ULONG DzInstructionCeiling() { return g_InstructionCeiling.load(std::memory_order_relaxed); }

void DzSetInstructionCeilingForTest(ULONG ceiling) { DzSetInstructionCeiling(ceiling); }

ULONG DzReadInstructionCeilingSetting()
{
    // Without a settings reader (tests, tools) the ceiling stays as set.
    ISettingsReader *reader = QvSettingsReader();
    if (reader != nullptr) {
        ULONG ceiling = 0;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, DZ_INSTRUCTION_CEILING_SETTING);
        ULONG stored = 0;
        ULONG length = sizeof(stored);
        const NTSTATUS status = reader->SimpleStoreRead(&name, &stored, &length);
        if (NT_SUCCESS(status) && length == sizeof(stored)) {
            ceiling = stored;
        } else if (NT_SUCCESS(status) || status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Instruction ceiling setting unreadable, using %lu: %!STATUS!",
                     static_cast<unsigned long>(DZ_INSTRUCTION_CEILING_DEFAULT),
                     NT_SUCCESS(status) ? STATUS_DATA_ERROR : status);
        }
        DzSetInstructionCeiling(ceiling);
    }
    return DzInstructionCeiling();
}

ULONG64 DzInstructionCeilingHits() { return g_CeilingHits.load(std::memory_order_relaxed); }

ULONG64 DzStoppedRuns() { return g_StoppedRuns.load(std::memory_order_relaxed); }

// ---- Initialisation -------------------------------------------------------------------------

namespace {

NTSTATUS ImportExternalFunctions(ExecutionContext *context, DzFunctionTable *offered)
{
    DzFunctionTable::Release(context->m_Imports);
    context->m_Imports = nullptr;
    context->m_ImportedFunctions = nullptr;
    context->m_ImportedFunctionCount = 0;
    const DarozazozuTable &configured = context->m_Config->ExternalFunctions;
    if (configured.Count == 0) {
        return STATUS_SUCCESS;
    }
    if (offered == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialization failed; %u imported external functions expected",
                 static_cast<unsigned>(configured.Count));
        return STATUS_INVALID_PARAMETER;
    }
    DzFunctionTable *imports = nullptr;
    NTSTATUS status = DzFunctionTable::Create(configured.Count, &imports);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create internal function import table");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < configured.Count && NT_SUCCESS(status); ++i) {
        const auto f = TableRecord<DarozazozuExternalFunction>(configured, i);
        const auto *name = At<DarozazozuTable>(f.Name);
        bool found = false;
        for (ULONG j = 0; j < offered->m_Count && NT_SUCCESS(status); ++j) {
            const ImportedFunction &candidate = offered->m_Functions[j];
            if (!SameName(name, candidate.m_Name)) {
                continue;
            }
            status = CheckImport(i, f, candidate);
            if (NT_SUCCESS(status)) {
                status = DzFunctionTable::Append(imports, &candidate);
                if (!NT_SUCCESS(status)) {
                    LogStatus("Failed to insert function import data: %!STATUS!", status);
                }
            }
            // One import per configured function keeps positions aligned.
            found = true;
            break;
        }
        if (NT_SUCCESS(status) && !found) {
            const UNICODE_STRING shown = NameOf(name);
            QV_TRACE(TRACE_LEVEL_ERROR, "External function %wZ not found in import table", &shown);
            status = STATUS_NOT_FOUND;
        }
    }
    if (!NT_SUCCESS(status)) {
        DzFunctionTable::Release(imports);
        return status;
    }
    context->m_Imports = imports;
    context->m_ImportedFunctions = imports->m_Functions;
    context->m_ImportedFunctionCount = static_cast<USHORT>(imports->m_Count);
    return STATUS_SUCCESS;
}

NTSTATUS InitializeLoopStack(ExecutionContext *context)
{
    const USHORT size = context->m_Config->LoopStackSize;
    if (context->m_LoopStack.m_States != nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (size == 0) {
        return STATUS_SUCCESS;
    }
    auto *states =
        static_cast<DzLoopState *>(ExAllocatePoolWithTag(1, size_t{size} * sizeof(DzLoopState), QV_TAG_DZ_RUN_STATE));
    if (states == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < size; ++i) {
        new (&states[i]) DzLoopState{nullptr, 0, Register{}, nullptr, false, false};
    }
    context->m_LoopStack = DzLoopStack{0, size, states};
    return STATUS_SUCCESS;
}

NTSTATUS InitializeMutateStack(ExecutionContext *context)
{
    const USHORT size = context->m_Config->MutateCcStackSize;
    if (context->m_MutateCcStack.m_Initialized) {
        return STATUS_NOT_SUPPORTED;
    }
    DzMutation *entries = nullptr;
    if (size != 0) {
        entries =
            static_cast<DzMutation *>(ExAllocatePoolWithTag(1, size_t{size} * sizeof(DzMutation), QV_TAG_DZ_RUN_STATE));
        if (entries == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (USHORT i = 0; i < size; ++i) {
            entries[i] = DzMutation{};
        }
    }
    context->m_MutateCcStack = DzMutateStack{0, size, entries, true};
    return STATUS_SUCCESS;
}

} // namespace

QV_HOT_PATH NTSTATUS DzCreateCollection(ExecutionContext *context, ULONG64 formatId, IPopulateCollection **collection,
                                        IContextCollectionFormat **lent)
{
    CcFormatCache *formats = context->m_Formats;
    if (formats != nullptr && formats->Context() == context->m_Context) {
        return formats->CreateCollection(formatId, collection, lent);
    }
    if (lent != nullptr) {
        *lent = nullptr;
    }
    return CreateContextCollectionWithFormat(context->m_Context, formatId, collection);
}

QV_HOT_PATH NTSTATUS ExecutionContext::Initialize(const ExecutionParameters *parameters)
{
    m_TimeSource = parameters->m_TimeSource;
    m_TimeSourceContext = parameters->m_TimeSourceContext;
    m_Formats = parameters->m_Formats;
    if (parameters->m_Publish != nullptr) {
        m_Publish = parameters->m_Publish;
        m_PublishContext = parameters->m_PublishContext;
    }
    m_Config = parameters->m_Config;
    m_AutomatonCaches = parameters->m_AutomatonCaches;
    m_Enabled = parameters->m_Enabled;
    NTSTATUS status = STATUS_SUCCESS;
    // A kept context's registers and temporaries are empty and serve the run
    // as new ones would.
    const bool keptRegisters = m_KeptRegisters;
    const bool keptTemporaries = m_KeptTemporaries;
    m_KeptRegisters = false;
    m_KeptTemporaries = false;
    if (parameters->m_ExternalRegisters == nullptr && keptRegisters && m_Config->RegisterCount <= m_RegisterCapacity) {
        m_Registers.m_Count = m_Config->RegisterCount;
    } else if (parameters->m_ExternalRegisters != nullptr) {
        if (parameters->m_ExternalRegisters->m_Count < m_Config->RegisterCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient register array size for this config");
            return STATUS_BUFFER_TOO_SMALL;
        }
        status = RegisterArray::SetBaseOffset(parameters->m_ExternalRegisters, 0);
        if (!NT_SUCCESS(status)) {
            LogStatus("Couldn't set the register offset to 0: %!STATUS!", status);
            return status;
        }
        if (!m_ExternalRegisters) {
            ReleaseRegisters();
        }
        m_Registers = *parameters->m_ExternalRegisters;
        m_ExternalRegisters = true;
    } else if (m_Config->RegisterCount != 0) {
        if (m_ExternalRegisters) {
            m_Registers = RegisterArray{};
            m_ExternalRegisters = false;
        } else {
            ReleaseRegisters();
        }
        status = AcquireRegisters(m_Config->RegisterCount);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate registers");
            return status;
        }
    }
    status = keptTemporaries ? STATUS_SUCCESS : ReserveTemporaries();
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not initialize temporary registers: %!STATUS!", status);
        return status;
    }
    if (m_Storage != nullptr) {
        m_Storage->Release();
    }
    m_Storage = parameters->m_Storage;
    if (m_Storage != nullptr) {
        m_Storage->AddRef();
    }
    if (m_Config->Version >= 7) {
        status = InitializeLoopStack(this);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not initialize LoopStack: %!STATUS!", status);
            return status;
        }
        status = InitializeMutateStack(this);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not initialize m_MutateCcStack: %!STATUS!", status);
            return status;
        }
        status = ImportExternalFunctions(this, parameters->m_ExternalFunctions);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not import external functions: %!STATUS!", status);
            return status;
        }
    }
    status = InitializeBehavior(parameters->m_IncomingCollection, parameters->m_IncomingInterface, &parameters->m_Entry,
                                parameters->m_IncomingLent);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to initialize behavior: %!STATUS!", status);
    }
    return status;
}

QV_HOT_PATH NTSTATUS ExecutionContext::InitializeBehavior(IContextCollection *incoming,
                                                          IContextInterface *incomingInterface,
                                                          const DzEntryPoint *entry, bool lend)
{
    NTSTATUS status = m_Stack.Initialize(m_Config->InstructionStackDepth);
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not initialize ComputeStack: %!STATUS!", status);
        return status;
    }
    USHORT list = 0;
    ULONG64 interfaceId = 0;
    ULONG behaviorIndex = 0;
    if (entry->m_Type == DzEntryByBehaviorId) {
        ULONG lo = 0;
        ULONG hi = m_Config->BehaviorCount;
        bool found = false;
        while (lo < hi) {
            const ULONG mid = lo + (hi - lo) / 2;
            const ULONG id = ArrayEntry<ULONG>(m_Config->BehaviorIds, mid);
            if (id == entry->m_BehaviorId) {
                behaviorIndex = mid;
                found = true;
                break;
            }
            if (id < entry->m_BehaviorId) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (!found) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not find darozazozu behavior ID (%lu) in config: %!STATUS!",
                     static_cast<unsigned long>(entry->m_BehaviorId), STATUS_NOT_FOUND);
            return STATUS_NOT_FOUND;
        }
        m_BehaviorId = entry->m_BehaviorId;
        list = ArrayEntry<USHORT>(m_Config->BehaviorHandlers, behaviorIndex);
        m_MaximumInstructions =
            m_Config->Version >= 6 ? ArrayEntry<ULONG>(m_Config->MaximumInstructionCountPerBehavior, behaviorIndex) : 0;
        interfaceId = m_Config->Version >= 7 ? ArrayEntry<ULONG64>(m_Config->BehaviorInterfaceIds, behaviorIndex) : 0;
    } else if (entry->m_Type == DzEntryDirect) {
        list = entry->m_List;
        m_MaximumInstructions = entry->m_MaximumInstructions;
        interfaceId = entry->m_InterfaceId;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Darozazozu entry point type");
        return STATUS_INTERNAL_ERROR;
    }
    // Every run is bounded: a configuration without budgets gets the
    // engine's ceiling, and a budget above it is cut to it.
    const ULONG ceiling = g_InstructionCeiling.load(std::memory_order_relaxed);
    const ULONG budget = m_Config->Version >= 6 || m_AlwaysBudgeted ? m_MaximumInstructions : ceiling;
    m_AtCeiling = budget >= ceiling;
    m_MaximumInstructions = m_AtCeiling ? ceiling : budget;
    const DarozazozuTable *instructions = InstructionList(m_Config, list);
    status = instructions == nullptr ? STATUS_BAD_CONFIGURATION : m_Stack.PushInstructionList(instructions, list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Unable to initialize instruction list (status : %!STATUS!) for behavior at index %lu", status,
                 static_cast<unsigned long>(behaviorIndex));
        return status;
    }
    m_InstructionsExecuted = 0;
    if (m_IncomingInterface != nullptr) {
        m_IncomingInterface->Release();
        m_IncomingInterface = nullptr;
    }
    if (m_IncomingCollection != nullptr) {
        if (!m_IncomingLent) {
            m_IncomingCollection->Release();
        }
        m_IncomingCollection = nullptr;
    }
    m_IncomingLent = false;
    if (incoming == nullptr && interfaceId == 0) {
        return STATUS_SUCCESS;
    }
    if (incoming != nullptr) {
        if (lend) {
            m_IncomingLent = true;
        } else {
            incoming->AddRef();
        }
        m_IncomingCollection = incoming;
        if (interfaceId == 0) {
            return STATUS_SUCCESS;
        }
        if (incomingInterface == nullptr) {
            IContextInterface *view = nullptr;
            status = ContextCollectionToInterface(m_Context, incoming, interfaceId, &view);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert incoming CC to interface: %llu",
                         static_cast<ULL>(interfaceId));
                return status;
            }
            m_IncomingInterface = view;
            return STATUS_SUCCESS;
        }
    } else if (incomingInterface == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CC and Interface are both null for behavior interface ID: %llu",
                 static_cast<ULL>(interfaceId));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG64 offeredId = incomingInterface->GetCcInterface()->GetId();
    if (offeredId != interfaceId) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Incoming interface id %llu doesn't match behavior interface ID: %llu",
                 static_cast<ULL>(offeredId), static_cast<ULL>(interfaceId));
        return STATUS_BAD_CONFIGURATION;
    }
    IContextCollection *viewed = incomingInterface->GetContextCollection();
    if (incoming != nullptr && viewed != incoming) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Both incoming CC and interface are present but the incoming CC is not the same "
                                    "exact instance as the incoming interface");
        return STATUS_BAD_CONFIGURATION;
    }
    if (incoming == nullptr && viewed != nullptr) {
        viewed->AddRef();
        m_IncomingCollection = viewed;
    }
    incomingInterface->AddRef();
    m_IncomingInterface = incomingInterface;
    return STATUS_SUCCESS;
}

// ---- The run loop ---------------------------------------------------------------------------

namespace {

__attribute__((cold, noinline)) NTSTATUS InstructionLimitReached(const ExecutionContext *context)
{
    if (context->m_AtCeiling) {
        g_CeilingHits.fetch_add(1, std::memory_order_relaxed);
        QV_TRACE(TRACE_LEVEL_ERROR, "Darozazozu behavior %lu reached the engine's ceiling of %lu instructions",
                 static_cast<unsigned long>(context->m_BehaviorId),
                 static_cast<unsigned long>(context->m_MaximumInstructions));
    }
    LogStatus("Instruction count exceeded maximum: %!STATUS!", STATUS_QUOTA_EXCEEDED);
    return STATUS_QUOTA_EXCEEDED;
}

__attribute__((cold, noinline)) NTSTATUS RunStopped(const ExecutionContext *context)
{
    g_StoppedRuns.fetch_add(1, std::memory_order_relaxed);
    QV_TRACE(TRACE_LEVEL_ERROR, "Darozazozu behavior %lu stopped after %lu instructions: its engine was disabled",
             static_cast<unsigned long>(context->m_BehaviorId),
             static_cast<unsigned long>(context->m_InstructionsExecuted));
    return STATUS_CANCELLED;
}

} // namespace

QV_HOT_PATH NTSTATUS ExecutionContext::ExecuteInstruction(bool *done, DzTraceEntry *entry)
{
    *done = false;
    const DarozazozuInstruction *instruction = nullptr;
    if (m_Stack.GetCurrentInstruction(&instruction) != STATUS_SUCCESS) {
        *done = true;
        return STATUS_SUCCESS;
    }
    if (m_InstructionsExecuted >= m_MaximumInstructions) {
        return InstructionLimitReached(this);
    }
    if (m_Enabled != nullptr && !m_Enabled->load(std::memory_order_relaxed)) {
        return RunStopped(this);
    }
    const USHORT kind = instruction->Kind;
    const USHORT operand = instruction->Operand;
    if (entry != nullptr) {
        entry->m_Kind = kind;
        m_Stack.GetCurrentPosition(&entry->m_ListIndex, &entry->m_Position);
    }
    if (kind >= DzInstructionKindCount || kind == DzNone6) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown Darozazozu Instruction.");
        return STATUS_BAD_CONFIGURATION;
    }
    if (kind == DzFinish) {
        *done = true;
        ++m_InstructionsExecuted;
        return STATUS_DZ_FINISHED;
    }
    if (kind == DzPanic) {
        *done = true;
        QV_TRACE(TRACE_LEVEL_ERROR, "Panic instruction executed with code %u", static_cast<unsigned>(operand));
        return STATUS_BAD_CONFIGURATION;
    }
    const DzInstructionRow &row = kInstructions[kind];
    if (row.m_Handler == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown Darozazozu Instruction.");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = row.m_Handler(this, operand, entry);
    if (!NT_SUCCESS(status)) {
        if (row.m_Failure != nullptr) {
            LogStatus(row.m_Failure, status);
        }
        return status;
    }
    // Exactly one move of the instruction pointer per instruction: the
    // handler's own (push, replace, call, return) or this advance.
    if (!row.m_MovesPointer) {
        status = m_Stack.Advance();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    ++m_InstructionsExecuted;
    if (status == DZ_STATUS_RUN_DONE) {
        *done = true;
    }
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS ProcessDeferredWork(ExecutionContext *context, IDzExecutionTrace *trace, bool *restarted)
{
    *restarted = false;
    if (context->m_Storage == nullptr) {
        return STATUS_SUCCESS;
    }
    if (!context->m_Storage->IsCompositionEnabled()) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Darozazozu Composition feature is disabled.");
        return kCompositionDisabled;
    }
    const DarozazozuConfig *config = context->m_Config;
    for (;;) {
        DzWorkItem item{};
        NTSTATUS status = context->m_Storage->PopDeferredWork(context->m_RunId, &item);
        if (status == STATUS_NOT_FOUND) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        switch (item.m_Type) {
        case DzWorkRunBehavior:
            if (item.m_Index >= config->BehaviorCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid behavior list index: %lu exceeding behavior list size: %lu",
                         static_cast<unsigned long>(item.m_Index), static_cast<unsigned long>(config->BehaviorCount));
                status = STATUS_BAD_CONFIGURATION;
                break;
            } else if (++context->m_DeferredRuns > DZ_MAX_DEFERRED_RUNS) {
                // A behaviour that queues itself again would run forever.
                status = STATUS_QUOTA_EXCEEDED;
                QV_TRACE(TRACE_LEVEL_ERROR, "Deferred behavior runs exceeded maximum %lu: %!STATUS!",
                         static_cast<unsigned long>(DZ_MAX_DEFERRED_RUNS), status);
                break;
            } else {
                DzEntryPoint entry;
                entry.m_Type = DzEntryDirect;
                entry.m_List = ArrayEntry<USHORT>(config->BehaviorHandlers, item.m_Index);
                entry.m_MaximumInstructions =
                    config->Version >= 6 ? ArrayEntry<ULONG>(config->MaximumInstructionCountPerBehavior, item.m_Index)
                                         : 0;
                entry.m_InterfaceId =
                    config->Version >= 7 ? ArrayEntry<ULONG64>(config->BehaviorInterfaceIds, item.m_Index) : 0;
                status = context->InitializeBehavior(item.m_Collection, item.m_Interface, &entry);
                if (!NT_SUCCESS(status)) {
                    LogStatus("Error initializing deferred work: %!STATUS!", status);
                } else {
                    *restarted = true;
                }
            }
            break;
        case DzWorkComposeRetry: {
            DzTraceEntry entry{};
            entry.m_Config = config;
            entry.m_Kind = DzCompose;
            entry.m_ListIndex = static_cast<USHORT>(item.m_Index);
            status = RunComposeRetry(context, &item);
            if (trace != nullptr) {
                entry.m_Status = status;
                if (!NT_SUCCESS(trace->AddEntry(&entry))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add execution trace entry");
                }
            }
            if (!NT_SUCCESS(status)) {
                LogStatus("Error handling compose retry: %!STATUS!", status);
            }
            break;
        }
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Popped an invalid deferred work type: %d", static_cast<int>(item.m_Type));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (item.m_Interface != nullptr) {
            item.m_Interface->Release();
        }
        if (item.m_Collection != nullptr) {
            item.m_Collection->Release();
        }
        if (!NT_SUCCESS(status) || *restarted) {
            return status;
        }
    }
}

} // namespace

namespace {
std::atomic<ULONG64> g_NextRunId{1};
} // namespace

QV_HOT_PATH NTSTATUS ExecutionContext::Run(IDzExecutionTrace *trace)
{
    // Deferred work this run queues carries its id, so no other event's run
    // takes it; whatever it leaves when it ends is dropped with it. Only the
    // storage queues work, so a run without one needs no id (and no shared
    // counter per event).
    m_RunId = m_Storage != nullptr ? g_NextRunId.fetch_add(1, std::memory_order_relaxed) : 0;
    m_DeferredRuns = 0;
    const NTSTATUS status = RunInstructions(trace);
    if (m_Storage != nullptr) {
        m_Storage->DiscardDeferredWork(m_RunId);
    }
    return status;
}

QV_HOT_PATH NTSTATUS ExecutionContext::RunInstructions(IDzExecutionTrace *trace)
{
    NTSTATUS last = STATUS_SUCCESS;
    for (;;) {
        bool done = false;
        while (!done && trace == nullptr) {
            // Untraced, no entry is filled.
            const NTSTATUS status = ExecuteInstruction(&done, nullptr);
            if (!NT_SUCCESS(status)) {
                LogStatus("Run-time error encountered in instruction handling: %!STATUS!", status);
                return status;
            }
            last = status;
        }
        while (!done) {
            DzTraceEntry entry{};
            entry.m_Config = m_Config;
            entry.m_Kind = 0xFFFF; // no instruction fetched
            const NTSTATUS status = ExecuteInstruction(&done, trace != nullptr ? &entry : nullptr);
            if (trace != nullptr && entry.m_Kind != 0xFFFF) {
                entry.m_Status = status;
                if (!NT_SUCCESS(trace->AddEntry(&entry))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add execution trace entry");
                }
            }
            DzDestroyTraceEntry(&entry);
            if (!NT_SUCCESS(status)) {
                LogStatus("Run-time error encountered in instruction handling: %!STATUS!", status);
                return status;
            }
            last = status;
        }
        if (last == STATUS_DZ_FINISHED || m_Config->Version < 4) {
            return last;
        }
        bool restarted = false;
        const NTSTATUS status = ProcessDeferredWork(this, trace, &restarted);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error encountered when checking deferred work queue: %!STATUS!", status);
            return status;
        }
        if (!restarted) {
            return last;
        }
    }
}

// ---- ProcessBehavior ------------------------------------------------------------------------

void RealTimeClockSource(void *, ULONG64 *time) { GetCurrentSystemTime(time); }

QV_HOT_PATH NTSTATUS RoutePublishedCollection(IContextCollection *collection, ULONG behaviorId, void *route)
{
    const auto *r = static_cast<const DzPublishRoute *>(route);
    if (r->m_Engine->m_Publish == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    DarozazozuPublishMapping mapping{};
    const NTSTATUS status = r->m_Config->FindPublishMapping(behaviorId, &mapping);
    if (!NT_SUCCESS(status)) {
        LogStatus("No mapping found for behavior ID: %!STATUS!", status);
        return status;
    }
    return r->m_Engine->m_Publish(collection, r->m_PublishContext, &mapping);
}

namespace {

// One configuration's run: Initialize, then Run; each failure logged before
// the caller releases the context.
QV_HOT_PATH NTSTATUS RunConfiguration(ExecutionContext *context, const ExecutionParameters *parameters,
                                      IDzExecutionTrace *trace, bool *initialized)
{
    NTSTATUS status = context->Initialize(parameters);
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not initialize ExecutionContext: %!STATUS!", status);
        return status;
    }
    *initialized = true;
    status = context->Run(trace);
    if (!NT_SUCCESS(status)) {
        LogStatus("Runtime error encountered processing Darozazozu behavior: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RunOwnContext(ComponentContext *componentContext, const ExecutionParameters *parameters,
                       IDzExecutionTrace *trace, bool *initialized)
{
    ExecutionContext context(componentContext);
    return RunConfiguration(&context, parameters, trace, initialized);
}

} // namespace

NTSTATUS ProcessBehavior(const ComputeEngine *engine, const DarozazozuBehaviorKey *key, IContextCollection *incoming,
                         void *publishContext, IDzExecutionTrace *trace)
{
    return ProcessBehavior(engine, nullptr, key, incoming, publishContext, trace);
}

QV_HOT_PATH NTSTATUS ProcessBehavior(const ComputeEngine *engine, CcFormatCache *formats,
                                     const DarozazozuBehaviorKey *key, IContextCollection *incoming,
                                     void *publishContext, IDzExecutionTrace *trace)
{
    if (key == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No key was supplied for ProcessBehavior");
        return STATUS_NOT_FOUND;
    }
    const DarozazozuConfigList *list = engine->m_ConfigList;
    NTSTATUS result = STATUS_NOT_FOUND;
    if (list == nullptr || list->m_Slots == nullptr) {
        return result;
    }
    for (ULONG i = 0; i < list->SlotCount(); ++i) {
        const DarozazozuConfigObject *config = list->GetConfig(i);
        if (config == nullptr) {
            continue;
        }
        ULONG behaviorId = 0;
        if (!NT_SUCCESS(config->FindBehavior(key, &behaviorId))) {
            continue;
        }
        DzPublishRoute route{config, engine, publishContext};
        ExecutionParameters parameters;
        parameters.m_Config = config->GetEncodedConfig();
        parameters.m_AutomatonCaches = config->AutomatonCaches();
        parameters.m_IncomingCollection = incoming;
        parameters.m_Entry.m_Type = DzEntryByBehaviorId;
        parameters.m_Entry.m_BehaviorId = behaviorId;
        parameters.m_Publish = RoutePublishedCollection;
        parameters.m_PublishContext = &route;
        parameters.m_TimeSource = RealTimeClockSource;
        parameters.m_Formats = formats;
        // Our caller holds the incoming collection for the call.
        parameters.m_IncomingLent = true;
        auto *componentContext = static_cast<ComponentContext *>(engine->m_ComponentContext);
        // The thread's kept context, as a new one: it keeps only emptied
        // register storage between runs. A run inside a run makes its own.
        ExecutionContext *kept = DzTakeThreadContext(componentContext);
        bool initialized = false;
        NTSTATUS status = kept != nullptr ? RunConfiguration(kept, &parameters, trace, &initialized)
                                          : RunOwnContext(componentContext, &parameters, trace, &initialized);
        if (kept != nullptr) {
            DzReturnThreadContext(kept);
        }
        if (!initialized) {
            return status;
        }
        if (status == STATUS_DZ_FINISHED) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        result = status;
    }
    return result;
}
