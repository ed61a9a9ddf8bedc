// The flow helper's records: flow events in, FlowTransmissionEntry out.

#include "tools/flow/flow_records.h"

#include <cstring>

namespace flowhelper {
namespace {

// Wire tags of the events: the manifest gives the flow events' own fields
// their field ids as tags, and the common time and process fields 1001 and
// 1002.
constexpr uint32_t kFieldTime = 1001;
constexpr uint32_t kFieldUpid = 1002;
constexpr uint32_t kFieldUserId = 107;
constexpr uint32_t kFieldLocalPort = 168;
constexpr uint32_t kFieldRemotePort = 169;
constexpr uint32_t kFieldLocalAddress = 171;
constexpr uint32_t kFieldRemoteAddress = 172;
constexpr uint32_t kFieldOperation = 6417;
constexpr uint32_t kFieldData = 6461;
constexpr uint32_t kFieldCommand = 6559;
constexpr uint32_t kFieldLeaderCommand = 6561;
constexpr uint32_t kFieldRecord = 6453;
constexpr uint32_t kFieldRecordSize = 6538;
constexpr uint32_t kMetricsFields[MetricsListCount] = {6553, 6554, 6555, 6662};

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLength = 2;
constexpr uint32_t kWireFixed32 = 5;

// A collection's byte form starts with this version.
constexpr uint8_t kCollectionVersion = 2;

class Reader {
public:
    Reader(const uint8_t *data, size_t length) : m_Data(data), m_Length(length) {}
    bool AtEnd() const { return m_Offset == m_Length; }

    bool Varint(uint64_t *value)
    {
        uint64_t result = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (m_Offset == m_Length) {
                return false;
            }
            const uint8_t byte = m_Data[m_Offset++];
            result |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                *value = result;
                return true;
            }
        }
        return false;
    }
    // The body of a length-delimited value, by offset and length.
    bool Bytes(size_t *offset, size_t *length)
    {
        uint64_t size = 0;
        if (!Varint(&size) || size > m_Length - m_Offset) {
            return false;
        }
        *offset = m_Offset;
        *length = static_cast<size_t>(size);
        m_Offset += static_cast<size_t>(size);
        return true;
    }
    bool Skip(uint32_t wire)
    {
        uint64_t ignored = 0;
        size_t offset = 0, length = 0;
        switch (wire) {
        case kWireVarint:
            return Varint(&ignored);
        case kWireFixed64:
            return Advance(8);
        case kWireFixed32:
            return Advance(4);
        case kWireLength:
            return Bytes(&offset, &length);
        default:
            return false;
        }
    }

private:
    bool Advance(size_t count)
    {
        if (count > m_Length - m_Offset) {
            return false;
        }
        m_Offset += count;
        return true;
    }

    const uint8_t *m_Data;
    size_t m_Length;
    size_t m_Offset = 0;
};

void PutVarint(std::vector<uint8_t> *out, uint64_t value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

void PutTag(std::vector<uint8_t> *out, uint32_t field, uint32_t wire)
{
    PutVarint(out, (static_cast<uint64_t>(field) << 3) | wire);
}

void PutScalar(std::vector<uint8_t> *out, uint32_t field, uint64_t value)
{
    PutTag(out, field, kWireVarint);
    PutVarint(out, value);
}

void PutBytes(std::vector<uint8_t> *out, uint32_t field, const void *data, size_t length)
{
    PutTag(out, field, kWireLength);
    PutVarint(out, length);
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + length);
}

// A label of a collection is field label + 2 (field 1 is the format id).
void PutLabel(std::vector<uint8_t> *out, uint32_t label, uint64_t value) { PutScalar(out, label + 2, value); }

// The command names come NUL-padded to 16 bytes.
std::string CommandText(const uint8_t *data, size_t length)
{
    const void *end = memchr(data, 0, length);
    return std::string(reinterpret_cast<const char *>(data),
                       end != nullptr ? static_cast<const uint8_t *>(end) - data : length);
}

} // namespace

