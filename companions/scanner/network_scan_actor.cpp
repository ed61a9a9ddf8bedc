// The network scan actor: scan requests, the actions that drive a scan, the
// scanner content of channel 1070, and the package and upload answers.

#include "companions/scanner/network_scan_actor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// A counted view of UTF-16 text the caller keeps.
UNICODE_STRING View(const std::u16string &text)
{
    UNICODE_STRING view;
    view.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    view.MaximumLength = view.Length;
    view.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()));
    return view;
}

std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

const UCHAR *RequestIdOf(IEvent *event)
{
    const auto *id = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_UUID));
    return id != nullptr && id->Size == 16 && id->Data != nullptr ? id->Data : nullptr;
}

template <typename T>
T ValueOf(IEvent *event, USHORT field, T fallback = 0)
{
    const auto *value = static_cast<const T *>(event->GetFieldData(field));
    return value != nullptr ? *value : fallback;
}

// The argument line as UTF-8: a counted string that ends in a NUL (its last
// counted character or the one after it) and holds no other.
NTSTATUS CopyScanCommand(PCUNICODE_STRING text, std::string *out)
{
    if (text == nullptr || text->Buffer == nullptr || (text->Length & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT characters = text->Length / sizeof(WCHAR);
    if (characters != 0 && text->Buffer[characters - 1] == 0) {
        --characters;
    } else if (!(text->MaximumLength >= text->Length + sizeof(WCHAR) && text->Buffer[characters] == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (USHORT i = 0; i < characters; ++i) {
        if (text->Buffer[i] == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    UNICODE_STRING counted{static_cast<USHORT>(characters * sizeof(WCHAR)),
                           static_cast<USHORT>(characters * sizeof(WCHAR)), text->Buffer};
    PSTR utf8 = nullptr;
    ULONG length = 0;
    if (characters == 0) {
        out->clear();
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = UnicodeStringToUTF8String(&utf8, &length, &counted);
    if (NT_SUCCESS(status) && utf8 != nullptr) {
        out->assign(utf8, length);
    }
    if (utf8 != nullptr) {
        ExFreePoolWithTag(utf8, 424);
    }
    return status;
}

} // namespace

NetworkScanActorImpl::NetworkScanActorImpl(ComponentContext *context) : SharedObjectBase(context) {}

NetworkScanActorImpl::~NetworkScanActorImpl()
{
    if (m_Registration != nullptr) {
        if (m_RegistrationHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
        }
        ReleaseInterface(m_Registration);
    }
    if (m_Manager != nullptr) {
        m_Manager->StopScanner();
        m_Manager.reset();
    }
    for (XvbChannelFile **file : {&m_StoredFile, &m_ActiveContent}) {
        if (*file != nullptr) {
            (*file)->Release();
            *file = nullptr;
        }
    }
    if (m_ResultFiles != nullptr) {
        m_ResultFiles->Release();
    }
}

NTSTATUS NetworkScanActorImpl::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
}

NTSTATUS NetworkScanActorImpl::InitializeCommon()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mutex: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    status = m_ChannelFileLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Channel File lock: %!STATUS!", status);
        return status;
    }
    m_ChannelLockReady = true;
    m_ResultsDirectory = QvInstallPath(SCANNER_RESULTS_DIRECTORY) + "/";
    m_BinDirectory = QvInstallPath(SCANNER_BIN_DIRECTORY) + "/";
    return STATUS_SUCCESS;
}

NTSTATUS NetworkScanActorImpl::Initialize()
{
    if (!NT_SUCCESS(InitializeCommon())) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager,
                                                         IID_IChannelNotificationRegistration,
                                                         reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    status = m_Registration->RegisterChannelNotification(SCANNER_CHANNEL_ID, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel notification! %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_ResultFiles = ResultFilesParams::Create();
    if (m_ResultFiles == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate ResultFiles params %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_SUCCESS;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS NetworkScanActorImpl::InitializeForTest()
{
    NTSTATUS status = InitializeCommon();
    if (NT_SUCCESS(status)) {
        m_ResultFiles = ResultFilesParams::Create();
        status = m_ResultFiles != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Initialized = NT_SUCCESS(status);
    return status;
}

IEventBus *NetworkScanActorImpl::ActiveBus()
{
    void *bus = nullptr;
    if (!NT_SUCCESS(ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &bus))) {
        return nullptr;
    }
    return static_cast<IEventBus *>(bus);
}

// ---- Events thrown ------------------------------------------------------------------------

namespace {

void Thrown(NTSTATUS status)
{
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
    }
}

} // namespace

void NetworkScanActorImpl::ThrowRefusal(IEventBus *bus, const UCHAR requestId[16], NTSTATUS status, ULONG code)
{
    const SIZED_BUFFER id{16, const_cast<PUCHAR>(requestId)};
    const ULONG value = static_cast<ULONG>(status);
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_NETWORK_SCAN_REFUSED, bus, ULONG{FIELD_REQUEST_UUID},
                                     &id, ULONG{FIELD_CHANNEL_ERROR_CODE}, &value, ULONG{FIELD_NETWORK_SCAN_ERROR_CODE},
                                     &code, ULONG{0}));
}

void NetworkScanActorImpl::ThrowSuccess(IEventBus *bus, const UCHAR requestId[16], UCHAR action)
{
    const SIZED_BUFFER id{16, const_cast<PUCHAR>(requestId)};
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_NETWORK_SCAN_ACTION_SUCCEEDED, bus,
                                     ULONG{FIELD_REQUEST_UUID}, &id, ULONG{FIELD_NETWORK_SCAN_ACTION}, &action,
                                     ULONG{0}));
}

void NetworkScanActorImpl::ThrowFailure(IEventBus *bus, const UCHAR requestId[16], UCHAR action, NTSTATUS status,
                                        ULONG code)
{
    const SIZED_BUFFER id{16, const_cast<PUCHAR>(requestId)};
    const ULONG value = static_cast<ULONG>(status);
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_NETWORK_SCAN_ACTION_FAILED, bus,
                                     ULONG{FIELD_REQUEST_UUID}, &id, ULONG{FIELD_NETWORK_SCAN_ACTION}, &action,
                                     ULONG{FIELD_CHANNEL_ERROR_CODE}, &value, ULONG{FIELD_NETWORK_SCAN_ERROR_CODE},
                                     &code, ULONG{0}));
}

