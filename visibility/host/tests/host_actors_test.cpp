// The small host actors over the recording bus: system capacity, disk
// capacity and storage usage, the abnormal-end notice, the idle actors, the
// pass-all filter and the critical environment variables.

#include "visibility/host/host_actors.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/class_table.h"
#include "core/crash_loop_guard.h"
#include "runtime/base/services.h"
#include "runtime/host/namespace_context.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "visibility/host/configuration_loaded.h"
#include "visibility/host/critical_environment.h"
#include "visibility/host/tests/host_actor_bus.h"

namespace {

using qv::testing::HostActorBus;
using qv::testing::TestObject;

// ---- System capacity -----------------------------------------------------------------

class FakeHardware final : public TestObject<IHardwareProperty> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetProperty(ULONG propertyId, const void **value, ULONG64 *size) override
    {
        const auto found = m_Values.find(propertyId);
        if (found == m_Values.end()) {
            return STATUS_NOT_FOUND;
        }
        *value = found->second.data();
        *size = found->second.size();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetProperties(ULONG64 count, HW_PROPERTY_REQUEST *requests) override
    {
        NTSTATUS last = STATUS_SUCCESS;
        for (ULONG64 i = 0; i < count; ++i) {
            requests[i].Status = GetProperty(requests[i].PropertyId, requests[i].Value, &requests[i].Size);
            last = NT_SUCCESS(requests[i].Status) ? last : requests[i].Status;
        }
        return last;
    }
    NTSTATUS CheckVariableProperties(UCHAR *changed) override
    {
        *changed = m_Changed;
        return m_CheckStatus;
    }

    template <typename T>
    void Set(ULONG id, T value)
    {
        std::string bytes(sizeof(T), '\0');
        memcpy(bytes.data(), &value, sizeof(T));
        m_Values[id] = bytes;
    }

    UCHAR m_Changed = 0;
    NTSTATUS m_CheckStatus = STATUS_SUCCESS;

private:
    std::map<ULONG, std::string> m_Values;
};

class CapacityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Name = RTL_CONSTANT_STRING(u"Test CPU");
        m_Hardware.Set<ULONG64>(34, 1);
        m_Hardware.Set<ULONG64>(35, 4);
        m_Hardware.Set<ULONG64>(36, 8);
        m_Hardware.Set<ULONG64>(28, 16ull << 30);
        m_Hardware.Set<LONG>(19, 1);
        m_Hardware.Set<ULONG64>(37, 3200);
        m_Hardware.Set<UNICODE_STRING>(38, m_Name);
        m_Hardware.Set<ULONG64>(20, 0xF00Dull);
        m_Hardware.Set<LONG>(24, 0x906EA);
        m_Hardware.Set<ULONG64>(39, 0);
        m_Actor.SetHardwarePropertyForTest(&m_Hardware);
    }
    void Request(const USHORT *pollType)
    {
        IEvent *request = pollType != nullptr
                              ? m_Env.Make(EVENT_SYSTEM_CAPACITY_REQUEST, ULONG{FIELD_POLL_TYPE}, pollType)
                              : m_Env.Make(EVENT_SYSTEM_CAPACITY_REQUEST);
        m_Actor.HandleEvent(m_Env.Dispatch(), request, 0);
    }

    HostActorBus m_Env{{"SystemCapacityRequest", "SystemCapacity"}};
    FakeHardware m_Hardware;
    UNICODE_STRING m_Name{};
    SystemCapacityActor m_Actor{nullptr};
};

