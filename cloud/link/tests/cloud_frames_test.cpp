// The cloud link's frames: ConnectV3 byte by byte, the handshake's answers,
// the handshake receive, the steady-state checks of received frames and the
// reader that cuts them out of the stream.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/link/cloud_frames.h"
#include "cloud/link/comms_timings.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/fake_comms_clock.h"
#include "cloud/testing/feeding_socket.h"
#include "cloud/testing/memory_link_settings.h"
#include "sensor/stores/settings_store.h"

namespace {

using qv::testing::CommsRecordBuilder;
using qv::testing::FakeCommsClock;
using qv::testing::FeedingSocket;
using qv::testing::MemoryLinkSettings;
using Bytes = std::vector<UCHAR>;

class FirstRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override { return 0; }
};

// A redirect protocol over two endpoints (CloudId 1 and 2) in memory.
struct Protocol {
    Protocol()
    {
        for (USHORT id : {1, 2}) {
            CommsRecordBuilder::Endpoint endpoint;
            endpoint.CloudId = id;
            builder.Add(endpoint);
        }
        builder.Build();
        EXPECT_EQ(configs.Parse(builder.Data(), builder.Size()), STATUS_SUCCESS);
        EXPECT_EQ(backoff.Initialize(ConnectBackoffParameters(kCommsTimings)), STATUS_SUCCESS);
    }

    FirstRandom random;
    CommsRecordBuilder builder;
    CommsConfigurations configs{&random};
    BackoffTimeCalculator backoff;
    EndpointSelector selector{&configs, &backoff};
    MemoryLinkSettings settings;
    FakeCommsClock clock;
    RedirectProtocol redirect{&configs, &backoff, &selector, &settings, &clock};
    UCHAR agentId[16] = {};
    CLOUD_HANDSHAKE_TARGET Target() { return {agentId, &settings, &redirect}; }
};

Bytes Header(UCHAR type, USHORT version, ULONG total)
{
    Bytes frame(total < 8 ? 8 : total);
    frame[0] = 0x8F;
    frame[1] = type;
    CloudWriteBe16(frame.data() + 2, version);
    CloudWriteBe32(frame.data() + 4, total);
    return frame;
}

Bytes Established(UCHAR state, USHORT version = 1, ULONG total = 25)
{
    Bytes frame = Header(2, version, total);
    if (frame.size() > 8) {
        frame[8] = state;
    }
    for (size_t i = 9; i < frame.size(); ++i) {
        frame[i] = static_cast<UCHAR>(0xA0 + i);
    }
    return frame;
}

Bytes Redirect(USHORT version, USHORT cloudId, UCHAR reason)
{
    Bytes frame = Header(8, version, version == 1 ? 26 : 32);
    for (int i = 0; i < 16; ++i) {
        frame[8 + i] = static_cast<UCHAR>(0x10 + i);
    }
    CloudWriteBe16(frame.data() + 24, cloudId);
    if (version == 2) {
        frame[26] = reason;
    }
    return frame;
}

TEST(CloudFramesTest, ConnectOfAFreshSensor)
{
    Protocol p;
    ASSERT_EQ(p.redirect.InitializeRedirectProtocol(), STATUS_SUCCESS);
    CONNECT_IDENTITY identity{};
    for (int i = 0; i < 16; ++i) {
        identity.BootId[i] = static_cast<UCHAR>(0xB0 + i);
    }
    UCHAR message[CONNECT_MESSAGE_SIZE];
    ASSERT_EQ(CloudBuildConnectMessage(&identity, &p.redirect, message), STATUS_SUCCESS);

    UCHAR expected[CONNECT_MESSAGE_SIZE] = {0x8F, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x6F};
    for (int i = 0; i < 16; ++i) {
        expected[56 + i] = static_cast<UCHAR>(0xB0 + i);
    }
    expected[99] = 0x07;  // capability word 7, no reason
    expected[110] = 0x03; // trailer
    EXPECT_EQ(Bytes(message, message + sizeof(message)), Bytes(expected, expected + sizeof(expected)));
}