// ---- Dispatch -------------------------------------------------------------------------------

NTSTATUS NetworkScanActorImpl::EnsureSandboxManager()
{
    if (m_Manager != nullptr) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    std::unique_ptr<SandboxManager> manager;
    if (m_ManagerFactory) {
        status = m_ManagerFactory(m_Context, &manager);
    } else {
        manager.reset(new (std::nothrow) SandboxManager(m_Context));
        if (manager == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory for SandboxManager");
            status = STATUS_NO_MEMORY;
        } else {
            status = manager->Initialize();
        }
    }
    if (!NT_SUCCESS(status) || manager == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NO_MEMORY : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "SandboxManager delay Initialize failure: %!STATUS!", status);
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            errors->ReportError(CLID_XvbScannerActor, STATUS_REPORT_NETWORK_SCAN, 0, SCAN_MANAGER_REPORT_LINE, 2,
                                static_cast<ULONG>(status), 0, nullptr);
        }
        return status;
    }
    m_Manager = std::move(manager);
    return STATUS_SUCCESS;
}

void NetworkScanActorImpl::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const USHORT number = QvEventNumber(event->GetEventId());
    IEventBus *bus = nullptr;
    if (dispatchInfo != nullptr && dispatchInfo->Bus != nullptr) {
        bus = dispatchInfo->Bus;
        bus->AddRef();
    } else {
        bus = ActiveBus();
    }
    if (!m_LockReady) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NetworkScanActorImpl not initialized");
        ReleaseInterface(bus);
        return;
    }
    m_Lock.Acquire();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG code = 0;
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NetworkScanActorImpl not initialized");
        status = STATUS_UNSUCCESSFUL;
        code = SCAN_ERROR_NOT_INITIALIZED;
    } else if (status = EnsureSandboxManager(); !NT_SUCCESS(status)) {
        code = SCAN_ERROR_SANDBOX_MANAGER;
    }
    if (code == 0) {
        switch (number) {
        case QvEventNumber(EVENT_LFO_UPLOAD_DATA_UNNEEDED):
        case QvEventNumber(EVENT_LFO_UPLOAD_DATA_COMPLETE):
        case QvEventNumber(EVENT_LFO_UPLOAD_DATA_FAILED):
            HandleUploadResult(bus, event, number);
            break;
        case QvEventNumber(EVENT_NETWORK_SCAN_REQUEST):
            HandleScanRequest(bus, event);
            break;
        case QvEventNumber(EVENT_NETWORK_SCAN_ACTION_REQUEST):
            HandleActionEvent(bus, event);
            break;
        case QvEventNumber(EVENT_PACKAGE_STATUS):
            HandlePackageStatus(bus, event);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event received");
            break;
        }
    } else if (const UCHAR *id = RequestIdOf(event)) {
        if (number == QvEventNumber(EVENT_NETWORK_SCAN_ACTION_REQUEST)) {
            ThrowFailure(bus, id, ValueOf<UCHAR>(event, FIELD_NETWORK_SCAN_ACTION), status, code);
        } else if (number == QvEventNumber(EVENT_NETWORK_SCAN_REQUEST)) {
            ThrowRefusal(bus, id, status, code);
        }
    }
    m_Lock.Release();
    ReleaseInterface(bus);
}

