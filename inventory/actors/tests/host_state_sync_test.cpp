// The host-state sync over the real stores and situational model: which
// entities a dispatch sends and under which BatchId and type, the batch
// events it throws, the commit that follows, and the actor's queue with its
// system-state report 100 ms after the trigger (on a clock the test moves).

#include "inventory/actors/tests/store_world.h"

#include <gtest/gtest.h>

#include <iostream>

#include "inventory/actors/host_state_sync.h"
#include "inventory/entities/generic_command_entities.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using VCI::DispatchContext;
using VCI::VCIHostStateSyncActor;

constexpr ULONG64 kFakeTime = 133000000000000000ull;
ULONG64 FakeTime() { return kFakeTime; }

class HostStateSyncTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Error.empty()) << m_World.Error << m_Trace.Text(); }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << m_Trace.Text();
        }
    }

    VCI::EntityStateStore &Store(ULONG source = 0) { return *m_World.Stores[source]; }

    // One dispatch of the source as the sync runs it.
    NTSTATUS Dispatch(ULONG type, ULONG64 reference = 0, ULONG source = 0)
    {
        DispatchContext context(source, &m_World.Bus, &Store(source), FakeTime);
        context.BatchType = type;
        context.ReferenceBatchId = reference;
        return VCIHostStateSyncActor::RunDataDispatch(context);
    }
    IEvent *LastHeader()
    {
        const auto headers = m_World.Bus.Of(EVENT_ENTITY_BATCH_HEADER);
        return headers.empty() ? nullptr : headers.back();
    }
    // Commits BatchId n with the store's current state.
    void CommitBatchId(ULONG64 n)
    {
        VCI::HostStateBatchRecord record;
        ASSERT_EQ(Store().PrepareCurrentBatchContext(record), STATUS_SUCCESS);
        record.BatchId = n;
        ASSERT_EQ(Store().Commit(record, &m_World.Bus), STATUS_SUCCESS);
    }

    TraceCapture m_Trace{TRACE_LEVEL_WARNING};
    StoreWorld m_World;
};

TEST_F(HostStateSyncTest, FirstDispatchIsFullThenIncrementalCarriesBothHashes)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}, {2, u"two"}}), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    IEvent *header = LastHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_TYPE), VCI::ENTITY_BATCH_FULL);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_ENTITY_BATCH_ID), 1u);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_BATCH_TIME), kFakeTime);
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_COUNT), 1u);
    EXPECT_EQ(BufferField(header, FIELD_HOST_STATE_HASH).size(), 32u);
    EXPECT_EQ(Field<SIZED_BUFFER>(header, FIELD_COMMITTED_HOST_STATE_HASH), nullptr);
    const auto batches = m_World.Bus.Of(EVENT_ENTITY_BATCH);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(*Field<ULONG>(batches[0], FIELD_BATCH_NUMBER), 1u);
    EXPECT_EQ(*Field<ULONG64>(batches[0], FIELD_BATCH_TIME), kFakeTime + 1);
    EXPECT_NE(Field<void *>(batches[0], FIELD_TEXT_ENTITIES), nullptr);
    EXPECT_NE(Field<void *>(batches[0], FIELD_TEXT_ENTITY_IDS), nullptr);
    const std::vector<UCHAR> firstHash = BufferField(header, FIELD_HOST_STATE_HASH);
    // Committed: the flag is down again, the record holds BatchId 1.
    EXPECT_FALSE(Store().GetTransactionFlag());
    ASSERT_TRUE(Store().QueryBatchId().has_value());
    EXPECT_EQ(Store().QueryBatchId()->BatchId, 1u);

    // One entity changed: only it goes, with BatchId 2 and both hashes.
    ASSERT_EQ(m_World.Scan(Store(), {{2, u"TWO"}}), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    header = LastHeader();
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_TYPE), VCI::ENTITY_BATCH_INCREMENTAL);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_ENTITY_BATCH_ID), 2u);
    EXPECT_EQ(BufferField(header, FIELD_COMMITTED_HOST_STATE_HASH), firstHash);
    EXPECT_NE(BufferField(header, FIELD_HOST_STATE_HASH), firstHash);

    // Nothing changed since: an incremental dispatch has nothing to send.
    TraceCapture trace;
    EXPECT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), static_cast<NTSTATUS>(0xC000090B));
    EXPECT_TRUE(trace.Contains("Unable to process Dispatch as Entity List was empty"));
}