bool ParseFlowEvent(const uint8_t *data, size_t length, FlowEvent *event)
{
    *event = FlowEvent{};
    Reader reader(data, length);
    while (!reader.AtEnd()) {
        uint64_t tag = 0;
        if (!reader.Varint(&tag)) {
            return false;
        }
        const uint32_t field = static_cast<uint32_t>(tag >> 3);
        const uint32_t wire = static_cast<uint32_t>(tag & 7);
        if (wire == kWireVarint) {
            uint64_t value = 0;
            if (!reader.Varint(&value)) {
                return false;
            }
            switch (field) {
            case kFieldTime:
                event->Time = value;
                break;
            case kFieldUpid:
                event->Upid = value;
                break;
            case kFieldUserId:
                event->UserId = static_cast<uint32_t>(value);
                break;
            case kFieldLocalPort:
                event->LocalPort = static_cast<uint16_t>(value);
                break;
            case kFieldRemotePort:
                event->RemotePort = static_cast<uint16_t>(value);
                break;
            case kFieldLocalAddress:
                event->LocalAddress = static_cast<uint32_t>(value);
                break;
            case kFieldRemoteAddress:
                event->RemoteAddress = static_cast<uint32_t>(value);
                break;
            case kFieldOperation:
                event->Operation = static_cast<uint16_t>(value);
                break;
            default:
                break;
            }
        } else if (wire == kWireLength) {
            size_t offset = 0, size = 0;
            if (!reader.Bytes(&offset, &size)) {
                return false;
            }
            if (field == kFieldData) {
                event->DataLength = size;
            } else if (field == kFieldCommand) {
                event->Command = CommandText(data + offset, size);
            } else if (field == kFieldLeaderCommand) {
                event->LeaderCommand = CommandText(data + offset, size);
            }
        } else if (!reader.Skip(wire)) {
            return false;
        }
    }
    return true;
}

bool IsOutbound(uint16_t operation) { return operation == 4 || operation == 6 || operation == 10 || operation == 18; }

std::vector<uint8_t> EncodeTransmissionEntry(const FlowRecord &record)
{
    std::vector<uint8_t> collection;
    collection.push_back(kCollectionVersion);
    PutScalar(&collection, 1, kFlowRecordFormat);
    PutLabel(&collection, RecordLocalAddress, record.Key.LocalAddress);
    PutLabel(&collection, RecordLocalPort, record.Key.LocalPort);
    PutLabel(&collection, RecordRemoteAddress, record.Key.RemoteAddress);
    PutLabel(&collection, RecordRemotePort, record.Key.RemotePort);
    PutLabel(&collection, RecordProcessId, record.Key.Upid);
    PutLabel(&collection, RecordUserId, record.UserId);
    PutLabel(&collection, RecordFirstTime, record.FirstTime);
    PutLabel(&collection, RecordLastTime, record.LastTime);
    PutLabel(&collection, RecordBytesOut, record.BytesOut);
    PutLabel(&collection, RecordBytesIn, record.BytesIn);
    PutLabel(&collection, RecordSegmentsOut, record.SegmentsOut);
    PutLabel(&collection, RecordSegmentsIn, record.SegmentsIn);
    PutBytes(&collection, RecordCommand + 2, record.Command.data(), record.Command.size());
    PutBytes(&collection, RecordLeaderCommand + 2, record.LeaderCommand.data(), record.LeaderCommand.size());
    PutLabel(&collection, RecordClosed, record.Closed ? 1 : 0);
    PutLabel(&collection, RecordOperations, record.Operations);

    std::vector<uint8_t> message;
    PutBytes(&message, kFieldRecord, collection.data(), collection.size());
    PutScalar(&message, kFieldRecordSize, collection.size());
    return message;
}

std::vector<uint8_t> EncodeMetrics(const std::vector<Metric> (&lists)[MetricsListCount])
{
    std::vector<uint8_t> message;
    for (unsigned list = 0; list < MetricsListCount; ++list) {
        // Label 0 holds the counters as one field of length-prefixed
        // collections.
        std::vector<uint8_t> counters;
        for (const Metric &metric : lists[list]) {
            std::vector<uint8_t> counter;
            PutScalar(&counter, 1, kFlowMetricFormat);
            PutBytes(&counter, 0 + 2, metric.Name, strlen(metric.Name));
            PutLabel(&counter, 1, metric.Accumulate ? 1 : 0);
            PutLabel(&counter, 2, metric.Value);
            PutVarint(&counters, counter.size());
            counters.insert(counters.end(), counter.begin(), counter.end());
        }
        std::vector<uint8_t> collection;
        collection.push_back(kCollectionVersion);
        PutScalar(&collection, 1, kFlowMetricsListFormat);
        if (!counters.empty()) {
            PutBytes(&collection, 0 + 2, counters.data(), counters.size());
        }
        PutBytes(&message, kMetricsFields[list], collection.data(), collection.size());
    }
    return message;
}