// ---- The scan request ------------------------------------------------------------------------

void NetworkScanActorImpl::HandleScanRequest(IEventBus *bus, IEvent *event)
{
    const UCHAR *id = RequestIdOf(event);
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid RequestUuid");
        ThrowFailure(bus, m_RequestId, m_PreviousAction, STATUS_INVALID_PARAMETER_1, SCAN_ERROR_NO_REQUEST_ID);
        return;
    }
    if (m_ScanInProgress.load()) {
        if (memcmp(id, m_RequestId, 16) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Another scan is in progress");
            ThrowRefusal(bus, id, STATUS_NETLINK_RETRY, SCAN_ERROR_BUSY);
        }
        return;
    }
    const bool authenticated = ValueOf<UCHAR>(event, FIELD_AUTHENTICATED_SCAN) != 0;
    const bool protect = ValueOf<UCHAR>(event, FIELD_PROTECT_SCAN_OUTPUT) != 0;
    const ULONG protectedWait = ValueOf<ULONG>(event, FIELD_PROTECTED_DATA_WAIT);
    const ULONG timeout = ValueOf<ULONG>(event, FIELD_SCAN_TIMEOUT);
    const ULONG contentWait = ValueOf<ULONG>(event, FIELD_CONTENT_VERSION_WAIT);
    const ULONG refresh = ValueOf<ULONG>(event, FIELD_SCAN_REFRESH_INTERVAL);
    m_Authenticated = authenticated;
    const struct {
        bool bad;
        NTSTATUS status;
        const char *message;
    } checks[] = {
        {protectedWait > SCAN_MAX_WAIT_SECONDS, STATUS_INTEGER_OVERFLOW,
         "ProtectedDataWait Timeout too large: %!STATUS!"},
        {protect && !authenticated, STATUS_INVALID_PARAMETER_5, "Cannot protect output of non authenticated scan."},
        {timeout > SCAN_MAX_WAIT_SECONDS, STATUS_INTEGER_OVERFLOW, "Timeout too large"},
        {contentWait > SCAN_MAX_WAIT_SECONDS, STATUS_INTEGER_OVERFLOW,
         "ContentVersionWait Timeout too large: %!STATUS!"},
        {refresh > SCAN_MAX_WAIT_SECONDS, STATUS_INTEGER_OVERFLOW, "ScanRefreshInterval Timeout too large: %!STATUS!"},
    };
    for (const auto &check : checks) {
        if (check.bad) {
            QV_TRACE(TRACE_LEVEL_ERROR, check.message, check.status);
            ThrowRefusal(bus, id, check.status, SCAN_ERROR_INVALID_REQUEST);
            return;
        }
    }
    std::string command;
    NTSTATUS status =
        CopyScanCommand(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_NETWORK_SCAN_COMMAND)), &command);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy scan command: %!STATUS!", status);
        ThrowRefusal(bus, id, status, SCAN_ERROR_INTERNAL);
        return;
    }
    // The line reaches the scanner as it is: what it may name is checked here.
    status = CheckScanArguments(command, m_ResultsDirectory);
    if (!NT_SUCCESS(status)) {
        ThrowRefusal(bus, id, status, SCAN_ERROR_INVALID_REQUEST);
        return;
    }
    m_ResultFiles->m_Protected = authenticated && protect;
    status = m_ResultFiles->PrepareResultFilePaths(m_ResultsDirectory, id);
    if (!NT_SUCCESS(status)) {
        ThrowRefusal(bus, id, status, SCAN_ERROR_INTERNAL);
        return;
    }
    std::u16string uploadPath = Widen(m_ResultsDirectory + FormatRequestId(id) + ".upload");
    std::vector<ScannerHash> hashes;
    if (const auto *list = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_ACCEPTED_METADATA_HASHES))) {
        if (list->Data != nullptr && list->Size != 0 && list->Size % SCANNER_HASH_SIZE == 0) {
            for (ULONG at = 0; at < list->Size; at += SCANNER_HASH_SIZE) {
                ScannerHash hash;
                memcpy(hash.data(), list->Data + at, SCANNER_HASH_SIZE);
                hashes.push_back(hash);
            }
        }
    }
    m_AcceptedHashes = std::move(hashes);
    m_ScanInProgress = true;
    memcpy(m_RequestId, id, 16);
    m_ScanCommand = std::move(command);
    m_EchoA = ValueOf<UCHAR>(event, FIELD_NETWORK_SCAN_ECHO_A);
    m_EchoB = ValueOf<ULONG64>(event, FIELD_NETWORK_SCAN_ECHO_B);
    m_EchoC = ValueOf<UCHAR>(event, FIELD_NETWORK_SCAN_ECHO_C);
    m_RequiredContentVersion = ValueOf<ULONG64>(event, FIELD_REQUIRED_CONTENT_VERSION);
    m_UploadPath = std::move(uploadPath);
    m_PreviousAction = SCAN_ACTION_ACCEPTED;

    const SIZED_BUFFER requestId{16, m_RequestId};
    const std::u16string wideCommand = [&] {
        UNICODE_STRING converted{};
        std::u16string text;
        if (NT_SUCCESS(Utf8ToUnicodeStringBuffer(&converted, m_ScanCommand.c_str(),
                                                 static_cast<ULONG>(m_ScanCommand.size())))) {
            text.assign(reinterpret_cast<const char16_t *>(converted.Buffer), converted.Length / sizeof(WCHAR));
            RtlFreeUnicodeString(&converted);
        }
        return text;
    }();
    const UNICODE_STRING commandView = View(wideCommand);
    const ULONG timeoutMs = timeout * 1000;
    const ULONG contentWaitMs = contentWait * 1000;
    const ULONG refreshMs = refresh * 1000;
    const ULONG protectedWaitMs = protectedWait * 1000;
    const UCHAR authenticatedValue = authenticated ? 1 : 0;
    const ULONG echoD = ValueOf<ULONG>(event, FIELD_NETWORK_SCAN_ECHO_D);
    const auto *echoE = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_NETWORK_SCAN_ECHO_E));
    Thrown(FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_NETWORK_SCAN_ACCEPTED, bus, ULONG{FIELD_REQUEST_UUID}, &requestId,
        ULONG{FIELD_NETWORK_SCAN_COMMAND}, &commandView, ULONG{FIELD_NETWORK_SCAN_ECHO_A}, &m_EchoA,
        ULONG{FIELD_SCAN_TIMEOUT}, &timeoutMs, ULONG{FIELD_CONTENT_VERSION_WAIT}, &contentWaitMs,
        ULONG{FIELD_REQUIRED_CONTENT_VERSION}, &m_RequiredContentVersion, ULONG{FIELD_NETWORK_SCAN_ECHO_B}, &m_EchoB,
        ULONG{FIELD_SCAN_REFRESH_INTERVAL}, &refreshMs, ULONG{FIELD_AUTHENTICATED_SCAN}, &authenticatedValue,
        ULONG{FIELD_PROTECTED_DATA_WAIT}, &protectedWaitMs, ULONG{FIELD_NETWORK_SCAN_ECHO_D}, &echoD,
        ULONG{FIELD_NETWORK_SCAN_ECHO_C}, &m_EchoC, echoE != nullptr ? ULONG{FIELD_NETWORK_SCAN_ECHO_E} : ULONG{0},
        echoE, ULONG{0}));
}

