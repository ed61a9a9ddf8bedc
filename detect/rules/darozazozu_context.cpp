#include "detect/rules/darozazozu_context.h"

#include <atomic>
#include <cstring>

#include "detect/rules/darozazozu_mutate.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"

NTSTATUS DzFunctionTable::Create(ULONG capacity, DzFunctionTable **table)
{
    *table = nullptr;
    auto *t = static_cast<DzFunctionTable *>(ExAllocatePoolWithTag(1, sizeof(DzFunctionTable), QV_TAG_DZ_RUN_STATE));
    if (t == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *t = DzFunctionTable{1, 0, 0, nullptr};
    if (capacity != 0) {
        t->m_Functions = static_cast<ImportedFunction *>(
            ExAllocatePoolWithTag(1, size_t{capacity} * sizeof(ImportedFunction), QV_TAG_DZ_RUN_STATE));
        if (t->m_Functions == nullptr) {
            ExFreePoolWithTag(t, QV_TAG_DZ_RUN_STATE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        t->m_Capacity = capacity;
    }
    *table = t;
    return STATUS_SUCCESS;
}

NTSTATUS DzFunctionTable::Append(DzFunctionTable *table, const ImportedFunction *function)
{
    if (table->m_Count == table->m_Capacity) {
        if (table->m_Capacity >= 0x8000) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const ULONG capacity = table->m_Capacity == 0 ? 1 : table->m_Capacity * 2;
        auto *grown = static_cast<ImportedFunction *>(
            ExAllocatePoolWithTag(1, size_t{capacity} * sizeof(ImportedFunction), QV_TAG_DZ_RUN_STATE));
        if (grown == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (table->m_Count != 0) {
            std::memcpy(grown, table->m_Functions, size_t{table->m_Count} * sizeof(ImportedFunction));
        }
        ExFreePoolWithTag(table->m_Functions, QV_TAG_DZ_RUN_STATE);
        table->m_Functions = grown;
        table->m_Capacity = capacity;
    }
    table->m_Functions[table->m_Count++] = *function;
    return STATUS_SUCCESS;
}

void DzFunctionTable::AddRef(DzFunctionTable *table)
{
    std::atomic_ref<LONG>(table->m_RefCount).fetch_add(1, std::memory_order_relaxed);
}

void DzFunctionTable::Release(DzFunctionTable *table)
{
    if (table == nullptr || std::atomic_ref<LONG>(table->m_RefCount).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    ExFreePoolWithTag(table->m_Functions, QV_TAG_DZ_RUN_STATE);
    ExFreePoolWithTag(table, QV_TAG_DZ_RUN_STATE);
}

namespace {

// Register storage a finished run leaves to the next run on its thread.
// Kept only while small: registers that grew past kParkedSlotLimit values
// give their room back, arrays past kParkedRegisterLimit are freed.
constexpr USHORT kParkedRegisterLimit = 64;
constexpr ULONG64 kParkedSlotLimit = 64;

struct ParkedRunStorage {
    Register *m_Registers = nullptr; // m_Capacity empty registers
    USHORT m_Capacity = 0;
    TemporaryRegisterPool m_Temporaries; // two empty registers, or none
    bool m_Closed = false;               // the thread is ending
    // The thread's kept context (ProcessBehavior's runs), while not lent.
    ExecutionContext m_Run;
    bool m_RunLent = false;

    ~ParkedRunStorage()
    {
        m_Closed = true;
        Free();
    }
    void Free()
    {
        if (!m_RunLent) {
            m_Run.ReleaseValueStorage();
        }
        RegisterArray array{m_Registers, m_Capacity, 0, QV_TAG_REGISTER_ARRAY};
        m_Registers = nullptr;
        m_Capacity = 0;
        if (array.m_Registers != nullptr) {
            RegisterArray::Destroy(&array);
        }
        m_Temporaries.Destroy();
    }
};

thread_local ParkedRunStorage t_Parked;

} // namespace

void DzReleaseParkedRunStorage() { t_Parked.Free(); }

QV_HOT_PATH ExecutionContext *DzTakeThreadContext(ComponentContext *context)
{
    ParkedRunStorage &parked = t_Parked;
    if (parked.m_RunLent || parked.m_Closed) {
        return nullptr;
    }
    parked.m_RunLent = true;
    parked.m_Run.m_Context = context;
    return &parked.m_Run;
}

QV_HOT_PATH void DzReturnThreadContext(ExecutionContext *context)
{
    context->ReleaseValueStorage(true);
    t_Parked.m_RunLent = false;
}

QV_HOT_PATH NTSTATUS ExecutionContext::AcquireRegisters(USHORT count)
{
    ParkedRunStorage &parked = t_Parked;
    if (count != 0 && parked.m_Registers != nullptr && parked.m_Capacity >= count) {
        m_Registers = RegisterArray{parked.m_Registers, count, 0, QV_TAG_REGISTER_ARRAY};
        m_RegisterCapacity = parked.m_Capacity;
        parked.m_Registers = nullptr;
        parked.m_Capacity = 0;
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = RegisterArray::Initialize(&m_Registers, count, 1, QV_TAG_REGISTER_ARRAY);
    m_RegisterCapacity = NT_SUCCESS(status) ? count : 0;
    return status;
}

QV_HOT_PATH void ExecutionContext::ReleaseRegisters()
{
    const USHORT capacity = m_RegisterCapacity > m_Registers.m_Count ? m_RegisterCapacity : m_Registers.m_Count;
    m_RegisterCapacity = 0;
    ParkedRunStorage &parked = t_Parked;
    if (m_Registers.m_Registers == nullptr || m_Registers.m_TagIndex != QV_TAG_REGISTER_ARRAY ||
        capacity > kParkedRegisterLimit || parked.m_Closed || parked.m_Capacity >= capacity) {
        m_Registers.m_Count = capacity;
        RegisterArray::Destroy(&m_Registers);
        return;
    }
    for (USHORT i = 0; i < capacity; ++i) {
        Register *reg = &m_Registers.m_Registers[i];
        if (reg->m_Capacity > kParkedSlotLimit) {
            Register::Destroy(reg);
        } else {
            Register::Clear(reg);
        }
    }
    // Releasing values may have run another behaviour on this thread that
    // parked its own array meanwhile: the larger one stays.
    if (parked.m_Capacity >= capacity) {
        m_Registers.m_Count = capacity;
        RegisterArray::Destroy(&m_Registers);
        return;
    }
    RegisterArray previous{parked.m_Registers, parked.m_Capacity, 0, QV_TAG_REGISTER_ARRAY};
    parked.m_Registers = m_Registers.m_Registers;
    parked.m_Capacity = capacity;
    m_Registers = RegisterArray{};
    if (previous.m_Registers != nullptr) {
        RegisterArray::Destroy(&previous);
    }
}

QV_HOT_PATH bool ExecutionContext::KeepRegisters()
{
    const USHORT capacity = m_RegisterCapacity > m_Registers.m_Count ? m_RegisterCapacity : m_Registers.m_Count;
    if (m_Registers.m_Registers == nullptr || m_Registers.m_TagIndex != QV_TAG_REGISTER_ARRAY ||
        capacity > kParkedRegisterLimit || t_Parked.m_Closed) {
        return false;
    }
    for (USHORT i = 0; i < capacity; ++i) {
        Register *reg = &m_Registers.m_Registers[i];
        if (reg->m_Capacity > kParkedSlotLimit) {
            Register::Destroy(reg);
        } else if (reg->m_Count != 0 || reg->m_ValueType != RegisterTypeEmpty) {
            Register::Clear(reg);
        }
    }
    m_Registers.m_Count = 0;
    m_Registers.m_BaseOffset = 0;
    m_RegisterCapacity = capacity;
    return true;
}

QV_HOT_PATH bool ExecutionContext::KeepTemporaries()
{
    return m_Temporaries.Count() == 2 && !t_Parked.m_Closed && m_Temporaries.ResetForReuse(kParkedSlotLimit);
}

QV_HOT_PATH NTSTATUS ExecutionContext::ReserveTemporaries()
{
    ParkedRunStorage &parked = t_Parked;
    if (m_Temporaries.Count() == 0 && parked.m_Temporaries.Count() == 2) {
        m_Temporaries.Swap(&parked.m_Temporaries);
        return STATUS_SUCCESS;
    }
    return m_Temporaries.Reserve(2);
}

QV_HOT_PATH void ExecutionContext::ReleaseTemporaries()
{
    ParkedRunStorage &parked = t_Parked;
    if (m_Temporaries.Count() == 2 && !parked.m_Closed && parked.m_Temporaries.Count() == 0 &&
        m_Temporaries.ResetForReuse(kParkedSlotLimit) && parked.m_Temporaries.Count() == 0) {
        m_Temporaries.Swap(&parked.m_Temporaries);
    }
    m_Temporaries.Destroy();
}

QV_HOT_PATH ExecutionParameters::~ExecutionParameters()
{
    if (m_Storage != nullptr) {
        m_Storage->Release();
    }
    DzFunctionTable::Release(m_ExternalFunctions);
}

NTSTATUS ExecutionContext::PrepareValueStorage(ComponentContext *context, const DarozazozuConfig *config,
                                               IContextCollection *incoming, IContextInterface *incomingInterface)
{
    ReleaseValueStorage();
    m_Context = context;
    m_Config = config;
    m_AutomatonCaches = nullptr;
    NTSTATUS status = AcquireRegisters(config->RegisterCount);
    if (NT_SUCCESS(status)) {
        status = m_Stack.Initialize(config->InstructionStackDepth);
    }
    if (NT_SUCCESS(status)) {
        status = ReserveTemporaries();
    }
    if (!NT_SUCCESS(status)) {
        ReleaseValueStorage();
        return status;
    }
    if (incoming != nullptr) {
        incoming->AddRef();
        m_IncomingCollection = incoming;
    }
    if (incomingInterface != nullptr) {
        incomingInterface->AddRef();
        m_IncomingInterface = incomingInterface;
    }
    return STATUS_SUCCESS;
}

QV_HOT_PATH void ExecutionContext::ReleaseValueStorage(bool keep)
{
    if (m_Storage != nullptr) {
        m_Storage->Release();
        m_Storage = nullptr;
    }
    m_KeptTemporaries = keep && KeepTemporaries();
    if (!m_KeptTemporaries) {
        ReleaseTemporaries();
    }
    m_KeptRegisters = false;
    if (m_ExternalRegisters) {
        m_Registers = RegisterArray{};
        m_ExternalRegisters = false;
    } else {
        m_KeptRegisters = keep && KeepRegisters();
        if (!m_KeptRegisters) {
            ReleaseRegisters();
        }
    }
    DzFunctionTable::Release(m_Imports);
    m_Imports = nullptr;
    m_ImportedFunctions = nullptr;
    m_ImportedFunctionCount = 0;
    if (m_MutateCcStack.m_Entries != nullptr) {
        for (USHORT i = 0; i < m_MutateCcStack.m_Size; ++i) {
            ResetMutation(&m_MutateCcStack.m_Entries[i]);
            delete m_MutateCcStack.m_Entries[i].m_Update;
            delete m_MutateCcStack.m_Entries[i].m_Interfaces;
        }
        ExFreePoolWithTag(m_MutateCcStack.m_Entries, QV_TAG_DZ_RUN_STATE);
    }
    m_MutateCcStack = DzMutateStack{};
    if (m_LoopStack.m_States != nullptr) {
        for (USHORT i = 0; i < m_LoopStack.m_Size; ++i) {
            Register::Destroy(&m_LoopStack.m_States[i].m_Scratch);
        }
        ExFreePoolWithTag(m_LoopStack.m_States, QV_TAG_DZ_RUN_STATE);
    }
    m_LoopStack = DzLoopStack{};
    m_Stack.Release();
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
    m_Config = nullptr;
    m_AutomatonCaches = nullptr;
    m_InstructionsExecuted = 0;
    m_MaximumInstructions = 0;
    m_AtCeiling = false;
    m_Enabled = nullptr;
    if (keep) {
        // What the next run does not set itself starts as in a new context.
        m_BehaviorId = 0;
        m_Publish = nullptr;
        m_PublishContext = nullptr;
        m_TimeSource = nullptr;
        m_TimeSourceContext = nullptr;
        m_Formats = nullptr;
        m_RunId = 0;
        m_DeferredRuns = 0;
        m_AlwaysBudgeted = false;
    }
}