TEST_F(CapacityTest, PollTypeAndChangeDecideTheReport)
{
    const USHORT routine = 0;
    const USHORT forced = 1;
    struct Case {
        const char *Name;
        const USHORT *PollType;
        UCHAR Changed;
        size_t Thrown;
    };
    const Case cases[] = {
        {"routine, nothing moved", &routine, 0, 0},
        {"routine, counts moved", &routine, 1, 1},
        {"forced", &forced, 0, 1},
        {"no poll type", nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Env.Bus().ReleaseThrown();
        m_Hardware.m_Changed = c.Changed;
        Request(c.PollType);
        EXPECT_EQ(m_Env.Of(EVENT_SYSTEM_CAPACITY).size(), c.Thrown);
    }
    // A failed change check throws nothing even when forced.
    m_Env.Bus().ReleaseThrown();
    m_Hardware.m_CheckStatus = STATUS_UNSUCCESSFUL;
    Request(&forced);
    EXPECT_TRUE(m_Env.Bus().Throws().empty());
}

TEST_F(CapacityTest, FieldsFollowTheirConditions)
{
    const USHORT forced = 1;
    Request(&forced);
    auto thrown = m_Env.Of(EVENT_SYSTEM_CAPACITY);
    ASSERT_EQ(thrown.size(), 1u);
    ULONG64 u64 = 0;
    ULONG u32 = 0;
    LONG i32 = 0;
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_PACKAGE_COUNT, &u64) && u64 == 1);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_CORE_COUNT, &u64) && u64 == 4);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_CPU_PRESENT_COUNT, &u32) && u32 == 8);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_TOTAL_PHYSICAL_MEMORY, &u64) && u64 == 16ull << 30);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_VENDOR, &i32) && i32 == 1);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_SPEED_MHZ, &u64) && u64 == 3200);
    EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_PROCESSOR_NAME), "Test CPU");
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_FEATURE_MASK, &u64) && u64 == 0xF00D);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_SIGNATURE, &i32) && i32 == 0x906EA);
    EXPECT_EQ(thrown[0]->GetFieldData(FIELD_PROCESSOR_VENDOR_EXTENDED), nullptr); // 0: left out

    // A failed topology walk (counts 0) and values never read: those fields
    // are left out, the others stay.
    m_Env.Bus().ReleaseThrown();
    m_Hardware.Set<ULONG64>(35, 0);
    m_Hardware.Set<LONG>(19, -1);
    m_Hardware.Set<ULONG64>(20, 0xCAFEBABEDEADBEEFull);
    m_Hardware.Set<LONG>(24, -1);
    m_Hardware.Set<UNICODE_STRING>(38, UNICODE_STRING{});
    Request(&forced);
    thrown = m_Env.Of(EVENT_SYSTEM_CAPACITY);
    ASSERT_EQ(thrown.size(), 1u);
    for (USHORT absent :
         {FIELD_PROCESSOR_PACKAGE_COUNT, FIELD_PROCESSOR_CORE_COUNT, FIELD_CPU_PRESENT_COUNT, FIELD_PROCESSOR_VENDOR,
          FIELD_PROCESSOR_FEATURE_MASK, FIELD_PROCESSOR_SIGNATURE, FIELD_PROCESSOR_NAME}) {
        EXPECT_EQ(thrown[0]->GetFieldData(absent), nullptr) << absent;
    }
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_TOTAL_PHYSICAL_MEMORY, &u64) && u64 == 16ull << 30);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_PROCESSOR_SPEED_MHZ, &u64) && u64 == 3200);
}

// ---- Disk capacity and storage usage ----------------------------------------------------

