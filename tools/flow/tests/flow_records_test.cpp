// The flow helper's records: flow events by the manifest's wire tags in,
// one record per connection out when it closes, idles or is pushed out.

#include "tools/flow/flow_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using flowhelper::FlowAggregator;
using flowhelper::FlowEvent;

void PutVarint(std::vector<uint8_t> *out, uint64_t value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

struct Flow {
    uint64_t Upid = 77;
    uint64_t Time = 1000;
    uint16_t Operation = 4;
    uint16_t LocalPort = 40000;
    std::string Data;
    std::string Command = "curl";
};

std::vector<uint8_t> Message(const Flow &flow)
{
    std::vector<uint8_t> out;
    const std::pair<uint32_t, uint64_t> scalars[] = {
        {1002, flow.Upid}, {1001, flow.Time},     {6417, flow.Operation},
        {171, 0x7F000001}, {168, flow.LocalPort}, {172, 0x7F000001},
        {169, 28480},      {107, 1000},           {4242, 5 /* not read */}};
    for (const auto &[tag, value] : scalars) {
        PutVarint(&out, static_cast<uint64_t>(tag) << 3);
        PutVarint(&out, value);
    }
    auto bytes = [&](uint32_t tag, const std::string &text) {
        PutVarint(&out, (static_cast<uint64_t>(tag) << 3) | 2);
        PutVarint(&out, text.size());
        out.insert(out.end(), text.begin(), text.end());
    };
    if (!flow.Data.empty()) {
        bytes(6461, flow.Data);
    }
    std::string comm = flow.Command;
    comm.resize(16, '\0');
    bytes(6559, comm);
    bytes(6561, comm);
    // A fixed64 and a fixed32 field the helper does not read are skipped.
    PutVarint(&out, (4243ull << 3) | 1);
    out.insert(out.end(), 8, 0);
    PutVarint(&out, (4244ull << 3) | 5);
    out.insert(out.end(), 4, 0);
    return out;
}

// The record inside an entry: the collection after field 6453's length.
FlowEvent Parsed(const std::vector<uint8_t> &message)
{
    FlowEvent event;
    EXPECT_TRUE(flowhelper::ParseFlowEvent(message.data(), message.size(), &event));
    return event;
}

TEST(FlowRecords, EventsParseByTheirTagsAndSkipTheRest)
{
    Flow flow;
    flow.Data = "hello";
    const FlowEvent event = Parsed(Message(flow));
    EXPECT_EQ(event.Upid, 77u);
    EXPECT_EQ(event.Time, 1000u);
    EXPECT_EQ(event.Operation, 4u);
    EXPECT_EQ(event.LocalAddress, 0x7F000001u);
    EXPECT_EQ(event.LocalPort, 40000u);
    EXPECT_EQ(event.RemotePort, 28480u);
    EXPECT_EQ(event.UserId, 1000u);
    EXPECT_EQ(event.DataLength, 5u);
    EXPECT_EQ(event.Command, "curl") << "the NUL padding goes";

    struct Bad {
        const char *Name;
        std::vector<uint8_t> Bytes;
    } cases[] = {
        {"a varint that does not end", {0x88, 0x80}},
        {"a length past the end", {0xEA, 0xB2, 0x03, 0x10, 'x'}},
        {"a group", {0x0B}},
        {"wire type 7", {0x0F, 0x00}},
        {"a truncated fixed64", {0x09, 1, 2, 3}},
    };
    for (const Bad &bad : cases) {
        FlowEvent ignored;
        EXPECT_FALSE(flowhelper::ParseFlowEvent(bad.Bytes.data(), bad.Bytes.size(), &ignored)) << bad.Name;
    }
}

TEST(FlowRecords, AConnectionIsOneRecordUntilItClosesIdlesOrIsPushedOut)
{
    FlowAggregator flows(2);
    std::vector<std::vector<uint8_t>> out;
    const auto feed = [&](uint32_t id, const Flow &flow) {
        const std::vector<uint8_t> message = Message(flow);
        return flows.OnEvent(id, message.data(), message.size(), &out);
    };
    Flow sent;
    sent.Data = std::string(10, 'o');
    Flow received = sent;
    received.Operation = 5;
    received.Time = 2000;
    received.Data = std::string(3, 'i');
    ASSERT_TRUE(feed(flowhelper::kFlowDataIP4Internal, sent));
    ASSERT_TRUE(feed(flowhelper::kFlowDataIP4Internal, received));
    EXPECT_EQ(flows.Size(), 1u) << "one connection";
    EXPECT_TRUE(out.empty());
    // The configuration changes no record; a malformed event is refused.
    const uint8_t junk[] = {0x88};
    EXPECT_TRUE(flows.OnEvent(flowhelper::kFlowConfig, junk, sizeof(junk), &out));
    EXPECT_FALSE(flows.OnEvent(flowhelper::kFlowDataIP4Internal, junk, sizeof(junk), &out));
    EXPECT_EQ(flows.Refused(), 1u);

    Flow close = sent;
    close.Operation = flowhelper::kOperationClose;
    close.Time = 3000;
    close.Data.clear();
    ASSERT_TRUE(feed(flowhelper::kFlowControlIP4Internal, close));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flows.Size(), 0u);
    flowhelper::FlowRecord expected;
    expected.Key = {77, 0x7F000001, 40000, 0x7F000001, 28480};
    expected.UserId = 1000;
    expected.FirstTime = 1000;
    expected.LastTime = 3000;
    expected.BytesOut = 10;
    expected.BytesIn = 3;
    expected.SegmentsOut = 1;
    expected.SegmentsIn = 1;
    expected.Command = "curl";
    expected.LeaderCommand = "curl";
    expected.Closed = true;
    expected.Operations = (1u << 3) | (1u << 4) | (1u << 5);
    EXPECT_EQ(out[0], flowhelper::EncodeTransmissionEntry(expected));
    out.clear();

    // A close of a connection that moved nothing is still reported.
    close.LocalPort = 40001;
    ASSERT_TRUE(feed(flowhelper::kFlowControlIP4Internal, close));
    EXPECT_EQ(out.size(), 1u);
    out.clear();

    // A third connection pushes out the one idle the longest; the idle rule
    // takes what is left.
    for (uint16_t port : {40010, 40011, 40012}) {
        Flow flow = sent;
        flow.LocalPort = port;
        flow.Time = port;
        ASSERT_TRUE(feed(flowhelper::kFlowDataIP4Internal, flow));
    }
    EXPECT_EQ(out.size(), 1u) << "40010 went out";
    EXPECT_EQ(flows.Size(), 2u);
    flows.Expire(40011 + 100, 100, &out);
    EXPECT_EQ(out.size(), 2u) << "40011 idle for 100, 40012 not yet";
    EXPECT_EQ(flows.Size(), 1u);

    // The metrics: counts since the last take, levels as they are.
    using Seen = std::map<std::string, std::pair<bool, uint64_t>>;
    const auto take = [&] {
        std::vector<flowhelper::Metric> lists[flowhelper::MetricsListCount];
        flows.TakeMetrics(lists);
        Seen seen;
        for (unsigned list = 0; list < flowhelper::MetricsListCount; ++list) {
            for (const flowhelper::Metric &metric : lists[list]) {
                seen[std::to_string(list) + ":" + metric.Name] = {metric.Accumulate, metric.Value};
            }
        }
        return seen;
    };
    const Seen first = take();
    const Seen counted = {
        {"0:flow_events", {true, 7}},
        {"0:flow_events_refused", {true, 1}},
        {"0:connections_closed", {true, 2}},
        {"0:connections_idled", {true, 1}},
        {"0:connections_evicted", {true, 1}},
        {"1:bytes_out", {true, 40}},
        {"1:bytes_in", {true, 3}},
        {"2:connections", {false, 1}},
        {"2:connections_peak", {false, 2}},
        {"3:tcp", {true, 5}},
        {"3:openssl", {true, 0}},
        {"3:go_tls", {true, 0}},
    };
    EXPECT_EQ(first, counted);
    const Seen second = take();
    for (const auto &[name, metric] : second) {
        EXPECT_EQ(metric.second, metric.first ? 0u : counted.at(name).second) << name;
    }
}

