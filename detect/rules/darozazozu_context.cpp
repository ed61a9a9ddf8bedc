#include "detect/rules/darozazozu_context.h"

#include <atomic>
#include <cstring>

#include "detect/rules/darozazozu_mutate.h"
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

ExecutionParameters::~ExecutionParameters()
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
    NTSTATUS status = RegisterArray::Initialize(&m_Registers, config->RegisterCount, 1, QV_TAG_REGISTER_ARRAY);
    if (NT_SUCCESS(status)) {
        status = m_Stack.Initialize(config->InstructionStackDepth);
    }
    if (NT_SUCCESS(status)) {
        status = m_Temporaries.Reserve(2);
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

void ExecutionContext::ReleaseValueStorage()
{
    if (m_Storage != nullptr) {
        m_Storage->Release();
        m_Storage = nullptr;
    }
    m_Temporaries.Destroy();
    if (m_ExternalRegisters) {
        m_Registers = RegisterArray{};
        m_ExternalRegisters = false;
    } else {
        RegisterArray::Destroy(&m_Registers);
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
        m_IncomingCollection->Release();
        m_IncomingCollection = nullptr;
    }
    m_Config = nullptr;
    m_InstructionsExecuted = 0;
    m_MaximumInstructions = 0;
}
