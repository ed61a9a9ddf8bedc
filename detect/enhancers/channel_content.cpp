#define QV_TRACE_FACILITY 10

#include "detect/enhancers/channel_content.h"

#include <cstdint>
#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

ULONG64 ChannelContentVersion(const void *file, ULONG64 size)
{
    if (file == nullptr || size < 20) {
        return ~0ull;
    }
    ULONG version;
    memcpy(&version, static_cast<const UCHAR *>(file) + 16, sizeof(version));
    return version;
}

void ReportChannelRefusal(ULONG classId, ULONG location, ULONG channel, ULONG64 contentVersion, ULONG reason)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        (void)errors->ReportError(classId, STATUS_REPORT_CONTENT_SIZE, 0, location, channel, contentVersion, reason,
                                  nullptr);
    }
}

UCHAR *CopyChannelFile(const void *content, ULONG64 size)
{
    if (content == nullptr || size == 0 || size > 0xFFFFFFFFull) {
        return nullptr;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_ENHANCER_CHANNEL_COPY));
    if (copy != nullptr) {
        memcpy(copy, content, size);
    }
    return copy;
}

void FreeChannelCopy(UCHAR *copy)
{
    if (copy != nullptr) {
        ExFreePoolWithTag(copy, QV_TAG_ENHANCER_CHANNEL_COPY);
    }
}

bool ChannelRangeInside(const UCHAR *start, ULONG64 size, const void *address, ULONG64 length)
{
    const auto base = reinterpret_cast<uintptr_t>(start);
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= base && at - base <= size && length <= size - (at - base);
}

NTSTATUS ChannelSubscription::Register(ComponentContext *context, ULONG channel, IChannelNotificationSink *sink)
{
    Unregister();
    NTSTATUS status = ComponentContextOps.CreateInstance(
        context, CLID_ChannelManager, IID_IChannelNotificationRegistration, reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status) || m_Registration == nullptr) {
        m_Registration = nullptr;
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    status = m_Registration->RegisterChannelNotification(channel, sink, &m_Handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel notification! %!STATUS!", status);
        m_Handle = nullptr;
        ReleaseInterface(m_Registration);
    }
    return status;
}

void ChannelSubscription::Unregister()
{
    if (m_Registration != nullptr) {
        if (m_Handle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_Handle);
            m_Handle = nullptr;
        }
        ReleaseInterface(m_Registration);
    }
}
