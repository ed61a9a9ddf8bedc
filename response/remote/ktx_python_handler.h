#pragma once
// KtxPythonHandler: Python scripts of remote response. The interpreter
// arrives as a package (a tar archive) that is requested on demand, checked
// against the digest the package status names and unpacked into a fresh work
// directory for each run; the script itself runs under "/bin/bash -c" with
// the work directory as its first parameter.

#include <string>

#include "core/object.h"
#include "response/remote/ktx_task.h"
#include "runtime/sync/locks.h"

class IEvent;
class IEventBus;
class IKtxTaskRunner;
class IWorkQueue;
class IWorkQueueObject;
struct ComponentContext;

inline constexpr ULONG QV_TAG_KTX_PYTHON = 2099;
inline constexpr ULONG KTX_PACKAGE_DIGEST_SIZE = 32;
inline constexpr ULONG64 KTX_PACKAGE_REQUEST_RETRY_MS = 1800000;
inline constexpr ULONG KTX_MAX_PATH = 260;

// Internal actions (event 3743).
inline constexpr UCHAR KTX_PYTHON_ENABLE = 1;
inline constexpr UCHAR KTX_PYTHON_DISABLE = 2;
inline constexpr UCHAR KTX_PYTHON_PACKAGE_DELETED = 3;

// A KtxTask that owns its work directory, removed with it.
class KtxPythonTask final : public KtxTask {
public:
    KtxPythonTask(IEvent *request, ULONG maximumOutput, SensorCgroup *cgroup, char **argv, char *workDirectory,
                  ULONG timeoutSeconds);
    ~KtxPythonTask() override;

    char *m_WorkDirectory;               // owned
    bool m_CreatedWorkDirectory = false; // made by this run, so removed with it
};

class KtxPythonHandler {
public:
    explicit KtxPythonHandler(IKtxTaskRunner *runner);
    ~KtxPythonHandler();
    KtxPythonHandler(const KtxPythonHandler &) = delete;
    KtxPythonHandler &operator=(const KtxPythonHandler &) = delete;

    NTSTATUS Initialize(ComponentContext *context);
    NTSTATUS Run(IEventBus *bus, IEvent *request);
    void OnPackageStatus(IEvent *event);
    void OnInternalAction(IEvent *event);
    // Withdraws the work items not yet run (their tasks go with them).
    void Shutdown();

    // "/opt/Velmonquist/QvPython/" and the package file in it.
    static std::string PackageDirectory();
    static std::string PackagePath();

    bool IsPackageAvailableForTest() const { return m_PackageAvailable; }
    bool IsRequestPendingForTest() const { return m_RequestPending; }
    // Tests: the namespaced answer without a namespaced sensor.
    void SetPythonEnabledForTest(bool enabled) { m_PythonEnabled = enabled; }

private:
    struct WorkItem {
        KtxPythonTask *Task;
        KtxPythonHandler *Handler;
    };
    static void WorkRoutine(void *context);
    static void WorkCleanup(void *context);

    NTSTATUS RequestPackage();
    NTSTATUS DeletePackage();
    bool ValidatePackage(int fd);

public:
    // Makes the work directory (created tells whether it did), checks the
    // package and unpacks it there; the location and message of a failure.
    NTSTATUS PreparePackage(const char *workDirectory, ULONG *location, const WCHAR **message, bool *created);

private:
    NTSTATUS CreateWorkDirectoryPath(char **path);
    void StartPythonTask(KtxPythonTask *task);
    void Answer(KtxPythonTask *task, USHORT errorCode, ULONG location, NTSTATUS status, const WCHAR *message);
    IEventBus *ActiveBus();
    void ThrowInternalAction(UCHAR action);

    IKtxTaskRunner *m_Runner;
    ComponentContext *m_Context = nullptr;
    RwLock m_PackageLock;
    bool m_PackageAvailable = false;
    bool m_RequestPending = false;
    ULONG64 m_RequestTime = 0;
    UCHAR *m_Digest = nullptr; // KTX_PACKAGE_DIGEST_SIZE bytes
    bool m_DisabledByAction = false;
    IWorkQueueObject *m_Queue = nullptr;
    bool m_PythonEnabled = true;
    bool m_Initialized = false;
};
