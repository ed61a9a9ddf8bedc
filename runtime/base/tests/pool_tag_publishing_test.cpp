#include "runtime/base/pool_tag_publishing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/counter_arrays.h"
#include "runtime/text/strings.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::Counter;
using Arrays = qv::testing::HeldCounterArrays;

// Tags no other code of the test process uses, so counts stay exact.
constexpr ULONG kTestTag = 1995;
constexpr ULONG kArrayTag = 1996;

void ReadPublished(ITelemetryController *controller, Arrays &arrays)
{
    for (ITelemetryCounterArray *array : qv::testing::FakeTelemetry::PublishedArrays(controller)) {
        arrays.list.push_back(array);
    }
}

// The index of the counter whose key is the given name.
ULONG IndexOfName(ITelemetryCounterArray *array, const char16_t *name)
{
    UNICODE_STRING wanted = qv::testing::CountedText(name);
    for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
        LONG64 value = 0;
        ReferencedValue key{};
        EXPECT_EQ(array->GetCounter(i, &value, &key), STATUS_SUCCESS);
        ReferencedUnicodeString *string = ReferencedValueGetString(&key);
        const bool match =
            string != nullptr && RtlEqualUnicodeString(ReferencedUnicodeString::GetString(string), &wanted, FALSE);
        ReferencedValueClear(&key);
        if (match) {
            return i;
        }
    }
    ADD_FAILURE() << "no counter for the name";
    return 0;
}

ITelemetryController *MakeController(const char16_t *name)
{
    UNICODE_STRING text = qv::testing::CountedText(name);
    ITelemetryController *controller = nullptr;
    EXPECT_EQ(QvMakeTelemetryController(&text, &controller), STATUS_SUCCESS);
    return controller;
}

void DropController(ITelemetryController *controller)
{
    controller->Deactivate();
    controller->Release();
}

// Fake telemetry services installed for each test.
class FakeTelemetryTest : public ::testing::Test {
protected:
    FakeTelemetryTest() : m_Installed(QvInstallTelemetryServices, &m_Telemetry) {}

    qv::testing::FakeTelemetry m_Telemetry;
    qv::testing::InstalledService<ITelemetryServices> m_Installed;
};

// ---- the pool-tag arrays published on the system controller --------------------------

class PoolTagTelemetryTest : public FakeTelemetryTest {
protected:
    void SetUp() override
    {
        UNICODE_STRING path = qv::testing::CountedText(u"QVT/System/");
        ASSERT_EQ(QvFindTelemetryController(&path, &m_System), STATUS_SUCCESS);
        ASSERT_EQ(PublishPoolTagCounters(m_System), STATUS_SUCCESS);
        ReadPublished(m_System, m_Arrays);
    }
    void TearDown() override
    {
        DestroyPoolTagCounters();
        if (m_System != nullptr) {
            m_System->Release();
        }
    }

    ITelemetryController *m_System = nullptr;
    Arrays m_Arrays;
};

TEST_F(PoolTagTelemetryTest, PublishedCountersFollowAllocations)
{
    qv::testing::ExpectPoolTagCountersFollowAllocations(m_Arrays, kTestTag,
                                                        [](ITelemetryCounterArray *array) -> void * { return array; });
}

TEST_F(PoolTagTelemetryTest, InvalidTagsAreCountedApart)
{
    ITelemetryCounterArray *invalid = m_Arrays[u"Invalid Counts"];
    ASSERT_NE(invalid, nullptr);
    ASSERT_EQ(invalid->GetCounterCount(), 2u);
    const ULONG allocs = IndexOfName(invalid, u"Invalid Allocs");
    const ULONG frees = IndexOfName(invalid, u"Invalid Frees");
    const LONG64 allocs0 = Counter(invalid, allocs);
    const LONG64 frees0 = Counter(invalid, frees);

    qv::testing::TraceCapture cap;
    void *block = ExAllocatePoolWithTag(NonPagedPool, 8, 5000);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(cap.Contains("Invalid tag allocated: 5000"));
    EXPECT_EQ(Counter(invalid, allocs), allocs0 + 1);
    EXPECT_EQ(Counter(invalid, frees), frees0);
    ExFreePoolWithTag(block, 0);
    EXPECT_EQ(Counter(invalid, frees), frees0 + 1);
}