// ---- Actions ------------------------------------------------------------------------------------

void NetworkScanActorImpl::HandleActionEvent(IEventBus *bus, IEvent *event)
{
    const auto *action = static_cast<const UCHAR *>(event->GetFieldData(FIELD_NETWORK_SCAN_ACTION));
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid NetworkScanAction field value");
        return;
    }
    switch (*action) {
    case SCAN_ACTION_DOWNLOAD:
        HandleDownloadAction(bus);
        return;
    case SCAN_ACTION_FIPS_DOWNLOAD:
        HandleFipsDownloadAction(bus);
        return;
    case SCAN_ACTION_PREPARE:
        HandlePrepareAction(bus);
        return;
    case SCAN_ACTION_START:
        HandleStartAction(bus);
        return;
    case SCAN_ACTION_RUN:
        HandleRunAction(bus);
        return;
    case SCAN_ACTION_STOP:
        HandleStopAction(bus);
        return;
    case SCAN_ACTION_UPLOAD:
        HandleUploadAction(bus);
        return;
    case SCAN_ACTION_CLEANUP:
        HandleCleanupAction(bus);
        return;
    case SCAN_ACTION_CONTENT_CHECK:
        RunContentCheck(bus);
        return;
    default:
        break;
    }
    const UCHAR *id = RequestIdOf(event);
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid RequestUuid field value");
        return;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid NetworkScanAction field value");
    ThrowFailure(bus, id, *action, STATUS_INVALID_PARAMETER, SCAN_ERROR_INVALID_ACTION);
}

