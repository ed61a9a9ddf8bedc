#pragma once
// RecoveryActionActor: the cloud's recovery actions — switch the sensor's
// configuration, kill processes matching name patterns, delete the matching
// files of one directory and delete a content channel — each reported item
// by item and with one completion event.

#include <string>

#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/ibpf_maps.h"
#include "core/object.h"

inline constexpr ULONG CLID_RecoveryActionActor = 0x400048A;

// Flag bits of the kill and delete requests.
inline constexpr ULONG RECOVERY_FLAG_DRY_RUN = 0x80000000u;
inline constexpr ULONG RECOVERY_FLAG_ALLOW_LINKED_DIRECTORY = 0x1;

// The configuration index a ConfigurationId selects (0 for none).
USHORT RecoveryConfigurationIndex(LONG configurationId);

// Collapses runs of "/" and drops a trailing one ("/" stays); false when the
// path does not start with "/".
bool TrimDirectoryPath(const std::string &path, std::string *trimmed);

class RecoveryActionActor final : public Actor {
public:
    // maps: taken over (one reference) when given; else Initialize creates it.
    // channels: the channel manager to use instead of the class's instance.
    explicit RecoveryActionActor(ComponentContext *context, IBpfMaps *maps = nullptr, IZephrin *channels = nullptr);
    ~RecoveryActionActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // SIGKILL-style signalling of one matched process: the UPID from
    // pid_to_upid (0 when unknown skips that check), the start time seen
    // when it matched.
    NTSTATUS SignalProcessByTgid(LONG pid, int signal, ULONG64 startTime);

private:
    NTSTATUS HandleSwitchConfigurationEvent(IEventBus *bus, IEvent *event);
    NTSTATUS HandleKillProcessesEvent(IEventBus *bus, IEvent *event);
    NTSTATUS HandleRecoveryActionDeleteFiles(IEventBus *bus, IEvent *event);
    NTSTATUS HandleDeleteChannelEvent(IEventBus *bus, IEvent *event);

    IBpfMaps *m_Maps = nullptr;
    IZephrin *m_Channels = nullptr;
};

// The class-table factory.
NTSTATUS CreateRecoveryActionActor(ComponentContext *context, IObject **object);