// A packed kind (command results) reaches the batch inside the parent
// collection, each of its collections wrapped as an interface.
TEST_F(HostStateSyncTest, PackedKindsGoIntoTheParentCollection)
{
    auto records = VCI::MakeEntityRecords<VCI::GenericCommandEntitiesKind>();
    VCI::GenericCommandEntitiesKind::Record record;
    std::get<0>(record).SetValue(VCI::ENTITY_STATE_COMPLETE);
    records.push_back(std::move(record));
    std::unique_ptr<VCI::IEntityCollection> collection =
        std::make_unique<VCI::GenericCommandEntities>(std::move(records));
    VCI::VciVector<ULONG64> ids{VCI::PoolTagAllocator<ULONG64>(VCI::QV_TAG_VCI_VECTOR)};
    ids.push_back(7);
    ASSERT_EQ(Store().InitializeKeys(ids), STATUS_SUCCESS);
    ASSERT_EQ(Store().AddOrUpdate(7, collection), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    const auto batches = m_World.Bus.Of(EVENT_ENTITY_BATCH);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_NE(Field<void *>(batches[0], FIELD_PACKED_ENTITIES), nullptr);
}

TEST_F(HostStateSyncTest, BatchIdResynchronisesWithTheCloudsReference)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    CommitBatchId(5);
    TraceCapture trace;
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL, 9), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Potential Sync Issue - Batch sync miss detected 5 vs ref 9")) << trace.Text();
    IEvent *header = LastHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_ENTITY_BATCH_ID), 10u);
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_TYPE), VCI::ENTITY_BATCH_CLOUD_FULL);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_REFERENCE_BATCH_ID), 9u);
    EXPECT_EQ(Field<SIZED_BUFFER>(header, FIELD_COMMITTED_HOST_STATE_HASH), nullptr); // full
    EXPECT_EQ(Store().QueryBatchId()->BatchId, 10u);
}

TEST_F(HostStateSyncTest, LastBatchIdCannotBeIncremented)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    CommitBatchId(~0ull);
    RecordingErrorManager reports;
    TraceCapture trace;
    EXPECT_EQ(Dispatch(VCI::ENTITY_BATCH_FULL), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("BatchId increment failed, unable to proceed")) << trace.Text();
    EXPECT_EQ(LastHeader(), nullptr);
    EXPECT_FALSE(Store().GetTransactionFlag()); // nothing started
    const auto made = reports.Snapshot();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made[0].Line, 529u);
    EXPECT_EQ(made[0].Detail, "BatchId increment failed, last Id: 18446744073709551615");
}

TEST_F(HostStateSyncTest, EarlyCloudRequestIsAnsweredAfterTheFirstScan)
{
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_CLOUD_FULL, 4), STATUS_SUCCESS);
    EXPECT_TRUE(m_World.Bus.Throws().empty()); // no event, the flag untouched
    EXPECT_EQ(Store().GetPendingRequest(), std::optional<ULONG64>(4));

    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_FULL), STATUS_SUCCESS);
    IEvent *header = LastHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_REFERENCE_BATCH_ID), 4u);
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_TYPE), VCI::ENTITY_BATCH_CLOUD_FULL);
    EXPECT_EQ(*Field<ULONG64>(header, FIELD_ENTITY_BATCH_ID), 5u);
    EXPECT_FALSE(Store().GetPendingRequest().has_value()); // the commit took it
}

TEST_F(HostStateSyncTest, SetTransactionFlagMakesAnyDispatchFull)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}, {2, u"two"}}), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Scan(Store(), {{2, u"TWO"}}), STATUS_SUCCESS);
    // A dispatch cut short after it raised the flag.
    ASSERT_EQ(Store().StartTransaction(&m_World.Bus), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    IEvent *header = LastHeader();
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_TYPE), VCI::ENTITY_BATCH_FULL);
    EXPECT_EQ(Field<SIZED_BUFFER>(header, FIELD_COMMITTED_HOST_STATE_HASH), nullptr);
    EXPECT_FALSE(Store().GetTransactionFlag());
}