void NetworkScanActorImpl::ThrowPackageRequired(IEventBus *bus, const char16_t *package)
{
    const std::u16string directory = Widen(m_BinDirectory);
    const std::u16string id = package;
    const UNICODE_STRING directoryView = View(directory);
    const UNICODE_STRING idView = View(id);
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_REQUIRED, bus, ULONG{FIELD_DIRECTORY_PATH},
                                     &directoryView, ULONG{FIELD_PACKAGE_IDENTIFIER}, &idView, ULONG{0}));
}

void NetworkScanActorImpl::HandleDownloadAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_DOWNLOAD;
    const NTSTATUS status = RemoveDirectoryFiles(m_ResultsDirectory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove existing scan result files: %!STATUS!", status);
    }
    ThrowPackageRequired(bus, u"NETWORK_SCAN");
}

void NetworkScanActorImpl::HandleFipsDownloadAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_FIPS_DOWNLOAD;
    ThrowPackageRequired(bus, u"NETWORK_SCAN_FIPS");
}

void NetworkScanActorImpl::HandlePrepareAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_PREPARE;
    ThrowSuccess(bus, m_RequestId, SCAN_ACTION_PREPARE);
}

void NetworkScanActorImpl::HandleStartAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_START;
    const NTSTATUS status =
        m_Manager->StartScanner(m_RequestId, m_ActiveContent, [this](const UCHAR *id, NTSTATUS result) {
            StartScannerCompletionCallback(id, result);
        });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start scanner: %!STATUS!", status);
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_START, status, SCAN_ERROR_START);
    }
}

