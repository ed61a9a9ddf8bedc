#include "cloud/link/redirect_protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/fake_comms_clock.h"
#include "cloud/testing/memory_link_settings.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/settings_store.h"

namespace {

using qv::testing::CommsRecordBuilder;
using qv::testing::FakeCommsClock;
using qv::testing::MemoryLinkSettings;
using qv::testing::RecordingErrorManager;

constexpr LONG64 kSecond = COMMS_UNITS_PER_SECOND;
constexpr NTSTATUS kConnectFailed = STATUS_UNSUCCESSFUL;

// ---- Back-off -------------------------------------------------------------------

std::vector<LONG64> Seconds(BackoffTimeCalculator &backoff, int count, bool reset)
{
    std::vector<LONG64> waits;
    if (reset) {
        waits.push_back(-backoff.Reset() / kSecond);
        --count;
    }
    for (int i = 0; i < count; ++i) {
        waits.push_back(-backoff.GetNextTimeout() / kSecond);
    }
    return waits;
}

TEST(BackoffTimeCalculatorTest, WaitsOfTheLink)
{
    BackoffTimeCalculator backoff;
    ASSERT_EQ(backoff.Initialize(ConnectBackoffParameters(kCommsTimings)), STATUS_SUCCESS);
    EXPECT_EQ(Seconds(backoff, 6, false), (std::vector<LONG64>{32, 64, 128, 256, 256, 256}));
    // After a reset: the reset's own wait, then the initial one again.
    EXPECT_EQ(Seconds(backoff, 6, true), (std::vector<LONG64>{32, 32, 64, 128, 256, 256}));
    EXPECT_EQ(backoff.GetCurrentTimeout(), -256 * kSecond);

    ASSERT_EQ(backoff.Initialize({-5 * kSecond, -60 * kSecond, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Seconds(backoff, 4, false), (std::vector<LONG64>{5, 5, 5, 5}));
}

TEST(BackoffTimeCalculatorTest, DoublingOverflowUsesTheMaximum)
{
    qv::testing::TraceCapture trace;
    BackoffTimeCalculator backoff;
    ASSERT_EQ(backoff.Initialize({LLONG_MIN / 2 - 1, LLONG_MIN, 0}), STATUS_SUCCESS);
    EXPECT_EQ(backoff.GetNextTimeout(), LLONG_MIN / 2 - 1);
    EXPECT_EQ(backoff.GetNextTimeout(), LLONG_MIN);
    EXPECT_TRUE(trace.Contains("Connect backoff multiplication overflow, using maximum limit"));
}

struct BackoffParameterCase {
    const char *Name;
    BACKOFF_PARAMETERS Parameters;
    const char *Trace;
};

void PrintTo(const BackoffParameterCase &c, std::ostream *os) { *os << c.Name; }

class BackoffParameterTest : public ::testing::TestWithParam<BackoffParameterCase> {};

TEST_P(BackoffParameterTest, Refused)
{
    qv::testing::TraceCapture trace;
    BackoffTimeCalculator backoff;
    EXPECT_EQ(backoff.Initialize(GetParam().Parameters), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains(GetParam().Trace)) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Initialize, BackoffParameterTest,
    ::testing::Values(
        BackoffParameterCase{"InitialNotNegative", {0, -10, 0},
                             "InitialTimeout must be negative (relative timeout), got 0"},
        BackoffParameterCase{"MaximumNotNegative", {-10, 5, 0},
                             "MaximumTimeout must be negative (relative timeout), got 5"},
        BackoffParameterCase{"MaximumShorter", {-10, -5, 0}, "MaximumTimeout (-5) must be <= InitialTimeout (-10)"},
        BackoffParameterCase{"UnknownPolicy", {-10, -20, 2}, "Invalid BackoffPolicy (2)"}),
    [](const auto &param) { return std::string(param.param.Name); });

// ---- The protocol over three endpoints ------------------------------------------

class FixedRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override { return 1; } // index 1 of three: CloudId 22
};

// A redirect frame as the cloud sends it.
std::vector<UCHAR> RedirectMessage(USHORT version, USHORT cloudId, UCHAR reason = 0, UCHAR tokenSeed = 0x40)
{
    const ULONG size = version == 1 ? REDIRECT_MESSAGE_V1_SIZE : REDIRECT_MESSAGE_V2_SIZE;
    std::vector<UCHAR> message(size);
    message[0] = 0x8F;
    message[1] = 0x08;
    message[2] = static_cast<UCHAR>(version >> 8);
    message[3] = static_cast<UCHAR>(version);
    message[4] = static_cast<UCHAR>(size >> 24);
    message[5] = static_cast<UCHAR>(size >> 16);
    message[6] = static_cast<UCHAR>(size >> 8);
    message[7] = static_cast<UCHAR>(size);
    for (ULONG i = 0; i < REDIRECT_TOKEN_SIZE; ++i) {
        message[REDIRECT_MESSAGE_TOKEN + i] = static_cast<UCHAR>(tokenSeed + i);
    }
    message[REDIRECT_MESSAGE_CLOUD_ID] = static_cast<UCHAR>(cloudId >> 8);
    message[REDIRECT_MESSAGE_CLOUD_ID + 1] = static_cast<UCHAR>(cloudId);
    if (version == 2) {
        message[REDIRECT_MESSAGE_REASON] = reason;
    }
    return message;
}

// Three endpoints (CloudIds 11, 22, 33), the back-off of the link, a fake
// clock and the settings store of a temporary root (or a test's own
// settings).
class RedirectProtocolFixture {
public:
    explicit RedirectProtocolFixture(ICloudLinkSettings *settings = nullptr)
        : m_Protocol(&m_Configs, &m_Backoff, &m_Selector, settings, &m_Clock)
    {
        EXPECT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        CommsRecordBuilder builder;
        for (USHORT id : {11, 22, 33}) {
            CommsRecordBuilder::Endpoint endpoint;
            endpoint.CloudId = id;
            endpoint.Server = u"ts" + std::u16string(1, static_cast<char16_t>(u'0' + id / 11)) + u".example";
            builder.Add(endpoint);
        }
        const auto &record = builder.Build();
        EXPECT_EQ(m_Configs.Parse(record.data(), static_cast<ULONG>(record.size())), STATUS_SUCCESS);
        EXPECT_EQ(m_Backoff.Initialize(ConnectBackoffParameters(kCommsTimings)), STATUS_SUCCESS);
    }
    ~RedirectProtocolFixture() { SimpleStoreClose(); }

    static void StoreCloudId(ULONG id)
    {
        ASSERT_EQ(SimpleStoreWrite(&SettingsKey::CloudId, &id, sizeof(id)), STATUS_SUCCESS);
    }
    static void StoreCutm(ULONG64 seconds)
    {
        ASSERT_EQ(SimpleStoreWrite(&SettingsKey::CloudSelectionTimeLimit, &seconds, sizeof(seconds)), STATUS_SUCCESS);
    }
    // The stored CI, 0 when there is none.
    static ULONG StoredCloudId()
    {
        ULONG id = 0;
        ULONG length = sizeof(id);
        return NT_SUCCESS(SimpleStoreRead(&SettingsKey::CloudId, &id, &length)) ? id : 0;
    }
    USHORT ActiveCloudId()
    {
        CloudEndpointConfig *entry = nullptr;
        if (!NT_SUCCESS(m_Configs.GetActiveConfig(&entry))) {
            return 0;
        }
        const USHORT id = entry->GetCloudId();
        entry->Release();
        return id;
    }
    NTSTATUS Redirect(const std::vector<UCHAR> &message)
    {
        return m_Protocol.HandleRedirectMessage(message.data(), static_cast<ULONG>(message.size()));
    }

    qv::testing::TempRoot m_Root;
    FixedRandom m_Random;
    CommsConfigurations m_Configs{&m_Random};
    BackoffTimeCalculator m_Backoff;
    EndpointSelector m_Selector{&m_Configs, &m_Backoff};
    FakeCommsClock m_Clock;
    RedirectProtocol m_Protocol;
};

// What the link waits between connection rounds with its own timings: every
// endpoint once without a wait, then the back-off, doubling to its maximum.
TEST(CommsTimingsTest, EachFailedRoundWaitsTheLinksBackoff)
{
    RedirectProtocolFixture f;
    ASSERT_EQ(f.m_Selector.InitializeWithRandomEndpoint(), STATUS_SUCCESS);
    std::vector<LONG64> roundWaits;
    for (int attempt = 0; attempt < 3 * 5; ++attempt) {
        LONG64 wait = -1;
        ASSERT_EQ(f.m_Selector.NextEndpoint(&wait), STATUS_SUCCESS);
        if (attempt % 3 == 2) {
            roundWaits.push_back(-wait / kSecond);
        } else {
            EXPECT_EQ(wait, 0) << "attempt " << attempt;
        }
    }
    EXPECT_EQ(roundWaits, (std::vector<LONG64>{32, 64, 128, 256, 256}));
}

enum class Input {
    Initialize,    // InitializeRedirectProtocol
    Fail,          // HandleConnectResult(Value)
    Redirected,    // HandleConnectResult(STATUS_CLOUD_REDIRECTED)
    Established,   // HandleMessageEstablished
    RedirectV1,    // HandleRedirectMessage, version 1 to CloudId Value
    RedirectV2,    // version 2 to CloudId Value with Reason
    ResetBackoff,  // the link's reset before a reconnection; its wait
    Advance,       // the clock moves Value seconds
    ReadRestart,   // ReadAndClearRestartRequest gives Restart
};

constexpr LONG64 kUnchecked = LLONG_MIN;

struct Step {
    Input In;
    LONG64 Value = 0;
    UCHAR Reason = 0;
    // Expected afterwards (kUnchecked / -1: not checked).
    NTSTATUS Status = STATUS_SUCCESS; // of the inputs that return one
    int State = -1;
    LONG64 WaitSeconds = kUnchecked;  // positive seconds of the wait written
    int Active = -1;                  // active CloudId
    int StoredCi = -1;                // 0: none stored
    int Restart = -1;                 // for ReadRestart
    int Timer = -1;                   // fallback timer running
};

Step Init(int state, int active, int storedCi = -1)
{
    return {Input::Initialize, 0, 0, STATUS_SUCCESS, state, kUnchecked, active, storedCi};
}
Step Fail(int state, LONG64 wait, int active, NTSTATUS status = kConnectFailed, int timer = -1)
{
    Step step{Input::Fail, status, 0, STATUS_SUCCESS, state, wait, active};
    step.Timer = timer;
    return step;
}
Step Redirected(LONG64 wait) { return {Input::Redirected, 0, 0, STATUS_SUCCESS, -1, wait}; }
Step Established(int state, int storedCi)
{
    return {Input::Established, 0, 0, STATUS_SUCCESS, state, kUnchecked, -1, storedCi};
}
Step V1(USHORT id, NTSTATUS status, int state, int active = -1)
{
    return {Input::RedirectV1, id, 0, status, state, kUnchecked, active};
}
Step V2(USHORT id, UCHAR reason, NTSTATUS status, int state, int active = -1)
{
    return {Input::RedirectV2, id, reason, status, state, kUnchecked, active};
}
Step ResetBackoff(LONG64 wait) { return {Input::ResetBackoff, 0, 0, STATUS_SUCCESS, -1, wait}; }
Step Advance(LONG64 seconds) { return {Input::Advance, seconds}; }
Step ReadRestart(int restart)
{
    Step step{Input::ReadRestart};
    step.Restart = restart;
    return step;
}

struct Scenario {
    const char *Name;
    ULONG StoredCi;               // 0: none
    std::optional<ULONG64> Cutm;  // seconds
    bool FallbackPermitted;
    std::vector<Step> Steps;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.Name; }

class RedirectProtocolScenarioTest : public ::testing::TestWithParam<Scenario> {};

// Each step is one input; after it the state, the wait, the active endpoint,
// CI and the restart request are what the row says.
TEST_P(RedirectProtocolScenarioTest, Steps)
{
    const Scenario &scenario = GetParam();
    RedirectProtocolFixture f;
    if (scenario.StoredCi != 0) {
        RedirectProtocolFixture::StoreCloudId(scenario.StoredCi);
    }
    if (scenario.Cutm) {
        RedirectProtocolFixture::StoreCutm(*scenario.Cutm);
    }
    f.m_Protocol.SetFallbackPermission(scenario.FallbackPermitted ? TRUE : FALSE);

    for (size_t i = 0; i < scenario.Steps.size(); ++i) {
        const Step &step = scenario.Steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        LONG64 wait = 0x7777;
        NTSTATUS status = STATUS_SUCCESS;
        switch (step.In) {
        case Input::Initialize:
            status = f.m_Protocol.InitializeRedirectProtocol();
            break;
        case Input::Fail:
            f.m_Protocol.HandleConnectResult(static_cast<NTSTATUS>(step.Value), &wait);
            break;
        case Input::Redirected:
            f.m_Protocol.HandleConnectResult(STATUS_CLOUD_REDIRECTED, &wait);
            break;
        case Input::Established:
            status = f.m_Protocol.HandleMessageEstablished();
            break;
        case Input::RedirectV1:
            status = f.Redirect(RedirectMessage(1, static_cast<USHORT>(step.Value)));
            break;
        case Input::RedirectV2:
            status = f.Redirect(RedirectMessage(2, static_cast<USHORT>(step.Value), step.Reason));
            break;
        case Input::ResetBackoff:
            wait = f.m_Backoff.Reset();
            break;
        case Input::Advance:
            f.m_Clock.AdvanceSeconds(step.Value);
            break;
        case Input::ReadRestart:
            EXPECT_EQ(f.m_Protocol.ReadAndClearRestartRequest(), step.Restart);
            break;
        }
        EXPECT_EQ(status, step.Status) << std::hex << status;
        if (step.State >= 0) {
            EXPECT_EQ(f.m_Protocol.GetState(), step.State);
        }
        if (step.WaitSeconds != kUnchecked) {
            EXPECT_EQ(wait, -step.WaitSeconds * kSecond);
        }
        if (step.Active >= 0) {
            EXPECT_EQ(f.ActiveCloudId(), step.Active);
        }
        if (step.StoredCi >= 0) {
            EXPECT_EQ(RedirectProtocolFixture::StoredCloudId(), static_cast<ULONG>(step.StoredCi));
        }
        if (step.Timer >= 0) {
            EXPECT_EQ(f.m_Protocol.IsFallbackTimerRunning(), step.Timer != 0);
        }
    }
}

constexpr NTSTATUS kHostUnreachable = STATUS_HOST_UNREACHABLE;

INSTANTIATE_TEST_SUITE_P(
    Protocol, RedirectProtocolScenarioTest,
    ::testing::Values(
        // A random start, the other two at once, then the back-off between rounds.
        Scenario{"RoundsOverThreeEndpointsWithoutCi", 0, std::nullopt, false,
                 {Init(0, 22, 0),
                  Fail(0, 0, 33), Fail(0, 0, 11), Fail(0, 32, 22),
                  Fail(0, 0, 33), Fail(0, 0, 11), Fail(0, 64, 22),
                  Fail(0, 0, 33), Fail(0, 0, 11), Fail(0, 128, 22),
                  Fail(0, 0, 33), Fail(0, 0, 11), Fail(0, 256, 22),
                  Fail(0, 0, 33), Fail(0, 0, 11), Fail(0, 256, 22)}},
        Scenario{"StaleCiDeleted", 99, std::nullopt, false, {Init(0, 22, 0)}},
        Scenario{"CiBeyondSixteenBitsDeleted", 0x10016, std::nullopt, false, {Init(0, 22, 0)}},
        // Without the fallback tag the known endpoint is retried for ever.
        Scenario{"KnownEndpointRetriedWithBackoff", 22, std::nullopt, false,
                 {Init(3, 22, 22), ResetBackoff(32),
                  Fail(3, 32, 22), Fail(3, 64, 22), Fail(3, 128, 22), Fail(3, 256, 22), Fail(3, 256, 22),
                  Advance(4000), Fail(3, 256, 22, kConnectFailed, 0)}},
        // Local-network failures never start the timer; 1800 s of other
        // failures do, and the next failure falls back to the next endpoint.
        Scenario{"FallbackAfterThirtyMinutesOfOtherFailures", 22, std::nullopt, true,
                 {Init(3, 22), Fail(3, 32, 22, kHostUnreachable, 0), Advance(2000),
                  Fail(3, 64, 22, kHostUnreachable, 0), Fail(3, 128, 22, kConnectFailed, 1), Advance(1799),
                  Fail(3, 256, 22, kConnectFailed, 1), Advance(1), Fail(4, 0, 33),
                  // Endpoints in turn from there, the back-off started over.
                  Fail(4, 0, 11), Fail(4, 0, 22), Fail(4, 32, 33), Fail(4, 0, 11)}},
        Scenario{"FallbackThresholdFromCutm", 22, 60, true,
                 {Init(3, 22), Fail(3, 32, 22), Advance(59), Fail(3, 64, 22), Advance(1), Fail(4, 0, 33)}},
        Scenario{"FirstSessionStoresCi", 0, std::nullopt, false,
                 {Init(0, 22, 0), Fail(0, 0, 33), Established(3, 33), ReadRestart(0)}},
        Scenario{"SessionAtAnotherEndpointRestartsOnce", 22, std::nullopt, true,
                 {Init(3, 22), Fail(3, 32, 22), Advance(1800), Fail(4, 0, 33), Established(3, 33), ReadRestart(1),
                  ReadRestart(0), Established(3, 33), ReadRestart(0)}},
        // In EndpointKnown a version-1 redirect is refused, a version-2 one
        // accepted; four failures at the target try all endpoints again.
        Scenario{"RedirectFromKnownThenTargetFailing", 22, std::nullopt, false,
                 {Init(3, 22), V1(33, STATUS_NOT_SUPPORTED, 3, 22), V2(33, 2, STATUS_CLOUD_REDIRECTED, 1, 33),
                  Redirected(0), Fail(2, 32, 33), Fail(2, 64, 33), Fail(2, 128, 33), Fail(4, 256, 11),
                  Established(3, 11), ReadRestart(1)}},
        Scenario{"RedirectTargetFailingWithoutCi", 0, std::nullopt, false,
                 {Init(0, 22), V1(11, STATUS_CLOUD_REDIRECTED, 1, 11), Redirected(0), Fail(2, 32, 11),
                  Fail(2, 64, 11), Fail(2, 128, 11), Fail(0, 256, 22), Fail(0, 0, 33)}},
        // A redirect to the stored CI while falling back counts as a failed
        // attempt that returns to the known endpoint after 32 s.
        Scenario{"RedirectToTheKnownCloudWhileFallingBack", 22, std::nullopt, true,
                 {Init(3, 22), Fail(3, 32, 22), Advance(1800), Fail(4, 0, 33),
                  V2(22, 0, STATUS_REDIRECTED_TO_KNOWN_CLOUD, 4, 22),
                  Fail(3, 32, 22, STATUS_REDIRECTED_TO_KNOWN_CLOUD, 0), Fail(3, 32, 22)}},
        Scenario{"RedirectToAnotherCloudWhileFallingBack", 22, std::nullopt, true,
                 {Init(3, 22), Fail(3, 32, 22), Advance(1800), Fail(4, 0, 33),
                  V2(11, 1, STATUS_CLOUD_REDIRECTED, 1, 11), Redirected(0), Established(3, 11), ReadRestart(1)}},
        Scenario{"RedirectedTwiceRefused", 0, std::nullopt, false,
                 {Init(0, 22), V2(11, 0, STATUS_CLOUD_REDIRECTED, 1, 11), V2(33, 0, STATUS_LOCK_NOT_INITIALIZED, 1, 11),
                  V1(33, STATUS_LOCK_NOT_INITIALIZED, 1, 11), Redirected(0), Fail(2, 32, 11),
                  V1(33, STATUS_LOCK_NOT_INITIALIZED, 2, 11)}},
        Scenario{"VersionOneRefusedWhileFallingBack", 22, std::nullopt, true,
                 {Init(3, 22), Fail(3, 32, 22), Advance(1800), Fail(4, 0, 33),
                  V1(11, STATUS_LOCK_NOT_INITIALIZED, 4, 33)}},
        Scenario{"DecommissionedAndUnknownTargets", 0, std::nullopt, false,
                 {Init(0, 22), V2(0, 0, STATUS_CLOUD_DECOMMISSIONED, 0, 22), V1(0, STATUS_CLOUD_DECOMMISSIONED, 0, 22),
                  V2(99, 0, STATUS_INVALID_PARAMETER, 0, 22), V1(99, STATUS_INVALID_PARAMETER, 0, 22)}}),
    [](const auto &param) { return std::string(param.param.Name); });

// ---- Single behaviours ----------------------------------------------------------

TEST(RedirectProtocolTest, LocalNetworkFailuresNeverStartTheTimer)
{
    RedirectProtocolFixture f;
    // The values themselves, as the local network reports them.
    const ULONG local[] = {0xC0000018, 0xC00000CA, 0xC00002B9, 0xC000020A, 0xC0000238, 0xC0000239,
                           0xC000023A, 0xC000023C, 0xC000023D, 0xC000023E, 0xC000023F, 0xC0000240};
    for (ULONG value : local) {
        const NTSTATUS status = QV_NTSTATUS(value);
        EXPECT_FALSE(f.m_Protocol.IsFallbackTimeElapsed(status)) << std::hex << status;
        EXPECT_FALSE(f.m_Protocol.IsFallbackTimerRunning()) << std::hex << status;
    }
    EXPECT_FALSE(f.m_Protocol.IsFallbackTimeElapsed(QV_NTSTATUS(0xC000023B)));
    EXPECT_TRUE(f.m_Protocol.IsFallbackTimerRunning());
    f.m_Clock.AdvanceSeconds(1800);
    EXPECT_FALSE(f.m_Protocol.IsFallbackTimeElapsed(STATUS_HOST_UNREACHABLE));
    EXPECT_TRUE(f.m_Protocol.IsFallbackTimeElapsed(STATUS_UNSUCCESSFUL));
}

// Every transition is one history entry; the 33rd overwrites the first.
TEST(RedirectProtocolTest, HistoryRingOfThirtyTwo)
{
    RedirectProtocolFixture f;
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS); // 1: 0 -> 0, event 3
    for (int i = 0; i < 16; ++i) {
        // 3 -> 1 (0 -> 1 the first time), then 1 -> 3.
        ASSERT_EQ(f.Redirect(RedirectMessage(2, i % 2 == 0 ? 11 : 33)), STATUS_CLOUD_REDIRECTED);
        ASSERT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
    }
    EXPECT_EQ(f.m_Protocol.GetHistoryNext(), 1u);
    const REDIRECT_HISTORY_ENTRY *history = f.m_Protocol.GetHistory();
    // Entry 33 (established) replaced entry 1 (initialisation).
    EXPECT_EQ(history[0].FromState, RedirectStateRedirected);
    EXPECT_EQ(history[0].ToState, RedirectStateEndpointKnown);
    EXPECT_EQ(history[0].Event, MessageEstablished);
    // Entry 2, the first redirect, is still there.
    EXPECT_EQ(history[1].FromState, RedirectStateEndpointUnknown);
    EXPECT_EQ(history[1].ToState, RedirectStateRedirected);
    EXPECT_EQ(history[1].Event, MessageRedirect);
    EXPECT_EQ(history[31].FromState, RedirectStateEndpointKnown);
    EXPECT_EQ(history[31].ToState, RedirectStateRedirected);
}

TEST(RedirectProtocolTest, OperatorMessages)
{
    RecordingErrorManager manager;
    RedirectProtocolFixture f;
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS);
    EXPECT_EQ(f.Redirect(RedirectMessage(2, 0)), STATUS_CLOUD_DECOMMISSIONED);
    EXPECT_EQ(f.Redirect(RedirectMessage(2, 99)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.Redirect(RedirectMessage(2, 33, 7)), STATUS_CLOUD_REDIRECTED);
    const std::vector<std::string> expected = {
        "Redirect Protocol current state:0 ==> next state:0 event: 3",
        "CID is decommissioned",
        "Redirected to invalid Cloud Id : 99",
        "Invalid RedirectReason value:7 max allowed:5 overwriting with RedirectReasonUnknown",
        "Sensor is Redirected to CloudId:33 RedirectReason:0",
        "Redirect Protocol current state:0 ==> next state:1 event: 1",
    };
    EXPECT_EQ(manager.Messages(), expected);
    EXPECT_EQ(f.m_Protocol.GetRedirectReason(), 0);
}

struct BadMessageCase {
    const char *Name;
    std::vector<UCHAR> Message;
    NTSTATUS Status;
    const char *Text;
};

void PrintTo(const BadMessageCase &c, std::ostream *os) { *os << c.Name; }

class RedirectMessageSizeTest : public ::testing::TestWithParam<BadMessageCase> {};

std::vector<UCHAR> Resized(std::vector<UCHAR> message, size_t size)
{
    message.resize(size);
    return message;
}

std::vector<UCHAR> WithTotal(std::vector<UCHAR> message, ULONG total)
{
    message[4] = static_cast<UCHAR>(total >> 24);
    message[5] = static_cast<UCHAR>(total >> 16);
    message[6] = static_cast<UCHAR>(total >> 8);
    message[7] = static_cast<UCHAR>(total);
    return message;
}

// A malformed redirect is refused and changes nothing.
TEST_P(RedirectMessageSizeTest, Refused)
{
    RecordingErrorManager manager;
    RedirectProtocolFixture f;
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS);
    EXPECT_EQ(f.Redirect(GetParam().Message), GetParam().Status);
    EXPECT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointUnknown);
    ASSERT_FALSE(manager.Messages().empty());
    EXPECT_EQ(manager.Messages().back(), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Redirect, RedirectMessageSizeTest,
    ::testing::Values(
        BadMessageCase{"V1TotalTwentyFive", WithTotal(RedirectMessage(1, 11), 25), STATUS_INVALID_BUFFER_SIZE,
                       "Bad size from cloud: 00000019"},
        BadMessageCase{"V2TotalTwentySix", WithTotal(RedirectMessage(2, 11), 26), STATUS_INVALID_BUFFER_SIZE,
                       "Bad size from cloud: 0000001a"},
        BadMessageCase{"V1CutShort", Resized(RedirectMessage(1, 11), 20), STATUS_INVALID_BUFFER_SIZE,
                       "Bad size from cloud: 0000001a"},
        BadMessageCase{"V2CutShort", Resized(RedirectMessage(2, 11), 27), STATUS_INVALID_BUFFER_SIZE,
                       "Bad size from cloud: 00000020"},
        BadMessageCase{"NoHeader", Resized(RedirectMessage(1, 11), 7), STATUS_INVALID_BUFFER_SIZE,
                       "Bad size from cloud: 00000007"},
        BadMessageCase{"VersionThree", [] {
                           std::vector<UCHAR> m = RedirectMessage(2, 11);
                           m[3] = 3;
                           return m;
                       }(),
                       STATUS_INVALID_PARAMETER, "Bad CLOUDPROTO_REDIRECT version from cloud: 00000003"}),
    [](const auto &param) { return std::string(param.param.Name); });

