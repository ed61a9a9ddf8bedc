#include "detect/rules/darozazozu_context.h"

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
    RegisterArray::Destroy(&m_Registers);
    m_Stack.Release();
    m_Temporaries.Destroy();
    if (m_IncomingCollection != nullptr) {
        m_IncomingCollection->Release();
        m_IncomingCollection = nullptr;
    }
    if (m_IncomingInterface != nullptr) {
        m_IncomingInterface->Release();
        m_IncomingInterface = nullptr;
    }
    m_Config = nullptr;
}