TEST_F(HostStateSyncTest, EntitiesWithoutDataAreListedInTheHeaderOnly)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}, {2, u"two"}}), STATUS_SUCCESS);
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_FULL), STATUS_SUCCESS);
    // Id 1 changed, then its collection went: it is modified without data.
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"ONE"}}), STATUS_SUCCESS);
    ASSERT_EQ(Store().RemoveEntity(1), STATUS_SUCCESS);
    TraceCapture trace;
    ASSERT_EQ(Dispatch(VCI::ENTITY_BATCH_INCREMENTAL), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Sending out Invalid Entity only batch, count 1")) << trace.Text();
    IEvent *header = LastHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*Field<ULONG>(header, FIELD_BATCH_COUNT), 0u);
    EXPECT_NE(Field<void *>(header, FIELD_GLINTWARD_ENTITY_IDS), nullptr);
    EXPECT_EQ(m_World.Bus.Of(EVENT_ENTITY_BATCH).size(), 1u); // the first dispatch's only
}

TEST_F(HostStateSyncTest, HeaderIdListAboveItsCapStopsTheDispatchBeforeAnything)
{
    std::map<ULONG64, std::u16string> many;
    for (ULONG64 id = 1; id <= 8000; ++id) {
        many.emplace((1ull << 60) + id, u"x"); // ids of full width
    }
    ASSERT_EQ(m_World.Scan(Store(), many), STATUS_SUCCESS);
    RecordingErrorManager reports;
    TraceCapture trace;
    EXPECT_EQ(Dispatch(VCI::ENTITY_BATCH_FULL), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("Prepared Entity ID (Size 8000) CC too large")) << trace.Text();
    EXPECT_TRUE(m_World.Bus.Throws().empty()); // not even the transaction flag
    EXPECT_FALSE(Store().QueryBatchId().has_value());
    bool reported = false;
    for (const auto &report : reports.Snapshot()) {
        reported |= report.Line == 1172 && report.Parameters[1] == 8000;
    }
    EXPECT_TRUE(reported);
}

TEST_F(HostStateSyncTest, StoppingBusDropsTheDispatchSilently)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    m_World.Bus.Stopping = true;
    RecordingErrorManager reports;
    EXPECT_EQ(Dispatch(VCI::ENTITY_BATCH_FULL), STATUS_SUCCESS);
    EXPECT_TRUE(m_World.Bus.Throws().empty());
    EXPECT_TRUE(reports.Snapshot().empty());
}

// ---- the actor and its queue ----

class SyncActorTest : public HostStateSyncTest {
protected:
    void SetUp() override
    {
        HostStateSyncTest::SetUp();
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) VCIHostStateSyncActor(m_World.Program().Context(), &m_Clock);
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        HostStateSyncTest::TearDown();
    }

    // A trigger or request of the built-in manifest.
    NTSTATUS Send(ULONG eventId, std::optional<ULONG> type, ULONG source = 0)
    {
        void *object = nullptr;
        NTSTATUS status = m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto *populate = static_cast<IPopulateEvent *>(object);
        IEvent *event = nullptr;
        status = populate->FastPopulate(eventId, &m_World.Bus, &event, ULONG{FIELD_INVENTORY_SOURCE}, &source,
                                        ULONG{FIELD_BATCH_TYPE}, type ? &*type : nullptr, ULONG{0});
        populate->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = m_Actor->HandleSyncEvent(&m_World.Bus, event);
        event->Release();
        return status;
    }
    // Moves the queue's clock and waits until its timer has looked at it.
    void Advance(LONG64 milliseconds)
    {
        const LONG64 now = m_Clock.Advance(milliseconds);
        m_Actor->Queue()->WakeTimer();
        ASSERT_TRUE(m_Clock.WaitForPass(now));
    }

    FakeClock m_Clock;
    VCIHostStateSyncActor *m_Actor = nullptr;
};

