// The flow transmission reporter over records the flow helper wrote: they
// are decoded by the sensor's own codec into events, gathered while flow
// visibility is on, and reported when a buffer is full, old or idle.

#include "network/visibility/flow_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "bpf/events/testing/fake_tags_event.h"
#include "core/collections/cc_format_factory.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/event_codec.h"
#include "core/flow_visibility.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "detect/bounding/bounding.h"
#include "network/visibility/flow_formats.h"
#include "network/visibility/tests/visibility_test_support.h"
#include "runtime/testing/trace_capture.h"
#include "tools/flow/flow_records.h"

using qv::testing::FakeTagCollection;
using qv::testing::FakeTagsEvent;
using namespace visibility_testing;

namespace {

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 class 0x80003EE }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 6453 FlowRecord type 0x400 wire 2
    field 6538 FlowRecordSize type 3 wire 0
    field 6454 FlowReportV1Entries type 0x400 wire 2
    field 7244 FlowReportEntries type 0x400 wire 2
    event 0x30800E6A FlowTransmissionEntry { FlowRecord tag 6453 FlowRecordSize tag 6538 }
    event 0x31800E6B FlowTransmissionReport { FlowReportV1Entries FlowReportEntries }
    route FlowTransmissionReport { node never { no { now stamp } } }
)";

constexpr ULONG64 kFlowOnTag = 0x180000000999ULL;

