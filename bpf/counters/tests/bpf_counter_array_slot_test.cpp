#include <gtest/gtest.h>

#include <string>

#include "bpf/counters/bpf_counter_array_slot.h"
#include "bpf/shared/bpf_names.h"
#include "health/telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"

namespace {

UNICODE_STRING Text(const char16_t *text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

std::u16string KeyText(ITelemetryCounterArray *array, ULONG index)
{
    LONG64 value = 0;
    ReferencedValue key{};
    EXPECT_EQ(array->GetCounter(index, &value, &key), STATUS_SUCCESS);
    ReferencedUnicodeString *string = ReferencedValueGetString(&key);
    std::u16string text = string != nullptr ? std::u16string(string->m_String.Buffer, string->m_String.Length / 2)
                                            : u"<not text>";
    ReferencedValueClear(&key);
    return text;
}

ULONG64 KeyNumber(ITelemetryCounterArray *array, ULONG index)
{
    LONG64 value = 0;
    ReferencedValue key{};
    EXPECT_EQ(array->GetCounter(index, &value, &key), STATUS_SUCCESS);
    EXPECT_EQ(key.m_Type, REFERENCED_VALUE_INTEGER);
    const ULONG64 number = key.m_Value;
    ReferencedValueClear(&key);
    return number;
}

class BpfCounterArraySlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UNICODE_STRING name = Text(u"BPF");
        ASSERT_EQ(Telemetry::MakeTelemetryController(&name, &m_Controller), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Slot.Release();
        if (m_Controller != nullptr) {
            m_Controller->Deactivate();
            m_Controller->Release();
        }
    }

    bool Published(ITelemetryCounterArray *array)
    {
        CounterArrayList list;
        EXPECT_EQ(EnumerateCounterArrays(m_Controller, &list), STATUS_SUCCESS);
        ITelemetryCounterArray *entry = nullptr;
        bool found = false;
        while (list.Next(&entry)) {
            found |= entry == array;
        }
        if (entry != nullptr) {
            entry->Release();
        }
        return found;
    }

    qv::testing::InstalledService<ITelemetryServices> m_Installed{QvInstallTelemetryServices, GetTelemetryServices()};
    TelemetryController *m_Controller = nullptr;
    BpfCounterArraySlot m_Slot;
};

TEST_F(BpfCounterArraySlotTest, NamedSchemesKeyCountersByTheirNames)
{
    struct Case {
        const char16_t *Array;
        ULONG Last;
        const char16_t *First;
        const char16_t *Second;
    };
    const Case cases[] = {{u"BPF Messages Dropped", 59, u"SARNEL_MSG_EXEC", nullptr},
                          {u"Errors", 100, u"BPF_ERR_GENERIC", u"BPF_ERR_PATH_NOMEM"},
                          {u"Stats", 48, u"BPF_STATS_COUNTER_GENERIC", u"BPF_STATS_NET_COPY_FROM_ITER_FAILED"}};
    for (size_t c = 0; c < 3; ++c) {
        UNICODE_STRING name = Text(cases[c].Array);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (c == 0) {
            status = BpfCounterArraySlot::Create(&m_Slot, &name, 0, cases[c].Last, m_Controller, BpfMessageKindNaming{});
        } else if (c == 1) {
            status = BpfCounterArraySlot::Create(&m_Slot, &name, 0, cases[c].Last, m_Controller, BpfErrorNaming{});
        } else {
            status = BpfCounterArraySlot::Create(&m_Slot, &name, 0, cases[c].Last, m_Controller, BpfStatisticNaming{});
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(m_Slot.Array, nullptr);
        EXPECT_EQ(m_Slot.First, 0u);
        EXPECT_EQ(m_Slot.Last, cases[c].Last);
        EXPECT_EQ(m_Slot.Array->GetCounterCount(), cases[c].Last + 1);
        EXPECT_EQ(KeyText(m_Slot.Array, 0), cases[c].First);
        if (cases[c].Second != nullptr) {
            EXPECT_EQ(KeyText(m_Slot.Array, 1), cases[c].Second);
        }
        EXPECT_TRUE(Published(m_Slot.Array));
        const ReferencedUnicodeString *arrayName = m_Slot.Array->GetName();
        EXPECT_EQ(std::u16string(arrayName->m_String.Buffer, arrayName->m_String.Length / 2), cases[c].Array);
    }
}

// Error codes 40 and 41 have no name: each keeps its own counter.
TEST_F(BpfCounterArraySlotTest, UnnamedNumbersKeepTheirOwnCounters)
{
    ASSERT_EQ(GetBpfErrorNameW(40)[0], 0);
    ASSERT_EQ(GetBpfErrorNameW(41)[0], 0);
    UNICODE_STRING name = Text(u"Errors");
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 100, m_Controller, BpfErrorNaming{}), STATUS_SUCCESS);
    ASSERT_EQ(m_Slot.Array->GetCounterCount(), 101u);
    EXPECT_EQ(KeyNumber(m_Slot.Array, 40), 40u);
    EXPECT_EQ(KeyNumber(m_Slot.Array, 41), 41u);
    for (ULONG i : {39u, 42u, 100u}) {
        const std::u16string expected = GetBpfErrorNameW(i);
        EXPECT_EQ(KeyText(m_Slot.Array, i), expected) << i;
    }
}