void NetworkScanActorImpl::HandleRunAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_RUN;
    // A scan that asked for content runs only content it accepted.
    if (m_RequiredContentVersion != 0 && (m_ActiveContent == nullptr || !m_ContentAccepted)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run scanner: %!STATUS!", STATUS_HASH_NOT_SUPPORTED);
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_RUN, STATUS_HASH_NOT_SUPPORTED, SCAN_ERROR_INVALID_REQUEST);
        return;
    }
    const NTSTATUS status =
        m_Manager->RunScanner(m_RequestId, m_ScanCommand, m_ResultFiles, m_ActiveContent,
                              [this](const UCHAR *id, NTSTATUS result) { RunScanCompletionCallback(id, result); });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run scanner: %!STATUS!", status);
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_RUN, status, SCAN_ERROR_RUN);
    }
}

void NetworkScanActorImpl::HandleStopAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_STOP;
    const NTSTATUS status = m_Manager->StopScan();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop scanner: %!STATUS!", status);
    }
    ThrowSuccess(bus, m_RequestId, SCAN_ACTION_STOP);
}

void NetworkScanActorImpl::HandleUploadAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_UPLOAD;
    const std::string path(m_UploadPath.begin(), m_UploadPath.end());
    const NTSTATUS status = BuildUploadFile(m_RequestId, path, *m_ResultFiles);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create upload file %s: %!STATUS!", path.c_str(), status);
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_UPLOAD, status, SCAN_ERROR_UPLOAD_FILE);
        return;
    }
    const ULONG service = SCAN_UPLOAD_SERVICE_ID;
    const UNICODE_STRING pathView = View(m_UploadPath);
    const USHORT attempt = 1;
    const SIZED_BUFFER requestId{16, m_RequestId};
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_LFO_UPLOAD_REQUEST, bus, ULONG{FIELD_LFO_UPLOAD_FLAGS},
                                     &service, ULONG{FIELD_CONFIGURATION_NAME}, &pathView, ULONG{FIELD_UPLOAD_ATTEMPT},
                                     &attempt, ULONG{FIELD_REQUEST_ID}, &requestId, ULONG{0}));
}

void NetworkScanActorImpl::HandleCleanupAction(IEventBus *bus)
{
    m_PreviousAction = SCAN_ACTION_CLEANUP;
    NTSTATUS status = m_Manager->StopScan();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop scanner: %!STATUS!", status);
    }
    RemoveResultFiles(m_ResultFiles);
    const std::string upload(m_UploadPath.begin(), m_UploadPath.end());
    if (!upload.empty() && unlink(upload.c_str()) != 0 && errno != ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove upload file: %!STATUS!", QvErrnoToStatus(errno));
    }
    status = RemovePackageFiles(m_BinDirectory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve download directory path: %!STATUS!", status);
    }
    m_ScanInProgress = false;
    m_EchoC = 0;
    if (m_ActiveContent != nullptr) {
        m_ActiveContent->Release();
        m_ActiveContent = nullptr;
    }
    m_ContentAccepted = false;
    ThrowSuccess(bus, m_RequestId, SCAN_ACTION_CLEANUP);
}

// ---- Content ----------------------------------------------------------------------------------