TEST_F(SyncActorTest, FinishedScanSendsBatchesAtOnceAndTheSystemStateAfter100ms)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    VCI::LogStream log;
    log.AppendError(1, VCI::VCI_ERROR_TYPE_STATUS, 0xC0000001, 58, nullptr);
    Store().ConsumeEvaluationLog(log);
    Store().SetScanStatus(0);
    ASSERT_EQ(Send(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER, VCI::ENTITY_BATCH_FULL), STATUS_SUCCESS);
    ASSERT_TRUE(m_World.Bus.WaitFor(EVENT_ENTITY_BATCH, 1));
    // (The queue runs an item up to 1 ms early.)
    Advance(98);
    EXPECT_TRUE(m_World.Bus.Of(EVENT_SYSTEM_STATE_EVENT).empty());
    Advance(2);
    ASSERT_TRUE(m_World.Bus.WaitFor(EVENT_SYSTEM_STATE_EVENT, 1));
    IEvent *state = m_World.Bus.Of(EVENT_SYSTEM_STATE_EVENT)[0];
    EXPECT_EQ(*Field<ULONG64>(state, FIELD_ENTITY_BATCH_ID), 1u); // the new one
    EXPECT_EQ(*Field<ULONG>(state, FIELD_SCAN_RESULT_CODE), 0u);
    EXPECT_EQ(BufferField(state, FIELD_COMMITTED_HOST_STATE_HASH).size(), 32u);
    const auto *text = Field<UNICODE_STRING>(state, FIELD_EVALUATION_LOG);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(text->Length, 0);

    // A failed scan: only the report, 100 ms later, and its log is empty now.
    ASSERT_EQ(Send(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER, VCI::ENTITY_BATCH_SCAN_FAILURE), STATUS_SUCCESS);
    Advance(100);
    ASSERT_TRUE(m_World.Bus.WaitFor(EVENT_SYSTEM_STATE_EVENT, 2));
    state = m_World.Bus.Of(EVENT_SYSTEM_STATE_EVENT)[1];
    text = Field<UNICODE_STRING>(state, FIELD_EVALUATION_LOG);
    EXPECT_TRUE(text == nullptr || text->Length == 0);
    EXPECT_EQ(m_World.Bus.Of(EVENT_ENTITY_BATCH_HEADER).size(), 1u);
}

TEST_F(SyncActorTest, EventsWithoutTypeOrStoreAreRefusedBeforeAnyWork)
{
    RecordingErrorManager reports;
    TraceCapture trace;
    // (The manifest refuses such a trigger; one from elsewhere may lack it.)
    struct UntypedTrigger final : TestObject<IEvent> {
        NTSTATUS QueryInterface(ULONG, void **object) override
        {
            *object = nullptr;
            return STATUS_NOINTERFACE;
        }
        ULONG GetEventId() override { return EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER; }
        const void *GetFieldData(USHORT id) override { return id == FIELD_INVENTORY_SOURCE ? &Source : nullptr; }
        NTSTATUS Marshal() override { return STATUS_SUCCESS; }
        LONG GetEventKind() override { return 0; }
        ULONG Source = 0;
    } untyped;
    EXPECT_EQ(m_Actor->HandleSyncEvent(&m_World.Bus, &untyped), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Got GlintwardEntityBatchTrigger without BatchType.")) << trace.Text();
    EXPECT_TRUE(reports.Snapshot().empty()); // a dropped event is not reported
    EXPECT_EQ(Send(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER, VCI::ENTITY_BATCH_FULL, 7), STATUS_INVALID_PARAMETER);
    const auto made = reports.Snapshot();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].Facility, VCI::CLID_VCIHostStateSyncActor);
    EXPECT_EQ(made[0].Status, VCI::STATUS_VCI_SYNC_REPORT);
    EXPECT_EQ(made[0].Line, 407u);
    EXPECT_EQ(made[0].Parameters[0], 2u);
    EXPECT_EQ(made[0].Parameters[1], static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(made[0].Parameters[2], 7u);
    ULONG live = 0, peak = 0;
    ULONG64 created = 0;
    m_Actor->Queue()->GetItemCounts(&live, &peak, &created);
    EXPECT_EQ(created, 0u);
}

} // namespace