class FakeSystemInfo final : public TestObject<ISystemInfo> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS SampleMemoryUsage() override { return STATUS_SUCCESS; }
    NTSTATUS SampleCPUUsage() override { return STATUS_SUCCESS; }
    NTSTATUS GetAverageAndMaxCPUUsage(ULONG *, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetAverageAndMaxMemoryUsage(ULONG *, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetUsageReserved(ULONG *, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetDiskInformation(ULONG *totalGiB, ULONG *diskCount) override
    {
        *totalGiB = TotalGiB;
        *diskCount = Disks;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetIndividualDiskInfo(UNICODE_STRING *info) override { return Copy(Individual, info); }
    NTSTATUS GetStorageUsageInfo(UNICODE_STRING *info) override { return Copy(Storage, info); }
    void UpdateUsageCounters(ULONG, ULONG, ULONG, ULONG) override {}
    void GetOsReleaseFile(UNICODE_STRING *fileName, SYSTEM_INFO_BUFFER *contents) override
    {
        *fileName = {};
        *contents = {};
        if (ReleaseName.empty()) {
            return;
        }
        (void)Copy(ReleaseName, fileName);
        contents->Size = ReleaseText.size();
        contents->Data = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, ReleaseText.size(), QV_TAG_SYSTEM_INFO));
        memcpy(contents->Data, ReleaseText.data(), ReleaseText.size());
    }
    NTSTATUS GetBootArgs(UNICODE_STRING *) override { return STATUS_NOT_FOUND; }
    void GetBaseImage(UNICODE_STRING *baseImage) override { *baseImage = {}; }
    NTSTATUS GetVersionString(const struct utsname *, UNICODE_STRING *version) override
    {
        return Copy("Linux host 6.8.0-45-generic #45 x86_64", version);
    }

    ULONG TotalGiB = 100;
    ULONG Disks = 1;
    std::string Individual = "sda:100";
    std::string Storage = "/:50%";
    std::string ReleaseName;
    std::string ReleaseText;

private:
    static NTSTATUS Copy(const std::string &text, UNICODE_STRING *out)
    {
        return Utf8ToUnicodeStringOrHex(out, text.data(), static_cast<ULONG>(text.size()));
    }
};

TEST(DiskCapacityTest, ChangeRulesByPollType)
{
    HostActorBus env({"DiskCapacityPoll", "DiskCapacity", "StorageUsageRequest", "StorageUsage"});
    FakeSystemInfo info;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) DiskCapacityActor(nullptr);
    actor->InitializeForTest(&info);
    const USHORT routine = 0;
    const USHORT forced = 1;
    const USHORT unknown = 2;
    struct Step {
        const char *Name;
        const USHORT *PollType;
        ULONG TotalGiB;
        const char *Individual;
        bool Thrown;
    };
    const Step steps[] = {
        {"first routine poll: numbers differ from zero", &routine, 100, "sda:100", true},
        {"routine, unchanged", &routine, 100, "sda:100", false},
        {"forced, unchanged", &forced, 100, "sda:100", true},
        {"routine, only the string moved", &routine, 100, "sda:100,sdb:1", true},
        {"routine, string differs in case only", &routine, 100, "SDA:100,sdb:1", true},
        {"routine, size moved", &routine, 200, "SDA:100,sdb:1", true},
        {"unknown poll type", &unknown, 300, "x", false},
        {"no poll type", nullptr, 300, "x", false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.Name);
        env.Bus().ReleaseThrown();
        info.TotalGiB = step.TotalGiB;
        info.Individual = step.Individual;
        IEvent *poll = step.PollType != nullptr
                           ? env.Make(EVENT_DISK_CAPACITY_POLL, ULONG{FIELD_POLL_TYPE}, step.PollType)
                           : env.Make(EVENT_DISK_CAPACITY_POLL);
        actor->HandleEvent(env.Dispatch(), poll, 0);
        const auto thrown = env.Of(EVENT_DISK_CAPACITY);
        ASSERT_EQ(thrown.size(), step.Thrown ? 1u : 0u);
        if (step.Thrown) {
            ULONG total = 0;
            ULONG disks = 0;
            EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_TOTAL_DISK_SIZE_GI_B, &total) && total == step.TotalGiB);
            EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_DISK_COUNT, &disks) && disks == 1);
            EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_INDIVIDUAL_DISK_INFO), step.Individual);
        }
    }
    env.Bus().ReleaseThrown();
    actor->HandleEvent(env.Dispatch(), env.Make(EVENT_STORAGE_USAGE_REQUEST), 0);
    const auto usage = env.Of(EVENT_STORAGE_USAGE);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(HostActorBus::Text(usage[0], FIELD_STORAGE_USAGE_INFO), "/:50%");
    actor->Release();
    EXPECT_EQ(info.GetRefCount(), 1u);
}

// ---- Abnormal end, idle actors, pass-all filter -------------------------------------------

SENSOR_CRASH_FACTS g_Facts{};
SENSOR_CRASH_FACTS TestFacts() { return g_Facts; }

