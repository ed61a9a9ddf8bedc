// The metrics lists on their own: well-formed lists, and lists with an
// element that cannot be read, which are skipped whole.

#include "network/visibility/flow_metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "network/visibility/testing/metrics_collections.h"

namespace {

using flow_testing::FakeCollection;
using flow_testing::MetricsList;

class RecordingSink final : public IFlowMetricsSink {
public:
    NTSTATUS OnMetric(ULONG array, const std::u16string &name, bool accumulate, ULONG64 value) override
    {
        LONG64 &cell = Values[{array, name}];
        cell = accumulate ? cell + static_cast<LONG64>(value) : static_cast<LONG64>(value);
        return STATUS_SUCCESS;
    }
    std::map<std::pair<ULONG, std::u16string>, LONG64> Values;
};

TEST(FlowMetricsList, EveryMetricOfAWellFormedListIsRecorded)
{
    MetricsList list(FLOW_METRICS_LIST_FORMAT);
    list.AddMetric(u"a", true, 1);
    list.AddMetric(u"a", true, 2);
    list.AddMetric(u"b", false, 9);
    list.AddMetric(u"b", false, 4);
    RecordingSink sink;
    ASSERT_EQ(ReadFlowMetricsList(list.List.get(), 2, &sink), STATUS_SUCCESS);
    EXPECT_EQ(sink.Values.at({2, u"a"}), 3);
    EXPECT_EQ(sink.Values.at({2, u"b"}), 4);
}

TEST(FlowMetricsList, AListWithAnUnreadableElementIsSkippedWhole)
{
    // Each case spoils the second of two metrics.
    struct Case {
        const char *What;
        void (*Spoil)(FakeCollection *metric);
    };
    const Case cases[] = {
        {"no name",
         [](FakeCollection *m) {
             m->AddNumber(1, CcElementUInt8, 1);
             m->AddNumber(2, CcElementUInt64, 1);
         }},
        {"a number for a name",
         [](FakeCollection *m) {
             m->AddNumber(0, CcElementUInt32, 7);
             m->AddNumber(1, CcElementUInt8, 1);
             m->AddNumber(2, CcElementUInt64, 1);
         }},
        {"an empty name",
         [](FakeCollection *m) {
             m->AddText(0, u"");
             m->AddNumber(1, CcElementUInt8, 1);
             m->AddNumber(2, CcElementUInt64, 1);
         }},
        {"no accum",
         [](FakeCollection *m) {
             m->AddText(0, u"x");
             m->AddNumber(2, CcElementUInt64, 1);
         }},
        {"no value",
         [](FakeCollection *m) {
             m->AddText(0, u"x");
             m->AddNumber(1, CcElementUInt8, 1);
         }},
        {"a text for a value",
         [](FakeCollection *m) {
             m->AddText(0, u"x");
             m->AddNumber(1, CcElementUInt8, 1);
             m->AddText(2, u"12");
         }},
    };
    for (const Case &c : cases) {
        MetricsList list(FLOW_METRICS_LIST_FORMAT);
        list.AddMetric(u"good", false, 5);
        c.Spoil(list.AddMetric());
        RecordingSink sink;
        EXPECT_FALSE(NT_SUCCESS(ReadFlowMetricsList(list.List.get(), 0, &sink))) << c.What;
        EXPECT_TRUE(sink.Values.empty()) << c.What;
    }
    // An element that is not a collection, and a list of another format.
    MetricsList list(FLOW_METRICS_LIST_FORMAT);
    list.List->AddNumber(0, CcElementUInt64, 3);
    RecordingSink sink;
    EXPECT_EQ(ReadFlowMetricsList(list.List.get(), 0, &sink), STATUS_INVALID_PARAMETER);
    MetricsList foreign(0x4000000001FA5ULL);
    foreign.AddMetric(u"a", true, 1);
    EXPECT_EQ(ReadFlowMetricsList(foreign.List.get(), 0, &sink), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sink.Values.empty());
}

} // namespace