struct FillCase {
    const char *Name;
    std::vector<Step> Steps; // from a fresh protocol without CI
    UCHAR State;
    bool Token;              // the redirect token at 80..95
    UCHAR Reason;
    USHORT CloudId;
    ULONG FailedAttempts;
};

void PrintTo(const FillCase &c, std::ostream *os) { *os << c.Name; }

class ConnectFieldsTest : public ::testing::TestWithParam<FillCase> {};

// The redirect fields of the connect message in each state; every other
// byte is left to the caller.
TEST_P(ConnectFieldsTest, BytesPerState)
{
    const FillCase &c = GetParam();
    RedirectProtocolFixture f;
    f.m_Protocol.SetFallbackPermission(TRUE);
    RedirectProtocolFixture::StoreCutm(0);
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS);
    for (const Step &step : c.Steps) {
        LONG64 wait = 0;
        switch (step.In) {
        case Input::Fail:
            f.m_Protocol.HandleConnectResult(static_cast<NTSTATUS>(step.Value), &wait);
            break;
        case Input::Redirected:
            f.m_Protocol.HandleConnectResult(STATUS_CLOUD_REDIRECTED, &wait);
            break;
        case Input::Established:
            ASSERT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
            break;
        case Input::RedirectV2:
            ASSERT_EQ(f.Redirect(RedirectMessage(2, static_cast<USHORT>(step.Value), step.Reason, 0x90)),
                      STATUS_CLOUD_REDIRECTED);
            break;
        default:
            FAIL() << "not a fill step";
        }
    }
    ASSERT_EQ(f.m_Protocol.GetState(), c.State);

    std::vector<UCHAR> connect(CONNECT_MESSAGE_SIZE, 0xAA);
    ASSERT_EQ(f.m_Protocol.FillConnectRedirectFields(connect.data(), static_cast<ULONG>(connect.size())),
              STATUS_SUCCESS);
    std::vector<UCHAR> expected(CONNECT_MESSAGE_SIZE, 0xAA);
    for (ULONG i = 0; i < REDIRECT_TOKEN_SIZE; ++i) {
        expected[CONNECT_REDIRECT_TOKEN + i] = c.Token ? static_cast<UCHAR>(0x90 + i) : 0;
    }
    expected[CONNECT_REDIRECT_REASON] = c.Reason;
    expected[CONNECT_CLOUD_ID] = static_cast<UCHAR>(c.CloudId >> 8);
    expected[CONNECT_CLOUD_ID + 1] = static_cast<UCHAR>(c.CloudId);
    for (int i = 0; i < 4; ++i) {
        expected[CONNECT_FAILED_ATTEMPTS + i] = static_cast<UCHAR>(c.FailedAttempts >> (24 - 8 * i));
    }
    expected[CONNECT_REDIRECT_STATE] = c.State;
    EXPECT_EQ(connect, expected);
}

