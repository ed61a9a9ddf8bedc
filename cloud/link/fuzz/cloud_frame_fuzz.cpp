// The cloud's side of the link as the sensor reads it: the input is a byte
// stream from the peer. The handshake reads one answer from it and handles it;
// the steady-state checks read frames until one fails. Whatever the bytes, a
// handshake either succeeds, is redirected, or fails without changing the
// agent id; every frame that passes the checks has a length its type allows,
// and the steady state's reader cuts the same frames out of the stream.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/link/cloud_frames.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/fake_comms_clock.h"
#include "cloud/testing/feeding_socket.h"
#include "cloud/testing/memory_link_settings.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/stores/settings_store.h"

namespace {

class FirstRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override { return 0; }
};

struct Protocol {
    Protocol()
    {
        qv::testing::CommsRecordBuilder builder;
        for (USHORT id : {1, 2}) {
            qv::testing::CommsRecordBuilder::Endpoint endpoint;
            endpoint.CloudId = id;
            builder.Add(endpoint);
        }
        const auto &record = builder.Build();
        QV_FUZZ_CHECK(Configs.Parse(record.data(), static_cast<ULONG>(record.size())) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Backoff.Initialize(ConnectBackoffParameters(kCommsTimings)) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Redirect.InitializeRedirectProtocol() == STATUS_SUCCESS);
    }

    FirstRandom Random;
    CommsConfigurations Configs{&Random};
    BackoffTimeCalculator Backoff;
    EndpointSelector Selector{&Configs, &Backoff};
    qv::testing::MemoryLinkSettings Settings;
    qv::testing::FakeCommsClock Clock;
    RedirectProtocol Redirect{&Configs, &Backoff, &Selector, &Settings, &Clock};
};

void Handshake(const uint8_t *data, size_t size)
{
    Protocol protocol;
    qv::testing::FeedingSocket socket({std::string(reinterpret_cast<const char *>(data), size)});
    CLOUD_SOCKET_BUFFER buffer{};
    QV_FUZZ_CHECK(CloudAllocateSocketBuffer(&buffer) == STATUS_SUCCESS);
    NTSTATUS status = CloudReceiveProtocolMessage(&socket, &buffer, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(buffer.Fill == 0);
        CloudFreeSocketBuffer(&buffer);
        return;
    }
    QV_FUZZ_CHECK(buffer.Fill == CloudReadBe32(buffer.Data + 4) && buffer.Fill > CLOUD_FRAME_HEADER_SIZE);
    // An exact copy, so that reads past the message's end are seen.
    auto *message = new UCHAR[buffer.Fill];
    memcpy(message, buffer.Data, buffer.Fill);
    UCHAR agentId[16] = {};
    status = CloudHandleProtocolMessage(message, buffer.Fill, {agentId, &protocol.Settings, &protocol.Redirect});
    const USHORT word = CloudReadBe16(message);
    ULONG length = sizeof(agentId);
    UCHAR stored[16];
    const bool persisted = NT_SUCCESS(protocol.Settings.Read(&SettingsKey::AgentId, stored, &length));
    if (status == STATUS_CLOUD_REDIRECTED) {
        QV_FUZZ_CHECK(word == CLOUD_WORD_REDIRECT);
        QV_FUZZ_CHECK(protocol.Redirect.GetState() == RedirectStateRedirected);
    } else if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(word == CLOUD_WORD_ESTABLISHED);
        if (persisted) {
            QV_FUZZ_CHECK(buffer.Fill == CLOUD_ESTABLISHED_SIZE && message[8] == ESTABLISHED_AGENT_ID_CHANGED);
            QV_FUZZ_CHECK(memcmp(stored, message + 9, 16) == 0 && memcmp(agentId, stored, 16) == 0);
        }
    } else {
        QV_FUZZ_CHECK(!persisted);
        QV_FUZZ_CHECK(protocol.Redirect.GetState() == RedirectStateEndpointUnknown);
    }
    delete[] message;
    CloudFreeSocketBuffer(&buffer);
}

// The frames the exact reads find, as the checks see them; then the reader
// must hand out the same frames and end the same way, however the stream is
// cut (the piece size comes from the first byte).
void SteadyState(const uint8_t *data, size_t size)
{
    const std::string stream(reinterpret_cast<const char *>(data), size);
    qv::testing::FeedingSocket exact({stream});
    static UCHAR frame[CLOUD_FRAME_MAX_SIZE];
    std::vector<std::string> frames;
    bool malformed = false;
    for (;;) {
        if (!NT_SUCCESS(exact.ReceiveExact(frame, CLOUD_FRAME_HEADER_SIZE, nullptr, nullptr))) {
            break;
        }
        ULONG total = 0;
        if (!NT_SUCCESS(CloudCheckFrameHeader(frame, &total))) {
            malformed = true;
            break;
        }
        QV_FUZZ_CHECK(total >= CLOUD_ACK_SIZE && total <= CLOUD_FRAME_MAX_SIZE);
        if (!NT_SUCCESS(exact.ReceiveExact(frame + CLOUD_FRAME_HEADER_SIZE,
                                           static_cast<LONG>(total - CLOUD_FRAME_HEADER_SIZE), nullptr, nullptr))) {
            break;
        }
        if (!NT_SUCCESS(CloudCheckFrameLength(frame, total))) {
            malformed = true;
            break;
        }
        const USHORT word = CloudReadBe16(frame);
        QV_FUZZ_CHECK((word == CLOUD_WORD_ACK && total == CLOUD_ACK_SIZE) ||
                      (word == CLOUD_WORD_EVENT && total >= CLOUD_EVENT_HEADER_SIZE));
        frames.emplace_back(reinterpret_cast<const char *>(frame), total);
    }

    const size_t cut = size == 0 ? 1 : size_t{data[0]} * 37 % 4096 + 1;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < size; at += cut) {
        pieces.push_back(stream.substr(at, cut));
    }
    qv::testing::FeedingSocket socket(pieces);
    CloudFrameReader reader;
    QV_FUZZ_CHECK(reader.Allocate() == STATUS_SUCCESS);
    for (const std::string &expected : frames) {
        const UCHAR *got = nullptr;
        ULONG total = 0;
        bool bad = true;
        QV_FUZZ_CHECK(reader.Next(&socket, nullptr, &got, &total, &bad) == STATUS_SUCCESS && !bad);
        QV_FUZZ_CHECK(total == expected.size() && memcmp(got, expected.data(), total) == 0);
    }
    const UCHAR *got = nullptr;
    ULONG total = 0;
    bool bad = false;
    QV_FUZZ_CHECK(!NT_SUCCESS(reader.Next(&socket, nullptr, &got, &total, &bad)) && got == nullptr);
    QV_FUZZ_CHECK(bad == malformed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000) {
        return 0;
    }
    Handshake(data, size);
    SteadyState(data, size);
    return 0;
}
