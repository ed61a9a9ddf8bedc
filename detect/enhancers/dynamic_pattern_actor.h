#pragma once
// DynamicPatternActor: turns each dynamic-pattern file of channel 21 into
// one event per listed pattern, with the pattern id and its tags as a tag
// collection. It keeps nothing of a file once the file is processed.

#include "core/content_channels.h"
#include "core/object.h"
#include "detect/enhancers/channel_content.h"

inline constexpr ULONG CLID_DynamicPatternActor = 0x4000422;
inline constexpr ULONG DYNAMIC_PATTERN_CHANNEL = 21;
inline constexpr ULONG DYNAMIC_PATTERN_EVENT = 0x3080023D;
inline constexpr USHORT DYNAMIC_PATTERN_FIELD_FLAG = 0x1F1;
inline constexpr USHORT DYNAMIC_PATTERN_FIELD_PATTERN = 0x4A;
inline constexpr USHORT DYNAMIC_PATTERN_FIELD_TAGS = 0x151;

class DynamicPatternActor final : public ObjectBase, public IChannelNotificationSink {
public:
    explicit DynamicPatternActor(ComponentContext *context) : ObjectBase(context) {}
    ~DynamicPatternActor() override = default;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Registers for channel 21.
    NTSTATUS Initialize();
    // A file of another channel, or of a bus that is not the active one, is
    // ignored; a bad one ends after the events of its good entries.
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

private:
    ChannelSubscription m_Subscription;
};
