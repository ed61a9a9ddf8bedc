// The correlator manager over written configurations: refusals, the pass,
// accumulators, captures, queries, recommits, wildcards, rollups, timers on
// a fake clock, held references, concurrent passes and random streams
// against a map model.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "detect/correlator/correlator_tuple.h"
#include "detect/correlator/testing/correlator_world.h"
#include "runtime/tables/checksums.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using qv::content::CmActionSpec;
using qv::content::CmAllOnes;
using qv::content::CmConfigSpec;
using qv::content::CmCorrelatorSpec;
using qv::content::CmField;
using qv::content::CmImmediate;
using qv::content::CmRollupSpec;
using qv::content::CmRouting;

constexpr ULONG64 kId = 0x51;

ULONG64 FieldU64(IEvent *event, USHORT field, bool *present = nullptr)
{
    const void *data = event->GetFieldData(field);
    if (present != nullptr) {
        *present = data != nullptr;
    }
    ULONG64 value = 0;
    if (data != nullptr) {
        memcpy(&value, data, field == kCmOutPid ? 4 : 8);
    }
    return value;
}

CmConfigSpec One(const CmCorrelatorSpec &c)
{
    CmConfigSpec config;
    config.Correlators.push_back(c);
    return config;
}

// Column 0 opens the instance in state 1 and adds the event's count to
// accumulator 0; column 1 ends it with rollup 0 (pid, accumulator 0, state,
// image).
CmCorrelatorSpec Basic()
{
    CmCorrelatorSpec c = KeyedByPid(kId, 3, 3);
    c.ActionLists = {{Action(0, CmField(kCmCount))}, {Action(2, CmImmediate(0))}};
    c.At(0, 0) = {1, 0};
    c.At(1, 0) = {1, 0};
    c.At(1, 1) = {0, 1};
    CmRollupSpec rollup;
    rollup.EventId = kCmRolled;
    rollup.Dimensions = {{kCmOutPid, 0, 0}};
    rollup.Accumulators = {{kCmOutCount, 0}};
    rollup.StateField = kCmOutState;
    rollup.Fields = {{kCmOutImage, kCmImage}};
    c.Rollups.push_back(rollup);
    return c;
}

class CorrelatorManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ok()) << m_World.Why(); }

    NTSTATUS Send(ULONG pid, USHORT column, ULONG64 count = 0, ULONG64 correlator = kId)
    {
        return m_World.Deliver(m_World.Event({{kCmPid, pid}, {kCmCount, count}, {kCmImage, 0, {'/', 'x'}}}),
                               CmRouting(correlator, 0, column));
    }

    CmWorld m_World;
};

TEST_F(CorrelatorManagerTest, HeaderChecks)
{
    TraceCapture trace;
    const UCHAR record[14] = {7, 0, 0, 0};
    EXPECT_EQ(m_World.Manager()->SetConfiguration(record, 13), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("Corrupted config:")) << trace.Text();
    EXPECT_EQ(m_World.Manager()->SetConfiguration(record, 14), STATUS_VERSION_MISMATCH);
    EXPECT_TRUE(trace.Contains("Incompatible config version:")) << trace.Text();

    // Nothing installed: events and queries find nothing, quietly.
    EXPECT_EQ(Send(1, 0), STATUS_NOT_FOUND);
    SHORT state = 0;
    EXPECT_EQ(m_World.State(kId, 1, &state), STATUS_NOT_FOUND);
    EXPECT_FALSE(trace.Contains("FindSpecification failed")) << trace.Text();

    // A valid header with no definitions: every routed event is unknown.
    ASSERT_EQ(m_World.Install(CmConfigSpec{}), STATUS_SUCCESS);
    EXPECT_EQ(Send(1, 0), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("RetrieveContainer: FindSpecification failed:")) << trace.Text();
    EXPECT_TRUE(trace.Contains("RetrieveContainer failed:")) << trace.Text();
    EXPECT_EQ(m_World.Statistics().Created, 0u);
}

