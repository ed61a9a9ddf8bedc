#pragma once
// The download actor's neighbours in the tests and benchmarks: a given bus,
// work queue and tag state, and sockets from the components that pin the
// stand-in (NetComponents, or a ProgramContext whose link checks the pins).
// Users link the download actor's library.

#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/net_components.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"

namespace qv::testing {

template <typename Components = NetComponents>
class FixedDownloadNeighbours final : public ILfoDownloadNeighbours {
public:
  FixedDownloadNeighbours(Components *components, IEventBus *bus,
                          IWorkQueueObject *queue, ISystemTagState *tags)
      : m_Components(components), m_Bus(bus), m_Queue(queue), m_Tags(tags) {}
  NTSTATUS GetBus(IEventBus **bus) override {
    m_Bus->AddRef();
    *bus = m_Bus;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetWorkQueue(IWorkQueueObject **queue) override {
    m_Queue->AddRef();
    *queue = m_Queue;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetSystemTagState(ISystemTagState **state) override {
    m_Tags->AddRef();
    *state = m_Tags;
    return STATUS_SUCCESS;
  }
  NTSTATUS CreateSocket(ISocket **socket) override {
    return m_Components->Create(CLID_SslSocket, IID_ISocket,
                                reinterpret_cast<void **>(socket));
  }

private:
  Components *m_Components;
  IEventBus *m_Bus;
  IWorkQueueObject *m_Queue;
  ISystemTagState *m_Tags;
};

} // namespace qv::testing
