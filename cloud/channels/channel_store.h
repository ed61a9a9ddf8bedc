#pragma once
// ChannelStore: which channel files exist, per channel, persisted in the
// registry store (one store per instance, one collection per channel, one
// record per file named "{first-last}" with the attributes "start", "end" and
// "hash") and copied into memory on a channel's first use. From the records it
// computes the unbroken chain of versions that starts at the lowest first
// version, answers which file covers a version, and prunes records a new
// file supersedes.
//
// No lock of its own: the channel manager's lock serialises every call,
// including the use of the one open enumeration handle.

#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"
#include "sensor/stores/store_callbacks.h"

inline constexpr ULONG QV_TAG_CHANNEL_ENTRY = 603;
inline constexpr ULONG QV_TAG_CHANNEL_RECORD = 604;

// Versions above this are never stored.
inline constexpr ULONG CHANNEL_VERSION_MAXIMUM = 99999999;
// A record's name "{first-last}" (FormatChannelVersionsToString, runtime/text)
// and its terminator fit in this many bytes of UTF-16.
inline constexpr USHORT CHANNEL_RECORD_NAME_BYTES = 40;

// The store ids of the channel manager's two stores.
inline constexpr GUID CHANNEL_STORE_ID = {
    0x36903B4A, 0x6F88, 0x46C6, {0xA6, 0xF6, 0x3A, 0x0D, 0xE1, 0x0F, 0x42, 0xB9}};
inline constexpr GUID STAGED_CHANNEL_STORE_ID = {
    0xA9A2173A, 0x3023, 0x4C34, {0xB0, 0x21, 0xE0, 0x97, 0x4B, 0x1D, 0x25, 0xC3}};

// One file as callers see it.
struct CHANNEL_RECORD {
    ULONG ChannelId;
    ULONG FirstVersion;
    ULONG LastVersion;
    UCHAR Sha256[32];
};

// Reads and validates one persisted record: a 32-byte hash and versions at
// most CHANNEL_VERSION_MAXIMUM with the last not below the first; otherwise
// STATUS_UNSUCCESSFUL. Registry failures are returned as they are.
NTSTATUS ReadChannelRecord(const StmCallbacks *registry, STM_HANDLE record, ULONG *firstVersion,
                           ULONG *lastVersion, UCHAR sha256[32]);

class ChannelStore {
public:
    ChannelStore() = default;
    ~ChannelStore() { Finalize(); }
    ChannelStore(const ChannelStore &) = delete;
    ChannelStore &operator=(const ChannelStore &) = delete;

    // ContextSize bytes of caller context per channel, zeroed when the
    // channel becomes known.
    void Initialize(const GUID &storeId, ULONG contextSize, const StmCallbacks *registry);
    // Frees the in-memory lists (the registry is untouched).
    void Finalize();

    // The in-chain record that covers Version (first <= version < last);
    // STATUS_NOT_FOUND when the chain does not start at 0 or does not reach it.
    NTSTATUS GetChannelRecord(ULONG channel, ULONG version, CHANNEL_RECORD *record);
    NTSTATUS GetAvailableChannelVersion(ULONG channel, ULONG *version);
    NTSTATUS WriteRecord(const CHANNEL_RECORD *record);
    NTSTATUS GetChannelRecordCount(ULONG channel, ULONG64 *count);
    NTSTATUS DestroyChannel(ULONG channel);
    NTSTATUS DeleteStore();
    // Before a new non-tag file (first, last) is activated: deletes every
    // record that starts at Last, and every one that starts at First but
    // ends elsewhere. STATUS_NOT_FOUND when the channel is not in memory.
    NTSTATUS PathMaintenance(ULONG channel, ULONG firstVersion, ULONG lastVersion);

    using ChannelCallback = NTSTATUS (*)(void *context, ULONG channel, void *channelContext);
    // Every channel in memory, in list order; the first failure stops.
    NTSTATUS EnumerateKnownChannels(ChannelCallback callback, void *context);
    // The channel's context, without registry access; null when not in memory.
    void *FindChannelContext(ULONG channel);

private:
    struct RecordEntry {
        LIST_ENTRY Links;
        ULONG FirstVersion;
        ULONG LastVersion;
        UCHAR Sha256[32];
        UCHAR InChain;
    };
    struct ChannelEntry {
        LIST_ENTRY Links;
        ULONG ChannelId;
        ULONG ChainBase;
        ULONG AvailableEnd;
        LIST_ENTRY Records;
        // the caller's context follows
    };

    NTSTATUS OpenChannelCollection(ULONG channel, STM_HANDLE *collection);
    NTSTATUS RetrieveChannel(ULONG channel, ChannelEntry **entry);
    NTSTATUS PopulateChannel(ULONG channel, ChannelEntry **entry);
    NTSTATUS PurgeInvalidRecords(ULONG channel);
    NTSTATUS NextRecord(STM_HANDLE collection, STM_HANDLE *record);
    void CloseEnumeration();
    ChannelEntry *FindChannel(ULONG channel);
    static void InsertRecord(ChannelEntry *channel, RecordEntry *record);
    static void ComputeChain(ChannelEntry *channel);
    void FreeChannel(ChannelEntry *channel);

    GUID m_StoreId{};
    ULONG m_EntrySize = sizeof(ChannelEntry);
    const StmCallbacks *m_Registry = nullptr;
    STM_HANDLE m_Enumeration = nullptr;
    LIST_ENTRY m_Channels{&m_Channels, &m_Channels};
};
