// The back-end choice, the special-functionality-mode manager and the state
// records, in process over a real settings store on a temporary root.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/crash_loop_guard.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/backend.h"
#include "sensor/state/sfm_manager.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/settings_store.h"

namespace {

using qv::testing::TempRoot;
using qv::testing::TraceCapture;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetBackendStateForTest();
        ResetStateRecordsForTest();
        SetRunningSensorBuild(SENSOR_BUILD_BPF);
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        DestroySfmManager();
        SimpleStoreClose();
        ResetBackendStateForTest();
        SetRunningSensorBuild(SENSOR_BUILD_BPF);
    }
    void Write(const UNICODE_STRING &key, const void *data, ULONG length)
    {
        ASSERT_EQ(SimpleStoreWrite(&key, data, length), STATUS_SUCCESS);
    }
    void WriteUlong(const UNICODE_STRING &key, ULONG value) { Write(key, &value, sizeof(value)); }
    NTSTATUS Read(const UNICODE_STRING &key, void *buffer, ULONG *length)
    {
        return SimpleStoreRead(&key, buffer, length);
    }
    bool Exists(const UNICODE_STRING &key)
    {
        UCHAR buffer[256];
        ULONG length = sizeof(buffer);
        return NT_SUCCESS(Read(key, buffer, &length));
    }

    TempRoot m_Root;
    TraceCapture m_Trace;
};

// ---- Back-end setting and start-time choice --------------------------------------

struct BackendCase {
    const char *Name;
    SENSOR_BUILD Running;
    int Stored;         // -1 absent, -2 two bytes, else the u32 stored
    bool Sticky;        // started with --sticky
    ULONG Setting;      // LoadSensorBackendSetting's answer
    ULONG Action;
    ULONG Target;
    const char *Message; // a line the decision logs, or null
};

void PrintTo(const BackendCase &c, std::ostream *os) { *os << c.Name; }