TEST_F(PoolTagTelemetryTest, WithdrawalStopsCounting)
{
    ITelemetryCounterArray *objects = m_Arrays[u"Current Objects"];
    ASSERT_NE(objects, nullptr);
    DestroyPoolTagCounters();
    DestroyPoolTagCounters(); // nothing left to withdraw
    const LONG64 before = Counter(objects, kTestTag);
    void *block = ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
    EXPECT_EQ(Counter(objects, kTestTag), before);
    ExFreePoolWithTag(block, kTestTag);
    EXPECT_EQ(Counter(objects, kTestTag), before);
    EXPECT_EQ(PoolTagSetCounters(nullptr), nullptr);
}

// ---- publication on its own controller ---------------------------------------------------

class PoolTagPublishingTest : public FakeTelemetryTest {
protected:
    void SetUp() override { m_Controller = MakeController(u"Pools"); }
    void TearDown() override
    {
        DestroyPoolTagCounters();
        if (m_Controller != nullptr) {
            DropController(m_Controller);
        }
        QvInstallTelemetryServices(&m_Telemetry);
    }

    ITelemetryController *m_Controller = nullptr;
};

// Threads allocate and free under one tag while the counters are published
// and withdrawn over and over; the counting must never touch freed cells.
TEST_F(PoolTagPublishingTest, AllocationsRacingWithWithdrawalAreSafe)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                void *block = ExAllocatePoolWithTag(NonPagedPool, 32, kTestTag);
                ExFreePoolWithTag(block, kTestTag);
            }
        });
    }
    for (int round = 0; round < 4; ++round) {
        ITelemetryController *controller = MakeController(u"Round");
        ASSERT_EQ(PublishPoolTagCounters(controller), STATUS_SUCCESS);
        DestroyPoolTagCounters();
        DropController(controller); // releases the controller's references to the arrays
    }
    done.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(PoolTagSetCounters(nullptr), nullptr);
}

// Services that hand out arrays failing AddCounter for one array name, and
// controllers whose Publish fails.
class FailingArray final : public ITelemetryCounterArray {
public:
    FailingArray(ITelemetryCounterArray *inner, ULONG failAt) : m_Inner(inner), m_FailAt(failAt) {}
    ULONG AddRef() override { return ++m_Count; }
    ULONG Release() override
    {
        ULONG count = --m_Count;
        if (count == 0) {
            m_Inner->Release();
            delete this;
        }
        return count;
    }
    ULONG GetRefCount() override { return m_Count; }
    ReferencedUnicodeString *GetName() override { return m_Inner->GetName(); }
    ULONG GetCapacity() override { return m_Inner->GetCapacity(); }
    ULONG GetCounterCount() override { return m_Inner->GetCounterCount(); }
    NTSTATUS AddCounter(const ReferencedValue *context, ULONG *index) override
    {
        return m_Calls++ == m_FailAt ? STATUS_INSUFFICIENT_RESOURCES : m_Inner->AddCounter(context, index);
    }
    NTSTATUS Add(ULONG index, LONG64 delta) override { return m_Inner->Add(index, delta); }
    NTSTATUS Reset(ULONG index) override { return m_Inner->Reset(index); }
    NTSTATUS Set(ULONG index, LONG64 value) override { return m_Inner->Set(index, value); }
    NTSTATUS GetCounter(ULONG index, LONG64 *value, ReferencedValue *context) override
    {
        return m_Inner->GetCounter(index, value, context);
    }
    ULONG_PTR GetDirectCounters() override { return m_Inner->GetDirectCounters(); }
    NTSTATUS SetClass(USHORT arrayClass) override { return m_Inner->SetClass(arrayClass); }
    USHORT GetClass() override { return m_Inner->GetClass(); }
    LONG64 *GetCounterCell(ULONG index) override { return m_Inner->GetCounterCell(index); }

private:
    ~FailingArray() = default;
    ITelemetryCounterArray *m_Inner;
    ULONG m_FailAt;
    ULONG m_Calls = 0;
    ULONG m_Count = 1;
};

struct FakeControllerState {
    int deactivations = 0;
    bool freed = false;
};

