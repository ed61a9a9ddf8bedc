#pragma once
// The channel manager's registration as the policy tests see it: keeps the
// one sink registered per channel so that a test can hand it files.

#include <map>

#include "core/content_channels.h"
#include "network/containment/tests/containment_fakes.h"

namespace qv::testing {

class FakeChannelRegistration final : public ObjectBase, public IChannelNotificationRegistration {
public:
    FakeChannelRegistration() : ObjectBase(nullptr) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IChannelNotificationRegistration) {
            return GiveInterface(static_cast<IChannelNotificationRegistration *>(this), object);
        }
        return RefuseInterface(object);
    }

    NTSTATUS RegisterChannelNotification(ULONG channel, IChannelNotificationSink *sink,
                                         CHANNEL_REGISTRATION **handle) override
    {
        if (!NT_SUCCESS(RegisterStatus)) {
            return RegisterStatus;
        }
        Sinks[channel] = sink;
        *handle = reinterpret_cast<CHANNEL_REGISTRATION *>(static_cast<ULONG_PTR>(channel) + 1);
        return STATUS_SUCCESS;
    }
    void UnregisterChannelNotification(CHANNEL_REGISTRATION *handle) override
    {
        Sinks.erase(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle) - 1));
    }
    void ReservedRegistration() override {}

    // One file, then the end of the activation, as the channel manager does.
    void Deliver(ULONG channel, const void *content, ULONG64 size)
    {
        IChannelNotificationSink *sink = Sinks.at(channel);
        if (sink->OnChannelFile(nullptr, channel, content, size) == STATUS_NOT_IMPLEMENTED) {
            sink->OnChannelData(nullptr, channel, content, size);
        }
        sink->OnChannelNotification(nullptr, channel, 1);
    }

    std::map<ULONG, IChannelNotificationSink *> Sinks;
    NTSTATUS RegisterStatus = STATUS_SUCCESS;
};

inline FakeChannelRegistration *g_FakeRegistration = nullptr;

inline NTSTATUS CreateFakeChannelRegistration(ComponentContext *, IObject **object)
{
    *object = nullptr;
    if (g_FakeRegistration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    g_FakeRegistration->AddRef();
    *object = static_cast<IChannelNotificationRegistration *>(g_FakeRegistration);
    return STATUS_SUCCESS;
}

} // namespace qv::testing
