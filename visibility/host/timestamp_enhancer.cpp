// The timestamp enhancer.

#define QV_TRACE_FACILITY 14

#include "visibility/host/timestamp_enhancer.h"

#include <time.h>

#include <cstring>

#include "core/class_table.h"
#include "runtime/base/trace.h"

ULONG64 RealtimeToTimestamp(LONG64 seconds, LONG64 nanoseconds)
{
    return static_cast<ULONG64>(seconds) * 10000000ull + static_cast<ULONG64>(nanoseconds) / 100 +
           UNIX_EPOCH_AS_FILETIME;
}

NTSTATUS TimestampEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    const NTSTATUS status = EnhancerBase::QueryInterface(interfaceId, object);
    return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

void TimestampEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    void *view = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_NOINTERFACE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return;
    }
    auto *enhance = static_cast<IEnhanceEvent *>(view);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONG64 value = RealtimeToTimestamp(now.tv_sec, now.tv_nsec);
    status = enhance->SetFieldDataInFieldList(dispatchInfo->Bus, m_FieldId, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x failed: %!STATUS!", event->GetEventId(), status);
    }
    enhance->Release();
}

NTSTATUS TimestampEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    if (config == nullptr || size < 4) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TimestampEnhancer configuration of %u bytes is too short",
                 static_cast<unsigned>(size));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    memcpy(&m_FieldId, static_cast<const UCHAR *>(config) + 2, sizeof(m_FieldId));
    return STATUS_SUCCESS;
}

NTSTATUS CreateTimestampEnhancerInstance(ComponentContext *context, IObject **object)
{
    return CreatePlain<TimestampEnhancer>(context, object);
}
