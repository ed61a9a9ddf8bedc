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

// A module with the download actor, its request route and the events it
// throws, as the tests and benchmarks compile it.
inline constexpr const char *kDownloadActorSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40003EF class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver lfodown 0x40003EF
    field 4    Status       type 3      wire 0
    field 15   Name         type 0x2006 wire 2
    field 46   Sha          type 0x400F wire 2
    field 47   RequestorId  type 3      wire 0
    field 57   Server       type 0x2006 wire 2
    field 58   Port         type 11     wire 0
    field 59   Path         type 0x2006 wire 2
    field 63   FailureText  type 0x2006 wire 2
    field 64   Completion   type 3      wire 0
    field 66   FailureCode  type 11     wire 0
    field 71   Expected     type 0x400F wire 2
    field 600  RequestId    type 0x400F wire 2
    field 6401 LfoError     type 11     wire 0
    event 0x308000AD LfoDownloadRequest {
        Server optional Port optional Path Name Completion Expected RequestorId RequestId optional
    }
    event 0x33000139 AgentConnect { }
    event 0x30800217 Done {
        Status Name Sha FailureText FailureCode LfoError optional RequestorId optional RequestId optional
    }
    event 0x308000D8 RefusedDone { Status Name Sha FailureText FailureCode LfoError optional RequestId optional }
    event 0x308000D9 AllowedDone {
        Status Name Sha FailureText FailureCode RequestorId optional LfoError optional RequestId optional
    }
    event 0x30800218 UnneededDone { Status Name Sha FailureText FailureCode }
    event 0x308001D2 ChannelDownloadComplete {
        Status Name Sha FailureText FailureCode LfoError optional RequestorId optional RequestId optional
    }
    route LfoDownloadRequest { node never { no { now lfodown } } }
)";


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
