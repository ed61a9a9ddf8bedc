// The correlation ConfigZero carries for the correlator manager, from its
// readable description here: a process start followed within 5 s by an
// outbound IPv4 connect of the same process throws ProcessConnectAfterStart.
// The manager reads correlations only from its component configuration, so
// the record lives in ConfigZero as data blocks; this test keeps those blocks
// and the routes' cookies equal to what the writer makes of the description.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sim/content/correlator_source.h"

namespace {

using namespace qv::content;

constexpr uint64_t kCorrelator = 0x61;
constexpr uint32_t kRollupEvent = 0x3100F0B1; // ProcessConnectAfterStart
enum : uint16_t {
    kContextProcessId = 2,
    kProcessUpid = 6,
    kRawProcessId = 44,
    kNetRemotePort = 169,
    kNetRemoteAddressIp4 = 172,
    kConnectingProcessUpid = 7323,
};
enum : uint16_t { kStartColumn = 0, kConnectColumn = 1, kTimerColumn = 2 };

// Lookup 0 keys a start by its UPID and keeps its process id in data slot
// 0; lookup 1 keys a connect by its acting process's UPID. States: 0 none,
// 1 started. A start opens the instance and its 5 s timer (a repeated start
// of the key changes nothing); a connect of a started process throws the
// rollup and ends the instance; the timer ends it otherwise. A connect
// without a start creates nothing.
CmCorrelatorSpec ProcessConnectAfterStart()
{
    CmCorrelatorSpec c;
    c.Id = kCorrelator;
    CmLookupSpec start;
    start.IndexFields = {kProcessUpid};
    start.InstanceTable = 0;
    start.DataSlots = 1;
    start.DataSlot = 0;
    start.DataFields = {kRawProcessId};
    CmLookupSpec connect;
    connect.IndexFields = {kContextProcessId};
    connect.InstanceTable = 0;
    c.Lookups = {start, connect};
    c.Size(2, 3);
    c.At(0, kStartColumn) = {1, 0};
    c.At(1, kStartColumn) = {1, 0xFFFF};
    c.At(1, kConnectColumn) = {0, 1};
    c.At(1, kTimerColumn) = {0, 0xFFFF};
    const auto action = [](uint16_t code, uint64_t value) {
        CmActionSpec a;
        a.Code = code;
        a.Value = value;
        return a;
    };
    c.ActionLists = {
        {action(4, CmImmediate(0))}, // start the timer
        {action(2, CmImmediate(0))}, // the rollup
    };
    CmRollupSpec rollup;
    rollup.EventId = kRollupEvent;
    rollup.Dimensions = {{kProcessUpid, 0, 0}, {kRawProcessId, 1, 0}};
    rollup.Fields = {{kConnectingProcessUpid, kContextProcessId},
                     {kNetRemoteAddressIp4, kNetRemoteAddressIp4},
                     {kNetRemotePort, kNetRemotePort}};
    c.Rollups = {rollup};
    CmTimerSpec timer;
    timer.RoutingValue = CmRouting(kCorrelator, 0, kTimerColumn);
    timer.DurationMs = 5000;
    c.Timers = {timer};
    return c;
}

// The behaviour compositions' entries and tag map (correlator 0x62, one
// state): a start throws the create events of its process (ProcessUpid), of
// its session (SessionUpid) and of its container (ContainerId, when it has
// one); an exit throws the remove event of its process; a dynamic pattern
// (ConfiguredTags: the pattern id in TagsEntryValue, its tags in Tags)
// throws the tag-to-pattern mapping; a session's end (TerminateSession) and
// a container's stop (ContainerStopped) throw the remove events of their
// entries, so that neither table only grows. No instance outlives its
// event.
constexpr uint64_t kLifecycle = 0x62;
enum : uint16_t { kTagsEntryValue = 74, kTags = 337, kSessionUpid = 1401, kContainerId = 1754, kIndicatorTags = 4299 };
enum : uint32_t {
    kProcessCreated = 0x30800BFA,
    kProcessRemoved = 0x30800BFB,
    kSessionCreated = 0x308006F8,
    kContainerCreated = 0x30800522,
    kTagPatternMapping = 0x30800A24,
    kSessionRemoved = 0x308006FA,
    kContainerRemoved = 0x30800523,
};
enum : uint16_t {
    kLifecycleStart = 0,
    kLifecycleExit = 1,
    kLifecycleTags = 2,
    kLifecycleSessionEnd = 3,
    kLifecycleContainerStop = 4,
};

CmCorrelatorSpec CompositionEntries()
{
    CmCorrelatorSpec c;
    c.Id = kLifecycle;
    CmLookupSpec start;
    start.IndexFields = {kProcessUpid};
    start.InstanceTable = 0;
    CmLookupSpec exit = start;
    CmLookupSpec tags;
    tags.IndexFields = {kTagsEntryValue};
    tags.InstanceTable = 0;
    CmLookupSpec sessionEnd;
    sessionEnd.IndexFields = {kSessionUpid};
    sessionEnd.InstanceTable = 0;
    CmLookupSpec containerStop;
    containerStop.IndexFields = {kContainerId};
    containerStop.InstanceTable = 0;
    c.Lookups = {start, exit, tags, sessionEnd, containerStop};
    c.Size(1, 5);
    c.At(0, kLifecycleStart) = {0, 0};
    c.At(0, kLifecycleExit) = {0, 1};
    c.At(0, kLifecycleTags) = {0, 2};
    c.At(0, kLifecycleSessionEnd) = {0, 3};
    c.At(0, kLifecycleContainerStop) = {0, 4};
    const auto rollup = [](uint16_t index) {
        CmActionSpec a;
        a.Code = 2;
        a.Value = CmImmediate(index);
        return a;
    };
    c.ActionLists = {{rollup(0), rollup(1), rollup(2)}, {rollup(3)}, {rollup(4)}, {rollup(5)}, {rollup(6)}};
    const auto copy = [](uint32_t event, uint16_t field) {
        CmRollupSpec r;
        r.EventId = event;
        r.Fields = {{field, field}};
        return r;
    };
    c.Rollups = {copy(kProcessCreated, kProcessUpid), copy(kSessionCreated, kSessionUpid),
                 copy(kContainerCreated, kContainerId), copy(kProcessRemoved, kProcessUpid)};
    CmRollupSpec mapping;
    mapping.EventId = kTagPatternMapping;
    mapping.Fields = {{kIndicatorTags, kTags}, {kTagsEntryValue, kTagsEntryValue}};
    c.Rollups.push_back(mapping);
    c.Rollups.push_back(copy(kSessionRemoved, kSessionUpid));
    c.Rollups.push_back(copy(kContainerRemoved, kContainerId));
    return c;
}

CmConfigSpec ConfigZeroCorrelations()
{
    CmConfigSpec config;
    config.Correlators = {ProcessConnectAfterStart(), CompositionEntries()};
    return config;
}

std::string ConfigZero()
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PackCorrelationTest, ConfigZeroCarriesTheCorrelation)
{
    const std::string source = ConfigZero();
    ASSERT_FALSE(source.empty()) << "cannot read " << QV_CONFIGZERO_SOURCE;
    const std::string blocks = WriteCorrelatorQvconf(ConfigZeroCorrelations(), "cm_config");
    ASSERT_FALSE(blocks.empty());
    EXPECT_NE(source.find(blocks), std::string::npos) << "ConfigZero's correlation differs from its description:\n"
                                                      << blocks;
    EXPECT_NE(source.find("receiver correlator CorrelatorManager config cm_config\n"), std::string::npos);
    // The routes name the lookups and columns by the routing values.
    const struct {
        const char *Route;
        uint64_t Cookie;
    } routes[] = {
        {"route ProcessExecuted ", CmRouting(kCorrelator, 0, kStartColumn)},
        {"route NetworkConnectIP4 ", CmRouting(kCorrelator, 1, kConnectColumn)},
        {"route ProcessExecuted ", CmRouting(kLifecycle, 0, kLifecycleStart)},
        {"route ProcessTerminated ", CmRouting(kLifecycle, 1, kLifecycleExit)},
        {"route ConfiguredTags ", CmRouting(kLifecycle, 2, kLifecycleTags)},
        {"route TerminateSession ", CmRouting(kLifecycle, 3, kLifecycleSessionEnd)},
        {"route ContainerStopped ", CmRouting(kLifecycle, 4, kLifecycleContainerStop)},
    };
    for (const auto &route : routes) {
        const size_t at = source.find(route.Route);
        ASSERT_NE(at, std::string::npos) << route.Route;
        const std::string body = source.substr(at, source.find("\nroute ", at + 1) - at);
        // The cookie as a whole word: a space, a line's end or a brace after it.
        const std::string step = "now correlator cookie " + std::to_string(route.Cookie);
        const size_t found = body.find(step);
        const bool whole = found != std::string::npos && found + step.size() < body.size() &&
                           std::string_view(" \n}").find(body[found + step.size()]) != std::string_view::npos;
        EXPECT_TRUE(whole) << route.Route << "does not reach the correlator with cookie " << route.Cookie << ":\n"
                           << body;
    }
}

} // namespace