TEST(CloudFramesTest, ConnectCarriesIdentityAndRedirectFields)
{
    Protocol p;
    ASSERT_EQ(p.redirect.InitializeRedirectProtocol(), STATUS_SUCCESS);
    // A version-2 redirect to CloudId 2 with reason 3: state Redirected.
    const Bytes redirect = Redirect(2, 2, 3);
    ASSERT_EQ(CloudHandleProtocolMessage(redirect.data(), static_cast<ULONG>(redirect.size()), p.Target()),
              STATUS_CLOUD_REDIRECTED);

    CONNECT_IDENTITY identity{};
    memset(identity.CustomerId, 0xC1, 16);
    memset(identity.HardwareId, 0x4D, 16);
    memset(identity.AgentId, 0xA6, 16);
    identity.ProvisioningToken = 0x0102030405060708ull;
    UCHAR message[CONNECT_MESSAGE_SIZE];
    ASSERT_EQ(CloudBuildConnectMessage(&identity, &p.redirect, message), STATUS_SUCCESS);
    EXPECT_EQ(message[8], 0xC1);
    EXPECT_EQ(message[23], 0xC1);
    EXPECT_EQ(message[24], 0x4D);
    EXPECT_EQ(message[40], 0xA6);
    EXPECT_EQ(CloudReadBe64(message + 72), 0x0102030405060708ull);
    EXPECT_EQ(memcmp(message + 80, redirect.data() + 8, 16), 0);
    EXPECT_EQ(CloudReadBe32(message + 96), 0x03000007u);
    EXPECT_EQ(CloudReadBe16(message + 100), 2);
    EXPECT_EQ(message[106], RedirectStateRedirected);
    EXPECT_EQ(CloudReadBe32(message + 107), 3u);
}

struct AnswerCase {
    const char *Name;
    Bytes Answer;
    NTSTATUS Expected;
    bool AgentChanged;
};

TEST(CloudFramesTest, HandshakeAnswers)
{
    const AnswerCase cases[] = {
        {"unchanged", Established(1), STATUS_SUCCESS, false},
        {"changed", Established(2), STATUS_SUCCESS, true},
        {"version 2 accepted as is", Established(2, 2), STATUS_SUCCESS, false},
        {"24 bytes", Established(1, 1, 24), STATUS_INVALID_BUFFER_SIZE, false},
        {"26 bytes", Established(1, 1, 26), STATUS_INVALID_BUFFER_SIZE, false},
        {"bad agent state", Established(3), STATUS_INVALID_PARAMETER, false},
        {"an event", Header(3, 1, 20), STATUS_EVENT_INDEX_OUT_OF_RANGE, false},
        {"connect echoed", Header(1, 3, 111), STATUS_EVENT_INDEX_OUT_OF_RANGE, false},
        {"redirect version 3", Header(8, 3, 32), STATUS_INVALID_PARAMETER, false},
        {"redirect v1", Redirect(1, 2, 0), STATUS_CLOUD_REDIRECTED, false},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Protocol p;
        ASSERT_EQ(p.redirect.InitializeRedirectProtocol(), STATUS_SUCCESS);
        EXPECT_EQ(CloudHandleProtocolMessage(c.Answer.data(), static_cast<ULONG>(c.Answer.size()), p.Target()),
                  c.Expected);
        ULONG length = 16;
        UCHAR stored[16] = {};
        const NTSTATUS read = p.settings.Read(&SettingsKey::AgentId, stored, &length);
        if (c.AgentChanged) {
            ASSERT_EQ(read, STATUS_SUCCESS);
            EXPECT_EQ(memcmp(stored, c.Answer.data() + 9, 16), 0);
            EXPECT_EQ(memcmp(p.agentId, c.Answer.data() + 9, 16), 0);
        } else {
            EXPECT_EQ(read, STATUS_NOT_FOUND);
        }
        // Only an accepted ESTABLISHED of version 1 tells the redirect protocol.
        const bool established = c.Expected == STATUS_SUCCESS && c.Answer[3] == 1;
        EXPECT_EQ(p.redirect.GetState() == RedirectStateEndpointKnown, established);
    }
}

TEST(CloudFramesTest, AgentIdThatCannotBePersistedFailsTheHandshake)
{
    Protocol p;
    ASSERT_EQ(p.redirect.InitializeRedirectProtocol(), STATUS_SUCCESS);
    p.settings.FailWrites(STATUS_ACCESS_DENIED);
    const Bytes answer = Established(2);
    EXPECT_EQ(CloudHandleProtocolMessage(answer.data(), static_cast<ULONG>(answer.size()), p.Target()),
              STATUS_ACCESS_DENIED);
}

