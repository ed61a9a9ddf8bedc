#pragma once
// The content-channel interfaces of the channel manager (class 0x40E,
// cloud/channels): channel versions and activation (IZephrin, which the
// configuration manager uses so that a new bus gets the current content of
// every channel its configuration requires), and the registration through
// which content-driven components receive their channels' files.
//
// Subscribers are called on the thread that activates the channel, under the
// channel manager's recursive lock. Calling back into IZephrin from there is
// fine; waiting there on another thread that itself needs the channel
// manager deadlocks.

#include "core/config/event_ids.h"
#include "core/object.h"

class IEventBus;

inline constexpr ULONG CLID_ChannelManager = 0x40E;
inline constexpr ULONG IID_IZephrin = 2200;
inline constexpr ULONG IID_IChannelNotificationSink = 2202;
inline constexpr ULONG IID_IChannelNotificationRegistration = 2203;

class IZephrin : public virtual IObject {
public:
    // The end of the unbroken chain of stored files that starts at version 0.
    virtual NTSTATUS GetAvailableChannelVersion(ULONG channel, ULONG *version) = 0;
    // Records the version the configuration requires (0: any). A channel
    // without a record is not a failure; one whose record cannot be read is.
    virtual NTSTATUS SetRequestedChannelVersion(ULONG channel, ULONG minimumVersion) = 0;
    // The version up to which the channel's files were handed to subscribers.
    virtual NTSTATUS GetChannelVersion(ULONG channel, ULONG *version) = 0;
    // Brings the channel to the newest version its stored files reach,
    // handing each file to the subscribers on the bus, and gives that version.
    virtual NTSTATUS ActivateChannel(IEventBus *bus, ULONG channel, ULONG *activeVersion) = 0;
    // Forgets the channel and its stored records.
    virtual NTSTATUS DestroyChannel(ULONG channel) = 0;
    virtual NTSTATUS GetChannelRecordCount(ULONG channel, ULONG64 *count) = 0;

protected:
    ~IZephrin() = default;
};

// Implemented by subscribers. The content is valid only during the call; a
// subscriber that keeps it copies it.
class IChannelNotificationSink : public virtual IObject {
public:
    // Called for a file when OnChannelFile keeps its default answer. A
    // failure refuses the file as OnChannelFile's does; success says the
    // file was taken (or deliberately left alone, e.g. by a disabled feature).
    virtual NTSTATUS OnChannelData(IEventBus *, ULONG /*channel*/, const void * /*content*/, ULONG64 /*size*/)
    {
        return STATUS_SUCCESS;
    }
    // A failure refuses the file and stops the activation; STATUS_NOT_IMPLEMENTED
    // (the default) hands the file to OnChannelData instead.
    virtual NTSTATUS OnChannelFile(IEventBus *, ULONG /*channel*/, const void * /*content*/, ULONG64 /*size*/)
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The version an activation reached, with or without a new file.
    virtual void OnChannelNotification(IEventBus *, ULONG /*channel*/, ULONG /*version*/) {}

protected:
    ~IChannelNotificationSink() = default;
};

struct CHANNEL_REGISTRATION;

class IChannelNotificationRegistration : public virtual IObject {
public:
    // Several sinks may register for one channel, one sink for several. The
    // current content is not delivered now but at the channel's next
    // activation. The sink is not referenced: it unregisters before it goes.
    virtual NTSTATUS RegisterChannelNotification(ULONG channel, IChannelNotificationSink *sink,
                                                 CHANNEL_REGISTRATION **handle) = 0;
    // Returns once running calls of the registration have returned.
    virtual void UnregisterChannelNotification(CHANNEL_REGISTRATION *handle) = 0;
    virtual void ReservedRegistration() = 0;

protected:
    ~IChannelNotificationRegistration() = default;
};