// Each index outside its array is refused when the record is installed, and
// the configuration in force stays.
TEST_F(CorrelatorManagerTest, OutOfRangeIndexesAreRefusedAtCommit)
{
    ASSERT_EQ(m_World.Install(One(Basic())), STATUS_SUCCESS);
    ASSERT_EQ(Send(7, 0, 3), STATUS_SUCCESS);
    const std::vector<std::pair<const char *, std::function<void(CmCorrelatorSpec &)>>> cases = {
        {"next state", [](CmCorrelatorSpec &c) { c.At(1, 1).Next = 3; }},
        {"action list", [](CmCorrelatorSpec &c) { c.At(2, 2).ActionList = 2; }},
        {"rollup index", [](CmCorrelatorSpec &c) { c.ActionLists[1][0].Value = 1; }},
        {"timer index", [](CmCorrelatorSpec &c) { c.ActionLists[0].push_back(Action(4, 0)); }},
        {"capture slot", [](CmCorrelatorSpec &c) { c.ActionLists[0].push_back(Action(3, 1)); }},
        {"set state", [](CmCorrelatorSpec &c) { c.ActionLists[0].push_back(Action(1, 3)); }},
        {"accumulator", [](CmCorrelatorSpec &c) { c.ActionLists[0][0].Accumulator = 2; }},
        {"reserved operand", [](CmCorrelatorSpec &c) { c.ActionLists[0][0].Value = 2ull << 62; }},
        {"action code", [](CmCorrelatorSpec &c) { c.ActionLists[0][0].Code = 11; }},
        {"filter", [](CmCorrelatorSpec &c) { c.ActionLists[0][0].Filter = 3; }},
        {"instance table", [](CmCorrelatorSpec &c) { c.Lookups[0].InstanceTable = 1; }},
        {"wildcard table", [](CmCorrelatorSpec &c) { c.Lookups[0].WildcardTable = 0; }},
        {"data slot", [](CmCorrelatorSpec &c) { c.Lookups[0].DataSlot = 1; }},
        {"next lookup", [](CmCorrelatorSpec &c) { c.Lookups[0].NextLookup = 1; }},
        {"lookup cycle", [](CmCorrelatorSpec &c) { c.Lookups[0].NextLookup = 0; }},
        {"projection", [](CmCorrelatorSpec &c) { c.Lookups[0].Projection = {1}; }},
        {"registration",
         [](CmCorrelatorSpec &c) {
             c.WildcardTables = 1;
             c.Lookups[0].Registrations = {{0, {1}}};
         }},
        {"rollup selector", [](CmCorrelatorSpec &c) { c.Rollups[0].Dimensions[0][1] = 2; }},
        {"rollup accumulator", [](CmCorrelatorSpec &c) { c.Rollups[0].Accumulators[0].second = 2; }},
        {"timer accumulator",
         [](CmCorrelatorSpec &c) {
             c.Timers.push_back({CmRouting(kId, 0, 0), 1, 1, 2});
         }},
    };
    for (const auto &[label, mutate] : cases) {
        CmCorrelatorSpec bad = Basic();
        mutate(bad);
        EXPECT_EQ(m_World.Install(One(bad)), STATUS_VERSION_MISMATCH) << label;
    }
    SHORT state = 0;
    ASSERT_EQ(m_World.State(kId, 7, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
}

// The entry index is computed in 32 bits: a state table beyond 65535 entries
// reaches its far rows instead of wrapping into near ones.
TEST_F(CorrelatorManagerTest, TransitionIndexIsNotTruncated)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 300, 300);
    c.ActionLists = {{Action(1, CmImmediate(250))}};
    c.At(0, 0) = {1, 0};
    c.At(250, 299) = {2, 0xFFFF};
    c.At(32, 163) = {1, 0xFFFF}; // where a 16-bit index would land (75299 mod 65536)
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    ASSERT_EQ(Send(4, 0), STATUS_SUCCESS);
    SHORT state = 0;
    ASSERT_EQ(m_World.State(kId, 4, &state), STATUS_SUCCESS);
    ASSERT_EQ(state, 250);
    ASSERT_EQ(Send(4, 299), STATUS_SUCCESS);
    ASSERT_EQ(m_World.State(kId, 4, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 2);
    // A column outside the table ends the instance instead of reading past it.
    ASSERT_EQ(Send(4, 300), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_World.State(kId, 4, &state), STATUS_NOT_FOUND);
}

TEST_F(CorrelatorManagerTest, PassAccumulatesAndRollsUpAfterTheLocks)
{
    ASSERT_EQ(m_World.Install(One(Basic())), STATUS_SUCCESS);
    ASSERT_EQ(Send(5, 0, 2), STATUS_SUCCESS);
    ASSERT_EQ(Send(5, 0, 3), STATUS_SUCCESS);
    ULONG64 sum = 0;
    const ULONG key = 5;
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    const CORRELATOR_KEY_VALUE value{3, &key, 4};
    ASSERT_EQ(m_World.Manager()->QueryAccumulator(&bus, kId, 0, 1, &value, 0, &sum), STATUS_SUCCESS);
    EXPECT_EQ(sum, 5u);
    EXPECT_EQ(m_World.Bus().ThrownCount(), 0u);
    ASSERT_EQ(Send(5, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 1u);
    IEvent *rolled = m_World.Bus().ThrownAt(0);
    EXPECT_EQ(rolled->GetEventId(), kCmRolled);
    EXPECT_EQ(FieldU64(rolled, kCmOutPid), 5u);
    EXPECT_EQ(FieldU64(rolled, kCmOutCount), 5u);
    EXPECT_EQ(FieldU64(rolled, kCmOutState), 0u);
    const auto *image = static_cast<const SIZED_BUFFER *>(rolled->GetFieldData(kCmOutImage));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image->Data), image->Size), "/x");
    const CORRELATOR_STATISTICS stats = m_World.Statistics();
    EXPECT_EQ(stats.Created, 1u);
    EXPECT_EQ(stats.Destroyed, 1u);
    EXPECT_EQ(stats.Active, 0u);
    EXPECT_EQ(stats.PeakActive, 1u);
}

