#pragma once
// TimestampEnhancer (class 0x80003EE): stamps one configured field of each
// event it receives with the wall-clock time in 100-ns units since 1601.

#include "core/enhancers/generic_enhancers.h"

inline constexpr ULONG CLID_TimestampEnhancer = 0x80003EE;
// The Unix epoch in 100-ns units since 1601-01-01 UTC.
inline constexpr ULONG64 UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;

// Seconds and nanoseconds of CLOCK_REALTIME as the stamped value.
ULONG64 RealtimeToTimestamp(LONG64 seconds, LONG64 nanoseconds);

class TimestampEnhancer final : public EnhancerBase {
public:
    explicit TimestampEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    // Any id other than 1000, 1001 and 1004 is refused with STATUS_NOT_SUPPORTED.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The field id from bytes 2-3 (little-endian). A record shorter than 4
    // bytes is refused with STATUS_INFO_LENGTH_MISMATCH and leaves the
    // field as it was.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

    USHORT GetFieldIdForTest() const { return m_FieldId; }

private:
    USHORT m_FieldId = 0;
};

NTSTATUS CreateTimestampEnhancerInstance(ComponentContext *context, IObject **object);