void FlowAggregator::CountData(const FlowEvent &event)
{
    if (IsOutbound(event.Operation)) {
        m_Counts.BytesOut += event.DataLength;
    } else {
        m_Counts.BytesIn += event.DataLength;
    }
    switch (event.Operation) {
    case 4:
    case 5:
        ++m_Counts.Tcp;
        break;
    case 18:
    case 19:
        ++m_Counts.GoTls;
        break;
    default:
        ++m_Counts.OpenSsl; // 6, 9, 10, 17: the libssl calls
        break;
    }
}

void FlowAggregator::TakeMetrics(std::vector<Metric> (&lists)[MetricsListCount])
{
    const Counts &c = m_Counts;
    lists[MetricsStats] = {{"flow_events", true, c.Parsed},
                           {"flow_events_refused", true, c.Refused},
                           {"connections_closed", true, c.Closed},
                           {"connections_idled", true, c.Idled},
                           {"connections_evicted", true, c.Evicted}};
    lists[MetricsDataBytes] = {{"bytes_out", true, c.BytesOut}, {"bytes_in", true, c.BytesIn}};
    lists[MetricsCachesSize] = {{"connections", false, m_Flows.size()}, {"connections_peak", false, m_Peak}};
    lists[MetricsProtocols] = {{"tcp", true, c.Tcp}, {"openssl", true, c.OpenSsl}, {"go_tls", true, c.GoTls}};
    m_Counts = Counts{};
}

bool FlowAggregator::OnEvent(uint32_t eventId, const uint8_t *data, size_t length,
                             std::vector<std::vector<uint8_t>> *out)
{
    if (eventId != kFlowDataIP4Internal && eventId != kFlowControlIP4Internal) {
        return true; // the configuration and other input change no record
    }
    FlowEvent event;
    if (!ParseFlowEvent(data, length, &event)) {
        ++m_Refused;
        ++m_Counts.Refused;
        return false;
    }
    ++m_Parsed;
    ++m_Counts.Parsed;
    FlowKey key{event.Upid, event.LocalAddress, event.LocalPort, event.RemoteAddress, event.RemotePort};
    auto found = m_Flows.find(key);
    if (eventId == kFlowControlIP4Internal) {
        // A close of a connection that moved no data is still one record.
        FlowRecord record = found != m_Flows.end() ? found->second : FlowRecord{};
        if (found == m_Flows.end()) {
            record.Key = key;
            record.FirstTime = event.Time;
        } else {
            m_Flows.erase(found);
        }
        record.LastTime = event.Time;
        record.Closed = true;
        if (event.Operation < 32) {
            record.Operations |= 1u << event.Operation;
        }
        ++m_Counts.Closed;
        out->push_back(EncodeTransmissionEntry(record));
        return true;
    }
    if (found == m_Flows.end()) {
        if (m_Flows.size() >= m_Capacity) {
            // The connection idle the longest makes room, reported as it is.
            auto oldest = m_Flows.begin();
            for (auto it = m_Flows.begin(); it != m_Flows.end(); ++it) {
                if (it->second.LastTime < oldest->second.LastTime) {
                    oldest = it;
                }
            }
            out->push_back(EncodeTransmissionEntry(oldest->second));
            m_Flows.erase(oldest);
            ++m_Counts.Evicted;
        }
        FlowRecord fresh;
        fresh.Key = key;
        fresh.FirstTime = event.Time;
        found = m_Flows.emplace(key, fresh).first;
        m_Peak = m_Flows.size() > m_Peak ? m_Flows.size() : m_Peak;
    }
    CountData(event);
    FlowRecord &record = found->second;
    record.UserId = event.UserId;
    record.LastTime = event.Time > record.LastTime ? event.Time : record.LastTime;
    if (event.Time != 0 && (record.FirstTime == 0 || event.Time < record.FirstTime)) {
        record.FirstTime = event.Time;
    }
    if (IsOutbound(event.Operation)) {
        record.BytesOut += event.DataLength;
        ++record.SegmentsOut;
    } else {
        record.BytesIn += event.DataLength;
        ++record.SegmentsIn;
    }
    if (record.Command.empty()) {
        record.Command = event.Command;
        record.LeaderCommand = event.LeaderCommand;
    }
    if (event.Operation < 32) {
        record.Operations |= 1u << event.Operation;
    }
    return true;
}

void FlowAggregator::Expire(uint64_t now, uint64_t idle, std::vector<std::vector<uint8_t>> *out)
{
    for (auto it = m_Flows.begin(); it != m_Flows.end();) {
        if (now >= it->second.LastTime && now - it->second.LastTime >= idle) {
            out->push_back(EncodeTransmissionEntry(it->second));
            it = m_Flows.erase(it);
            ++m_Counts.Idled;
        } else {
            ++it;
        }
    }
}

} // namespace flowhelper