class BackendChoiceTest : public StoreTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(BackendChoiceTest, DecidesTheActionAndTarget)
{
    const BackendCase &c = GetParam();
    SetRunningSensorBuild(c.Running);
    if (c.Stored == -2) {
        const USHORT two = 1;
        Write(SettingsKey::SensorBackend, &two, sizeof(two));
    } else if (c.Stored >= 0) {
        WriteUlong(SettingsKey::SensorBackend, static_cast<ULONG>(c.Stored));
    }
    if (c.Sticky) {
        ClearStickyBackend();
    }
    EXPECT_EQ(GetSensorBackend(), c.Setting);
    ULONG target = 99;
    ULONG action = 99;
    ASSERT_EQ(CheckSensorBackend(&target, &action), STATUS_SUCCESS);
    EXPECT_EQ(action, c.Action);
    EXPECT_EQ(target, c.Target);
    if (c.Message != nullptr) {
        EXPECT_TRUE(m_Trace.Contains(c.Message)) << m_Trace.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoiceTest,
    ::testing::Values(
        BackendCase{"BpfAbsentDefaultsToAuto", SENSOR_BUILD_BPF, -1, false, SENSOR_BACKEND_AUTO,
                    BACKEND_ACTION_NOTHING, SENSOR_BUILD_BPF, "Defaulting to auto."},
        BackendCase{"BpfTwoBytesIsAbsent", SENSOR_BUILD_BPF, -2, false, SENSOR_BACKEND_AUTO, BACKEND_ACTION_NOTHING,
                    SENSOR_BUILD_BPF, "Invalid data length for --backend."},
        BackendCase{"BpfCorruptIsAbsent", SENSOR_BUILD_BPF, 7, false, SENSOR_BACKEND_AUTO, BACKEND_ACTION_NOTHING,
                    SENSOR_BUILD_BPF, "--backend value is corrupt in config file."},
        BackendCase{"BpfNamedStays", SENSOR_BUILD_BPF, 2, false, SENSOR_BACKEND_BPF, BACKEND_ACTION_NOTHING,
                    SENSOR_BUILD_BPF, nullptr},
        BackendCase{"BpfKernelNamedSwitches", SENSOR_BUILD_BPF, 1, false, SENSOR_BACKEND_KERNEL,
                    BACKEND_ACTION_SWITCH, SENSOR_BUILD_KERNEL, nullptr},
        BackendCase{"KernelNamedStays", SENSOR_BUILD_KERNEL, 1, false, SENSOR_BACKEND_KERNEL,
                    BACKEND_ACTION_NOTHING, SENSOR_BUILD_KERNEL, nullptr},
        BackendCase{"KernelBpfNamedSwitches", SENSOR_BUILD_KERNEL, 2, false, SENSOR_BACKEND_BPF,
                    BACKEND_ACTION_SWITCH, SENSOR_BUILD_BPF, nullptr},
        BackendCase{"KernelStickyKeepsItsBackend", SENSOR_BUILD_KERNEL, 2, true, SENSOR_BACKEND_BPF,
                    BACKEND_ACTION_STICKY, SENSOR_BUILD_BPF, "Cannot switch to bpf backend because of --sticky"},
        BackendCase{"KernelAutoWithoutModuleGoesToBpf", SENSOR_BUILD_KERNEL, 0, false, SENSOR_BACKEND_AUTO,
                    BACKEND_ACTION_SWITCH, SENSOR_BUILD_BPF, "KernelModuleArchive"}),
    [](const ::testing::TestParamInfo<BackendCase> &param) { return std::string(param.param.Name); });

TEST_F(StoreTest, ASwitchPassesStickyOnlyWhenTheStateSaysSo)
{
    EXPECT_EQ(GetBackendExecArgument(), nullptr);
    // The kernel switch after a failed load passes "--sticky" on; the
    // restart request fails here (no main thread), so the state is set by
    // the sticky path of the kernel build instead.
    ClearStickyBackend();
    ASSERT_NE(GetBackendExecArgument(), nullptr);
    EXPECT_STREQ(GetBackendExecArgument(), "--sticky");
    // A cloud update always restarts without it.
    SetSensorMainThread(static_cast<unsigned long>(pthread_self()));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    EXPECT_EQ(RestartForCloudUpdate(), STATUS_SUCCESS);
    EXPECT_EQ(GetBackendExecArgument(), nullptr);
    EXPECT_EQ(GetPendingSensorBuild(), static_cast<ULONG>(SENSOR_BUILD_KERNEL));
    EXPECT_TRUE(IsSensorRestartRequested());
    // Take the signal the request sent to this thread.
    int taken = 0;
    sigwait(&set, &taken);
    EXPECT_EQ(taken, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(StoreTest, RunTimeSwitchRequests)
{
    SetSensorMainThread(static_cast<unsigned long>(pthread_self()));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);

    // An opposite setting refuses the switch and the sensor keeps running.
    WriteUlong(SettingsKey::SensorBackend, 1);
    EXPECT_EQ(SwitchToBpfBackend(), STATUS_ALREADY_COMMITTED);
    EXPECT_FALSE(IsSensorRestartRequested());

    // On auto, the kernel build is blocked for an ordinary request but not
    // for the switch after a failed eBPF load, which passes "--sticky" on.
    ResetBackendStateForTest();
    WriteUlong(SettingsKey::SensorBackend, 0);
    EXPECT_EQ(RequestBackendSwitch(SENSOR_BUILD_KERNEL, false), STATUS_DRIVER_BLOCKED);
    EXPECT_FALSE(IsSensorRestartRequested());
    EXPECT_EQ(SwitchToKernelBackend(), STATUS_SUCCESS);
    EXPECT_TRUE(IsSensorRestartRequested());
    EXPECT_EQ(GetPendingSensorBuild(), static_cast<ULONG>(SENSOR_BUILD_KERNEL));
    EXPECT_STREQ(GetBackendExecArgument(), "--sticky");
    int taken = 0;
    sigwait(&set, &taken);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // A restart request that cannot be delivered leaves the flag clear, so
    // a later stop executes nothing.
    ResetBackendStateForTest();
    SetSensorMainThread(0);
    EXPECT_EQ(RequestSensorRestart(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(IsSensorRestartRequested());
}

// ---- SfmManager ------------------------------------------------------------------------

TEST_F(StoreTest, AStoredRequestRunsOnceAndIsForgottenAtTheNextStart)
{
    const SfmStateRecord request = {1, 1, 1, 0};
    Write(SettingsKey::SfmNextState, &request, sizeof(request));

    ASSERT_EQ(CreateSfmManager(), STATUS_SUCCESS);
    EXPECT_EQ(CreateSfmManager(), STATUS_PROCESS_OBJECT_EXISTS);
    SfmManager *sfm = GetSfmManager();
    EXPECT_TRUE(sfm->IsSfmActive());
    EXPECT_FALSE(sfm->AreTrampolinesAllowed());
    EXPECT_FALSE(Exists(SettingsKey::SfmNextState));
    SfmStateRecord current{};
    ULONG length = sizeof(current);
    ASSERT_EQ(Read(SettingsKey::SfmCurrentState, &current, &length), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&current, &request, sizeof(request)), 0);
    DestroySfmManager();

    // The start after that, without a new request.
    ASSERT_EQ(CreateSfmManager(), STATUS_SUCCESS);
    EXPECT_FALSE(GetSfmManager()->IsSfmActive());
    EXPECT_TRUE(GetSfmManager()->AreTrampolinesAllowed());
    EXPECT_FALSE(Exists(SettingsKey::SfmCurrentState));
}

TEST_F(StoreTest, AKernelModuleRequestIsIgnoredByTheBpfBuild)
{
    const SfmStateRecord request = {1, 0, 1, 0};
    Write(SettingsKey::SfmNextState, &request, sizeof(request));
    ASSERT_EQ(CreateSfmManager(), STATUS_SUCCESS);
    EXPECT_FALSE(GetSfmManager()->IsSfmActive());
    EXPECT_FALSE(Exists(SettingsKey::SfmNextState));
}

TEST_F(StoreTest, CommitStoresAForwardRequestAndAsksForTheReexecution)
{
    ASSERT_EQ(CreateSfmManager(), STATUS_SUCCESS);
    SfmManager *sfm = GetSfmManager();
    // Nothing requested: nothing stored.
    EXPECT_FALSE(sfm->CommitSfmRequest());
    EXPECT_FALSE(Exists(SettingsKey::SfmNextState));

    SetSensorMainThread(static_cast<unsigned long>(pthread_self()));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    sfm->RequestSfmForTrampolines();
    EXPECT_TRUE(sfm->CommitSfmRequest());
    EXPECT_TRUE(IsSensorRestartRequested());
    EXPECT_EQ(GetPendingSensorBuild(), static_cast<ULONG>(SENSOR_BUILD_BPF));
    SfmStateRecord stored{};
    ULONG length = sizeof(stored);
    ASSERT_EQ(Read(SettingsKey::SfmNextState, &stored, &length), STATUS_SUCCESS);
    EXPECT_EQ(stored.Active, 1u);
    EXPECT_EQ(stored.Trampoline, 1u);
    ULONG inRfm = 9;
    ULONG reason = 0;
    ULONG valid = 0;
    ASSERT_EQ(GetLatestRfmHistoryEntry(&inRfm, &reason, &valid), STATUS_SUCCESS);
    EXPECT_EQ(reason, SFM_REASON_REQUESTED);
    EXPECT_EQ(inRfm, 0u);
    int taken = 0;
    sigwait(&set, &taken);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    DestroySfmManager();

    // The next process runs in the mode; the same request again is no step
    // forward.
    ResetBackendStateForTest();
    ASSERT_EQ(CreateSfmManager(), STATUS_SUCCESS);
    sfm = GetSfmManager();
    EXPECT_TRUE(sfm->IsSfmActive());
    sfm->RequestSfmForTrampolines();
    EXPECT_FALSE(sfm->CommitSfmRequest());
    EXPECT_FALSE(IsSensorRestartRequested());
    EXPECT_FALSE(Exists(SettingsKey::SfmNextState));

    sfm->ResetSfmState();
    EXPECT_FALSE(sfm->IsSfmActive());
    EXPECT_FALSE(Exists(SettingsKey::SfmCurrentState));
}

// ---- RFM history ---------------------------------------------------------------------

TEST_F(StoreTest, TheRfmHistoryKeepsTheNewestFiveEntries)
{
    qv::testing::PoolCounters counters;
    RfmHistoryEntry *entries = nullptr;
    ULONG count = 0;
    EXPECT_EQ(ReadRfmHistory(&entries, &count), STATUS_NOT_FOUND);
    for (ULONG i = 1; i <= 6; ++i) {
        WriteRfmHistory(i % 2, 0x1000 + i);
    }
    ULONG length = 0;
    UCHAR probe = 0;
    EXPECT_EQ(Read(SettingsKey::RfmHistory, &probe, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 60u);
    ASSERT_EQ(ReadRfmHistory(&entries, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 5u);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i].Valid, 1u);
        EXPECT_EQ(entries[i].Reason, 0x1006 - i) << i;
        EXPECT_EQ(entries[i].InRfm, (6 - i) % 2) << i;
    }
    ExFreePoolWithTag(entries, QV_TAG_SIMPLE_STORE);
    EXPECT_EQ(counters.Objects(QV_TAG_SIMPLE_STORE), 0);
}

// ---- Capture provisioning -------------------------------------------------------------

TEST_F(StoreTest, CaptureProvisioningAndGoldenMetadata)
{
    BOOLEAN requested = TRUE;
    EXPECT_EQ(ReadCaptureProvisioning(&requested), STATUS_SUCCESS);
    EXPECT_FALSE(requested);
    WriteUlong(SettingsKey::CaptureProvisioningState, 1);
    EXPECT_EQ(ReadCaptureProvisioning(&requested), STATUS_SUCCESS);
    EXPECT_TRUE(requested);

    // Without a customer id the other two values are still written.
    EXPECT_EQ(WriteGoldenSensorMetadata(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Exists(SettingsKey::GoldenVersion));
    EXPECT_TRUE(Exists(SettingsKey::GoldenArchitecture));
    const UCHAR cid[16] = {1, 2, 3};
    Write(SettingsKey::CustomerId, cid, sizeof(cid));
    EXPECT_EQ(WriteGoldenSensorMetadata(), STATUS_SUCCESS);
    UCHAR golden[16] = {};
    ULONG length = sizeof(golden);
    ASSERT_EQ(Read(SettingsKey::GoldenCustomerId, golden, &length), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(golden, cid, sizeof(cid)), 0);

    WriteUlong(SettingsKey::CaptureProvisioningComplete, 1);
    EXPECT_EQ(ValidateGoldenConfigMetadata(), STATUS_SUCCESS);
    EXPECT_TRUE(IsGoldenSensorProvisioned());

    EXPECT_EQ(ResetCaptureProvisioning(), STATUS_SUCCESS);
    ULONG complete = 7;
    length = sizeof(complete);
    ASSERT_EQ(Read(SettingsKey::CaptureProvisioningComplete, &complete, &length), STATUS_SUCCESS);
    EXPECT_EQ(complete, 0u);
    EXPECT_FALSE(Exists(SettingsKey::GoldenCustomerId));
    EXPECT_FALSE(Exists(SettingsKey::GoldenVersion));
    EXPECT_FALSE(Exists(SettingsKey::GoldenArchitecture));
    // Absent golden values are no error.
    EXPECT_EQ(ResetCaptureProvisioning(), STATUS_SUCCESS);
}

// ---- Crash data ------------------------------------------------------------------------

class CrashDataTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The boot id comes from a host-facts root of the test's own.
        const auto facts = m_Root.Path() / "host";
        std::filesystem::create_directories(facts / "proc/sys/kernel/random");
        std::ofstream(facts / "proc/sys/kernel/random/boot_id") << kBoot << "\n";
        QvSetHostFactsRoot(facts.c_str());
    }
    void TearDown() override
    {
        QvSetHostFactsRoot(nullptr);
        StoreTest::TearDown();
    }
    void StoreRecord(const char *boot, ULONG length, ULONG mark)
    {
        UCHAR record[40] = {};
        memcpy(record, boot, 36);
        memcpy(record + 36, &mark, sizeof(mark));
        Write(SettingsKey::CrashRecordBpf, record, length);
    }
    ULONG StoredCount()
    {
        ULONG value = 0;
        ULONG length = sizeof(value);
        EXPECT_EQ(Read(SettingsKey::CurrentVersionCrashes, &value, &length), STATUS_SUCCESS);
        return value;
    }

    static constexpr char kBoot[] = "0f5b8b0e-6a83-4d6c-9d5e-2f1c3e9b7a41";
    static constexpr char kOtherBoot[] = "11111111-2222-3333-4444-555555555555";
};

TEST_F(CrashDataTest, FirstStartFindsNoRecordAndACleanStopRemovesIt)
{
    SensorCrashData();
    EXPECT_EQ(GetSensorCrashBootState(), static_cast<ULONG>(CRASH_BOOT_STATE_CLEAN));
    EXPECT_FALSE(IsSensorCrashDetected());
    EXPECT_EQ(StoredCount(), 0u);
    UCHAR record[40];
    ULONG length = sizeof(record);
    ASSERT_EQ(Read(SettingsKey::CrashRecordBpf, record, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(memcmp(record, kBoot, 36), 0);

    WriteSensorCrashData(1);
    DeleteSensorCrashData();
    EXPECT_FALSE(Exists(SettingsKey::CrashRecordBpf));
}

TEST_F(CrashDataTest, ALeftRecordCountsAsACrashOrAPanic)
{
    StoreRecord(kBoot, 40, 0);
    SensorCrashData();
    EXPECT_EQ(GetSensorCrashBootState(), static_cast<ULONG>(CRASH_BOOT_STATE_SAME_BOOT));
    EXPECT_EQ(StoredCount(), 1u);

    // An older sensor's 36-byte record of another boot.
    ResetStateRecordsForTest();
    StoreRecord(kOtherBoot, 36, 0);
    SensorCrashData();
    EXPECT_EQ(GetSensorCrashBootState(), static_cast<ULONG>(CRASH_BOOT_STATE_AFTER_REBOOT));
    EXPECT_EQ(StoredCount(), 2u);

    // An upgrade restarts the count: the first crash of the new version is 1.
    const SENSOR_VERSION older = {1, 0, 0, 1};
    Write(SettingsKey::PreviousSensorVersion, &older, sizeof(older));
    ResetStateRecordsForTest();
    StoreRecord(kBoot, 40, 0);
    SensorCrashData();
    EXPECT_EQ(StoredCount(), 1u);
}

TEST_F(CrashDataTest, ARecordOfAnotherLengthIsRejectedAndOverwritten)
{
    StoreRecord(kBoot, 38, 0);
    SensorCrashData();
    EXPECT_EQ(GetSensorCrashBootState(), static_cast<ULONG>(CRASH_BOOT_STATE_UNKNOWN));
    EXPECT_TRUE(m_Trace.Contains("Unexpected length for Sensor Crash Data: 38")) << m_Trace.Text();
    UCHAR record[40];
    ULONG length = sizeof(record);
    ASSERT_EQ(Read(SettingsKey::CrashRecordBpf, record, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 40u);
}

} // namespace
