#pragma once
// The settings values the cloud link keeps (CI, CUTM), reached through one
// narrow view of the settings store so that tests can make it fail, and the
// link's tunables read from it with their defaults.

#include "runtime/base/ntstatus.h"

class ICloudLinkSettings {
public:
    // As SimpleStoreRead: *length bytes in, the value's size out.
    virtual NTSTATUS Read(PCUNICODE_STRING name, void *buffer, ULONG *length) = 0;
    virtual NTSTATUS Write(PCUNICODE_STRING name, const void *data, ULONG length) = 0;
    virtual NTSTATUS Delete(PCUNICODE_STRING name) = 0;

protected:
    ~ICloudLinkSettings() = default;
};

// The settings store "sarnelstore" itself.
ICloudLinkSettings *GetSimpleStoreLinkSettings();

// Defaults when a key is absent (or unreadable).
inline constexpr ULONG LINK_DEFAULT_RESEND_LIMIT = 16;         // LinkRsndMax: sendings
inline constexpr ULONG64 LINK_DEFAULT_RESEND_AGE = 1800;       // LinkRsndAge: seconds since the first
inline constexpr ULONG LINK_DEFAULT_KEEPALIVE_IDLE = 60;       // LinkKAIdle: seconds
inline constexpr ULONG LINK_DEFAULT_KEEPALIVE_INTERVAL = 10;   // LinkKAIntvl: seconds
inline constexpr ULONG LINK_DEFAULT_KEEPALIVE_COUNT = 6;       // LinkKACount: probes

struct CLOUD_LINK_TUNABLES {
    // A frame sent this often and first sent this long ago, both reached,
    // is given up as lost when it is due again.
    ULONG ResendLimit = LINK_DEFAULT_RESEND_LIMIT;
    ULONG64 ResendAgeSeconds = LINK_DEFAULT_RESEND_AGE;
    // TCP keepalive of the cloud connection: a silent peer is dropped after
    // idle + interval x count seconds. An idle of 0 leaves keepalive off.
    ULONG KeepAliveIdle = LINK_DEFAULT_KEEPALIVE_IDLE;
    ULONG KeepAliveInterval = LINK_DEFAULT_KEEPALIVE_INTERVAL;
    ULONG KeepAliveCount = LINK_DEFAULT_KEEPALIVE_COUNT;
};

// Each value from its key; an absent or malformed key keeps the default.
void ReadCloudLinkTunables(ICloudLinkSettings *settings, CLOUD_LINK_TUNABLES *tunables);