TEST(AbnormalTerminationTest, CrashStatesTwoAndThreeReport)
{
    HostActorBus env({"ConfigurationLoaded", "AbnormalTerminationNotification"});
    SetSensorCrashFactsForTest(&TestFacts);
    AbnormalTerminationNotificationActor actor(nullptr);
    struct Case {
        ULONG State;
        bool Thrown;
        UCHAR Rebooted;
    };
    const Case cases[] = {
        {CRASH_BOOT_STATE_UNKNOWN, false, 0},
        {CRASH_BOOT_STATE_CLEAN, false, 0},
        {CRASH_BOOT_STATE_AFTER_REBOOT, true, 1},
        {CRASH_BOOT_STATE_SAME_BOOT, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.State);
        env.Bus().ReleaseThrown();
        g_Facts = {c.State, 3, -7};
        actor.HandleEvent(env.Dispatch(), env.MakeConfigurationLoaded(), 0);
        const auto thrown = env.Of(EVENT_ABNORMAL_TERMINATION_NOTIFICATION);
        ASSERT_EQ(thrown.size(), c.Thrown ? 1u : 0u);
        if (c.Thrown) {
            ULONG count = 0;
            UCHAR rebooted = 9;
            LONG reason = 0;
            EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_VERSION_CRASH_COUNT, &count) && count == 3);
            EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_HOST_REBOOTED, &rebooted) && rebooted == c.Rebooted);
            EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_CRASH_REASON, &reason) && reason == -7);
        }
    }
    // Another event is refused.
    env.Bus().ReleaseThrown();
    g_Facts = {CRASH_BOOT_STATE_SAME_BOOT, 1, 0};
    const UCHAR zero = 0;
    IEvent *other = env.Make(EVENT_ABNORMAL_TERMINATION_NOTIFICATION, ULONG{FIELD_VERSION_CRASH_COUNT}, &g_Facts.Count,
                             ULONG{FIELD_HOST_REBOOTED}, &zero, ULONG{FIELD_CRASH_REASON}, &g_Facts.Reason);
    actor.HandleEvent(env.Dispatch(), other, 0);
    EXPECT_TRUE(env.Bus().Throws().empty());
    SetSensorCrashFactsForTest(nullptr);
}

TEST(IdleAndFilterTest, IdleActorIsOneObjectAndTheFilterPassesAll)
{
    HostActorBus env({"ConfigurationLoaded"});
    IObject *first = nullptr;
    IObject *second = nullptr;
    ASSERT_EQ(CreateIdleActorInstance(env.Program().Context(), &first), STATUS_SUCCESS);
    ASSERT_EQ(CreateIdleActorInstance(env.Program().Context(), &second), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    void *receiver = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IEventReceiver, &receiver), STATUS_SUCCESS);
    static_cast<IEventReceiver *>(receiver)->HandleEvent(env.Dispatch(), env.MakeConfigurationLoaded(), 0);
    EXPECT_TRUE(env.Bus().Throws().empty());
    static_cast<IEventReceiver *>(receiver)->Release();
    second->Release();
    first->Release();

    IObject *object = nullptr;
    ASSERT_EQ(CreatePassAllEventFilterInstance(nullptr, &object), STATUS_SUCCESS);
    void *filter = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IEventFilter, &filter), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IEventFilter *>(filter)->Filter(env.Dispatch(), env.MakeConfigurationLoaded()), TRUE);
    static_cast<IEventFilter *>(filter)->Release();
    void *none = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IEventReceiver, &none), STATUS_NOT_SUPPORTED);
    object->Release();
}

// ---- Configuration loaded -------------------------------------------------------------

TEST(KernelReleaseTest, MajorAndMinorNumbers)
{
    const std::tuple<const char *, bool, ULONG, ULONG> cases[] = {
        {"6.8.0-45-generic", true, 6, 8}, {"5.15.0", true, 5, 15}, {"6", false, 0, 0}, {"abc", false, 0, 0}};
    for (const auto &[release, parsed, major, minor] : cases) {
        ULONG a = 9;
        ULONG b = 9;
        EXPECT_EQ(NT_SUCCESS(ParseKernelMajorMinor(release, &a, &b)), parsed) << release;
        EXPECT_EQ(a, major) << release;
        EXPECT_EQ(b, minor) << release;
    }
}

