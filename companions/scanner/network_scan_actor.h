#pragma once
// NetworkScanActorImpl (class 0x40004DF, one per process): on-demand network
// scans. A scan request names the scan; NetworkScanAction events then drive
// it step by step (package, content check, start, run, stop, upload,
// clean-up), each answered by a success or failure event. Script content
// arrives on channel 1070; a scan only runs content whose metadata hash the
// request accepted.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companions/scanner/scanner_content.h"
#include "companions/scanner/scanner_results.h"
#include "companions/scanner/scanner_task.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_XvbScannerActor = 0x40004DF;

// Previous-action values.
enum NetworkScanActionValue : UCHAR {
    SCAN_ACTION_NONE = 0,
    SCAN_ACTION_ACCEPTED = 1,
    SCAN_ACTION_DOWNLOAD = 2,
    SCAN_ACTION_PREPARE = 3,
    SCAN_ACTION_START = 4,
    SCAN_ACTION_RUN = 5,
    SCAN_ACTION_STOP = 6,
    SCAN_ACTION_UPLOAD = 7,
    SCAN_ACTION_CLEANUP = 8,
    SCAN_ACTION_CONTENT_CHECK = 9,
    SCAN_ACTION_FIPS_DOWNLOAD = 12,
};

// NS_ErrorCode values.
enum NetworkScanErrorCode : ULONG {
    SCAN_ERROR_NOT_INITIALIZED = 1,
    SCAN_ERROR_BUSY = 4,
    SCAN_ERROR_PACKAGE = 5,
    SCAN_ERROR_UPLOAD = 7,
    SCAN_ERROR_INVALID_REQUEST = 12,
    SCAN_ERROR_HASH_MISMATCH = 14,
    SCAN_ERROR_INTERNAL = 15,
    SCAN_ERROR_INVALID_ACTION = 17,
    SCAN_ERROR_START = 19,
    SCAN_ERROR_RUN = 20,
    SCAN_ERROR_UPLOAD_FILE = 21,
    SCAN_ERROR_NO_REQUEST_ID = 41,
    SCAN_ERROR_SANDBOX_MANAGER = 42,
};

inline constexpr ULONG SCAN_MAX_WAIT_SECONDS = 4294967;
inline constexpr ULONG SCAN_UPLOAD_SERVICE_ID = 0x4000;
// The error-report line of a failed SandboxManager creation.
inline constexpr ULONG SCAN_MANAGER_REPORT_LINE = 379;

class NetworkScanActorImpl : public SharedObjectBase, public IEventReceiver, public IChannelNotificationSink {
public:
    explicit NetworkScanActorImpl(ComponentContext *context);
    ~NetworkScanActorImpl() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    // Always 0: a failed step leaves the actor answering as not initialised.
    NTSTATUS Initialize();
    // Tests: everything but the channel registration (files go to OnChannelData).
    NTSTATUS InitializeForTest();

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    NTSTATUS OnChannelFile(IEventBus *, ULONG, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    void OnChannelNotification(IEventBus *, ULONG, ULONG) override {}

    // Tests: how the SandboxManager is made (null: the real one).
    void
    SetSandboxManagerFactoryForTest(std::function<NTSTATUS(ComponentContext *, std::unique_ptr<SandboxManager> *)> f)
    {
        m_ManagerFactory = std::move(f);
    }
    bool ScanInProgressForTest() const { return m_ScanInProgress.load(); }
    SandboxManager *ManagerForTest() { return m_Manager.get(); }

private:
    NTSTATUS InitializeCommon();
    NTSTATUS EnsureSandboxManager();

    void HandleScanRequest(IEventBus *bus, IEvent *event);
    void HandleActionEvent(IEventBus *bus, IEvent *event);
    void HandlePackageStatus(IEventBus *bus, IEvent *event);
    void HandleUploadResult(IEventBus *bus, IEvent *event, USHORT number);

    void HandleDownloadAction(IEventBus *bus);
    void HandleFipsDownloadAction(IEventBus *bus);
    void HandlePrepareAction(IEventBus *bus);
    void HandleStartAction(IEventBus *bus);
    void HandleRunAction(IEventBus *bus);
    void HandleStopAction(IEventBus *bus);
    void HandleUploadAction(IEventBus *bus);
    void HandleCleanupAction(IEventBus *bus);
    void RunContentCheck(IEventBus *bus);
    void ThrowPackageRequired(IEventBus *bus, const char16_t *package);

    void StartScannerCompletionCallback(const UCHAR requestId[16], NTSTATUS status);
    void RunScanCompletionCallback(const UCHAR requestId[16], NTSTATUS status);

    void ThrowRefusal(IEventBus *bus, const UCHAR requestId[16], NTSTATUS status, ULONG code);
    void ThrowSuccess(IEventBus *bus, const UCHAR requestId[16], UCHAR action);
    void ThrowFailure(IEventBus *bus, const UCHAR requestId[16], UCHAR action, NTSTATUS status, ULONG code);
    IEventBus *ActiveBus();

    bool m_Initialized = false;
    Mutex m_Lock;
    bool m_LockReady = false;
    std::unique_ptr<SandboxManager> m_Manager;
    std::function<NTSTATUS(ComponentContext *, std::unique_ptr<SandboxManager> *)> m_ManagerFactory;
    std::atomic<bool> m_ScanInProgress{false};
    UCHAR m_RequestId[16] = {};
    ULONG64 m_RequiredContentVersion = 0;
    std::string m_ScanCommand; // UTF-8
    UCHAR m_EchoA = 20;
    ULONG64 m_EchoB = 0;
    UCHAR m_EchoC = 0;
    std::u16string m_UploadPath;
    UCHAR m_PreviousAction = SCAN_ACTION_NONE;
    std::vector<ScannerHash> m_AcceptedHashes;
    bool m_Authenticated = false;
    XvbChannelFile *m_ActiveContent = nullptr;
    // Whether the active content passed the hash check.
    bool m_ContentAccepted = false;
    std::string m_ResultsDirectory; // with its trailing "/"
    std::string m_BinDirectory;     // with its trailing "/"
    ResultFilesParams *m_ResultFiles = nullptr;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
    IChannelNotificationRegistration *m_Registration = nullptr;
    RwLock m_ChannelFileLock;
    bool m_ChannelLockReady = false;
    XvbChannelFile *m_StoredFile = nullptr;
    bool m_WaitingForContent = false;
};
