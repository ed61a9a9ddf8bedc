#pragma once
// The flow helper's own work, without its channel: it reads the flow events
// the sensor sends (their protobuf messages, the ids and field numbers of the
// event manifest), keeps one record per connection (process, addresses and
// ports) with its byte and segment counts, and gives each record as a
// FlowTransmissionEntry message once its connection is closed or has been
// idle too long. Self-contained: the helper runs alone in its sandbox, a
// static program with no library of the sensor's beside it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace flowhelper {

// Event ids (the sensor's manifest).
inline constexpr uint32_t kFlowDataIP4Internal = 0x30800E43;
inline constexpr uint32_t kFlowControlIP4Internal = 0x30800E44;
inline constexpr uint32_t kFlowConfig = 0x30800E94;
inline constexpr uint32_t kFlowTransmissionEntry = 0x30800E6A;
inline constexpr uint32_t kFlowMetrics = 0x30800EBA;

// Collection formats of the records and the reporter's lists.
inline constexpr uint64_t kFlowRecordFormat = 392;
inline constexpr uint64_t kFlowRecordListFormat = 393;
// The metrics lists and their counters.
inline constexpr uint64_t kFlowMetricsListFormat = 0x4000000001FA6ull;
inline constexpr uint64_t kFlowMetricFormat = 0x4000000010000ull;

// Operation codes of field 6417 (close 3; data by transmission type).
inline constexpr uint16_t kOperationClose = 3;

// Labels of a record (format 392), in order.
enum RecordLabel : uint32_t {
    RecordLocalAddress = 0,  // u32, host byte order
    RecordLocalPort = 1,     // u16
    RecordRemoteAddress = 2, // u32
    RecordRemotePort = 3,    // u16
    RecordProcessId = 4,     // u64 UPID
    RecordUserId = 5,        // u32
    RecordFirstTime = 6,     // u64 FILETIME
    RecordLastTime = 7,      // u64 FILETIME
    RecordBytesOut = 8,      // u64
    RecordBytesIn = 9,       // u64
    RecordSegmentsOut = 10,  // u32
    RecordSegmentsIn = 11,   // u32
    RecordCommand = 12,      // bytes: the command name
    RecordLeaderCommand = 13,
    RecordClosed = 14,     // u8: 1 when the connection was closed
    RecordOperations = 15, // u32: bit n set when operation code n was seen
    RecordLabelCount = 16,
};

struct FlowKey {
    uint64_t Upid = 0;
    uint32_t LocalAddress = 0;
    uint16_t LocalPort = 0;
    uint32_t RemoteAddress = 0;
    uint16_t RemotePort = 0;

    bool operator<(const FlowKey &other) const
    {
        return std::tie(Upid, LocalAddress, LocalPort, RemoteAddress, RemotePort) <
               std::tie(other.Upid, other.LocalAddress, other.LocalPort, other.RemoteAddress, other.RemotePort);
    }
};

struct FlowRecord {
    FlowKey Key;
    uint32_t UserId = 0;
    uint64_t FirstTime = 0;
    uint64_t LastTime = 0;
    uint64_t BytesOut = 0;
    uint64_t BytesIn = 0;
    uint32_t SegmentsOut = 0;
    uint32_t SegmentsIn = 0;
    std::string Command;
    std::string LeaderCommand;
    bool Closed = false;
    uint32_t Operations = 0;
};

// The fields of one flow event that the helper reads; the rest are skipped.
struct FlowEvent {
    uint64_t Upid = 0;
    uint64_t Time = 0;
    uint16_t Operation = 0;
    uint32_t LocalAddress = 0;
    uint16_t LocalPort = 0;
    uint32_t RemoteAddress = 0;
    uint16_t RemotePort = 0;
    uint32_t UserId = 0;
    uint64_t DataLength = 0;
    std::string Command;
    std::string LeaderCommand;
};

// Reads a flow event's message. False for malformed input (a varint that
// does not end, a length past the end, a wire type 3, 4, 6 or 7).
bool ParseFlowEvent(const uint8_t *data, size_t length, FlowEvent *event);

// Operation codes 4, 5, 6, 10, 9, 17, 18, 19 by direction: whether data of
// that operation went out of the process.
bool IsOutbound(uint16_t operation);

// The message of a FlowTransmissionEntry: field 6453 the record as a
// collection of format 392 and field 6538 its size in bytes.
std::vector<uint8_t> EncodeTransmissionEntry(const FlowRecord &record);

// One counter of a metrics list: accumulate says the sensor adds the value
// (a count since the last metrics), else it sets it (a level).
struct Metric {
    const char *Name;
    bool Accumulate;
    uint64_t Value;
};

// The metrics lists by the arrays they feed, in the event's field order:
// "Stats", "Data Bytes", "Caches Size", "Protocols".
enum MetricsList : unsigned {
    MetricsStats = 0,
    MetricsDataBytes,
    MetricsCachesSize,
    MetricsProtocols,
    MetricsListCount
};

// The message of a FlowMetrics event: fields 6553, 6554, 6555 and 6662 each
// a list collection whose label 0 holds the counters.
std::vector<uint8_t> EncodeMetrics(const std::vector<Metric> (&lists)[MetricsListCount]);

class FlowAggregator {
public:
    // At most this many connections are kept; the oldest goes out first.
    explicit FlowAggregator(size_t capacity = 4096) : m_Capacity(capacity) {}

    // One event from the sensor; the messages of records it completes are
    // appended to out. False when the message does not parse.
    bool OnEvent(uint32_t eventId, const uint8_t *data, size_t length, std::vector<std::vector<uint8_t>> *out);
    // Records whose last activity is older than idle (FILETIME units) at now.
    void Expire(uint64_t now, uint64_t idle, std::vector<std::vector<uint8_t>> *out);
    size_t Size() const { return m_Flows.size(); }
    uint64_t Parsed() const { return m_Parsed; }
    uint64_t Refused() const { return m_Refused; }
    // The counters since the last call (which starts them again) and the
    // levels now, as the metrics lists give them.
    void TakeMetrics(std::vector<Metric> (&lists)[MetricsListCount]);

private:
    // What moved since the last metrics.
    struct Counts {
        uint64_t Parsed = 0;
        uint64_t Refused = 0;
        uint64_t Closed = 0;
        uint64_t Idled = 0;
        uint64_t Evicted = 0;
        uint64_t BytesOut = 0;
        uint64_t BytesIn = 0;
        uint64_t Tcp = 0;
        uint64_t OpenSsl = 0;
        uint64_t GoTls = 0;
    };

    void CountData(const FlowEvent &event);

    size_t m_Capacity;
    std::map<FlowKey, FlowRecord> m_Flows;
    uint64_t m_Parsed = 0;
    uint64_t m_Refused = 0;
    size_t m_Peak = 0;
    Counts m_Counts;
};

} // namespace flowhelper
