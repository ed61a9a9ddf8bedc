#define QV_TRACE_FACILITY 2
#include "sensor/state/sfm_manager.h"

#include <atomic>
#include <new>

#include "runtime/base/trace.h"
#include "sensor/state/backend.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/settings_store.h"

namespace {

std::atomic<SfmManager *> g_Sfm{nullptr};

class Locked {
public:
    explicit Locked(Mutex &lock) : m_Lock(lock) { m_Lock.Acquire(); }
    ~Locked() { m_Lock.Release(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Mutex &m_Lock;
};

// Deletes a value; absent is fine, another failure is logged and returned.
NTSTATUS DeleteState(PCUNICODE_STRING name)
{
    const NTSTATUS status = SimpleStoreDelete(name);
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete simple store value for %wZ : %!STATUS!", name, status);
    return status;
}

} // namespace

SfmStateRecord InitialSfmStateRecord()
{
    return {0, GetRunningSensorBuild() == SENSOR_BUILD_BPF ? 1u : 0u, 0, 0};
}

SfmManager::SfmManager() : m_Current(InitialSfmStateRecord()), m_Next(InitialSfmStateRecord()) {}

SfmManager::~SfmManager() { m_Lock.Destroy(); }

bool SfmManager::IsSfmActive()
{
    Locked guard(m_Lock);
    return m_Current.Active == 1;
}

bool SfmManager::AreTrampolinesAllowed()
{
    Locked guard(m_Lock);
    if (m_Current.Active == 0) {
        return true;
    }
    return m_Current.Active == 1 && m_Current.Trampoline == 0;
}

void SfmManager::RequestSfmForTrampolines()
{
    Locked guard(m_Lock);
    m_Next.Trampoline = 1;
    m_Next.Active = 1;
}

void SfmManager::RequestSfmForLoaderState()
{
    Locked guard(m_Lock);
    m_Next.Loader = 1;
    m_Next.Active = 1;
}

void SfmManager::ResetSfmState()
{
    Locked guard(m_Lock);
    m_Current = InitialSfmStateRecord();
    m_Next = InitialSfmStateRecord();
    (void)SimpleStoreDelete(&SettingsKey::SfmNextState);
    (void)SimpleStoreDelete(&SettingsKey::SfmCurrentState);
}

SfmStateRecord SfmManager::Current()
{
    Locked guard(m_Lock);
    return m_Current;
}

SfmStateRecord SfmManager::Next()
{
    Locked guard(m_Lock);
    return m_Next;
}

void SfmManager::DeleteNextState() { (void)DeleteState(&SettingsKey::SfmNextState); }

bool SfmManager::CommitSfmRequest()
{
    Locked guard(m_Lock);
    if (m_Next.Active != 0) {
        if (m_Next.Trampoline < m_Current.Trampoline || m_Next.Loader < m_Current.Loader) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Detected backward SFM state transition");
        } else {
            const bool forward = m_Next.Trampoline > m_Current.Trampoline || m_Next.Loader > m_Current.Loader;
            if (forward && m_Next.Backend == 1) {
                NTSTATUS status = SimpleStoreWrite(&SettingsKey::SfmNextState, &m_Next, sizeof(m_Next));
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unable to update simple store value for %wZ : %!STATUS!",
                             &SettingsKey::SfmNextState, status);
                    return false;
                }
                WriteRfmHistory(0, SFM_REASON_REQUESTED);
                status = RequestSfmReexec();
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unable to request reexec for SFM : %!STATUS!", status);
                    DeleteNextState();
                    return false;
                }
                return true;
            }
        }
    }
    DeleteNextState();
    return false;
}

NTSTATUS SfmManager::RequestSfmReexec()
{
    if (m_Next.Backend == 1) {
        return SwitchToBpfBackend();
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SfmManager::VerifyAndFixSfmState()
{
    NTSTATUS first = STATUS_SUCCESS;
    bool currentDeleted = false;

    SfmStateRecord request = InitialSfmStateRecord();
    ULONG length = sizeof(request);
    NTSTATUS status = SimpleStoreRead(&SettingsKey::SfmNextState, &request, &length);
    if (NT_SUCCESS(status)) {
        if (length == sizeof(request) && request.Backend == 1) {
            m_Current = request;
            m_Next = request;
            m_Next.Active = 0;
        }
    } else if (status != STATUS_NOT_FOUND && status != STATUS_BUFFER_TOO_SMALL) {
        first = status;
    }

    if (NT_SUCCESS(first) && m_Current.Active == 1) {
        status = SimpleStoreWrite(&SettingsKey::SfmCurrentState, &m_Current, sizeof(m_Current));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to update simple store value for %wZ : %!STATUS!",
                     &SettingsKey::SfmCurrentState, status);
            first = status;
        }
    }
    status = DeleteState(&SettingsKey::SfmNextState);
    if (NT_SUCCESS(first) && !NT_SUCCESS(status)) {
        first = status;
    }
    if (NT_SUCCESS(first) && m_Current.Active != 1) {
        currentDeleted = true;
        first = DeleteState(&SettingsKey::SfmCurrentState);
    }
    if (!NT_SUCCESS(first)) {
        if (!currentDeleted) {
            (void)DeleteState(&SettingsKey::SfmCurrentState);
        }
        m_Current = InitialSfmStateRecord();
        m_Next = InitialSfmStateRecord();
    }
    return first;
}

NTSTATUS SfmManager::Initialize()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
    } else {
        status = VerifyAndFixSfmState();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to verify and fix SFM state: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_Current = InitialSfmStateRecord();
        m_Next = InitialSfmStateRecord();
    }
    return status;
}

NTSTATUS CreateSfmManager()
{
    if (g_Sfm.load() != nullptr) {
        QvTrace(TRACE_LEVEL_WARNING, 1, nullptr, nullptr, 0, "SfmManager is already initialized.");
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    auto *manager = new (std::nothrow) SfmManager();
    if (manager == nullptr) {
        QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 0, "Could not allocate Sfm object");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = manager->Initialize();
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 3, nullptr, nullptr, 0, "Failed to initialize SfmManager: %!STATUS!", status);
        delete manager;
        return status;
    }
    g_Sfm.store(manager);
    return STATUS_SUCCESS;
}

void DestroySfmManager() { delete g_Sfm.exchange(nullptr); }

SfmManager *GetSfmManager() { return g_Sfm.load(); }
