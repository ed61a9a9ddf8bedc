#pragma once
// What a test needs to run extension tasks for real (root, the main eBPF
// object, cgroup v2): the loader with the object loaded, the telemetry
// services the loader publishes into, a task cgroup parent inside the
// test's own cgroups, a product root and a log folder of the test's own,
// and the manager's active bus.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include "bpf/loader/bpf_loader.h"
#include "core/ibpf_loader.h"
#include "core/work_queue_components.h"
#include "health/telemetry.h"
#include "response/extensions/extension_manager.h"
#include "response/extensions/tests/extension_test_support.h"
#include "runtime/testing/temp_root.h"
#include "sensor/cgroups/tests/test_cgroups.h"

namespace qv::testing {

class ExtensionKernelEnvironment {
public:
    ExtensionKernelEnvironment() = default;
    ExtensionKernelEnvironment(const ExtensionKernelEnvironment &) = delete;
    ExtensionKernelEnvironment &operator=(const ExtensionKernelEnvironment &) = delete;
    ~ExtensionKernelEnvironment() { TearDown(); }

    // Empty when everything is in place, else why the test must skip; a
    // fatal failure of the set-up itself is reported through gtest.
    std::string SetUp(ManifestBus *bus, std::vector<ULONG> classes)
    {
        if (geteuid() != 0) {
            return "needs root to load eBPF programs and create cgroups";
        }
        int root = -1;
        if (!NT_SUCCESS(GetCgroupV2RootFd(&root, false))) {
            return "no cgroup v2 hierarchy is mounted";
        }
        close(root);
        // The loader publishes its counters, as the sensor's start-up lets it.
        m_PreviousTelemetry = QvInstallTelemetryServices(GetTelemetryServices());
        m_TelemetryInstalled = true;
        m_Root = std::make_unique<TempRoot>();
        m_Program = std::make_unique<ProgramContext>(std::move(classes));
        void *object = nullptr;
        if (!NT_SUCCESS(m_Program->Status()) ||
            !NT_SUCCESS(m_Program->Create(CLID_BpfLoader, IID_IBpfLoader, &object))) {
            return "the BPF loader cannot be created here";
        }
        m_Loader = static_cast<IBpfLoader *>(object);
        if (!NT_SUCCESS(m_Loader->PrepareForLoad()) || !NT_SUCCESS(m_Loader->Load())) {
            return "the main eBPF object does not load here";
        }
        if (!m_Cgroups.Ready()) {
            return "cannot create test cgroups: " + m_Cgroups.Error();
        }
        const pid_t holder = fork();
        if (holder == 0) {
            pause();
            _exit(0);
        }
        const bool placed = m_Cgroups.Place(holder);
        m_Parent = placed ? SensorCgroup::DiscoverForProcess(holder, false) : nullptr;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        if (m_Parent == nullptr) {
            ADD_FAILURE() << "no task cgroup parent in the test's cgroups";
            return "set-up failed";
        }
        if (m_Parent->ForType(CGROUP_CONTROLLER_UNIFIED) == nullptr) {
            return "the test's cgroup has no directory in the v2 hierarchy";
        }
        bus->SetContext(m_Program->Context());
        ActiveExtensionBus() = bus;
        SetActiveEventBusRoutine(&ExtensionActiveBus);
        m_BusSet = true;
        char pattern[] = "/tmp/extension-kernel-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "no log folder";
            return "set-up failed";
        }
        m_LogDirectory = std::string(pattern) + "/";
        SetExtensionLogDirectoryForTest(m_LogDirectory.c_str());
        SetExtensionCgroupParentForTest(m_Parent);
        return "";
    }

    void TearDown()
    {
        SetExtensionCgroupParentForTest(nullptr);
        SetExtensionLogDirectoryForTest(nullptr);
        if (m_BusSet) {
            SetActiveEventBusRoutine(nullptr);
            ActiveExtensionBus() = nullptr;
            m_BusSet = false;
        }
        if (m_Parent != nullptr) {
            m_Parent->Release();
            m_Parent = nullptr;
        }
        ReleaseInterface(m_Loader);
        m_Loader = nullptr;
        m_Program.reset();
        m_Root.reset();
        if (m_TelemetryInstalled) {
            QvInstallTelemetryServices(m_PreviousTelemetry);
            m_TelemetryInstalled = false;
        }
        if (!m_LogDirectory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_LogDirectory, ignored);
            m_LogDirectory.clear();
        }
    }

    ComponentContext *Context() { return m_Program->Context(); }
    const std::string &LogDirectory() const { return m_LogDirectory; }
    const TempRoot &Root() const { return *m_Root; }

private:
    std::unique_ptr<TempRoot> m_Root;
    std::unique_ptr<ProgramContext> m_Program;
    IBpfLoader *m_Loader = nullptr;
    TestCgroups m_Cgroups;
    SensorCgroup *m_Parent = nullptr;
    std::string m_LogDirectory;
    ITelemetryServices *m_PreviousTelemetry = nullptr;
    bool m_TelemetryInstalled = false;
    bool m_BusSet = false;
};

} // namespace qv::testing