class RefusingController final : public ITelemetryController {
public:
    explicit RefusingController(FakeControllerState *state) : m_State(state) {}
    ULONG AddRef() override { return ++m_Count; }
    ULONG Release() override
    {
        ULONG count = --m_Count;
        if (count == 0) {
            m_State->freed = true;
            delete this;
        }
        return count;
    }
    ULONG GetRefCount() override { return m_Count; }
    NamingContextNode *GetNamingContext() override { return nullptr; }
    NTSTATUS AttachChild(ITelemetryComponent *) override { return STATUS_NOT_SUPPORTED; }
    void Deactivate() override { ++m_State->deactivations; }
    NTSTATUS Publish(ITelemetryCounterArray *) override { return STATUS_INSUFFICIENT_RESOURCES; }
    NTSTATUS Unpublish(ITelemetryCounterArray *) override { return STATUS_OBJECT_NAME_NOT_FOUND; }

private:
    ~RefusingController() = default;
    FakeControllerState *m_State;
    ULONG m_Count = 1;
};

class FaultyServices final : public ITelemetryServices {
public:
    explicit FaultyServices(ITelemetryServices *inner) : m_Inner(inner) {}

    NTSTATUS FindTelemetryController(PCUNICODE_STRING path, ITelemetryController **controller) override
    {
        return m_Inner->FindTelemetryController(path, controller);
    }
    NTSTATUS FindTelemetryControllerByGeneration(ULONG generation, PCUNICODE_STRING path,
                                                 ITelemetryController **controller) override
    {
        return m_Inner->FindTelemetryControllerByGeneration(generation, path, controller);
    }
    NTSTATUS MakeTelemetryController(PCUNICODE_STRING name, ITelemetryController **controller) override
    {
        if (m_Controllers != nullptr) {
            *controller = new RefusingController(m_Controllers);
            return STATUS_SUCCESS;
        }
        return m_Inner->MakeTelemetryController(name, controller);
    }
    NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                               ULONG columns, ITelemetryCounterArray **array) override
    {
        NTSTATUS status =
            m_Inner->CreateCounterArrayByUnicodeString(kind, tagIndex, name, rows, columns, array);
        UNICODE_STRING failing = qv::testing::CountedText(m_FailingArray);
        if (NT_SUCCESS(status) && RtlEqualUnicodeString(name, &failing, FALSE)) {
            *array = new FailingArray(*array, m_FailAt);
        }
        return status;
    }
    NTSTATUS GetTelemetryRootNamespace(ITelemetryNamespace **root) override
    {
        return m_Inner->GetTelemetryRootNamespace(root);
    }

    ITelemetryServices *m_Inner;
    const char16_t *m_FailingArray = u"";
    ULONG m_FailAt = 0;
    FakeControllerState *m_Controllers = nullptr;
};

