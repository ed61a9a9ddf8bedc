// The download actor's neighbours in the sensor: the active event bus, the
// process-wide passive work queue, the system tag actor and TLS sockets of
// the actor's component context.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/net/socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/system_tag_state.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"

namespace {

class ComponentNeighbours final : public ILfoDownloadNeighbours {
public:
    explicit ComponentNeighbours(ComponentContext *context) : m_Context(context) {}

    NTSTATUS GetBus(IEventBus **bus) override
    {
        *bus = nullptr;
        NTSTATUS status =
            ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(bus));
        if (NT_SUCCESS(status) && *bus == nullptr) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        return status;
    }
    NTSTATUS GetWorkQueue(IWorkQueueObject **queue) override
    {
        return Create(CLID_WorkQueuePassive, IID_IWorkQueue, reinterpret_cast<void **>(queue));
    }
    NTSTATUS GetSystemTagState(ISystemTagState **state) override
    {
        return Create(CLID_SystemTagActor, IID_ISystemTagState, reinterpret_cast<void **>(state));
    }
    NTSTATUS CreateSocket(ISocket **socket) override
    {
        return Create(CLID_SslSocket, IID_ISocket, reinterpret_cast<void **>(socket));
    }

private:
    NTSTATUS Create(ULONG classId, ULONG interfaceId, void **object)
    {
        *object = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, classId, interfaceId, object);
        if (NT_SUCCESS(status) && *object == nullptr) {
            status = STATUS_NOINTERFACE;
        }
        return status;
    }

    ComponentContext *m_Context;
};

} // namespace

ILfoDownloadNeighbours *CreateLfoDownloadComponentNeighbours(ComponentContext *context)
{
    return new (QvNonPaged, QV_TAG_LFO_DOWNLOAD) ComponentNeighbours(context);
}

NTSTATUS CreateLfoDownloadActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<LFODownloadActor, CLID_LFODownloadActor>(context, object);
}