// ConfigurationLoaded with every field optional, so a test can leave one out.
constexpr const char *kLooseConfigurationLoaded =
    "event 0x348000AA ConfigurationLoaded {\n"
    "    ConfigurationFormatVersion optional ConfigurationHeaderValue optional ConfigurationBuild optional\n"
    "    ConfigurationHeaderValue2 optional ConfigurationName optional\n"
    "}\n";

class ConfigurationLoadedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNamespaceContextForTest();
        m_Previous = QvInstallSettingsReader(&m_Settings);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) ConfigurationLoadedActor(m_Env.Program().Context());
        m_Actor->InitializeForTest(&m_Info, &m_Hardware);
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"Vendor");
        for (ULONG id : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 22u, 23u}) {
            m_Hardware.Set<UNICODE_STRING>(id, name);
        }
        m_Hardware.Set<UCHAR>(21, 3);
        m_Hardware.Set<ULONG64>(20, 0xF00D);
        m_Hardware.Set<LONG>(24, 0x906EA);
        m_Hardware.Set<ULONG64>(25, 0xB4);
        m_Hardware.Set<LONG>(19, 0);
    }
    void TearDown() override
    {
        m_Actor->Release();
        QvInstallSettingsReader(m_Previous);
    }
    // A load event; leaving out one field id drops it.
    void Load(USHORT without = 0)
    {
        const ULONG64 time = 133500000000000000ull;
        const ULONG version = 3;
        const USHORT base = 15;
        const ULONG build = 18909;
        const ULONG platform = 8;
        const UNICODE_STRING name = RTL_CONSTANT_STRING(u"ConfigZero");
        auto field = [&](USHORT id, const void *value) { return id == without ? nullptr : value; };
        IEvent *event = m_Env.Make(
            EVENT_CONFIGURATION_LOADED, ULONG{FIELD_CONTEXT_TIME_STAMP}, field(FIELD_CONTEXT_TIME_STAMP, &time),
            ULONG{FIELD_CONFIGURATION_FORMAT_VERSION}, field(FIELD_CONFIGURATION_FORMAT_VERSION, &version),
            ULONG{FIELD_CONFIGURATION_HEADER_VALUE}, field(FIELD_CONFIGURATION_HEADER_VALUE, &base),
            ULONG{FIELD_CONFIGURATION_BUILD}, field(FIELD_CONFIGURATION_BUILD, &build),
            ULONG{FIELD_CONFIGURATION_HEADER_VALUE2}, field(FIELD_CONFIGURATION_HEADER_VALUE2, &platform),
            ULONG{FIELD_CONFIGURATION_NAME}, field(FIELD_CONFIGURATION_NAME, &name));
        m_Actor->HandleEvent(m_Env.Dispatch(), event, 0);
    }
    std::vector<IEvent *> Of(ULONG id) { return m_Env.Of(id); }

    HostActorBus m_Env{{"AgentOnline", "OSVersionInfo", "ContainerRootInfo"}, {}, kLooseConfigurationLoaded};
    FakeSystemInfo m_Info;
    FakeHardware m_Hardware;
    qv::testing::FakeSettingsReader m_Settings;
    ISettingsReader *m_Previous = nullptr;
    ConfigurationLoadedActor *m_Actor = nullptr;
};

