#include "health/system_controllers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health/telemetry.h"
#include "runtime/base/pool_tag_publishing.h"
#include "runtime/text/strings.h"
#include "runtime/testing/trace_capture.h"

namespace {

const char16_t *const kPaths[] = {u"QVT/System/", u"QVT/System/Queue/", u"QVT/System/WorkQueue/",
                                  u"QVT/System/Extensibility/", u"QVT/System/Extensibility/Extensions/"};

NTSTATUS Find(const char16_t *path, TelemetryController **controller)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, path);
    return FindTelemetryController(&text, controller);
}

bool Exists(const char16_t *path)
{
    TelemetryController *controller = nullptr;
    NTSTATUS status = Find(path, &controller);
    if (controller != nullptr) {
        controller->Release();
    }
    return NT_SUCCESS(status);
}

std::u16string NameOf(ITelemetryCounterArray *array)
{
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(array->GetName());
    return std::u16string(name->Buffer, name->Length / 2);
}

// Fails the making of one named system controller.
const char16_t *g_FailName = nullptr;
NTSTATUS FailingMaker(PCUNICODE_STRING name, TelemetryController **slot)
{
    UNICODE_STRING fail;
    RtlInitUnicodeString(&fail, g_FailName);
    if (RtlEqualUnicodeString(name, &fail, FALSE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return MakeSystemTelemetryController(name, slot);
}

class SystemControllersTest : public ::testing::Test {
protected:
    // The pool-tag arrays reach the tree through the runtime's services.
    void SetUp() override { QvInstallTelemetryServices(GetTelemetryServices()); }
    void TearDown() override
    {
        ShutdownTelemetry();
        InstallSystemControllerMaker(nullptr);
    }
    void FailOn(const char16_t *name)
    {
        g_FailName = name;
        InstallSystemControllerMaker(FailingMaker);
    }
};

TEST_F(SystemControllersTest, SubtreeExistsAfterInitialization)
{
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    for (const char16_t *path : kPaths) {
        TelemetryController *controller = nullptr;
        ASSERT_EQ(Find(path, &controller), STATUS_SUCCESS);
        EXPECT_EQ(controller->GetNamingContext()->m_Generation.load(), TELEMETRY_SYSTEM_GENERATION);
        EXPECT_EQ(QvGetPoolHeader(controller)->TagIndex, QV_TAG_TELEMETRY_SYSTEM);
        controller->Release();
    }
    EXPECT_NE(GetSystemTelemetryController(SystemController::Extensions), nullptr);

    // The pool-tag counters are published directly under "QVT/System/".
    CounterArrayList list;
    ASSERT_EQ(EnumerateCounterArrays(GetSystemTelemetryController(SystemController::System), &list), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        names.push_back(NameOf(array));
        const bool invalid = names.back() == u"Invalid Counts";
        EXPECT_EQ(array->GetCounterCount(), invalid ? 2u : QV_POOL_TAG_COUNT);
        EXPECT_EQ(array->GetClass(), invalid ? 0 : 1);
        EXPECT_NE(array->GetDirectCounters(), 0u);
    }
    array->Release();
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Current Objects", u"Max Objects", u"Current Bytes", u"Max Bytes",
                                                  u"Invalid Counts"}));
}

TEST_F(SystemControllersTest, ShutdownStopsCountingBeforeReleasingTheArrays)
{
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Current Objects");
    ITelemetryCounterArray *objects = nullptr;
    ASSERT_EQ(FindCounterArrayByName(&path, &name, &objects), STATUS_SUCCESS);
    const ULONG referenced = objects->GetRefCount();
    constexpr ULONG kTag = 1993;
    LONG64 before = 0;
    ASSERT_EQ(objects->GetCounter(kTag, &before, nullptr), STATUS_SUCCESS);

    ShutdownTelemetry();
    EXPECT_EQ(GetSystemTelemetryController(SystemController::System), nullptr);
    // The System controller's deactivation dropped its reference.
    EXPECT_EQ(objects->GetRefCount(), referenced - 1);
    void *block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    LONG64 during = 0;
    ASSERT_EQ(objects->GetCounter(kTag, &during, nullptr), STATUS_SUCCESS);
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(during, before);
    objects->Release();
}

TEST_F(SystemControllersTest, FailedQueueControllerLeavesTheRest)
{
    FailOn(u"Queue");
    qv::testing::TraceCapture cap;
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    EXPECT_TRUE(cap.Contains("Failed to create queue controller: "));
    EXPECT_FALSE(Exists(u"QVT/System/Queue/"));
    EXPECT_EQ(GetSystemTelemetryController(SystemController::Queue), nullptr);
    for (const char16_t *path : {kPaths[0], kPaths[2], kPaths[3], kPaths[4]}) {
        EXPECT_TRUE(Exists(path));
    }
}

TEST_F(SystemControllersTest, FailedExtensionsControllerTakesExtensibilityDown)
{
    FailOn(u"Extensions");
    qv::testing::TraceCapture cap;
    TelemetryNamespace *root = nullptr;
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    ASSERT_EQ(GetTelemetryRootNamespace(&root), STATUS_SUCCESS);
    root->Release();
    EXPECT_TRUE(cap.Contains("Failed to create Extensions controller: "));
    EXPECT_FALSE(Exists(u"QVT/System/Extensibility/"));
    EXPECT_TRUE(Exists(u"QVT/System/Queue/"));
    EXPECT_TRUE(Exists(u"QVT/System/WorkQueue/"));
}

TEST_F(SystemControllersTest, FailedSystemControllerLeavesNoSubtree)
{
    FailOn(u"System");
    qv::testing::TraceCapture cap;
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS); // the root itself still exists
    EXPECT_TRUE(cap.Contains("Failed to create the root system controller: "));
    for (const char16_t *path : kPaths) {
        EXPECT_FALSE(Exists(path));
    }
    for (SystemController which : {SystemController::System, SystemController::Queue, SystemController::WorkQueue,
                                   SystemController::Extensibility, SystemController::Extensions}) {
        EXPECT_EQ(GetSystemTelemetryController(which), nullptr);
    }
    // Nothing was counted: no pool-tag record was installed.
    EXPECT_EQ(PoolTagSetCounters(nullptr), nullptr);
}

TEST_F(SystemControllersTest, SubtreeIsRebuiltAfterShutdown)
{
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    ShutdownTelemetry();
    EXPECT_FALSE(Exists(u"QVT/System/"));
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    for (const char16_t *path : kPaths) {
        EXPECT_TRUE(Exists(path));
    }
}

} // namespace