Step FillFail() { return {Input::Fail, kConnectFailed}; }
Step FillRedirect(USHORT id, UCHAR reason) { return {Input::RedirectV2, id, reason}; }
Step FillRedirected() { return {Input::Redirected}; }
Step FillEstablished() { return {Input::Established}; }

INSTANTIATE_TEST_SUITE_P(
    Fill, ConnectFieldsTest,
    ::testing::Values(
        FillCase{"EndpointUnknown", {FillFail()}, 0, false, 0, 0, 1},
        FillCase{"Redirected", {FillFail(), FillRedirect(11, 3)}, 1, true, 3, 11, 1},
        FillCase{"RedirectedAndReset", {FillFail(), FillRedirect(11, 3), FillRedirected()}, 1, true, 3, 11, 0},
        FillCase{"RedirectFailing", {FillRedirect(33, 4), FillRedirected(), FillFail(), FillFail()}, 2, true, 4, 33, 2},
        FillCase{"EndpointKnown", {FillFail(), FillEstablished()}, 3, false, 0, 33, 1},
        // CUTM 0: the first failure in EndpointKnown falls back.
        FillCase{"EndpointFallback", {FillEstablished(), FillRedirect(11, 2), FillRedirected(), FillEstablished(),
                                      FillFail()},
                 4, false, 0, 22, 1}),
    [](const auto &param) { return std::string(param.param.Name); });

