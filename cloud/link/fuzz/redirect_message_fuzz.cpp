// Redirect messages from the cloud, fed to the redirect protocol in each of
// its five states. Whatever the bytes, the protocol either moves to
// Redirected with the message's target active, or refuses and stays where it
// was.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cloud/link/redirect_protocol.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/fake_comms_clock.h"
#include "cloud/testing/memory_link_settings.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/stores/settings_store.h"

namespace {

constexpr USHORT kCloudIds[] = {1, 2, 0x8F08};

class FirstRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override { return 0; }
};

struct Protocol {
    Protocol()
    {
        qv::testing::CommsRecordBuilder builder;
        for (USHORT id : kCloudIds) {
            qv::testing::CommsRecordBuilder::Endpoint endpoint;
            endpoint.CloudId = id;
            builder.Add(endpoint);
        }
        const auto &record = builder.Build();
        QV_FUZZ_CHECK(Configs.Parse(record.data(), static_cast<ULONG>(record.size())) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Backoff.Initialize(ConnectBackoffParameters(kCommsTimings)) == STATUS_SUCCESS);
    }

    void StoreCloudId(ULONG id) { Settings.Write(&SettingsKey::CloudId, &id, sizeof(id)); }

    USHORT Active()
    {
        CloudEndpointConfig *entry = nullptr;
        QV_FUZZ_CHECK(NT_SUCCESS(Configs.GetActiveConfig(&entry)));
        const USHORT id = entry->GetCloudId();
        entry->Release();
        return id;
    }

    // Drives the protocol into the state through its own inputs.
    void Enter(RedirectState state)
    {
        static const uint8_t kRedirectToTwo[32] = {0x8F, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20, 0, 0, 0, 0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0x00, 0x02};
        LONG64 wait = 0;
        switch (state) {
        case RedirectStateEndpointUnknown:
            Redirect.InitializeRedirectProtocol();
            break;
        case RedirectStateRedirected:
        case RedirectStateRedirectFailing:
            Redirect.InitializeRedirectProtocol();
            QV_FUZZ_CHECK(Redirect.HandleRedirectMessage(kRedirectToTwo, sizeof(kRedirectToTwo)) ==
                          STATUS_CLOUD_REDIRECTED);
            if (state == RedirectStateRedirectFailing) {
                Redirect.HandleConnectResult(STATUS_CLOUD_REDIRECTED, &wait);
                Redirect.HandleConnectResult(STATUS_UNSUCCESSFUL, &wait);
            }
            break;
        case RedirectStateEndpointKnown:
        case RedirectStateEndpointFallback: {
            StoreCloudId(1);
            const ULONG64 cutm = 0;
            Settings.Write(&SettingsKey::CloudSelectionTimeLimit, &cutm, sizeof(cutm));
            Redirect.SetFallbackPermission(TRUE);
            Redirect.InitializeRedirectProtocol();
            if (state == RedirectStateEndpointFallback) {
                Redirect.HandleConnectResult(STATUS_UNSUCCESSFUL, &wait);
            }
            break;
        }
        }
        QV_FUZZ_CHECK(Redirect.GetState() == state);
    }

    FirstRandom Random;
    CommsConfigurations Configs{&Random};
    BackoffTimeCalculator Backoff;
    EndpointSelector Selector{&Configs, &Backoff};
    qv::testing::MemoryLinkSettings Settings;
    qv::testing::FakeCommsClock Clock;
    RedirectProtocol Redirect{&Configs, &Backoff, &Selector, &Settings, &Clock};
};

USHORT TargetOf(const uint8_t *data, size_t size)
{
    return size >= 26 ? static_cast<USHORT>(data[24] << 8 | data[25]) : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024) {
        return 0;
    }
    for (RedirectState state : {RedirectStateEndpointUnknown, RedirectStateRedirected, RedirectStateRedirectFailing,
                                RedirectStateEndpointKnown, RedirectStateEndpointFallback}) {
        Protocol protocol;
        protocol.Enter(state);
        const USHORT activeBefore = protocol.Active();
        UCHAR connectBefore[CONNECT_MESSAGE_SIZE] = {};
        QV_FUZZ_CHECK(protocol.Redirect.FillConnectRedirectFields(connectBefore, sizeof(connectBefore)) ==
                      STATUS_SUCCESS);

        // An exact copy, so that reads past the input's end are seen.
        uint8_t *message = size == 0 ? nullptr : new uint8_t[size];
        if (size != 0) {
            memcpy(message, data, size);
        }
        const NTSTATUS status = protocol.Redirect.HandleRedirectMessage(message, static_cast<ULONG>(size));
        delete[] message;

        UCHAR connect[CONNECT_MESSAGE_SIZE] = {};
        QV_FUZZ_CHECK(protocol.Redirect.FillConnectRedirectFields(connect, sizeof(connect)) == STATUS_SUCCESS);
        if (status == STATUS_CLOUD_REDIRECTED) {
            QV_FUZZ_CHECK(state == RedirectStateEndpointUnknown || state == RedirectStateEndpointKnown ||
                          state == RedirectStateEndpointFallback);
            QV_FUZZ_CHECK(protocol.Redirect.GetState() == RedirectStateRedirected);
            QV_FUZZ_CHECK(protocol.Active() == TargetOf(data, size));
            QV_FUZZ_CHECK(memcmp(connect + CONNECT_REDIRECT_TOKEN, data + 8, REDIRECT_TOKEN_SIZE) == 0);
            QV_FUZZ_CHECK(protocol.Redirect.GetRedirectReason() <= REDIRECT_REASON_MAX);
        } else {
            QV_FUZZ_CHECK(!NT_SUCCESS(status));
            QV_FUZZ_CHECK(protocol.Redirect.GetState() == state);
            if (status == STATUS_REDIRECTED_TO_KNOWN_CLOUD) {
                QV_FUZZ_CHECK(state == RedirectStateEndpointFallback);
                QV_FUZZ_CHECK(protocol.Active() == 1);
            } else {
                QV_FUZZ_CHECK(protocol.Active() == activeBefore);
                // A refused redirect leaves the connect message as it was.
                QV_FUZZ_CHECK(memcmp(connect, connectBefore, sizeof(connect)) == 0);
            }
        }
    }
    return 0;
}