TEST(CloudFramesTest, HandshakeReceive)
{
    struct Case {
        const char *Name;
        std::vector<std::string> Pieces;
        NTSTATUS Expected;
        ULONG Fill;
    };
    auto text = [](const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); };
    const Bytes established = Established(1);
    const Case cases[] = {
        {"whole", {text(established)}, STATUS_SUCCESS, 25},
        {"in pieces", {text(Bytes(established.begin(), established.begin() + 5)),
                       text(Bytes(established.begin() + 5, established.end()))},
         STATUS_SUCCESS, 25},
        {"total 8", {text(Header(2, 1, 8))}, STATUS_INVALID_FRAME_LENGTH, 0},
        {"total 0", {text(Header(2, 1, 0))}, STATUS_INVALID_FRAME_LENGTH, 0},
        {"beyond the buffer", {text(Header(2, 1, 65536))}, STATUS_BUFFER_TOO_SMALL, 0},
        {"closed in the header", {"\x8F\x02"}, STATUS_CONNECTION_DISCONNECTED, 0},
        {"closed in the payload", {text(Bytes(established.begin(), established.begin() + 12))},
         STATUS_CONNECTION_DISCONNECTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FeedingSocket socket(c.Pieces);
        CLOUD_SOCKET_BUFFER buffer{};
        ASSERT_EQ(CloudAllocateSocketBuffer(&buffer), STATUS_SUCCESS);
        LONG64 timeout = kCommsTimings.HandshakeTimeout;
        EXPECT_EQ(CloudReceiveProtocolMessage(&socket, &buffer, nullptr, &timeout), c.Expected);
        EXPECT_EQ(buffer.Fill, c.Fill);
        CloudFreeSocketBuffer(&buffer);
    }
    // A buffer with less room than the largest message is refused up front.
    FeedingSocket socket({std::string(established.begin(), established.end())});
    UCHAR small[64];
    CLOUD_SOCKET_BUFFER buffer{small, 0, sizeof(small), 0};
    EXPECT_EQ(CloudReceiveProtocolMessage(&socket, &buffer, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST(CloudFramesTest, SteadyStateChecks)
{
    struct Case {
        const char *Name;
        Bytes Frame;
        bool HeaderOk;
        bool LengthOk;
    };
    const Case cases[] = {
        {"ack", Header(4, 1, 16), true, true},
        {"event header only", Header(3, 1, 20), true, true},
        {"largest event", Header(3, 1, 65535), true, true},
        {"ack of 17", Header(4, 1, 17), true, false},
        {"event of 19", Header(3, 1, 19), true, false},
        {"event of 16", Header(3, 1, 16), true, false},
        {"length 15", Header(3, 1, 15), false, false},
        {"length 65536", Header(4, 1, 65536), false, false},
        {"version 2", Header(3, 2, 20), false, false},
        {"established", Header(2, 1, 25), false, false},
        {"redirect", Header(8, 1, 26), false, false},
        {"bad magic", [] {
             Bytes b = Header(3, 1, 20);
             b[0] = 0x8E;
             return b;
         }(),
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG total = 0;
        EXPECT_EQ(NT_SUCCESS(CloudCheckFrameHeader(c.Frame.data(), &total)), c.HeaderOk);
        if (c.HeaderOk) {
            EXPECT_EQ(total, CloudReadBe32(c.Frame.data() + 4));
            EXPECT_EQ(NT_SUCCESS(CloudCheckFrameLength(c.Frame.data(), total)), c.LengthOk);
        }
    }
}

// The steady state's reader hands out the frames of the stream whole and in
// order however the socket cuts it; a frame that fails the checks ends the
// stream as malformed, a stream that stops ends it as a failed receive.
TEST(CloudFramesTest, ReaderFramesOutOfAnyCutOfTheStream)
{
    Bytes ack = Header(4, 1, 16);
    CloudWriteBe64(ack.data() + 8, 0x1111);
    Bytes event = Header(3, 1, 300);
    for (size_t i = 8; i < event.size(); ++i) {
        event[i] = static_cast<UCHAR>(i * 7);
    }
    Bytes largest = Header(3, 1, CLOUD_FRAME_MAX_SIZE);
    largest.back() = 0x5A;
    std::vector<Bytes> frames = {ack, event, ack, largest, ack, event};
    std::string stream;
    for (const Bytes &f : frames) {
        stream.append(f.begin(), f.end());
    }
    // Each case cuts the stream into pieces at these sizes, repeated; 0 is a
    // piece with nothing available yet.
    struct Cut {
        const char *Name;
        std::vector<size_t> Sizes;
    };
    const Cut cuts[] = {
        {"whole receives", {SOCKET_RECEIVE_BUFFER_SIZE}},
        {"one byte at a time", {1}},
        {"headers split", {3, 0, 5, 9}},
        {"frame boundaries", {16, 300, 16}},
        {"nothing yet between", {0, 7000}},
    };
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.Name);
        std::vector<std::string> pieces;
        for (size_t at = 0, k = 0; at < stream.size(); ++k) {
            const size_t size = std::min(cut.Sizes[k % cut.Sizes.size()], stream.size() - at);
            pieces.push_back(stream.substr(at, size));
            at += size;
        }
        FeedingSocket socket(pieces);
        CloudFrameReader reader;
        ASSERT_EQ(reader.Allocate(), STATUS_SUCCESS);
        for (const Bytes &expected : frames) {
            const UCHAR *frame = nullptr;
            ULONG total = 0;
            bool malformed = true;
            ASSERT_EQ(reader.Next(&socket, nullptr, &frame, &total, &malformed), STATUS_SUCCESS);
            EXPECT_FALSE(malformed);
            ASSERT_EQ(total, expected.size());
            EXPECT_EQ(Bytes(frame, frame + total), expected);
        }
        // The peer closed: a failed receive, not a malformed frame.
        const UCHAR *frame = nullptr;
        ULONG total = 0;
        bool malformed = true;
        EXPECT_EQ(reader.Next(&socket, nullptr, &frame, &total, &malformed), STATUS_CONNECTION_DISCONNECTED);
        EXPECT_FALSE(malformed);
        EXPECT_EQ(frame, nullptr);
    }

    struct Ending {
        const char *Name;
        std::string Tail;
        bool TimeOut;
        NTSTATUS Status;
        bool Malformed;
    };
    const std::string ackText(ack.begin(), ack.end());
    const Bytes badVersion = Header(3, 2, 20);
    const Bytes longAck = Header(4, 1, 17);
    const Ending endings[] = {
        {"a bad header, its body never sent", std::string(badVersion.begin(), badVersion.begin() + 8), false,
         STATUS_DATA_ERROR, true},
        {"an acknowledgement of 17 bytes", std::string(longAck.begin(), longAck.end()), false, STATUS_DATA_ERROR, true},
        {"the peer closes within a frame", ackText.substr(0, 11), false, STATUS_CONNECTION_DISCONNECTED, false},
        {"the wait for the rest times out", ackText.substr(0, 11), true, STATUS_TIMEOUT, false},
    };
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.Name);
        FeedingSocket socket({ackText, ending.Tail}, ending.TimeOut);
        CloudFrameReader reader;
        ASSERT_EQ(reader.Allocate(), STATUS_SUCCESS);
        const UCHAR *frame = nullptr;
        ULONG total = 0;
        bool malformed = true;
        ASSERT_EQ(reader.Next(&socket, nullptr, &frame, &total, &malformed), STATUS_SUCCESS);
        EXPECT_EQ(total, CLOUD_ACK_SIZE);
        EXPECT_EQ(reader.Next(&socket, nullptr, &frame, &total, &malformed), ending.Status);
        EXPECT_EQ(malformed, ending.Malformed);
        EXPECT_EQ(frame, nullptr);
    }
}