void NetworkScanActorImpl::RunContentCheck(IEventBus *bus)
{
    if (m_RequiredContentVersion == 0) {
        return;
    }
    m_PreviousAction = SCAN_ACTION_CONTENT_CHECK;
    if (m_ActiveContent != nullptr) {
        m_ActiveContent->Release();
        m_ActiveContent = nullptr;
    }
    m_ContentAccepted = false;
    m_ChannelFileLock.AcquireShared();
    if (m_StoredFile == nullptr) {
        m_ChannelFileLock.ReleaseShared();
        m_WaitingForContent = true;
        return;
    }
    XvbChannelFile *copy = XvbChannelFile::Create();
    NTSTATUS status = copy != nullptr ? copy->CopyFrom(*m_StoredFile) : STATUS_NO_MEMORY;
    m_ChannelFileLock.ReleaseShared();
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ActiveChannelFile alloc failed");
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_CONTENT_CHECK, STATUS_NO_MEMORY, SCAN_ERROR_INTERNAL);
        return;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy over Active channel file %!STATUS!", status);
        copy->Release();
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_CONTENT_CHECK, status, SCAN_ERROR_INTERNAL);
        return;
    }
    const SIZED_BUFFER requestId{16, m_RequestId};
    const ULONG64 version = copy->m_ContentVersion;
    Thrown(FastPopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_NETWORK_SCAN_CONTENT_FOUND, bus, ULONG{FIELD_REQUEST_UUID},
                                     &requestId, ULONG{FIELD_SCANNER_CONTENT_VERSION}, &version, ULONG{0}));
    if (version < m_RequiredContentVersion) {
        copy->Release();
        m_WaitingForContent = true;
        return;
    }
    if (m_AcceptedHashes.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing or bad Hash lengths for required hash check");
        copy->Release();
        ThrowFailure(bus, m_RequestId, SCAN_ACTION_CONTENT_CHECK, STATUS_HASH_NOT_SUPPORTED,
                     SCAN_ERROR_INVALID_REQUEST);
        return;
    }
    for (const ScannerHash &hash : m_AcceptedHashes) {
        if (copy->m_Metadata.m_Valid && memcmp(hash.data(), copy->m_Metadata.m_MetadataHash, SCANNER_HASH_SIZE) == 0) {
            m_WaitingForContent = false;
            m_ActiveContent = copy;
            m_ContentAccepted = true;
            ThrowSuccess(bus, m_RequestId, SCAN_ACTION_CONTENT_CHECK);
            return;
        }
    }
    // Content the request did not name is never run.
    QV_TRACE(TRACE_LEVEL_ERROR, "Content Metadata hash mismatch detected");
    copy->Release();
    ThrowFailure(bus, m_RequestId, SCAN_ACTION_CONTENT_CHECK, STATUS_CONTENT_HASH_MISMATCH, SCAN_ERROR_HASH_MISMATCH);
}

NTSTATUS NetworkScanActorImpl::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (channel != SCANNER_CHANNEL_ID) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_ChannelLockReady) {
        return STATUS_DEVICE_NOT_READY;
    }
    XvbChannelFile *file = XvbChannelFile::Create();
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for ChannelFile store");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = file->Parse(content, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelFile Parse failed: %!STATUS!", status);
        file->Release();
        return status;
    }
    m_ChannelFileLock.AcquireExclusive();
    XvbChannelFile *previous = m_StoredFile;
    m_StoredFile = file;
    m_ChannelFileLock.ReleaseExclusive();
    if (previous != nullptr) {
        previous->Release();
    }
    m_Lock.Acquire();
    if (m_WaitingForContent && m_Initialized) {
        if (bus != nullptr) {
            RunContentCheck(bus);
        } else if (IEventBus *active = ActiveBus()) {
            RunContentCheck(active);
            ReleaseInterface(active);
        }
    }
    m_Lock.Release();
    return STATUS_SUCCESS;
}

// ---- Package and upload answers ------------------------------------------------------------