TEST_F(BpfCounterArraySlotTest, NumericSchemeKeysCountersByNumber)
{
    UNICODE_STRING name = Text(u"Ringbuffer Usage");
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 3, m_Controller, BpfNumericNaming{}), STATUS_SUCCESS);
    ASSERT_EQ(m_Slot.Array->GetCounterCount(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(KeyNumber(m_Slot.Array, i), i);
    }
}

TEST_F(BpfCounterArraySlotTest, IndexOfTheSlotIsCounterMinusFirst)
{
    UNICODE_STRING name = Text(u"Errors");
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 1, 1, m_Controller, BpfErrorNaming{}), STATUS_SUCCESS);
    EXPECT_EQ(m_Slot.Array->GetCounterCount(), 1u);
    EXPECT_EQ(KeyText(m_Slot.Array, 0), u"BPF_ERR_PATH_NOMEM");
    UNICODE_STRING rings = Text(u"Ringbuffer Usage");
    BpfCounterArraySlot numeric;
    ASSERT_EQ(BpfCounterArraySlot::Create(&numeric, &rings, 5, 7, m_Controller, BpfNumericNaming{}), STATUS_SUCCESS);
    EXPECT_EQ(KeyNumber(numeric.Array, 0), 5u);
    EXPECT_EQ(KeyNumber(numeric.Array, 2), 7u);
    numeric.Release();
}

TEST_F(BpfCounterArraySlotTest, ASecondCreateReplacesTheArray)
{
    UNICODE_STRING name = Text(u"Messages Sent");
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 59, m_Controller, BpfMessageKindNaming{}),
              STATUS_SUCCESS);
    ITelemetryCounterArray *first = m_Slot.Array;
    first->AddRef();
    const ULONG held = first->GetRefCount();
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 59, m_Controller, BpfMessageKindNaming{}),
              STATUS_SUCCESS);
    EXPECT_NE(m_Slot.Array, first);
    EXPECT_EQ(first->GetRefCount(), held - 1) << "the slot's reference to the first array is released";
    first->Release();
}

TEST_F(BpfCounterArraySlotTest, FailuresLeaveTheSlotAsItWas)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    UNICODE_STRING name = Text(u"Stats");
    ASSERT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 48, m_Controller, BpfStatisticNaming{}), STATUS_SUCCESS);
    ITelemetryCounterArray *kept = m_Slot.Array;
    const LONG64 objects = pool.Objects(QV_TAG_TELEMETRY_CHUNK);
    // A controller that has been deactivated refuses the publish.
    UNICODE_STRING other = Text(u"Gone");
    TelemetryController *gone = nullptr;
    ASSERT_EQ(Telemetry::MakeTelemetryController(&other, &gone), STATUS_SUCCESS);
    gone->Deactivate();
    EXPECT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 0, 48, gone, BpfStatisticNaming{}), STATUS_TOO_LATE);
    EXPECT_TRUE(trace.Contains("Failed to publish counter array: "));
    EXPECT_EQ(m_Slot.Array, kept);
    EXPECT_EQ(m_Slot.Last, 48u);
    EXPECT_EQ(pool.Objects(QV_TAG_TELEMETRY_CHUNK), objects) << "the refused array is freed";
    gone->Release();
    // A range that ends before it starts.
    EXPECT_EQ(BpfCounterArraySlot::Create(&m_Slot, &name, 3, 2, m_Controller, BpfStatisticNaming{}),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Slot.Array, kept);
}

} // namespace