// The link takes the acknowledgements already received together: the
// reader says one is next only when the buffer holds it whole and Next
// would pass it, never for an event, a part or a frame that fails the checks.
TEST(CloudFramesTest, ReaderHoldsAckOnlyForAWholeGoodAcknowledgement)
{
    Bytes ack = Header(4, 1, 16);
    CloudWriteBe64(ack.data() + 8, 0x2222);
    const Bytes event = Header(3, 1, 40);
    const Bytes badVersion = Header(4, 2, 16);
    const Bytes longAck = Header(4, 1, 17);
    const Bytes shortEvent = Header(3, 1, 16); // an acknowledgement's length, an event's word
    const std::string ackText(ack.begin(), ack.end());
    const std::string eventText(event.begin(), event.end());
    struct Step {
        ULONG Total;     // of the frame Next gives
        bool HoldsAfter; // HoldsAck after it
    };
    struct Case {
        const char *Name;
        std::vector<std::string> Pieces;
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {"two acknowledgements, an event, a cut one",
         {ackText + ackText + eventText + ackText.substr(0, 11), ackText.substr(11)},
         {{16, true}, {16, false}, {40, false}, {16, false}}},
        {"an event before an acknowledgement", {eventText + ackText}, {{40, true}, {16, false}}},
        {"a bad version next", {ackText + std::string(badVersion.begin(), badVersion.end())}, {{16, false}}},
        {"an acknowledgement of 17 bytes next", {ackText + std::string(longAck.begin(), longAck.end())}, {{16, false}}},
        {"an event of 16 bytes next", {ackText + std::string(shortEvent.begin(), shortEvent.end())}, {{16, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FeedingSocket socket(c.Pieces);
        CloudFrameReader reader;
        ASSERT_EQ(reader.Allocate(), STATUS_SUCCESS);
        EXPECT_FALSE(reader.HoldsAck()); // nothing received yet
        for (const Step &step : c.Steps) {
            const UCHAR *frame = nullptr;
            ULONG total = 0;
            bool malformed = true;
            ASSERT_EQ(reader.Next(&socket, nullptr, &frame, &total, &malformed), STATUS_SUCCESS);
            EXPECT_EQ(total, step.Total);
            EXPECT_EQ(reader.HoldsAck(), step.HoldsAfter);
        }
    }
}

TEST(CloudFramesTest, EventAndAckHeaders)
{
    UCHAR frame[20];
    memset(frame, 0xEE, sizeof(frame));
    CloudWriteEventHeader(frame, 0x1234, 0x3080028E);
    const UCHAR expected[20] = {0x8F, 0x03, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34, 0xEE, 0xEE,
                                0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x30, 0x80, 0x02, 0x8E};
    EXPECT_EQ(memcmp(frame, expected, sizeof(frame)), 0);

    UCHAR ack[CLOUD_ACK_SIZE];
    CloudWriteAck(ack, 0x0000000000000231ull);
    const UCHAR expectedAck[16] = {0x8F, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x31};
    EXPECT_EQ(memcmp(ack, expectedAck, sizeof(ack)), 0);
}

// The tests run the link on scaled timings: each interval must be divided in
// its own place (the copy lists the fields by position) and the policy kept.
TEST(CloudFramesTest, ScaledTimingsDivideEachIntervalInPlace)
{
    const CommsTimings distinct{-1000, -2000, 1, -3000, -4000, -5000, -6000, -7000, -8000, -9000};
    struct Field {
        const char *Name;
        LONG64 CommsTimings::*Member;
    };
    const Field fields[] = {
        {"connect initial", &CommsTimings::ConnectInitialTimeout},
        {"connect maximum", &CommsTimings::ConnectMaximumTimeout},
        {"handshake", &CommsTimings::HandshakeTimeout},
        {"retransmit initial", &CommsTimings::RetransmitInitialTimeout},
        {"retransmit maximum", &CommsTimings::RetransmitMaximumTimeout},
        {"idle", &CommsTimings::IdleWait},
        {"coalescing", &CommsTimings::CoalescingWait},
        {"stream send", &CommsTimings::StreamSendInterval},
        {"drop report", &CommsTimings::DropReportInterval},
    };
    for (LONG64 divisor : {1, 10, 100}) {
        const CommsTimings scaled = distinct.Scaled(divisor);
        for (const Field &field : fields) {
            EXPECT_EQ(scaled.*field.Member, distinct.*field.Member / divisor) << field.Name << " / " << divisor;
        }
        EXPECT_EQ(scaled.ConnectBackoffPolicy, distinct.ConnectBackoffPolicy) << divisor;
    }
}

} // namespace
