#pragma once
// What the enhancers that take channel files share: the statuses of a
// refused file, the error-manager report that goes with it, the private
// copy a file is validated in, and the registration with the channel
// manager.

#include "core/content_channels.h"
#include "runtime/base/types.h"

inline constexpr NTSTATUS STATUS_CHANNEL_FILE_INVALID = static_cast<NTSTATUS>(0xE01800D9);
inline constexpr NTSTATUS STATUS_CHANNEL_FILE_SIZE = static_cast<NTSTATUS>(0xE01800DA);
inline constexpr NTSTATUS STATUS_CHANNEL_NOT_CONFIGURED = static_cast<NTSTATUS>(0xE01800DB);

// Pool tag of the copies.
inline constexpr ULONG QV_TAG_ENHANCER_CHANNEL_COPY = 1026;

// Reasons of a refusal report.
inline constexpr ULONG CHANNEL_REFUSED_SIZE = 1;
inline constexpr ULONG CHANNEL_REFUSED_VALIDATION = 2;

// The u32 content version at offset 16 of a generic header, or -1 for a
// file too short to have one.
ULONG64 ChannelContentVersion(const void *file, ULONG64 size);

// Tells the error manager (when there is one) that a file was refused.
void ReportChannelRefusal(ULONG classId, ULONG location, ULONG channel, ULONG64 contentVersion, ULONG reason);

// A private copy of a delivered file (null without memory); freed with
// FreeChannelCopy.
UCHAR *CopyChannelFile(const void *content, ULONG64 size);
void FreeChannelCopy(UCHAR *copy);

// Whether [address, address + length) lies inside [start, start + size).
bool ChannelRangeInside(const UCHAR *start, ULONG64 size, const void *address, ULONG64 length);

// The channel manager's registration for one channel and one sink.
class ChannelSubscription {
public:
    ChannelSubscription() = default;
    ~ChannelSubscription() { Unregister(); }
    ChannelSubscription(const ChannelSubscription &) = delete;
    ChannelSubscription &operator=(const ChannelSubscription &) = delete;

    // Gets the registration interface in the context and registers.
    NTSTATUS Register(ComponentContext *context, ULONG channel, IChannelNotificationSink *sink);
    void Unregister();

private:
    IChannelNotificationRegistration *m_Registration = nullptr;
    CHANNEL_REGISTRATION *m_Handle = nullptr;
};