TEST(RedirectProtocolTest, FillInEndpointUnknownNeedsNoEndpoint)
{
    MemoryLinkSettings settings;
    RedirectProtocolFixture f(&settings);
    UCHAR connect[CONNECT_MESSAGE_SIZE] = {};
    // State 0 needs none.
    EXPECT_EQ(f.m_Protocol.FillConnectRedirectFields(connect, sizeof(connect)), STATUS_SUCCESS);
    EXPECT_EQ(f.m_Protocol.FillConnectRedirectFields(connect, sizeof(connect) - 1), STATUS_BUFFER_TOO_SMALL);
}

// A settings store that fails never keeps the link from connecting: the
// protocol goes on with what it has.
TEST(RedirectProtocolTest, SettingsFailuresNeverBlockConnecting)
{
    MemoryLinkSettings settings;
    RedirectProtocolFixture f(&settings);
    settings.FailReads(STATUS_DATA_ERROR);
    settings.FailWrites(STATUS_DATA_ERROR);
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS);
    EXPECT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointUnknown);
    EXPECT_EQ(f.m_Protocol.GetFallbackThreshold(), 1800u);
    EXPECT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
    EXPECT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointKnown);
    EXPECT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
    EXPECT_FALSE(f.m_Protocol.ReadAndClearRestartRequest());
}