TEST_F(ConfigurationLoadedTest, EachEventIndependentOfTheOthers)
{
    Load();
    ASSERT_EQ(Of(EVENT_AGENT_ONLINE).size(), 1u);
    ASSERT_EQ(Of(EVENT_OS_VERSION_INFO).size(), 1u);
    ASSERT_EQ(Of(EVENT_CONTAINER_ROOT_INFO).size(), 1u);
    IEvent *online = Of(EVENT_AGENT_ONLINE)[0];
    EXPECT_EQ(HostActorBus::Text(online, FIELD_SENSOR_GROUPING_TAGS), ""); // nothing stored: empty
    EXPECT_EQ(HostActorBus::Text(online, FIELD_BIOS_VENDOR), "Vendor");
    EXPECT_EQ(online->GetFieldData(FIELD_K8S_CLUSTER_ID), nullptr);
    ULONG build = 0;
    EXPECT_TRUE(HostActorBus::Value(online, FIELD_CONFIGURATION_BUILD, &build) && build == 18909);
    // Outside a container: the root "/" and no options.
    IEvent *root = Of(EVENT_CONTAINER_ROOT_INFO)[0];
    EXPECT_EQ(HostActorBus::Text(root, FIELD_CONTAINER_ROOT_PATH), "/");
    EXPECT_EQ(root->GetFieldData(FIELD_CONTAINER_MOUNT_OPTIONS), nullptr);

    // Without field 129 (or any other of the six) there is no AgentOnline;
    // the other two still come.
    for (USHORT missing :
         {FIELD_CONTEXT_TIME_STAMP, FIELD_CONFIGURATION_FORMAT_VERSION, FIELD_CONFIGURATION_HEADER_VALUE,
          FIELD_CONFIGURATION_BUILD, FIELD_CONFIGURATION_HEADER_VALUE2, FIELD_CONFIGURATION_NAME}) {
        SCOPED_TRACE(missing);
        m_Env.Bus().ReleaseThrown();
        Load(missing);
        EXPECT_EQ(Of(EVENT_AGENT_ONLINE).size(), 0u);
        EXPECT_EQ(Of(EVENT_OS_VERSION_INFO).size(), 1u);
        EXPECT_EQ(Of(EVENT_CONTAINER_ROOT_INFO).size(), 1u);
    }
}

TEST_F(ConfigurationLoadedTest, GroupingTagsAndTheSettingsStore)
{
    const std::string tags = "prod,web";
    m_Settings.Set(u"GroupTags", std::vector<UCHAR>(tags.begin(), tags.end()));
    const std::string cluster = "c-1";
    m_Settings.Set(u"K8SCLUSTRID", std::vector<UCHAR>(cluster.begin(), cluster.end()));
    Load();
    ASSERT_EQ(Of(EVENT_AGENT_ONLINE).size(), 1u);
    EXPECT_EQ(HostActorBus::Text(Of(EVENT_AGENT_ONLINE)[0], FIELD_SENSOR_GROUPING_TAGS), "prod,web");
    EXPECT_EQ(HostActorBus::Text(Of(EVENT_AGENT_ONLINE)[0], FIELD_K8S_CLUSTER_ID), "c-1");
    // A store error other than "not there" (here: a value too long for
    // the buffer) keeps AgentOnline back.
    m_Env.Bus().ReleaseThrown();
    m_Settings.Set(u"GroupTags", std::vector<UCHAR>(300, 'x'));
    Load();
    EXPECT_EQ(Of(EVENT_AGENT_ONLINE).size(), 0u);
    EXPECT_EQ(Of(EVENT_OS_VERSION_INFO).size(), 1u);
}

TEST_F(ConfigurationLoadedTest, MissingProcessorDataHasItsSubstitutes)
{
    FakeHardware bare;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) ConfigurationLoadedActor(m_Env.Program().Context());
    actor->InitializeForTest(&m_Info, &bare);
    std::swap(actor, m_Actor);
    Load();
    std::swap(actor, m_Actor);
    actor->Release();
    ASSERT_EQ(Of(EVENT_AGENT_ONLINE).size(), 1u);
    IEvent *online = Of(EVENT_AGENT_ONLINE)[0];
    ULONG64 u64 = 0;
    LONG i32 = 0;
    EXPECT_TRUE(HostActorBus::Value(online, FIELD_PROCESSOR_FEATURE_MASK, &u64) && u64 == 0xCAFEBABEDEADBEEFull);
    EXPECT_TRUE(HostActorBus::Value(online, FIELD_MICROCODE_SIGNATURE, &u64) && u64 == 0xDEADBEEFBAADCAFEull);
    EXPECT_TRUE(HostActorBus::Value(online, FIELD_PROCESSOR_VENDOR, &i32) && i32 == -1);
    EXPECT_TRUE(HostActorBus::Value(online, FIELD_PROCESSOR_SIGNATURE, &i32) && i32 == -1);
    EXPECT_EQ(online->GetFieldData(FIELD_CHASSIS_TYPE), nullptr);
    EXPECT_EQ(online->GetFieldData(FIELD_BIOS_VENDOR), nullptr);
    EXPECT_EQ(online->GetFieldData(FIELD_HARDWARE_WORD0), nullptr);
}

