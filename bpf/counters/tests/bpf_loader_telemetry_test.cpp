// The loader's telemetry: the arrays published under "BPF", the user-mode
// drop count by message kind, the refresh from the object's counters and the
// ring-buffer configuration values.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "health/telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"

namespace {

// The loader's telemetry reaches health through the installed services.
class TelemetryServicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_Installed.emplace(QvInstallTelemetryServices, GetTelemetryServices()); }
    void TearDown() override { m_Installed.reset(); }

private:
    std::optional<qv::testing::InstalledService<ITelemetryServices>> m_Installed;
};

[[maybe_unused]] const ::testing::Environment *const kTelemetryServices =
    ::testing::AddGlobalTestEnvironment(new TelemetryServicesEnvironment);

std::u16string NameOf(ITelemetryCounterArray *array)
{
    const ReferencedUnicodeString *name = array->GetName();
    return std::u16string(name->m_String.Buffer, name->m_String.Length / 2);
}

// Array name -> counter count of everything published on the controller.
std::map<std::u16string, ULONG> Published(ITelemetryController *controller)
{
    std::map<std::u16string, ULONG> arrays;
    CounterArrayList list;
    EXPECT_EQ(EnumerateCounterArrays(static_cast<TelemetryController *>(controller), &list), STATUS_SUCCESS);
    ITelemetryCounterArray *entry = nullptr;
    while (list.Next(&entry)) {
        arrays[NameOf(entry)] = entry->GetCounterCount();
    }
    if (entry != nullptr) {
        entry->Release();
    }
    return arrays;
}

LONG64 ValueNamed(ITelemetryController *controller, const std::u16string &arrayName, const std::u16string &counter)
{
    LONG64 found = -1;
    CounterArrayList list;
    EXPECT_EQ(EnumerateCounterArrays(static_cast<TelemetryController *>(controller), &list), STATUS_SUCCESS);
    ITelemetryCounterArray *entry = nullptr;
    while (list.Next(&entry)) {
        if (NameOf(entry) != arrayName) {
            continue;
        }
        for (ULONG i = 0; i < entry->GetCounterCount(); ++i) {
            LONG64 value = 0;
            ReferencedValue key{};
            EXPECT_EQ(entry->GetCounter(i, &value, &key), STATUS_SUCCESS);
            if (ReferencedUnicodeString *text = ReferencedValueGetString(&key)) {
                if (std::u16string(text->m_String.Buffer, text->m_String.Length / 2) == counter) {
                    found = value;
                }
            }
            ReferencedValueClear(&key);
        }
    }
    if (entry != nullptr) {
        entry->Release();
    }
    return found;
}

TEST(BpfLoaderTelemetryTest, PublishesTheNineArraysUnderBpf)
{
    BpfLoaderTelemetry telemetry;
    ASSERT_EQ(telemetry.Create(6, 0x800000), STATUS_SUCCESS);
    ITelemetryController *controller = telemetry.Controller();
    ASSERT_NE(controller, nullptr);
    const std::map<std::u16string, ULONG> expected = {
        {u"BPF Messages Dropped", 60}, {u"BPF Messages Ratelimited", 60}, {u"Dropped Messages Recovered", 60},
        {u"UM Messages Dropped", 60},  {u"Messages Sent", 60},            {u"Errors", 101},
        {u"Stats", 49},                {u"Ringbuffer Usage", 6},          {u"Ringbuffer Configuration", 2},
    };
    EXPECT_EQ(Published(controller), expected);
    EXPECT_EQ(ValueNamed(controller, u"Ringbuffer Configuration", u"Ringbuffer Count"), 6);
    EXPECT_EQ(ValueNamed(controller, u"Ringbuffer Configuration", u"Ringbuffer Size"), 0x800000);
}