TEST_F(CorrelatorManagerTest, CreationEdges)
{
    // Created in state 0 and led back to 0: created and freed in one pass.
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
    c.ActionLists = {{Action(6, CmImmediate(1))}};
    c.At(0, 0) = {0, 0};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    ASSERT_EQ(Send(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Statistics().Created, 1u);
    EXPECT_EQ(m_World.Statistics().Destroyed, 1u);
    // The empty start {0, none} creates nothing.
    ASSERT_EQ(Send(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Statistics().Created, 1u);
    SHORT state = 0;
    EXPECT_EQ(m_World.State(kId, 1, &state), STATUS_NOT_FOUND);
    bool exists = true;
    const ULONG key = 1;
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    const CORRELATOR_KEY_VALUE value{3, &key, 4};
    EXPECT_EQ(m_World.Manager()->QueryExists(&bus, kId, 0, 1, &value, &exists), STATUS_NOT_FOUND);
    EXPECT_FALSE(exists);
}

// A lookup of no index fields gives every event the same empty key: events
// of different processes reach the one instance, which the end column of
// any of them rolls up with the sum of all.
TEST_F(CorrelatorManagerTest, KeylessLookupKeepsOneInstance)
{
    CmCorrelatorSpec c = Basic();
    c.Lookups[0].IndexFields.clear();
    c.Rollups[0].Dimensions.clear();
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    for (const ULONG pid : {5u, 6u, 7u}) {
        ASSERT_EQ(Send(pid, 0, pid), STATUS_SUCCESS);
    }
    CORRELATOR_STATISTICS stats = m_World.Statistics();
    EXPECT_EQ(stats.Created, 1u);
    EXPECT_EQ(stats.Active, 1u);
    ASSERT_EQ(Send(8, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 1u);
    EXPECT_EQ(FieldU64(m_World.Bus().ThrownAt(0), kCmOutCount), 18u);
    stats = m_World.Statistics();
    EXPECT_EQ(stats.Created, 1u);
    EXPECT_EQ(stats.Destroyed, 1u);
    EXPECT_EQ(stats.Active, 0u);
}

TEST_F(CorrelatorManagerTest, SaturationStopsTheListAFilteredActionDoesNot)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
    CmActionSpec filtered = Action(6, CmImmediate(9), 1);
    filtered.A = 10; // accumulator 1 is 0: below the minimum
    c.ActionLists = {{Action(6, CmAllOnes, 0), filtered, Action(6, CmImmediate(7), 1)},
                     {Action(0, CmImmediate(1), 0), Action(6, CmImmediate(5), 1)}};
    c.At(0, 0) = {1, 0};
    c.At(1, 1) = {1, 1};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    ASSERT_EQ(Send(2, 0), STATUS_SUCCESS);
    const ULONG key = 2;
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    const CORRELATOR_KEY_VALUE value{3, &key, 4};
    ULONG64 a0 = 0;
    ULONG64 a1 = 0;
    ASSERT_EQ(m_World.Manager()->QueryAccumulator(&bus, kId, 0, 1, &value, 1, &a1), STATUS_SUCCESS);
    EXPECT_EQ(a1, 7u);
    TraceCapture trace;
    // The add overflows: the value stays, the failure ends the instance, the
    // later action does not run.
    ASSERT_EQ(Send(2, 1), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("Overflow for Accumulator 0 prevented")) << trace.Text();
    EXPECT_EQ(m_World.Manager()->QueryAccumulator(&bus, kId, 0, 1, &value, 0, &a0), STATUS_NOT_FOUND);
    EXPECT_EQ(m_World.Statistics().Destroyed, 1u);
}

TEST_F(CorrelatorManagerTest, CapturedDataAndItsQueries)
{
    CmCorrelatorSpec c = Basic();
    c.Lookups[0].DataSlot = 0;
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    const ULONG key = 9;
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    const CORRELATOR_KEY_VALUE value{3, &key, 4};
    SHORT type = 0;
    void *data = nullptr;
    ULONG length = 0;
    // Slot 0 of lookup 0 is filled by its first event; without the slot the
    // query is refused as empty.
    CmCorrelatorSpec noCapture = Basic();
    CmConfigSpec both;
    noCapture.Id = kId + 1;
    both.Correlators = {c, noCapture};
    ASSERT_EQ(m_World.Install(both), STATUS_SUCCESS);
    ASSERT_EQ(Send(9, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(Send(9, 0, 1, kId + 1), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Manager()->QueryData(&bus, kId, 0, 1, &value, 0, 0, &type, &data, &length), STATUS_SUCCESS);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(memcmp(data, "/x", 2), 0);
    EXPECT_EQ(static_cast<USHORT>(type), 0x400Fu);
    ExFreePoolWithTag(data, QV_TAG_CORRELATOR_QUERY_DATA);
    TraceCapture trace;
    EXPECT_EQ(m_World.Manager()->QueryData(&bus, kId + 1, 0, 1, &value, 0, 0, &type, &data, &length),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(trace.Contains("No tuple found at index 0 max 1")) << trace.Text();
    EXPECT_EQ(m_World.Manager()->QueryData(&bus, kId, 0, 1, &value, 1, 0, &type, &data, &length),
              STATUS_INVALID_PARAMETER);
}

TEST_F(CorrelatorManagerTest, RecommitKeepsKeptIdsAndDropsTheOthers)
{
    ASSERT_EQ(m_World.Install(One(Basic())), STATUS_SUCCESS);
    ASSERT_EQ(Send(3, 0, 4), STATUS_SUCCESS);
    // The same id in a new record: the instance lives on.
    CmCorrelatorSpec again = Basic();
    again.Rollups[0].StateField = 0xFFFF;
    ASSERT_EQ(m_World.Install(One(again)), STATUS_SUCCESS);
    SHORT state = 0;
    ASSERT_EQ(m_World.State(kId, 3, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    // A record without the id: its instances go with it.
    CmCorrelatorSpec other = Basic();
    other.Id = kId + 7;
    ASSERT_EQ(m_World.Install(One(other)), STATUS_SUCCESS);
    EXPECT_EQ(m_World.State(kId, 3, &state), STATUS_NOT_FOUND);
    // Removing everything.
    ASSERT_EQ(m_World.Manager()->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Send(3, 0, 0, kId + 7), STATUS_NOT_FOUND);
}

// Instances keyed by (pid, remote) register under the remote; an event of
// the remote alone reaches each of them in registration order.
TEST_F(CorrelatorManagerTest, WildcardFanOutAndRemovalWithTheLastMember)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
    c.WildcardTables = 1;
    c.Lookups[0].IndexFields = {kCmPid, kCmRemote};
    c.Lookups[0].Registrations = {{0, {1}}};
    qv::content::CmLookupSpec byRemote;
    byRemote.IndexFields = {kCmRemote};
    byRemote.WildcardTable = 0;
    c.Lookups.push_back(byRemote);
    c.ActionLists = {{}, {Action(2, CmImmediate(0))}};
    c.At(0, 0) = {1, 0};
    c.At(1, 1) = {0, 1};
    CmRollupSpec rollup;
    rollup.EventId = kCmRolled;
    rollup.Dimensions = {{kCmOutPid, 0, 0}};
    c.Rollups.push_back(rollup);
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    for (ULONG pid : {3u, 1u, 2u}) {
        ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, pid}, {kCmRemote, 9}}), CmRouting(kId, 0, 0)),
                  STATUS_SUCCESS);
    }
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 4}, {kCmRemote, 8}}), CmRouting(kId, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Manager()->WildcardEntriesForTest(kId, 0), 2u);
    // A remote nobody registered under changes nothing.
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmRemote, 7}}), CmRouting(kId, 1, 1)), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Bus().ThrownCount(), 0u);

    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmRemote, 9}}), CmRouting(kId, 1, 1)), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 3u);
    std::vector<ULONG64> order;
    for (size_t i = 0; i < 3; ++i) {
        order.push_back(FieldU64(m_World.Bus().ThrownAt(i), kCmOutPid));
    }
    EXPECT_EQ(order, (std::vector<ULONG64>{3, 1, 2}));
    EXPECT_EQ(m_World.Manager()->WildcardEntriesForTest(kId, 0), 1u);
    EXPECT_EQ(m_World.Statistics().Active, 1u);
}

TEST_F(CorrelatorManagerTest, RollupFieldSources)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 4);
    c.Lookups[0].IndexFields = {kCmPid, kCmOptional};
    c.ActionLists = {{Action(2, CmImmediate(0))}, {Action(2, CmImmediate(1))}, {Action(2, CmImmediate(2))}};
    c.At(0, 0) = {1, 0xFFFF};
    c.At(1, 1) = {1, 0};
    c.At(1, 2) = {1, 1};
    c.At(1, 3) = {1, 2};
    // 0: an empty data slot and the absent-field marker leave their fields
    // unset; 1: three 4-byte tags; 2: a 9-byte tag.
    CmRollupSpec quiet;
    quiet.EventId = kCmRolled;
    quiet.Dimensions = {{kCmOutImage, 1, 0}, {kCmOutCount, 0, 1}, {kCmOutPid, 0, 0}};
    CmRollupSpec tags;
    tags.EventId = kCmRolled;
    tags.Parameters = {{kCmOutTags, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}}};
    CmRollupSpec tooLong = tags;
    tooLong.Parameters = {{kCmOutTags, {std::vector<uint8_t>(9, 1)}}};
    c.Rollups = {quiet, tags, tooLong};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    auto send = [&](USHORT column) { return m_World.Deliver(m_World.Event({{kCmPid, 6}}), CmRouting(kId, 0, column)); };
    ASSERT_EQ(send(0), STATUS_SUCCESS);
    ASSERT_EQ(send(1), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 1u);
    bool present = true;
    IEvent *first = m_World.Bus().ThrownAt(0);
    EXPECT_EQ(FieldU64(first, kCmOutPid), 6u);
    (void)FieldU64(first, kCmOutImage, &present);
    EXPECT_FALSE(present);
    (void)FieldU64(first, kCmOutCount, &present);
    EXPECT_FALSE(present);

    ASSERT_EQ(send(2), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 2u);
    const void *field = m_World.Bus().ThrownAt(1)->GetFieldData(kCmOutTags);
    ASSERT_NE(field, nullptr);
    ITagCollection *collection = nullptr;
    memcpy(&collection, field, sizeof(collection));
    ULONG count = 0;
    ASSERT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);

    TraceCapture trace;
    EXPECT_EQ(send(3), STATUS_VERSION_MISMATCH);
    EXPECT_TRUE(trace.Contains("Unexpected tag length :9")) << trace.Text();
    EXPECT_EQ(m_World.Bus().ThrownCount(), 2u);
}