TEST_F(ConfigurationLoadedTest, ReleaseFileFieldsOnlyWhenFound)
{
    Load();
    IEvent *os = Of(EVENT_OS_VERSION_INFO)[0];
    EXPECT_EQ(os->GetFieldData(FIELD_OS_RELEASE_FILE_NAME), nullptr);
    EXPECT_EQ(os->GetFieldData(FIELD_OS_RELEASE_CONTENT), nullptr);
    EXPECT_EQ(HostActorBus::Text(os, FIELD_UNAME_VERSION), "Linux host 6.8.0-45-generic #45 x86_64");
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    ULONG major = 0;
    ULONG minor = 0;
    ULONG expectedMajor = 0;
    ULONG expectedMinor = 0;
    (void)ParseKernelMajorMinor(name.release, &expectedMajor, &expectedMinor);
    EXPECT_TRUE(HostActorBus::Value(os, FIELD_KERNEL_MAJOR_VERSION, &major) && major == expectedMajor);
    EXPECT_TRUE(HostActorBus::Value(os, FIELD_KERNEL_MINOR_VERSION, &minor) && minor == expectedMinor);

    m_Env.Bus().ReleaseThrown();
    m_Info.ReleaseName = "/etc/os-release";
    m_Info.ReleaseText = "ID=debian\n";
    Load();
    os = Of(EVENT_OS_VERSION_INFO)[0];
    EXPECT_EQ(HostActorBus::Text(os, FIELD_OS_RELEASE_FILE_NAME), "/etc/os-release");
    const auto *content = static_cast<const SIZED_BUFFER *>(os->GetFieldData(FIELD_OS_RELEASE_CONTENT));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(content->Data), content->Size), "ID=debian\n");
}

// A failed namespace detection at start is reported at every load; the
// namespaced flag reaches OSVersionInfo.
TEST_F(ConfigurationLoadedTest, NamespaceDetectionFailureIsReportedAtEachLoad)
{
    qv::testing::RecordingErrorManager errors;
    Load();
    EXPECT_TRUE(errors.Reports().empty()); // a clean start reports nothing

    // A host namespace path that cannot be examined (ENOTDIR) fails the check.
    static const HOST_NAMESPACE_ROW rows[] = {{CLONE_NEWNS, "mnt", "/etc/passwd/mnt", FALSE}};
    SetHostNamespaceTableForTest(rows, 1);
    setenv("SARNEL_NAMESPACED", "True", 1);
    DetectNamespacedSensor();
    unsetenv("SARNEL_NAMESPACED");
    ASSERT_FALSE(NT_SUCCESS(GetNamespaceDetectionStatus()));
    m_Env.Bus().ReleaseThrown();
    Load();
    Load();
    SetHostNamespaceTableForTest(nullptr, 0);
    ASSERT_EQ(errors.Count(STATUS_NAMESPACE_DETECTION_REPORT), 2u);
    const auto &report = errors.Reports()[0];
    EXPECT_EQ(report.Facility, CLID_ConfigurationLoadedActor);
    EXPECT_EQ(report.File, 0u);
    EXPECT_EQ(report.Line, 1233u);
    EXPECT_EQ(report.Parameters[0], static_cast<ULONG>(GetNamespaceDetectionStatus()));
    EXPECT_EQ(report.Parameters[1], static_cast<ULONG64>(ENOTDIR));
    EXPECT_EQ(errors.Count(STATUS_NAMESPACE_SWITCH_REPORT), 0u);
    ULONG namespaced = 0;
    ASSERT_EQ(Of(EVENT_OS_VERSION_INFO).size(), 2u);
    EXPECT_TRUE(HostActorBus::Value(Of(EVENT_OS_VERSION_INFO)[0], FIELD_NAMESPACED_SENSOR, &namespaced));
    EXPECT_EQ(namespaced, 1u);
    ResetNamespaceContextForTest();
}

} // namespace
