#pragma once
// The content-channel interface of the channel manager as the configuration
// manager uses it: a new bus gets the current content of every channel its
// configuration requires.

#include "core/object.h"

class IEventBus;

inline constexpr ULONG CLID_ChannelManager = 0x40E;
inline constexpr ULONG IID_IContentChannels = 2200;

class IContentChannels : public virtual IObject {
public:
    // Records the version the configuration requires (0: any). A channel
    // without a record is not a failure; one whose record cannot be read is.
    virtual NTSTATUS SetRequestedChannelVersion(ULONG channel, ULONG minimumVersion) = 0;
    // Makes the channel's current content available to the bus's
    // subscribers and gives the version now active.
    virtual NTSTATUS ActivateChannel(IEventBus *bus, ULONG channel, ULONG *activeVersion) = 0;

protected:
    ~IContentChannels() = default;
};
