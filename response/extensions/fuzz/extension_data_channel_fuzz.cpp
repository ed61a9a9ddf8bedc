// libFuzzer program of the data channel's decoder: the input, after four
// bytes of event id, is sent as the payload of one data datagram and
// received through ExtensionDataChannel::ReceiveEvent, which decodes it in
// the event wire codec's format 9 against a manifest bus.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/component_manager.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "response/extensions/extension_ipc.h"
#include "response/extensions/tests/extension_test_support.h"

namespace {

struct World {
    World()
    {
        if (!Config.Ok() || !NT_SUCCESS(Program.Status())) {
            return;
        }
        Bus.SetContext(Program.Context());
        qv::testing::ActiveExtensionBus() = &Bus;
        SetActiveEventBusRoutine(&qv::testing::ExtensionActiveBus);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            return;
        }
        Codec = new ExtensionEventCodec(Program.Context());
        Sender.Open(fds[0], Codec);
        Receiver.Open(fds[1], Codec);
        Ready = true;
    }
    qv::testing::CompiledConfiguration Config{qv::testing::kExtensionConfig};
    qv::testing::ManifestBus Bus{Config.Ok() ? &Config.Sub()->Manifest : nullptr};
    qv::testing::ProgramContext Program{{CLID_PopulateEvent}};
    ExtensionEventCodec *Codec = nullptr;
    ExtensionDataChannel Sender;
    ExtensionDataChannel Receiver;
    bool Ready = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *world = new World;
    if (!world->Ready || size < 4 || size - 4 > EXTENSION_IPC_MAX_PAYLOAD) {
        return 0;
    }
    ULONG eventId;
    memcpy(&eventId, data, sizeof(eventId));
    if (world->Sender.m_Channel.Send(eventId, data + 4, size - 4, nullptr, MSG_DONTWAIT) < 0) {
        return 0;
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(world->Receiver.ReceiveEvent(&event)) && event != nullptr) {
        // What decoded encodes again.
        ULONG length = 0;
        (void)world->Codec->GetSerializedSize(event, &length);
        event->Release();
    }
    return 0;
}