// CI readable but not writable: the session is used, and no restart is asked
// for, since the sensor would come back to the CI still stored.
TEST(RedirectProtocolTest, UnwritableCiAsksForNoRestart)
{
    MemoryLinkSettings settings;
    RedirectProtocolFixture f(&settings);
    const ULONG stored = 11;
    ASSERT_EQ(settings.Write(&SettingsKey::CloudId, &stored, sizeof(stored)), STATUS_SUCCESS);
    f.m_Protocol.SetFallbackPermission(TRUE);
    const ULONG64 cutm = 0;
    ASSERT_EQ(settings.Write(&SettingsKey::CloudSelectionTimeLimit, &cutm, sizeof(cutm)), STATUS_SUCCESS);
    ASSERT_EQ(f.m_Protocol.InitializeRedirectProtocol(), STATUS_SUCCESS);
    LONG64 wait = 0;
    f.m_Protocol.HandleConnectResult(kConnectFailed, &wait);
    ASSERT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointFallback);
    ASSERT_EQ(f.ActiveCloudId(), 22);

    settings.FailWrites(STATUS_DATA_ERROR);
    EXPECT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
    EXPECT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointKnown);
    EXPECT_FALSE(f.m_Protocol.ReadAndClearRestartRequest());

    // Once it can be written, a session elsewhere restarts the sensor.
    settings.FailWrites(STATUS_SUCCESS);
    f.m_Protocol.HandleConnectResult(kConnectFailed, &wait);
    ASSERT_EQ(f.m_Protocol.GetState(), RedirectStateEndpointFallback);
    EXPECT_EQ(f.m_Protocol.HandleMessageEstablished(), STATUS_SUCCESS);
    EXPECT_TRUE(f.m_Protocol.ReadAndClearRestartRequest());
}

TEST(RedirectProtocolTest, NoEndpointsFailsInitialisation)
{
    qv::testing::TempRoot root;
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    CommsConfigurations configs;
    CommsRecordBuilder builder;
    const auto &record = builder.Build();
    ASSERT_EQ(configs.Parse(record.data(), static_cast<ULONG>(record.size())), STATUS_SUCCESS);
    BackoffTimeCalculator backoff;
    ASSERT_EQ(backoff.Initialize(ConnectBackoffParameters(kCommsTimings)), STATUS_SUCCESS);
    EndpointSelector selector(&configs, &backoff);
    RedirectProtocol protocol(&configs, &backoff, &selector);
    EXPECT_EQ(protocol.InitializeRedirectProtocol(), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(protocol.GetState(), RedirectStateEndpointUnknown);
    LONG64 wait = 0;
    EXPECT_EQ(selector.NextEndpoint(&wait), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector.NextEndpoint(nullptr), STATUS_INVALID_PARAMETER);
    SimpleStoreClose();
}

} // namespace
