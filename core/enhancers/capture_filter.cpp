// The capture-provisioning filter and its completion receiver.

#define QV_TRACE_FACILITY 22

#include "core/enhancers/capture_filter.h"

#include <atomic>
#include <cstring>

#include "core/class_table.h"
#include "core/enhancers/sensor_state.h"
#include "core/event.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"

namespace {

// Shared by every instance, for the life of the process.
std::atomic<UCHAR> g_ProvisioningRequested{0};
// Set once this run has stored "CProvComp"; never read back from the store.
std::atomic<UCHAR> g_ProvisioningCompleted{0};

constexpr UNICODE_STRING kCaptureProvisioningComplete = RTL_CONSTANT_STRING(u"CProvComp");

} // namespace

NTSTATUS CaptureProvisioningFilter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IEventFilter:
        return GiveInterface(static_cast<IEventFilter *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

QV_HOT_PATH UCHAR CaptureProvisioningFilter::Filter(const EVENT_DISPATCH_INFO *, IEvent *)
{
    switch (m_Mode) {
    case 0:
    case 1:
        return 0;
    case CAPTURE_FILTER_PROVISIONING_REQUESTED:
        return g_ProvisioningRequested.load(std::memory_order_acquire) != 0 ? 1 : 0;
    case CAPTURE_FILTER_PROVISIONING_COMPLETED:
        return g_ProvisioningCompleted.load(std::memory_order_acquire) != 0 ? 1 : 0;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid filter selected");
        return 0;
    }
}

NTSTATUS CaptureProvisioningFilter::SetConfiguration(const void *config, SIZE_T size)
{
    if (config == nullptr || size <= 3) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter configuration is null");
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(&m_Mode, config, sizeof(m_Mode));
    if (m_Mode == CAPTURE_FILTER_PROVISIONING_REQUESTED) {
        BOOLEAN requested = FALSE;
        const NTSTATUS status = QvSensorStateServices()->ReadCaptureProvisioning(&requested);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CaptureProvisioning option from simplestore: %!STATUS!",
                         status);
            }
            requested = FALSE;
        }
        g_ProvisioningRequested.store(requested ? 1 : 0, std::memory_order_release);
    }
    return STATUS_SUCCESS;
}

void CaptureProvisioningFilter::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if ((event->GetEventId() & 0xFFFF) != CAPTURE_PROVISIONING_COMPLETED_EVENT) {
        return;
    }
    ISensorStateServices *services = QvSensorStateServices();
    const ULONG completed = 1;
    NTSTATUS status = services->SimpleStoreWrite(&kCaptureProvisioningComplete, &completed, sizeof(completed));
    if (NT_SUCCESS(status)) {
        g_ProvisioningCompleted.store(1, std::memory_order_release);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not write capture provisioning completed \"%d\" to config file. %!STATUS!",
                 1, status);
    }
    status = services->WriteGoldenSensorMetadata();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store configuration metadata in simplestore: %!STATUS!", status);
    }
}

void CaptureProvisioningFilter::ResetProvisioningStateForTest()
{
    g_ProvisioningRequested.store(0);
    g_ProvisioningCompleted.store(0);
}

NTSTATUS CreateCaptureProvisioningFilter(ComponentContext *context, IObject **object)
{
    return CreatePlain<CaptureProvisioningFilter>(context, object);
}