// What the event source counts when it has to drop a record it received.
TEST(BpfLoaderTelemetryTest, UmMessagesDroppedCountsPerKindAndIgnoresUnknownKinds)
{
    BpfLoaderTelemetry telemetry;
    // Before Create nothing is counted and nothing breaks.
    telemetry.CountUmMessageDropped(0);
    ASSERT_EQ(telemetry.Create(2, 0x400000), STATUS_SUCCESS);
    const struct {
        ULONG Kind;
        int Times;
    } cases[] = {{SARNEL_MSG_EXEC, 3}, {SARNEL_MSG_EXIT, 1}, {59, 2}, {60, 4}, {0xFFFFFFFF, 1}};
    for (const auto &c : cases) {
        for (int i = 0; i < c.Times; ++i) {
            telemetry.CountUmMessageDropped(c.Kind);
        }
    }
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, SARNEL_MSG_EXEC), 3);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, SARNEL_MSG_EXIT), 1);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, 59), 2);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, 1), 0);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, 60), 0);
    // Only the user-mode array moved.
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_MESSAGES_DROPPED, SARNEL_MSG_EXEC), 0);
    // Readers see it under its kind's name.
    EXPECT_EQ(ValueNamed(telemetry.Controller(), u"UM Messages Dropped", u"SARNEL_MSG_EXEC"), 3);
}

TEST(BpfLoaderTelemetryTest, RefreshCopiesTheObjectCounters)
{
    BpfLoaderTelemetry telemetry;
    ASSERT_EQ(telemetry.Create(4, 0x400000), STATUS_SUCCESS);
    struct telemetry counters {};
    for (ULONG i = 0; i < SARNEL_MSG_MAX; ++i) {
        counters.drops[i] = 1000 + i;
        counters.ratelimited[i] = 2000 + i;
        counters.sent[i] = 3000 + i;
    }
    for (ULONG i = 0; i < BPF_ERR_MAX; ++i) {
        counters.errors[i] = 4000 + i;
    }
    for (ULONG i = 0; i < BPF_STATS_COUNTER_MAX; ++i) {
        counters.stats[i] = 5000 + i;
    }
    telemetry.CountUmMessageDropped(7);
    telemetry.Refresh(&counters);
    for (ULONG i = 0; i < SARNEL_MSG_MAX; ++i) {
        EXPECT_EQ(telemetry.Get(BPF_COUNTER_MESSAGES_DROPPED, i), 1000 + i);
        EXPECT_EQ(telemetry.Get(BPF_COUNTER_MESSAGES_RATELIMITED, i), 2000 + i);
        EXPECT_EQ(telemetry.Get(BPF_COUNTER_MESSAGES_SENT, i), 3000 + i);
    }
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_ERRORS, 0), 4000);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_ERRORS, 100), 4100);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_STATS, 48), 5048);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_UM_MESSAGES_DROPPED, 7), 1) << "the refresh leaves user-mode counts alone";

    // Ring usage by ring index; a ring past the count is ignored.
    telemetry.SetRingUsage(0, 111);
    telemetry.SetRingUsage(3, 333);
    telemetry.SetRingUsage(4, 444);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_RINGBUFFER_USAGE, 0), 111);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_RINGBUFFER_USAGE, 3), 333);
    EXPECT_EQ(telemetry.Get(BPF_COUNTER_RINGBUFFER_USAGE, 4), 0);
}

TEST(BpfLoaderTelemetryTest, DisposeAndFailuresLeaveNoBlocks)
{
    qv::testing::PoolCounters pool;
    {
        BpfLoaderTelemetry telemetry;
        ASSERT_EQ(telemetry.Create(3, 0x400000), STATUS_SUCCESS);
        // A second Create starts over rather than leaking the first set.
        ASSERT_EQ(telemetry.Create(3, 0x400000), STATUS_SUCCESS);
        telemetry.Dispose();
        EXPECT_EQ(telemetry.Controller(), nullptr);
        telemetry.CountUmMessageDropped(1); // after Dispose: nothing
    }
    for (ULONG tag : std::initializer_list<ULONG>{QV_TAG_TELEMETRY_CHUNK, QV_TAG_TELEMETRY_CONTROLLER, QV_TAG_TELEMETRY_NAME,
                      QV_TAG_TELEMETRY_NODE, QV_TAG_BPF_TELEMETRY_VALUES}) {
        EXPECT_EQ(pool.Objects(tag), 0) << "pool tag index " << tag;
    }
}

} // namespace