// The metrics message: four list collections, the counters inside label 0
// of each, an empty list without label 0.
TEST(FlowRecords, TheMetricsMessageHoldsFourListsByTheirFields)
{
    std::vector<flowhelper::Metric> lists[flowhelper::MetricsListCount];
    lists[flowhelper::MetricsDataBytes] = {{"bytes_out", true, 300}};
    const std::vector<uint8_t> message = flowhelper::EncodeMetrics(lists);
    // An empty list: version 2, field 1 = 0x4000000001FA6.
    std::vector<uint8_t> empty = {2, 0x08};
    PutVarint(&empty, flowhelper::kFlowMetricsListFormat);
    std::vector<uint8_t> counter = {0x08};
    PutVarint(&counter, flowhelper::kFlowMetricFormat);
    counter.insert(counter.end(), {0x12, 9});
    const std::string name = "bytes_out";
    counter.insert(counter.end(), name.begin(), name.end());
    counter.insert(counter.end(), {0x18, 1, 0x20, 0xAC, 0x02});
    std::vector<uint8_t> data = empty;
    data.push_back(0x12);
    PutVarint(&data, counter.size() + 1);
    data.push_back(static_cast<uint8_t>(counter.size()));
    data.insert(data.end(), counter.begin(), counter.end());
    std::vector<uint8_t> expected;
    for (const auto &[field, body] : {std::pair{6553u, empty}, {6554u, data}, {6555u, empty}, {6662u, empty}}) {
        PutVarint(&expected, (static_cast<uint64_t>(field) << 3) | 2);
        PutVarint(&expected, body.size());
        expected.insert(expected.end(), body.begin(), body.end());
    }
    EXPECT_EQ(message, expected);
}

} // namespace