TEST_F(PoolTagPublishingTest, FailureInMaxBytesLeavesNoRecord)
{
    FaultyServices faulty(&m_Telemetry);
    faulty.m_FailingArray = u"Max Bytes";
    faulty.m_FailAt = 7;
    QvInstallTelemetryServices(&faulty);
    qv::testing::TraceCapture cap;
    EXPECT_EQ(PublishPoolTagCounters(m_Controller), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(cap.Contains("AddCounter failed for array Max Bytes, tag index 7: "));
    EXPECT_EQ(PoolTagSetCounters(nullptr), nullptr);

    // The arrays published before the failure count nothing.
    Arrays arrays;
    ReadPublished(m_Controller, arrays);
    EXPECT_EQ(arrays.list.size(), 3u);
    ITelemetryCounterArray *objects = arrays[u"Current Objects"];
    ASSERT_NE(objects, nullptr);
    void *block = ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
    EXPECT_EQ(Counter(objects, kTestTag), 0);
    ExFreePoolWithTag(block, kTestTag);
}

TEST_F(PoolTagPublishingTest, WithoutServicesNothingIsPublished)
{
    QvInstallTelemetryServices(nullptr);
    qv::testing::TraceCapture cap;
    EXPECT_EQ(PublishPoolTagCounters(m_Controller), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("Failed to create array for Current Objects: "));
    EXPECT_EQ(PoolTagSetCounters(nullptr), nullptr);
}

TEST_F(PoolTagPublishingTest, PublishCounterArrayHandsOutCells)
{
    LONG64 *depth = nullptr;
    LONG64 *total = nullptr;
    const COUNTER_ARRAY_PUBLISH_ENTRY entries[] = {{RTL_CONSTANT_STRING(u"Depth"), &depth},
                                                   {RTL_CONSTANT_STRING(u"Total"), &total}};
    UNICODE_STRING controllerName = qv::testing::CountedText(u"Stats");
    UNICODE_STRING arrayName = qv::testing::CountedText(u"Stats Array");
    ITelemetryController *slot = nullptr;
    ASSERT_EQ(PublishCounterArray(&controllerName, &arrayName, entries, 2, kArrayTag, &slot), STATUS_SUCCESS);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(depth != nullptr && total != nullptr);
    EXPECT_EQ(reinterpret_cast<UCHAR *>(total) - reinterpret_cast<UCHAR *>(depth), 64);
    *depth = 5;
    __atomic_add_fetch(total, 9, __ATOMIC_RELAXED);
    {
        Arrays arrays;
        ReadPublished(slot, arrays);
        ITelemetryCounterArray *array = arrays[u"Stats Array"];
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(QvGetPoolHeader(array)->TagIndex, kArrayTag);
        EXPECT_EQ(Counter(array, IndexOfName(array, u"Depth")), 5);
        EXPECT_EQ(Counter(array, IndexOfName(array, u"Total")), 9);
        // The controller holds the array; the helper kept no reference.
        EXPECT_EQ(array->GetRefCount(), 2u);
    }

    // A second array on the same controller reuses the slot's controller.
    LONG64 *other = nullptr;
    const COUNTER_ARRAY_PUBLISH_ENTRY more[] = {{RTL_CONSTANT_STRING(u"Other"), &other}};
    ITelemetryController *kept = slot;
    UNICODE_STRING secondName = qv::testing::CountedText(u"Second");
    ASSERT_EQ(PublishCounterArray(&controllerName, &secondName, more, 1, kArrayTag, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, kept);
    DropController(slot);
}

TEST_F(PoolTagPublishingTest, PublishCounterArrayFailuresClearTheSlot)
{
    UNICODE_STRING controllerName = qv::testing::CountedText(u"Stats");
    UNICODE_STRING arrayName = qv::testing::CountedText(u"Stats");
    LONG64 *cell = nullptr;
    const COUNTER_ARRAY_PUBLISH_ENTRY entries[] = {{RTL_CONSTANT_STRING(u"Depth"), &cell}};

    // An empty slot and a failing publication leave the slot empty.
    {
        FaultyServices faulty(&m_Telemetry);
        FakeControllerState state;
        faulty.m_Controllers = &state;
        QvInstallTelemetryServices(&faulty);
        qv::testing::TraceCapture cap;
        ITelemetryController *slot = nullptr;
        EXPECT_EQ(PublishCounterArray(&controllerName, &arrayName, entries, 1, kArrayTag, &slot),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(cap.Contains("Failed to publish Stats counter array: "));
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(state.deactivations, 1);
        EXPECT_TRUE(state.freed);
        EXPECT_EQ(cell, nullptr); // the cell went with the array
        QvInstallTelemetryServices(&m_Telemetry);
    }
    // A given controller that is deactivated is shut down and dropped too.
    {
        ITelemetryController *slot = MakeController(u"Given");
        slot->Deactivate();
        slot->AddRef();
        ITelemetryController *given = slot;
        EXPECT_EQ(PublishCounterArray(&controllerName, &arrayName, entries, 1, kArrayTag, &slot),
                  STATUS_TOO_LATE);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(given->GetRefCount(), 1u);
        given->Release();
    }
    // No counters: the array cannot be made.
    {
        qv::testing::TraceCapture cap;
        ITelemetryController *slot = nullptr;
        EXPECT_EQ(PublishCounterArray(&controllerName, &arrayName, entries, 0, kArrayTag, &slot),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(cap.Contains("Failed to create Stats counter array: "));
        EXPECT_EQ(slot, nullptr);
    }
}

} // namespace
