#define QV_TRACE_FACILITY 3
#include "inventory/actors/scan_manager.h"

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/work_queue_components.h"
#include "inventory/actors/scan_run.h"
#include "runtime/base/trace.h"

namespace VCI {

ScanManager::ScanManager(IScanOwner *owner, SystemTagState *ownerContext, ULONG source, ULONG intervalMs,
                         const ScanServices &services)
    : m_Owner(owner), m_OwnerContext(ownerContext), m_Source(source), m_Interval(intervalMs), m_Services(services)
{
}

ScanManager::~ScanManager()
{
    Stop();
    ReleaseInterface(m_WorkQueueObject);
}

NTSTATUS ScanManager::Initialize()
{
    if (m_Services.Queue != nullptr) {
        m_WorkQueue = m_Services.Queue;
    } else {
        void *queue = nullptr;
        const NTSTATUS status =
            ComponentContextOps.CreateInstance(m_Services.Context, CLID_VciScanWorkQueue, IID_IWorkQueue, &queue);
        if (!NT_SUCCESS(status) || queue == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create workqueue instance. Status=%!STATUS!", status);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        auto *object = static_cast<IWorkQueueObject *>(queue);
        m_WorkQueue = object;
        m_WorkQueueObject = object;
    }
    const NTSTATUS status = ScheduleScan(VCI_FIRST_SCAN_DELAY_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule scan. Status=%!STATUS!", status);
    }
    return status;
}

NTSTATUS ScanManager::ScheduleScan(ULONG delayMs)
{
    if (m_WorkQueue == nullptr || m_Stopped.load() != 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    UCHAR expected = 0;
    const bool carriesChain = m_ChainPending.compare_exchange_strong(expected, 1);
    const NTSTATUS status = m_WorkQueue->CreateAndActivateWorkItem(
        RunScanWorkItem, carriesChain ? OnScanWorkItem : nullptr, this, this, delayMs);
    if (!NT_SUCCESS(status)) {
        // The item is gone without its completion: the chain must not stay
        // marked as pending, or no request could ever restart it.
        if (carriesChain) {
            m_ChainPending.store(0);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate workqueue item. Status=%!STATUS!", status);
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager); errors != nullptr) {
            errors->ReportError(CLID_VciScanWorkQueue, STATUS_VCI_SCHEDULE_FAILED, 0, 689, static_cast<ULONG>(status),
                                delayMs, m_Source, nullptr);
        }
        return status;
    }
    return STATUS_SUCCESS;
}

void ScanManager::ScheduleScanNow()
{
    if (m_StartupBlock.load() != 0) {
        return;
    }
    const NTSTATUS status = ScheduleScan(0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule scan with zero delay. VCI Source %d, Status=%!STATUS!",
                 static_cast<int>(m_Source), status);
    }
}

void ScanManager::Stop()
{
    // The queue reference stays until destruction, so a request racing the
    // stop finds the stopped flag and a valid queue, never a freed one.
    if (m_Stopped.exchange(1) == 0 && m_WorkQueue != nullptr) {
        m_WorkQueue->ReleaseWorkItem(this);
    }
}

void ScanManager::RunScanWorkItem(void *context)
{
    auto *manager = static_cast<ScanManager *>(context);
    manager->m_StartupBlock.exchange(0);
    if (manager->m_Services.Scan != nullptr) {
        manager->m_Services.Scan(*manager);
    } else {
        RunInventoryScan(*manager);
    }
}

void ScanManager::OnScanWorkItem(void *context)
{
    auto *manager = static_cast<ScanManager *>(context);
    manager->m_ChainPending.exchange(0);
    if (manager->m_Stopped.load() != 0 || !manager->m_Owner->IsEnabled()) {
        return;
    }
    const NTSTATUS status = manager->ScheduleScan(manager->m_Interval.load());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reschedule scan. VCI Source %d, Status=%!STATUS!",
                 static_cast<int>(manager->m_Source), status);
    }
}

} // namespace VCI