// The decision: on while the tags hold kFlowOnTag.
class FakeDecision : public SharedObjectBase, public IFlowVisibility {
public:
    explicit FakeDecision(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IFlowVisibility:
            return GiveInterface(static_cast<IFlowVisibility *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }
    bool IsFlowVisibilityEnabled(ITagCollection *) override { return false; }
    bool UpdateFlowVisibility(ITagCollection *tags, IEventBus *) override { return tags->ContainsTag(&kFlowOnTag); }
};

// The bounding manager: every decision of the kind the test sets, bounded
// or not.
std::atomic<LONG> g_BoundingKind{BOUNDING_KIND_EVALUATING};
std::atomic<LONG> g_Bounded{0};

class FakeBounding : public SharedObjectBase, public IBoundingManager {
public:
    explicit FakeBounding(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IBoundingManager:
            return GiveInterface(static_cast<IBoundingManager *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }
    NTSTATUS GetBoundingDecision(IEventBus *, IEvent *, ULONG, UCHAR, UCHAR, BoundingDecision *decision) override
    {
        decision->Kind = g_BoundingKind.load();
        decision->Bounded = g_Bounded.load();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetMethodMemoryUsage(PCUNICODE_STRING, ULONG64 *usage) override
    {
        *usage = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetSituationalModel(ULONG, ULONG, IObject *) override { return STATUS_SUCCESS; }
    NTSTATUS SelectElement(USHORT, IContextCollection *, ComponentContext *, BoundingSelectedElement *) override
    {
        return STATUS_NOT_FOUND;
    }
};

class TestClock final : public IFlowReportClock {
public:
    LONG64 NowMs() override { return Now.load(); }
    std::atomic<LONG64> Now{1000000};
};

class FlowReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        InitializeContextCollections(); // once per process, as the sensor's start does
        g_BoundingKind = BOUNDING_KIND_EVALUATING;
        g_Bounded = 0;
        m_Reporter = new (QvNonPaged, QV_TAG_OBJECT) FlowTransmissionReporter(m_Program.Context());
        m_Reporter->UseClockForTest(&m_Clock);
        qv::testing::TraceCapture trace;
        ASSERT_EQ(m_Reporter->Initialize(), STATUS_SUCCESS) << trace.Text();
    }
    void TearDown() override
    {
        if (m_Reporter != nullptr) {
            m_Reporter->Release();
        }
        m_Bus.Clear();
    }

    void Tags(std::vector<ULONG64> tags)
    {
        FakeTagCollection collection(std::move(tags));
        FakeTagsEvent event(EVENT_CURRENT_SYSTEM_TAGS, &collection);
        Deliver(&event);
    }
    void Deliver(IEvent *event)
    {
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Reporter->HandleEvent(&info, event, 0);
    }
    // The helper's entry for a connection from this local port, through the
    // codec the extension task decodes with; the declared size may be set.
    IEvent *Entry(uint16_t localPort, std::optional<ULONG> declaredSize = std::nullopt)
    {
        flowhelper::FlowRecord record;
        record.Key = {77, 0x7F000001, localPort, 0x7F000001, 28480};
        record.BytesOut = 12;
        record.Command = "curl";
        record.Closed = true;
        std::vector<uint8_t> message = flowhelper::EncodeTransmissionEntry(record);
        if (declaredSize) {
            // The size is the message's last field: its tag (6538, varint:
            // D0 98 03) and value are written again with the size asked for.
            const uint8_t tag[] = {0xD0, 0x98, 0x03};
            const auto at = std::find_end(message.begin(), message.end(), std::begin(tag), std::end(tag));
            message.erase(at + 3, message.end());
            for (ULONG value = *declaredSize;; value >>= 7) {
                message.push_back(static_cast<uint8_t>((value & 0x7F) | (value >= 0x80 ? 0x80 : 0)));
                if (value < 0x80) {
                    break;
                }
            }
        }
        IEvent *event = nullptr;
        qv::testing::TraceCapture trace;
        EXPECT_EQ(DeserializeEvent(&m_Bus, EVENT_FLOW_TRANSMISSION_ENTRY, message.data(), message.size(), &event,
                                   COMPLETE_EVENT_SILENT),
                  STATUS_SUCCESS)
            << trace.Text();
        return event;
    }
    void Add(uint16_t localPort, std::optional<ULONG> declaredSize = std::nullopt)
    {
        IEvent *event = Entry(localPort, declaredSize);
        ASSERT_NE(event, nullptr);
        Deliver(event);
        event->Release();
    }
    std::vector<IEvent *> Reports() { return m_Bus.Of(EVENT_FLOW_TRANSMISSION_REPORT); }
    // The local ports of a report's records, in order.
    static std::vector<ULONG> Ports(IEvent *report)
    {
        std::vector<ULONG> ports;
        const auto *list = static_cast<IContextCollection *const *>(report->GetFieldData(FIELD_FLOW_REPORT_ENTRIES));
        if (list == nullptr || *list == nullptr) {
            return ports;
        }
        ULONG count = 0;
        (*list)->GetElementCount(0, &count);
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT element{};
            (*list)->GetElement(0, i, &element);
            auto *record = reinterpret_cast<IContextCollection *>(element.Value);
            CC_ELEMENT port{};
            record->GetElement(flowhelper::RecordLocalPort, 0, &port);
            ports.push_back(static_cast<ULONG>(port.Value));
        }
        return ports;
    }
    LONG64 Counter(FlowTransmissionReporter::CounterArray array, ULONG index)
    {
        return m_Reporter->CounterForTest(array, index);
    }

    qv::testing::CompiledConfiguration m_Config{kSource};
    CollectingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ActiveBusScope m_Active{&m_Bus};
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_ThrowEvent, CLID_WorkQueuePassive,
                                           CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection,
                                           CLID_FlowVisibility, CLID_BoundingManager}};
    TestClock m_Clock;
    FlowTransmissionReporter *m_Reporter = nullptr;
};

TEST_F(FlowReporterTest, TheHelpersRecordsAreReportedOnceIdleWithTheEmptyLegacyList)
{
    Add(40001);
    EXPECT_EQ(m_Reporter->Buffers().RecordCount(0), 0u) << "inactive: nothing kept";
    Tags({kFlowOnTag});
    ASSERT_TRUE(m_Reporter->IsActive());
    Add(40002);
    Add(40003);
    EXPECT_EQ(Counter(FlowTransmissionReporter::Entries, FLOW_ENTRIES_SAVED), 2);
    m_Reporter->OnReportTimer();
    EXPECT_TRUE(Reports().empty()) << "neither idle nor old yet";
    EXPECT_GT(Counter(FlowTransmissionReporter::BufferUsage, 0), 0);

    m_Clock.Now += FLOW_IDLE_TIME_MS;
    m_Reporter->OnReportTimer();
    std::vector<IEvent *> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Ports(reports[0]), (std::vector<ULONG>{40002, 40003}));
    const auto *v1 = static_cast<IContextCollection *const *>(reports[0]->GetFieldData(FIELD_FLOW_REPORT_V1_ENTRIES));
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ((*v1)->GetFormatId(), FLOW_FORMAT_V1_LIST);
    ULONG count = 1;
    EXPECT_EQ((*v1)->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Counter(FlowTransmissionReporter::BufferConsumeCount, 0), 1);
    EXPECT_EQ(m_Reporter->Buffers().Used(0), 0u);
}

