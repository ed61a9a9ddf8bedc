#pragma once
// The telemetry serializer: counter arrays, one after the other, into one
// report collection (format 283 of arrays 282 of counters 246), watched
// against a cutoff size so that a long report can be cut into several.

#include "core/collections/cc_interfaces.h"
#include "health/counter_processor.h"

inline constexpr ULONG64 CC_FORMAT_TELEMETRY_REPORT = 283;
inline constexpr ULONG64 CC_FORMAT_TELEMETRY_COUNTER_ARRAY = 282;
inline constexpr ULONG64 CC_FORMAT_TELEMETRY_COUNTER = 246;

// Labels of the counter-array and counter formats.
enum : USHORT {
    TELEMETRY_ARRAY_COUNTERS = 0,
    TELEMETRY_ARRAY_PATH = 1,
    TELEMETRY_ARRAY_NAME = 2,
    TELEMETRY_ARRAY_COUNTER_COUNT = 3,
    TELEMETRY_ARRAY_PICKED_COUNT = 4,
    TELEMETRY_ARRAY_CLASS = 5,
    TELEMETRY_COUNTER_VALUE = 0,
    TELEMETRY_COUNTER_CONTEXT_TYPE = 1,
    TELEMETRY_COUNTER_INTEGER = 2,
    TELEMETRY_COUNTER_TEXT = 3,
    TELEMETRY_COUNTER_BUFFER = 4,
    TELEMETRY_COUNTER_STRING = 5,
};

// Pool tags of the serializer ("Te17") and of serialized buffers ("cC15").
enum : ULONG {
    QV_TAG_TELEMETRY_SERIALIZER = 1647,
    QV_TAG_TELEMETRY_SERIALIZED = 391,
};

// The definitions of the three formats, which the serializer registers in
// its context's factory (an id registered already keeps its definition).
const CcFactoryConfig *GetTelemetryFormatConfig();

class TelemetrySerializer {
public:
    ~TelemetrySerializer();
    TelemetrySerializer(const TelemetrySerializer &) = delete;
    TelemetrySerializer &operator=(const TelemetrySerializer &) = delete;

    // 0 added; 0x80000032 cutoff already reached; 0x80000022 nothing picked;
    // 0xC000000D missing or empty path. A failure adds nothing.
    NTSTATUS AddCounters(ITelemetryCounterArray *array, ICounterProcessor *processor, ReferencedUnicodeString *path);
    // The completed report's byte form (pool tag "cC15"; the buffer passed
    // in is freed). The report is dropped in every case.
    NTSTATUS TakeSerializedBuffer(UCHAR **buffer, ULONG *size);
    // The completed report, one reference for the caller; 0x80000022 empty.
    NTSTATUS TakeContextCollection(IContextCollection **collection);
    // 0xC000A003 while a report is being filled.
    NTSTATUS SetCutoffSize(ULONG bytes);
    NTSTATUS IsCutoffReached(bool *reached);

    static void Destroy(TelemetrySerializer *serializer);

private:
    friend NTSTATUS MakeTelemetrySerializer(ComponentContext *context, TelemetrySerializer **slot);
    explicit TelemetrySerializer(ComponentContext *context) : m_Context(context) {}
    NTSTATUS Initialize();
    NTSTATUS NewCollection(IContextCollectionFormat *format, IPopulateCollection **collection);
    NTSTATUS AddCounterValue(LONG64 value, const ReferencedValue *context, IPopulateCollection *arrayCollection);
    void DropReport();

    ComponentContext *m_Context;
    // Held: a factory's definitions last only while somebody holds it.
    IContextCollectionFormatFactory *m_Factory = nullptr;
    IContextCollectionFormat *m_ReportFormat = nullptr;
    IContextCollectionFormat *m_ArrayFormat = nullptr;
    IContextCollectionFormat *m_CounterFormat = nullptr;
    IPopulateCollection *m_Report = nullptr;
    ULONG m_CutoffSize = 0;
    ULONG m_CachedSize = 0;
};

// On success the slot's previous serializer is destroyed; on failure the
// slot is unchanged.
NTSTATUS MakeTelemetrySerializer(ComponentContext *context, TelemetrySerializer **slot);