// A referenced-object dimension holds its object for as long as the key
// lives, so a freed object's address cannot come back under the key.
TEST_F(CorrelatorManagerTest, KeysHoldTheirObjects)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
    c.Lookups[0].IndexFields = {kCmTags};
    c.At(0, 0) = {1, 0xFFFF};
    c.At(1, 1) = {0, 0xFFFF};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    ITagCollection *tags = m_World.Tags({0x11});
    ASSERT_NE(tags, nullptr);
    const ULONG before = tags->GetRefCount();
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmTags, 0, {}, tags}}), CmRouting(kId, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(tags->GetRefCount(), before + 1);
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmTags, 0, {}, tags}}), CmRouting(kId, 0, 1)), STATUS_SUCCESS);
    EXPECT_EQ(tags->GetRefCount(), before);
    tags->Release();
}

class CorrelatorTimerPassTest : public ::testing::Test {
protected:
    FakeClock m_Clock;
    CmWorld m_World{&m_Clock};
};

// Exec of a marked binary, then its connect within 5 s: the connect throws the
// rollup; without it the timer's column ends the instance.
TEST_F(CorrelatorTimerPassTest, TimerDrivesItsColumnForTheInstance)
{
    ASSERT_TRUE(m_World.Ok()) << m_World.Why();
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 3);
    c.Timers.push_back({CmRouting(kId, 0, 2), 5000, 1, 0xFFFF});
    c.ActionLists = {{Action(4, CmImmediate(0))}, {Action(2, CmImmediate(0))}, {Action(2, CmImmediate(1))}};
    c.At(0, 0) = {1, 0};
    c.At(1, 1) = {0, 1};
    c.At(1, 2) = {0, 2};
    CmRollupSpec connected;
    connected.EventId = kCmRolled;
    connected.Dimensions = {{kCmOutPid, 0, 0}};
    connected.Accumulators = {{kCmOutCount, 0}};
    CmRollupSpec expired = connected;
    expired.StateField = kCmOutState;
    c.Rollups = {connected, expired};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);

    // With the connect: one rollup, the timer cancelled with the instance.
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 1}}), CmRouting(kId, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Manager()->TimerForTest()->PendingCount(), 1u);
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 1}}), CmRouting(kId, 0, 1)), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Manager()->TimerForTest()->PendingCount(), 0u);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 1u);

    // Without it: the expiry drives column 2 with the stored key.
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 2}}), CmRouting(kId, 0, 0)), STATUS_SUCCESS);
    m_Clock.Advance(4999);
    m_World.Manager()->TimerForTest()->WakeForTest();
    m_Clock.Advance(1);
    m_World.Manager()->TimerForTest()->WakeForTest();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_World.Bus().ThrownCount() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(m_World.Bus().ThrownCount(), 2u);
    IEvent *event = m_World.Bus().ThrownAt(1);
    EXPECT_EQ(FieldU64(event, kCmOutPid), 2u);
    bool present = false;
    EXPECT_EQ(FieldU64(event, kCmOutState, &present), 0u);
    EXPECT_TRUE(present);
    SHORT state = 0;
    EXPECT_EQ(m_World.State(kId, 2, &state), STATUS_NOT_FOUND);
}

// A lookup chain whose hop projects the key onto itself in the same table:
// both lock entries fall into one bucket, which is taken once (twice would
// wait for itself). A parent found along the chain seeds a new instance.
TEST_F(CorrelatorManagerTest, LockChainEntriesInOneBucketAndParents)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 3, 2);
    c.InstanceTables = 2;
    c.Lookups[0].NextLookup = 1;
    c.Lookups[0].Projection = {0};
    qv::content::CmLookupSpec same = c.Lookups[0];
    same.NextLookup = 0xFFFF;
    same.Projection.clear();
    c.Lookups.push_back(same);
    c.ActionLists = {{Action(6, CmImmediate(40))}};
    c.At(0, 0) = {2, 0};
    c.At(2, 0) = {1, 0xFFFF};
    c.At(2, 1) = {2, 0xFFFF};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    ASSERT_EQ(Send(8, 0), STATUS_SUCCESS);
    ASSERT_EQ(Send(8, 0), STATUS_SUCCESS);
    SHORT state = 0;
    ASSERT_EQ(m_World.State(kId, 8, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);

    // The parent in table 1 (pid 9, state 2, accumulator 0 = 40 by lookup 2)
    // gives a new key of lookup 0 in table 0 its state and seed.
    CmCorrelatorSpec chained = c;
    chained.Lookups[1].InstanceTable = 1;
    chained.Lookups.push_back(chained.Lookups[1]);
    ASSERT_EQ(m_World.Install(One(chained)), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 9}}), CmRouting(kId, 2, 0)), STATUS_SUCCESS);
    ASSERT_EQ(m_World.State(kId, 9, &state, 2), STATUS_SUCCESS);
    EXPECT_EQ(state, 2);
    ASSERT_EQ(m_World.Deliver(m_World.Event({{kCmPid, 9}}), CmRouting(kId, 0, 1)), STATUS_SUCCESS);
    ASSERT_EQ(m_World.State(kId, 9, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 2); // the parent's state, kept by column 1
    ULONG64 seed = 0;
    const ULONG key = 9;
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    const CORRELATOR_KEY_VALUE value{3, &key, 4};
    ASSERT_EQ(m_World.Manager()->QueryAccumulator(&bus, kId, 0, 1, &value, 0, &seed), STATUS_SUCCESS);
    EXPECT_EQ(seed, 40u);
}