TEST_F(FlowReporterTest, BoundingDropsAndBadSizesAreCountedAndKeepNothing)
{
    Tags({kFlowOnTag});
    // A method's verdict over its limit drops the record.
    g_BoundingKind = BOUNDING_KIND_NOT_COVERED;
    g_Bounded = 1;
    Add(40010);
    EXPECT_EQ(Counter(FlowTransmissionReporter::Entries, FLOW_ENTRIES_DROPPED), 1);
    EXPECT_EQ(Counter(FlowTransmissionReporter::Entries, FLOW_ENTRIES_SAVED), 0);
    EXPECT_EQ(m_Reporter->Buffers().RecordCount(0), 0u);
    // An event that no selector names gets kind 1 unbounded: kept.
    g_Bounded = 0;
    Add(40010);
    EXPECT_EQ(Counter(FlowTransmissionReporter::Entries, FLOW_ENTRIES_SAVED), 1);
    EXPECT_EQ(m_Reporter->Buffers().RecordCount(0), 1u);
    g_BoundingKind = BOUNDING_KIND_EVALUATING;
    struct Case {
        ULONG Size;
        bool Kept;
    } cases[] = {{0, false}, {64488, false}, {64487, true}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Size);
        const size_t before = m_Reporter->Buffers().RecordCount(0) + m_Reporter->Buffers().RecordCount(1);
        Add(40011, c.Size);
        const size_t after = m_Reporter->Buffers().RecordCount(0) + m_Reporter->Buffers().RecordCount(1);
        EXPECT_EQ(after - before, c.Kept ? 1u : 0u);
    }
    // Every one that passed the bounding manager is counted as saved.
    EXPECT_EQ(Counter(FlowTransmissionReporter::Entries, FLOW_ENTRIES_SAVED), 5);
}

TEST_F(FlowReporterTest, AFullSetOfBuffersReportsTheFullestAtOnceAndTurningOffDiscards)
{
    Tags({kFlowOnTag});
    for (uint16_t i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        Add(static_cast<uint16_t>(41000 + i), 60000);
    }
    EXPECT_TRUE(Reports().empty());
    Add(42000, 10000);
    std::vector<IEvent *> reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << "buffer 0, the fullest with the lowest index";
    EXPECT_EQ(Ports(reports[0]), (std::vector<ULONG>{41000}));
    EXPECT_EQ(m_Reporter->Buffers().Used(0), 10000u) << "the new record went into the emptied buffer";
    EXPECT_EQ(Counter(FlowTransmissionReporter::BufferConsumeCount, 0), 1);

    Tags({});
    EXPECT_FALSE(m_Reporter->IsActive());
    m_Clock.Now += FLOW_MAX_ENTRY_AGE_MS;
    m_Reporter->OnReportTimer();
    EXPECT_EQ(Reports().size(), 1u) << "discarded, not reported";
    Tags({kFlowOnTag});
    for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        EXPECT_EQ(m_Reporter->Buffers().Used(i), 0u);
    }
}

} // namespace

NTSTATUS CreateFakeFlowDecision(ComponentContext *context, IObject **object)
{
    return CreateSingleton<FakeDecision, CLID_FlowVisibility>(context, object);
}

NTSTATUS CreateFakeBoundingManager(ComponentContext *context, IObject **object)
{
    return CreateSingleton<FakeBounding, CLID_BoundingManager>(context, object);
}
