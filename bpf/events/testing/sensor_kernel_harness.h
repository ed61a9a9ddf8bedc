#pragma once
// The whole-sensor kernel tests: BpfSensor with the real loader on a test
// bus, as root, over the fake SFM and host; and the count of records lost on
// the way, by which a test that missed its event skips instead of failing.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/probes/probe_tag.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "detect/model/uid_state.h"
#include "runtime/host/host_facts.h"

namespace qv::testing {

// Why these tests cannot run in this process, or nullptr.
inline const char *SensorKernelSkipReason()
{
    return geteuid() != 0 ? "loading and attaching eBPF programs needs root" : nullptr;
}

// The classes of a test with the real loader and sensor: the bus's own, the
// loader's queue, the loader and the sensor, then extra, then the recording
// receiver and filter.
inline std::vector<CLASS_TABLE_ENTRY> RealSensorClasses(std::initializer_list<CLASS_TABLE_ENTRY> extra = {})
{
    std::vector<CLASS_TABLE_ENTRY> rows = {
        {CLID_EventBus, CreateEventBus},
        {CLID_PopulateEvent, CreatePopulateEvent},
        {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
        {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
        {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    };
    rows.insert(rows.end(), extra);
    rows.push_back({CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>});
    rows.push_back({CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>});
    return rows;
}

// Those with the identity state and the event-throwing service, which the
// process decoders need.
inline const std::vector<CLASS_TABLE_ENTRY> &RealSensorClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table =
        RealSensorClasses({{CLID_UidState, CreateUidStateInstance}, {CLID_ThrowEvent, CreateThrowEventInstance}});
    return table;
}

// Records of the kinds the programs dropped (ring full) or rate-limited and
// counted in their telemetry.
inline ULONG64 ProgramLostRecords(BpfSensor *sensor, std::initializer_list<ULONG> kinds)
{
    const auto *loader = static_cast<BpfLoader *>(sensor->Loader());
    const sarnel_bpf *skeleton = loader != nullptr ? loader->GetSkeleton() : nullptr;
    if (skeleton == nullptr) {
        return 0;
    }
    const telemetry &counters = skeleton->bss->g_telemetry;
    ULONG64 lost = 0;
    for (const ULONG kind : kinds) {
        lost += __atomic_load_n(&counters.drops[kind], __ATOMIC_RELAXED) +
                __atomic_load_n(&counters.ratelimited[kind], __ATOMIC_RELAXED);
    }
    return lost;
}

// Records of the kinds user space dropped and counted (a bus queue past the
// back-pressure mark).
inline ULONG64 UserModeLostRecords(BpfSensor *sensor, std::initializer_list<ULONG> kinds)
{
    const auto *loader = static_cast<BpfLoader *>(sensor->Loader());
    if (loader == nullptr) {
        return 0;
    }
    ULONG64 lost = 0;
    for (const ULONG kind : kinds) {
        lost += static_cast<ULONG64>(loader->GetTelemetry().Get(BPF_COUNTER_UM_MESSAGES_DROPPED, kind));
    }
    return lost;
}

// Records of the kinds lost and counted on either side. Every loaded sensor
// sees the whole host, so other tests' bursts can fill this one's rings and
// queues, slowly drained under a sanitizer.
inline ULONG64 LostRecords(BpfSensor *sensor, std::initializer_list<ULONG> kinds)
{
    return ProgramLostRecords(sensor, kinds) + UserModeLostRecords(sensor, kinds);
}

// Waits for seen; on a host busier than this sensor, until lost() passes
// lostBefore (after the grace period, as others' records are lost too) or
// the deadline. Returns whether seen held; *lostSince is lost() past
// lostBefore when the wait ended.
inline bool WaitSeenOrLost(const std::function<bool()> &seen, const std::function<ULONG64()> &lost,
                           ULONG64 lostBefore, ULONG64 *lostSince, std::chrono::seconds deadline,
                           std::chrono::seconds grace = std::chrono::seconds(30))
{
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    WaitUntil(
        [&] {
            found = seen();
            *lostSince = lost() - lostBefore;
            return found || (*lostSince != 0 && std::chrono::steady_clock::now() - start > grace);
        },
        deadline);
    return found;
}

// The running sensor of one test: Create installs the fake SFM and host and
// builds the bus (hooks on BusTestState go in after it, since it resets
// them); Start brings the bus and the sensor up; Stop, also run by the
// destructor, takes it all down in order and restores the SFM.
class SensorKernelHarness {
public:
    SensorKernelHarness() = default;
    ~SensorKernelHarness() { Stop(); }
    SensorKernelHarness(const SensorKernelHarness &) = delete;
    SensorKernelHarness &operator=(const SensorKernelHarness &) = delete;

    NTSTATUS Create(const std::string &source, std::span<const CLASS_TABLE_ENTRY> classes, std::string *why)
    {
        m_PreviousSfm = BpfLoader::SetSfmManagerOverride(&m_Sfm);
        m_SfmSet = true;
        m_Scope = std::make_unique<ScopedFakeHost>(m_Host);
        m_Host.Cpus = ReadCpuPresentCount();
        BusTestState::Get().Reset();
        m_Harness = std::make_unique<BusHarness>(source, classes);
        if (!m_Harness->Ok()) {
            *why = m_Harness->Error();
            return STATUS_UNSUCCESSFUL;
        }
        m_Active.Set(m_Harness->Bus());
        return STATUS_SUCCESS;
    }
    // Initializes and activates the bus, then checks the sensor's start.
    // beforeActivate, when given, sees the sensor between the two (kind
    // handlers, interfaces the start needs).
    NTSTATUS Start(std::string *why, const std::function<void(BpfSensor *)> &beforeActivate = {})
    {
        NTSTATUS status = m_Harness->Initialize();
        if (!NT_SUCCESS(status)) {
            *why = "bus initialisation";
            return status;
        }
        if (beforeActivate) {
            if (!FindSensor(why)) {
                return STATUS_UNSUCCESSFUL;
            }
            beforeActivate(m_Sensor);
        }
        m_Harness->Bus()->CommitConfiguration(1);
        status = m_Harness->Bus()->Activate();
        if (!NT_SUCCESS(status)) {
            *why = "bus activation";
            return status;
        }
        if (m_Sensor == nullptr && !FindSensor(why)) {
            return STATUS_UNSUCCESSFUL;
        }
        status = m_Sensor->GetStartStatus();
        if (!NT_SUCCESS(status)) {
            *why = "the eBPF programs did not load";
        }
        return status;
    }
    // Deactivates the bus once; Stop then leaves it.
    void Deactivate()
    {
        if (!m_Deactivated && m_Harness != nullptr && m_Harness->Bus() != nullptr) {
            m_Harness->Bus()->Deactivate();
        }
        m_Deactivated = true;
    }
    void Stop()
    {
        Deactivate();
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
            m_Sensor = nullptr;
        }
        m_Harness.reset();
        m_Scope.reset();
        if (m_SfmSet) {
            BpfLoader::SetSfmManagerOverride(m_PreviousSfm);
            m_SfmSet = false;
        }
    }

    IEventBus *Bus() const { return m_Harness->Bus(); }
    ComponentContext *Context() const { return m_Harness->Context(); }
    BpfSensor *Sensor() const { return m_Sensor; }
    BpfLoader *Loader() const { return static_cast<BpfLoader *>(m_Sensor->Loader()); }
    FakeHostState &Host() { return m_Host; }
    FakeSfm &Sfm() { return m_Sfm; }

private:
    bool FindSensor(std::string *why)
    {
        m_Sensor = GetSensor(m_Harness->Context());
        if (m_Sensor == nullptr) {
            *why = "no sensor";
            return false;
        }
        return true;
    }

    FakeSfm m_Sfm;
    SfmManager *m_PreviousSfm = nullptr;
    bool m_SfmSet = false;
    FakeHostState m_Host;
    std::unique_ptr<ScopedFakeHost> m_Scope;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    bool m_Deactivated = false;
};

// What a test suite keeps across its cases: made by the suite's set-up and
// deleted by its teardown (SetUpTestSuite, TearDownTestSuite).
template <typename T> class SuiteState {
public:
    static T *Get() { return Slot(); }
    static void Make() { Slot() = new T; }
    static void Drop()
    {
        delete Slot();
        Slot() = nullptr;
    }

private:
    static T *&Slot()
    {
        static T *state = nullptr;
        return state;
    }
};

// The running sensor of a whole test suite. Loading, verifying and attaching
// every program takes seconds, so a suite's first case starts it and the
// suite's teardown stops it; each case puts back what it changed. Feature
// states are put back here: those of MarkStarted, taken once the suite's own
// switches are done. A case that failed, or whose switches cannot be undone,
// stops the sensor, so that the next case loads its own and no failure
// carries over.
class SharedSensorKernel {
public:
    SharedSensorKernel() = default;
    ~SharedSensorKernel() { Stop(); }
    SharedSensorKernel(const SharedSensorKernel &) = delete;
    SharedSensorKernel &operator=(const SharedSensorKernel &) = delete;

    // Whether a sensor started by an earlier case runs.
    bool Running() const { return m_Kernel != nullptr && m_Started; }
    // Whether the running sensor was loaded for this case: what it reported
    // since its load is still to be seen.
    bool LoadedForThisCase() const { return m_LoadedForThisCase; }

    // A new harness for a load (Create and Start it); any earlier one stops.
    SensorKernelHarness &Begin()
    {
        Stop();
        m_Kernel = std::make_unique<SensorKernelHarness>();
        m_LoadedForThisCase = true;
        m_StartedAt = std::chrono::steady_clock::now();
        return *m_Kernel;
    }
    // The start and the suite's own switches are done: the feature states
    // the cases go back to.
    void MarkStarted()
    {
        const auto took = std::chrono::steady_clock::now() - m_StartedAt;
        std::cout << "[ sensor   ] loaded and attached in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        ReadFeatureStates(m_Baseline);
        m_Started = true;
    }
    // A case begins on the running sensor: the journal starts empty.
    void BeginCase() { BusTestState::Get().ClearJournal(); }
    // The case ended: its feature switches undone, or the sensor stopped.
    void EndCase(bool failed)
    {
        m_LoadedForThisCase = false;
        if (!Running()) {
            return;
        }
        if (failed || !NT_SUCCESS(RestoreFeatureStates())) {
            Stop();
        }
    }
    void Stop()
    {
        if (m_Kernel != nullptr) {
            m_Kernel->Stop();
            m_Kernel.reset();
        }
        m_Started = false;
    }

    SensorKernelHarness &Kernel() { return *m_Kernel; }

private:
    void ReadFeatureStates(UCHAR (&states)[BPF_FEATURE_COUNT]) const
    {
        const BpfFeatureEngine &engine = m_Kernel->Loader()->GetFeatureEngine();
        for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
            states[id] = engine.IsFeatureEnabled(id) ? 1 : 0;
        }
    }
    NTSTATUS RestoreFeatureStates()
    {
        if (m_Kernel->Sensor() == nullptr || m_Kernel->Sensor()->Loader() == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR now[BPF_FEATURE_COUNT];
        ReadFeatureStates(now);
        std::vector<FeatureUpdate> updates;
        for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
            if (now[id] != m_Baseline[id]) {
                updates.push_back({id, BpfFeatureNames[id], m_Baseline[id]});
            }
        }
        if (updates.empty()) {
            return STATUS_SUCCESS;
        }
        const FeatureUpdateList list{updates.data(), static_cast<ULONG>(updates.size())};
        NTSTATUS status = m_Kernel->Sensor()->Loader()->UpdateFeatureStates(&list);
        ReadFeatureStates(now);
        if (NT_SUCCESS(status) && memcmp(now, m_Baseline, sizeof(now)) != 0) {
            status = STATUS_UNSUCCESSFUL;
        }
        return status;
    }

    std::unique_ptr<SensorKernelHarness> m_Kernel;
    bool m_Started = false;
    bool m_LoadedForThisCase = false;
    UCHAR m_Baseline[BPF_FEATURE_COUNT] = {};
    std::chrono::steady_clock::time_point m_StartedAt;
};

} // namespace qv::testing