// Passes on eight threads over shared keys and a lookup chain: every
// instance made is freed, and nothing deadlocks.
TEST_F(CorrelatorManagerTest, ConcurrentPassesOverALookupChain)
{
    CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
    c.InstanceTables = 2;
    c.Lookups[0].IndexFields = {kCmPid, kCmRemote};
    c.Lookups[0].NextLookup = 1;
    c.Lookups[0].Projection = {0};
    qv::content::CmLookupSpec parent;
    parent.IndexFields = {kCmPid};
    parent.InstanceTable = 1;
    parent.Accumulators = 1;
    c.Lookups.push_back(parent);
    c.ActionLists = {{Action(0, CmImmediate(1))}};
    c.At(0, 0) = {1, 0};
    c.At(1, 0) = {1, 0};
    c.At(1, 1) = {0, 0xFFFF};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (ULONG i = 0; i < 400; ++i) {
                const ULONG pid = (i + t) % 16;
                (void)m_World.Deliver(m_World.Event({{kCmPid, pid}, {kCmRemote, i % 3}}),
                                      CmRouting(kId, 0, static_cast<USHORT>((i / 3) % 2)));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (ULONG pid = 0; pid < 16; ++pid) {
        for (ULONG remote = 0; remote < 3; ++remote) {
            (void)m_World.Deliver(m_World.Event({{kCmPid, pid}, {kCmRemote, remote}}), CmRouting(kId, 0, 1));
        }
    }
    const CORRELATOR_STATISTICS stats = m_World.Statistics();
    EXPECT_GT(stats.Created, 0u);
    EXPECT_EQ(stats.Created, stats.Destroyed);
    EXPECT_EQ(stats.Active, 0u);
}

// Commits swap the configuration under eight threads of passes, and each
// committed record is overwritten and freed once the commit that replaces
// it returns (as the configuration manager drops it): the commit waits for
// the passes that read the record it replaces, so every pass succeeds and
// the sanitizers see no access to a dropped record.
TEST_F(CorrelatorManagerTest, SwapsUnderRunningPassesKeepTheirConfiguration)
{
    CmCorrelatorSpec second = Basic();
    second.Rollups[0].StateField = 0xFFFF;
    const CmConfigSpec specs[2] = {One(Basic()), One(second)};
    auto commit = [&](int which) {
        auto record = std::make_unique<qv::content::ResolvedRecord>(qv::content::WriteCorrelatorConfig(specs[which]));
        EXPECT_EQ(m_World.Manager()->SetSpecifications(record->Data(), record->Size()), STATUS_SUCCESS);
        return record;
    };
    auto drop = [](std::unique_ptr<qv::content::ResolvedRecord> record) {
        memset(record->MutableData(), 0xA5, record->Size());
    };
    std::unique_ptr<qv::content::ResolvedRecord> committed = commit(0);
    std::atomic<bool> stop{false};
    std::atomic<ULONG> failures{0};
    std::atomic<ULONG> passes{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (ULONG i = 0; !stop.load(); ++i) {
                const ULONG pid = t * 64 + i % 64;
                if (Send(pid, static_cast<USHORT>(i / 64 % 2), 1) != STATUS_SUCCESS) {
                    ++failures;
                }
                ++passes;
            }
        });
    }
    for (int swap = 1; swap <= 400; ++swap) {
        std::unique_ptr<qv::content::ResolvedRecord> next = commit(swap % 2);
        drop(std::move(committed));
        committed = std::move(next);
        // Passes between the swaps.
        const ULONG until = passes.load() + 16;
        while (passes.load() < until) {
            std::this_thread::yield();
        }
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(passes.load(), 400u * 16);
    // Every instance ends on the last configuration.
    for (ULONG pid = 0; pid < 8 * 64; ++pid) {
        EXPECT_EQ(Send(pid, 1), STATUS_SUCCESS);
    }
    const CORRELATOR_STATISTICS stats = m_World.Statistics();
    EXPECT_EQ(stats.Created, stats.Destroyed);
    ASSERT_EQ(m_World.Manager()->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
    drop(std::move(committed));
}

// Commits that drop a correlator and bring it back under eight threads of
// passes on it: a dropped correlator's container and instances are freed
// only after the passes that reached it have ended (the sanitizers see no
// access to a freed one), and a pass finds either the correlator or nothing.
TEST_F(CorrelatorManagerTest, DroppedCorrelatorsOutliveThePassesOnThem)
{
    CmCorrelatorSpec other = Basic();
    other.Id = kId + 1;
    CmConfigSpec both = One(Basic());
    both.Correlators.push_back(other);
    const CmConfigSpec specs[2] = {both, One(other)};
    std::vector<std::unique_ptr<qv::content::ResolvedRecord>> records;
    for (const CmConfigSpec &spec : specs) {
        records.push_back(std::make_unique<qv::content::ResolvedRecord>(qv::content::WriteCorrelatorConfig(spec)));
    }
    ASSERT_EQ(m_World.Manager()->SetSpecifications(records[0]->Data(), records[0]->Size()), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<ULONG> failures{0};
    std::atomic<ULONG> found{0};
    std::atomic<ULONG> passes{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (ULONG i = 0; !stop.load(); ++i) {
                const NTSTATUS status = Send(t * 64 + i % 64, static_cast<USHORT>(i / 64 % 2), 1, kId + i % 2);
                if (status == STATUS_SUCCESS) {
                    ++found;
                } else if (status != STATUS_NOT_FOUND) {
                    ++failures;
                }
                ++passes;
            }
        });
    }
    for (int swap = 1; swap <= 400; ++swap) {
        const auto &record = records[swap % 2];
        ASSERT_EQ(m_World.Manager()->SetSpecifications(record->Data(), record->Size()), STATUS_SUCCESS);
        const ULONG until = passes.load() + 16;
        while (passes.load() < until) {
            std::this_thread::yield();
        }
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(found.load(), 0u);
    ASSERT_EQ(m_World.Manager()->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Statistics().Active, 0u);
}

// Two u64 keys of one CRC-32 (a birthday search over a fixed sequence): the
// same bucket and chain, and still two instances, each found by its own key.
TEST_F(CorrelatorManagerTest, KeysOfOneHashStayApart)
{
    std::unordered_map<ULONG, ULONG64> seen;
    ULONG64 a = 0;
    ULONG64 b = 0;
    for (ULONG64 i = 1; a == b; ++i) {
        const ULONG64 value = i * 0x9E3779B97F4A7C15ull;
        auto [it, added] = seen.try_emplace(RtlComputeCrc32(0, &value, 8), value);
        if (!added) {
            a = it->second;
            b = value;
        }
    }
    CmCorrelatorSpec c = Basic();
    c.Lookups[0].IndexFields = {kCmCount};
    c.Lookups[0].DataSlots = 0;
    c.Lookups[0].DataFields.clear();
    c.ActionLists[0] = {Action(0, CmImmediate(1))};
    c.Rollups[0].Dimensions.clear();
    c.Rollups[0].Fields = {{kCmOutPid, kCmPid}};
    ASSERT_EQ(m_World.Install(One(c)), STATUS_SUCCESS);
    const auto send = [&](ULONG64 key, ULONG pid, USHORT column) {
        return m_World.Deliver(m_World.Event({{kCmCount, key}, {kCmPid, pid}}), CmRouting(kId, 0, column));
    };
    ASSERT_EQ(send(a, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(send(b, 2, 0), STATUS_SUCCESS);
    ASSERT_EQ(send(b, 2, 0), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Statistics().Active, 2u);
    const CORRELATOR_BUS_CONTEXT bus{&m_World.Bus()};
    for (const auto &[key, opens] : {std::pair{a, 1u}, std::pair{b, 2u}}) {
        const CORRELATOR_KEY_VALUE value{1, &key, 8};
        ULONG64 count = 0;
        ASSERT_EQ(m_World.Manager()->QueryAccumulator(&bus, kId, 0, 1, &value, 0, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, opens);
    }
    ASSERT_EQ(send(a, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Bus().ThrownCount(), 1u);
    EXPECT_EQ(FieldU64(m_World.Bus().ThrownAt(0), kCmOutCount), 1u);
    EXPECT_EQ(FieldU64(m_World.Bus().ThrownAt(0), kCmOutPid), 1u);
    SHORT state = 0;
    const CORRELATOR_KEY_VALUE left{1, &b, 8};
    EXPECT_EQ(m_World.Manager()->QueryState(&bus, kId, 0, 1, &left, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(m_World.Statistics().Active, 1u);
}

// ---- Random streams against a map model ------------------------------------

// The model of one correlation with every path a pass can take to its
// instance: lookup 0 opens (pid, image) and adds the count to accumulator
// 0, keeps the first count (data slot 0) and registers the instance under
// its pid; a new key starts from the state and accumulator 0 of its parent
// (lookup 3's instance of the pid in table 1) when there is one; lookup 1
// closes (pid, image) with a rollup of pid, image and both accumulators;
// lookup 2 reaches every instance of a pid through the wildcard and adds 1
// to accumulator 1; lookup 3 opens or bumps the pid's parent.
CmCorrelatorSpec Modelled()
{
    CmCorrelatorSpec c;
    c.Id = kId;
    c.InstanceTables = 2;
    c.WildcardTables = 1;
    qv::content::CmLookupSpec open;
    open.IndexFields = {kCmPid, kCmImage};
    open.InstanceTable = 0;
    open.NextLookup = 3;
    open.Projection = {0};
    open.Registrations = {{0, {0}}};
    open.Accumulators = 2;
    open.DataSlots = 1;
    open.DataSlot = 0;
    open.DataFields = {kCmCount};
    qv::content::CmLookupSpec close;
    close.IndexFields = {kCmPid, kCmImage};
    close.InstanceTable = 0;
    qv::content::CmLookupSpec byPid;
    byPid.IndexFields = {kCmPid};
    byPid.WildcardTable = 0;
    qv::content::CmLookupSpec parent;
    parent.IndexFields = {kCmPid};
    parent.InstanceTable = 1;
    parent.Accumulators = 1;
    c.Lookups = {open, close, byPid, parent};
    c.Size(2, 3);
    c.ActionLists = {{Action(0, CmField(kCmCount))}, {Action(2, CmImmediate(0))}, {Action(0, CmImmediate(1), 1)}};
    c.At(0, 0) = {1, 0};
    c.At(1, 0) = {1, 0};
    c.At(1, 1) = {0, 1};
    c.At(1, 2) = {1, 2};
    CmRollupSpec rollup;
    rollup.EventId = kCmRolled;
    rollup.Dimensions = {{kCmOutPid, 0, 0}, {kCmOutImage, 0, 1}};
    rollup.Accumulators = {{kCmOutCount, 0}, {kCmOutState, 1}};
    c.Rollups = {rollup};
    return c;
}

struct ModelInstance {
    ULONG64 Sum = 0;
    ULONG64 Bumps = 0;
    ULONG64 First = 0;
};
struct ModelRollup {
    ULONG Pid;
    std::string Image;
    ULONG64 Sum;
    ULONG64 Bumps;
    bool operator==(const ModelRollup &) const = default;
};

std::string ImageOf(IEvent *event)
{
    const auto *image = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kCmOutImage));
    return image != nullptr ? std::string(reinterpret_cast<const char *>(image->Data), image->Size) : "(none)";
}

// Keys of every form a tuple takes (images of 1 to 20 bytes: inline, 8-byte
// and hashed out of line), few enough to repeat and many enough to grow the
// tables several times over: the manager's rollups, live instances,
// accumulators, captures, wildcard entries and statistics follow the model.
TEST_F(CorrelatorManagerTest, RandomStreamsFollowAMapModel)
{
    struct Case {
        unsigned Seed;
        ULONG Pids;
        ULONG Images;
        int Steps;
    };
    const Case cases[] = {
        {1, 3, 2, 2000},    // a handful of keys: one bucket, constant reuse
        {2, 60, 4, 6000},   // past the first growth
        {3, 700, 6, 16000}, // thousands of keys: several growths
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("seed " + std::to_string(k.Seed));
        CmWorld &world = m_World;
        ASSERT_EQ(world.Manager()->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(world.Install(One(Modelled())), STATUS_SUCCESS);
        world.Bus().ReleaseThrown();
        const CORRELATOR_STATISTICS before = world.Statistics();
        std::mt19937 random(k.Seed);
        std::vector<std::string> images;
        for (ULONG i = 0; i < k.Images; ++i) {
            images.push_back(std::string(1 + random() % 20, static_cast<char>('a' + i)));
        }
        std::map<std::pair<ULONG, std::string>, ModelInstance> live;
        std::map<ULONG, ULONG64> parents;
        std::vector<ModelRollup> expected;
        ULONG64 created = 0;
        for (int step = 0; step < k.Steps; ++step) {
            const auto pid = static_cast<ULONG>(random() % k.Pids);
            const std::string &image = images[random() % images.size()];
            const ULONG64 count = random() % 1000;
            const std::vector<UCHAR> bytes(image.begin(), image.end());
            const unsigned op = random() % 10;
            if (op < 5) {
                ASSERT_TRUE(NT_SUCCESS(world.Deliver(
                    world.Event({{kCmPid, pid}, {kCmImage, 0, bytes}, {kCmCount, count}}), CmRouting(kId, 0, 0))));
                auto [it, added] = live.try_emplace({pid, image});
                if (added) {
                    ++created;
                    it->second.First = count;
                    if (auto parent = parents.find(pid); parent != parents.end()) {
                        it->second.Sum = parent->second;
                    }
                }
                it->second.Sum += count;
            } else if (op < 8) {
                ASSERT_TRUE(NT_SUCCESS(
                    world.Deliver(world.Event({{kCmPid, pid}, {kCmImage, 0, bytes}}), CmRouting(kId, 1, 1))));
                if (auto it = live.find({pid, image}); it != live.end()) {
                    expected.push_back({pid, image, it->second.Sum, it->second.Bumps});
                    live.erase(it);
                }
            } else if (op < 9) {
                ASSERT_TRUE(NT_SUCCESS(world.Deliver(world.Event({{kCmPid, pid}}), CmRouting(kId, 2, 2))));
                for (auto &[key, instance] : live) {
                    instance.Bumps += key.first == pid ? 1 : 0;
                }
            } else {
                ASSERT_TRUE(
                    NT_SUCCESS(world.Deliver(world.Event({{kCmPid, pid}, {kCmCount, count}}), CmRouting(kId, 3, 0))));
                parents[pid] += count;
            }
        }

        std::vector<ModelRollup> thrown;
        for (size_t i = 0; i < world.Bus().ThrownCount(); ++i) {
            IEvent *event = world.Bus().ThrownAt(i);
            thrown.push_back({static_cast<ULONG>(FieldU64(event, kCmOutPid)), ImageOf(event),
                              FieldU64(event, kCmOutCount), FieldU64(event, kCmOutState)});
        }
        ASSERT_EQ(thrown.size(), expected.size());
        for (size_t i = 0; i < thrown.size(); ++i) {
            ASSERT_EQ(thrown[i], expected[i]) << "rollup " << i << " of pid " << expected[i].Pid;
        }

        const CORRELATOR_BUS_CONTEXT bus{&world.Bus()};
        std::set<ULONG> pids;
        for (ULONG pid = 0; pid < k.Pids; ++pid) {
            for (const std::string &image : images) {
                const CORRELATOR_KEY_VALUE keys[] = {{3, &pid, 4},
                                                     {0x400F, image.data(), static_cast<ULONG>(image.size())}};
                auto it = live.find({pid, image});
                ULONG64 sum = 0;
                const NTSTATUS status = world.Manager()->QueryAccumulator(&bus, kId, 0, 2, keys, 0, &sum);
                if (it == live.end()) {
                    EXPECT_EQ(status, STATUS_NOT_FOUND) << pid << " " << image;
                    continue;
                }
                pids.insert(pid);
                ULONG64 bumps = 0;
                ASSERT_EQ(status, STATUS_SUCCESS) << pid << " " << image;
                ASSERT_EQ(world.Manager()->QueryAccumulator(&bus, kId, 0, 2, keys, 1, &bumps), STATUS_SUCCESS);
                EXPECT_EQ(sum, it->second.Sum);
                EXPECT_EQ(bumps, it->second.Bumps);
                SHORT type = 0;
                void *data = nullptr;
                ULONG length = 0;
                ASSERT_EQ(world.Manager()->QueryData(&bus, kId, 0, 2, keys, 0, 0, &type, &data, &length),
                          STATUS_SUCCESS);
                ULONG64 first = 0;
                memcpy(&first, data, std::min<ULONG>(length, 8));
                ExFreePoolWithTag(data, QV_TAG_CORRELATOR_QUERY_DATA);
                EXPECT_EQ(first, it->second.First);
            }
        }
        EXPECT_EQ(world.Manager()->WildcardEntriesForTest(kId, 0), pids.size());
        const CORRELATOR_STATISTICS stats = world.Statistics();
        EXPECT_EQ(stats.Created - before.Created, created + parents.size());
        EXPECT_EQ(stats.Destroyed - before.Destroyed, expected.size());
        EXPECT_EQ(stats.Active - before.Active, live.size() + parents.size());
    }
}

} // namespace

namespace {

// The counter of the correlator id in the array, or -1 when it has none.
LONG64 LiveCounter(ITelemetryCounterArray *array, ULONG64 correlator)
{
    for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
        LONG64 value = 0;
        ReferencedValue key{};
        if (NT_SUCCESS(array->GetCounter(i, &value, &key)) && key.m_Type == REFERENCED_VALUE_INTEGER &&
            key.m_Value == correlator) {
            return value;
        }
        ReferencedValueClear(&key);
    }
    return -1;
}

// The "CM" controller publishes "CM Counters" (class 3), handed out under
// 41000 for the bus to attach; each correlator's counter follows its live
// instances through creation, a pass's end, a same-pass free and the
// teardown of a dropped id.
TEST(CorrelatorTelemetryTest, CountersFollowLiveInstancesPerCorrelator)
{
    FakeTelemetry telemetry;
    InstalledService<ITelemetryServices> installed(QvInstallTelemetryServices, &telemetry);
    CmWorld world;
    ASSERT_TRUE(world.Ok()) << world.Why();
    CorrelatorManager *manager = world.Manager();
    void *view = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_ITelemetryController, &view), STATUS_SUCCESS);
    auto *controller = static_cast<ITelemetryController *>(static_cast<ITelemetryComponent *>(view));
    std::vector<ITelemetryCounterArray *> published = FakeTelemetry::PublishedArrays(controller);
    ASSERT_EQ(published.size(), 1u);
    ITelemetryCounterArray *counters = published[0];
    EXPECT_EQ(counters, manager->CountersForTest());
    EXPECT_EQ(std::u16string(ReferencedUnicodeString::GetString(counters->GetName())->Buffer,
                             ReferencedUnicodeString::GetString(counters->GetName())->Length / sizeof(WCHAR)),
              u"CM Counters");
    EXPECT_EQ(counters->GetClass(), CORRELATOR_COUNTER_CLASS);
    EXPECT_EQ(counters->GetCounterCount(), 0u);

    auto send = [&](ULONG pid, USHORT column, ULONG64 correlator) {
        return world.Deliver(world.Event({{kCmPid, pid}, {kCmCount, 1}, {kCmImage, 0, {'/', 'x'}}}),
                             CmRouting(correlator, 0, column));
    };
    CmCorrelatorSpec other = Basic();
    other.Id = kId + 1;
    CmConfigSpec config = One(Basic());
    config.Correlators.push_back(other);
    ASSERT_EQ(world.Install(config), STATUS_SUCCESS);
    // A counter per correlator once it is used.
    ASSERT_EQ(send(1, 0, kId), STATUS_SUCCESS);
    ASSERT_EQ(send(2, 0, kId), STATUS_SUCCESS);
    ASSERT_EQ(send(3, 0, kId + 1), STATUS_SUCCESS);
    EXPECT_EQ(LiveCounter(counters, kId), 2);
    EXPECT_EQ(LiveCounter(counters, kId + 1), 1);
    // An ended instance leaves its counter; a repeat of a live key adds none.
    ASSERT_EQ(send(1, 1, kId), STATUS_SUCCESS);
    ASSERT_EQ(send(2, 0, kId), STATUS_SUCCESS);
    EXPECT_EQ(LiveCounter(counters, kId), 1);
    // A new key on the ending column makes no instance that stays.
    (void)send(9, 1, kId);
    EXPECT_EQ(LiveCounter(counters, kId), 1);
    // Dropping an id frees its instances and their count, in the
    // statistics' live count too.
    EXPECT_EQ(world.Statistics().Active, 2u);
    const ULONG64 destroyed = world.Statistics().Destroyed;
    ASSERT_EQ(world.Install(One(other)), STATUS_SUCCESS);
    EXPECT_EQ(LiveCounter(counters, kId), 0);
    EXPECT_EQ(LiveCounter(counters, kId + 1), 1);
    EXPECT_EQ(world.Statistics().Active, 1u);
    EXPECT_EQ(world.Statistics().Destroyed, destroyed); // a teardown, not an ending
    EXPECT_EQ(world.Statistics().PeakActive, 3u);
    counters->Release();
    controller->Release();
}

// The first passes of eight threads on a fresh record race to make each
// correlator's container: each is made once (one counter per correlator)
// and every instance lands in the one that stays. Ids the record lacks are
// refused and make nothing, before and after the race.
TEST(CorrelatorTelemetryTest, RacingFirstPassesMakeEachContainerOnce)
{
    FakeTelemetry telemetry;
    InstalledService<ITelemetryServices> installed(QvInstallTelemetryServices, &telemetry);
    CmWorld world;
    ASSERT_TRUE(world.Ok()) << world.Why();
    ITelemetryCounterArray *counters = world.Manager()->CountersForTest();
    ASSERT_NE(counters, nullptr);
    constexpr ULONG kCorrelators = 4;
    constexpr ULONG kThreads = 8;
    auto send = [&](ULONG pid, ULONG64 correlator) {
        return world.Deliver(world.Event({{kCmPid, pid}, {kCmCount, 1}, {kCmImage, 0, {'/', 'x'}}}),
                             CmRouting(correlator, 0, 0));
    };
    // Each round a record of new ids: its containers are all still to make.
    for (ULONG round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const ULONG64 first = kId + round * kCorrelators;
        CmConfigSpec config;
        for (ULONG i = 0; i < kCorrelators; ++i) {
            CmCorrelatorSpec c = Basic();
            c.Id = first + i;
            config.Correlators.push_back(c);
        }
        ASSERT_EQ(world.Install(config), STATUS_SUCCESS);
        const ULONG countersBefore = counters->GetCounterCount();
        EXPECT_EQ(send(1, first + kCorrelators), STATUS_NOT_FOUND);
        std::atomic<ULONG> ready{0};
        std::atomic<ULONG> failures{0};
        std::vector<std::thread> threads;
        for (ULONG t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // Two threads start on each correlator and the others reach
                // it while it may still be in the making.
                for (ULONG i = 0; i < kCorrelators; ++i) {
                    if (send(100 + t, first + (t + i) % kCorrelators) != STATUS_SUCCESS) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0u);
        EXPECT_EQ(counters->GetCounterCount() - countersBefore, kCorrelators);
        for (ULONG i = 0; i < kCorrelators; ++i) {
            EXPECT_EQ(LiveCounter(counters, first + i), static_cast<LONG64>(kThreads)) << "correlator " << i;
        }
        EXPECT_EQ(world.Statistics().Active, kCorrelators * kThreads);
        EXPECT_EQ(send(1, first + kCorrelators), STATUS_NOT_FOUND);
    }
    // Without a record nothing is found, and no container is made.
    const ULONG countersBefore = counters->GetCounterCount();
    ASSERT_EQ(world.Manager()->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(send(1, kId), STATUS_NOT_FOUND);
    EXPECT_EQ(world.Statistics().Active, 0u);
    EXPECT_EQ(counters->GetCounterCount(), countersBefore);
}

// Without telemetry the manager runs without counters and says so once.
TEST(CorrelatorTelemetryTest, ManagerRunsWithoutTelemetry)
{
    InstalledService<ITelemetryServices> none(QvInstallTelemetryServices, nullptr);
    TraceCapture trace;
    CmWorld world;
    ASSERT_TRUE(world.Ok()) << world.Why();
    EXPECT_TRUE(trace.Contains("MakeTelemetryController failed:")) << trace.Text();
    EXPECT_EQ(world.Manager()->CountersForTest(), nullptr);
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(world.Manager()->QueryInterface(IID_ITelemetryController, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
    ASSERT_EQ(world.Install(One(Basic())), STATUS_SUCCESS);
    ASSERT_EQ(world.Deliver(world.Event({{kCmPid, 4}, {kCmCount, 1}}), CmRouting(kId, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(world.Statistics().Active, 1u);
}

} // namespace

namespace {

// The record as qvconf blocks: the header is the named block and each
// referenced array a block of its own, referred to by name.
TEST(CorrelatorQvconfTest, RecordAsDataBlocks)
{
    CmCorrelatorSpec c;
    c.Id = 0x51;
    qv::content::CmLookupSpec lookup;
    lookup.IndexFields = {0x20};
    lookup.InstanceTable = 0;
    c.Lookups = {lookup};
    c.Size(1, 1);
    std::string zeros;
    for (int i = 0; i < 30; ++i) {
        zeros += i == 0 ? "00" : " 00";
    }
    EXPECT_EQ(
        qv::content::WriteCorrelatorQvconf(One(c), "cm"),
        "data cm { hex \"08 00 00 00 01 00\" ptr cm_1 }\n"
        "data cm_1 { hex \"51 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00\" ptr cm_2 hex \"01 00 01 00\" ptr "
        "cm_4 hex \"" +
            zeros +
            "\" }\n"
            "data cm_2 { hex \"01 00\" ptr cm_3 hex \"ff ff 00 00 00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\" }\n"
            "data cm_3 { hex \"20 00\" }\n"
            "data cm_4 { hex \"00 00 ff ff\" }\n");
    // No correlators: the header alone.
    EXPECT_EQ(qv::content::WriteCorrelatorQvconf(CmConfigSpec{}, "none"),
              "data none { hex \"08 00 00 00 00 00 00 00 00 00 00 00 00 00\" }\n");
}

} // namespace
