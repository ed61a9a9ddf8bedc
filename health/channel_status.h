#pragma once
// The channel status module of the health reporter: one record per content
// channel whose last outcome failed, kept in the order the channels first
// failed, removed once the channel succeeds, and handed out as the channel
// list collection (format 378 of records 377).

#include "core/collections/cc_interfaces.h"
#include "core/event.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG64 CC_FORMAT_CHANNEL_LIST = 378;
inline constexpr ULONG64 CC_FORMAT_CHANNEL_RECORD = 377;
inline constexpr ULONG64 CC_INTERFACE_CHANNEL_STATUS = 254;
inline constexpr ULONG CHANNEL_STATUS_MAX_RECORDS = 65535;
// Pool tag of the record array ("Te20").
inline constexpr ULONG QV_TAG_CHANNEL_STATUS = 1650;

// Labels of the channel record format.
enum : USHORT {
    CHANNEL_RECORD_ID = 0,
    CHANNEL_RECORD_VERSION = 1,
    CHANNEL_RECORD_VERSION_REQUIRED = 2,
    CHANNEL_RECORD_REPORTED_VERSION = 3,
    CHANNEL_RECORD_ERROR_CODE = 4,
    CHANNEL_RECORD_LFO_ERROR = 5,
};

struct ChannelStatusRecord {
    ULONG ChannelId;
    ULONG ChannelVersion;
    ULONG ChannelVersionRequired;
    bool HasReportedVersion;
    ULONG ReportedVersion;
    bool HasLfoError;
    ULONG LfoError;
    bool HasErrorCode;
    ULONG ErrorCode;
};

// The two formats' definitions, registered in the context's factory when the
// list is built (an id registered already keeps its definition).
const CcFactoryConfig *GetChannelStatusFormatConfig();

class ChannelStatusModule {
public:
    ChannelStatusModule() = default;
    ~ChannelStatusModule();
    ChannelStatusModule(const ChannelStatusModule &) = delete;
    ChannelStatusModule &operator=(const ChannelStatusModule &) = delete;

    NTSTATUS Initialize();
    // One ChannelVersionRequired outcome; only kinds 3 and 4 are tracked.
    void OnChannelVersionRequired(IEvent *event);
    void SetChannelStatus(ULONG channelId, ULONG channelVersion, ULONG requiredVersion, ULONG errorCode,
                          const USHORT *lfoError, const ULONG *reportedVersion, bool failing);
    // The lock must be held exclusively for these three.
    NTSTATUS UpdateExistingChannelStatus(USHORT index, const ChannelStatusRecord &record);
    NTSTATUS RemoveChannelStatus(USHORT index);
    NTSTATUS FindChannelStatus(ULONG channelId, USHORT *index);
    // The channel list, one reference for the caller.
    NTSTATUS BuildChannelListCollection(ComponentContext *context, IContextCollection **collection);

    ULONG GetCountForTest();
    // Appends failing records for channels first, first + 1, ... without the
    // search, so a test reaches the cap quickly.
    void FillForTest(ULONG first, ULONG count);
    bool GetRecordForTest(ULONG index, ChannelStatusRecord *record);

private:
    NTSTATUS BuildRecord(ComponentContext *context, IContextCollectionFormatFactory *factory,
                         const ChannelStatusRecord &record, IContextCollection **collection);

    RwLock m_Lock;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    ChannelStatusRecord *m_Records = nullptr;
};