void NetworkScanActorImpl::HandlePackageStatus(IEventBus *bus, IEvent *event)
{
    const auto *package = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_PACKAGE_IDENTIFIER));
    const std::u16string scan = u"NETWORK_SCAN";
    const std::u16string fips = u"NETWORK_SCAN_FIPS";
    const UNICODE_STRING scanView = View(scan);
    const UNICODE_STRING fipsView = View(fips);
    if (package == nullptr ||
        (!RtlEqualUnicodeString(package, &scanView, TRUE) && !RtlEqualUnicodeString(package, &fipsView, TRUE))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received PackageStatus event for unexpected package");
        return;
    }
    if (m_PreviousAction != SCAN_ACTION_DOWNLOAD && m_PreviousAction != SCAN_ACTION_FIPS_DOWNLOAD) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Ignoring out-of-order PackageStatus event for %wZ package (previous scan action: %u)", package,
                 static_cast<unsigned>(m_PreviousAction));
        return;
    }
    const auto status =
        static_cast<NTSTATUS>(ValueOf<ULONG>(event, FIELD_STATUS, static_cast<ULONG>(STATUS_UNSUCCESSFUL)));
    if (!NT_SUCCESS(status)) {
        ThrowFailure(bus, m_RequestId, m_PreviousAction, status, SCAN_ERROR_PACKAGE);
    } else {
        ThrowSuccess(bus, m_RequestId, m_PreviousAction);
    }
}

void NetworkScanActorImpl::HandleUploadResult(IEventBus *bus, IEvent *event, USHORT number)
{
    if (ValueOf<ULONG>(event, FIELD_LFO_UPLOAD_FLAGS) != SCAN_UPLOAD_SERVICE_ID) {
        QV_TRACE(TRACE_LEVEL_VERBOSE, "Received LFOUpload event for unexpected service");
        return;
    }
    if (m_PreviousAction != SCAN_ACTION_UPLOAD) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Ignoring out-of-order LFOUpload event (previous scan action: %u)",
                 static_cast<unsigned>(m_PreviousAction));
    }
    const auto *path = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_PREVIOUS_FILE_PATH));
    const UNICODE_STRING expected = View(m_UploadPath);
    if (path == nullptr || m_UploadPath.empty() || !RtlEqualUnicodeString(path, &expected, TRUE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LfoUploadData event received for unexpected file");
        ThrowFailure(bus, m_RequestId, m_PreviousAction, STATUS_FILE_INVALID, SCAN_ERROR_UPLOAD);
        return;
    }
    if (number == QvEventNumber(EVENT_LFO_UPLOAD_DATA_FAILED)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Scan result upload failed");
        ThrowFailure(bus, m_RequestId, m_PreviousAction, STATUS_UNSUCCESSFUL, SCAN_ERROR_UPLOAD);
    } else {
        ThrowSuccess(bus, m_RequestId, m_PreviousAction);
    }
}

// ---- Job outcomes -------------------------------------------------------------------------------

void NetworkScanActorImpl::StartScannerCompletionCallback(const UCHAR requestId[16], NTSTATUS status)
{
    IEventBus *bus = ActiveBus();
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StartScannerCompletionCallback reported failure: %!STATUS!", status);
        ThrowFailure(bus, requestId, SCAN_ACTION_START, status, SCAN_ERROR_START);
    } else {
        ThrowSuccess(bus, requestId, SCAN_ACTION_START);
    }
    ReleaseInterface(bus);
}

void NetworkScanActorImpl::RunScanCompletionCallback(const UCHAR requestId[16], NTSTATUS status)
{
    IEventBus *bus = ActiveBus();
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RunScanCompletionCallback reported failure: %!STATUS!", status);
        ThrowFailure(bus, requestId, SCAN_ACTION_RUN, status, SCAN_ERROR_RUN);
    } else {
        ThrowSuccess(bus, requestId, SCAN_ACTION_RUN);
    }
    ReleaseInterface(bus);
}
