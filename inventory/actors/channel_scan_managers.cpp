#define QV_TRACE_FACILITY 3
#include "inventory/actors/channel_scan_managers.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/event.h"
#include "inventory/actors/owner_support.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace VCI {
namespace {

constexpr ULONG kScanRequestEvent = 2788;

template <typename T>
T Load(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

constexpr ULONG64 kTags905[] = {(ULONG64{0x1810} << 32) | 1588};
constexpr ULONG64 kTags1311[] = {InventoryTag(585), InventoryTag(1946)};

bool Rule905(TagTable &tags) { return tags.IsTagSet(kTags905[0]); }
bool Rule1311(TagTable &tags) { return tags.IsTagSet(kTags1311[0]) && tags.IsTagSet(kTags1311[1]); }

// The section [offset, offset + size) lies inside the file.
bool InsideFile(ULONG64 fileSize, ULONG offset, ULONG size) { return offset <= fileSize && size <= fileSize - offset; }

} // namespace

const ChannelScanConfig kChannelScan905{
    CLID_VciChannelScanManager905, VCI_SOURCE_CHANNEL_905, 905, kTags905, std::size(kTags905), Rule905};
const ChannelScanConfig kChannelScan1311{
    CLID_VciChannelScanManager1311, VCI_SOURCE_CHANNEL_1311, 1311, kTags1311, std::size(kTags1311), Rule1311};

bool CheckVciPolicyHeader(const UCHAR *file, ULONG64 size, VciPolicyFile &policy)
{
    if (size < VCI_POLICY_HEADER_SIZE) {
        return false;
    }
    const auto magic = Load<ULONG>(file);
    const auto headerVersion = Load<USHORT>(file + 4);
    const auto channel = Load<ULONG>(file + 6);
    const auto fileType = Load<USHORT>(file + 10);
    if (magic != VCI_POLICY_MAGIC || headerVersion != 1 || (channel != 905 && channel != 1311) ||
        (fileType != 0x25 && fileType != 0x37)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel file header info (0x%lx, 0x%x, 0x%x)",
                 static_cast<unsigned long>(magic), headerVersion, fileType);
        return false;
    }
    const auto format = Load<USHORT>(file + 20);
    if (format == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel file FormatVersion = (%u)", format);
        return false;
    }
    if (format != VCI_POLICY_FORMAT_EXPECTED) {
        if (format >= VCI_POLICY_FORMAT_BOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported VCIPolicy channel file FormatVersion = (%u)", format);
            return false;
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "VCIPolicyHeader FormatVersion Mismatch. Expected = (%u), Received = (%u)",
                 VCI_POLICY_FORMAT_EXPECTED, format);
    }
    policy.FormatVersion = format;
    policy.IntervalMinutes = Load<USHORT>(file + 22);
    policy.ContextSize = Load<ULONG>(file + 24);
    policy.ContextOffset = Load<ULONG>(file + 28);
    policy.VciSize = Load<ULONG>(file + 36);
    policy.VciOffset = Load<ULONG>(file + 40);
    return true;
}

NTSTATUS ParseVciPolicyFile(UCHAR *copy, ULONG64 size, VciPolicyFile &policy)
{
    if (!CheckVciPolicyHeader(copy, size, policy)) {
        return STATUS_BAD_CONFIGURATION;
    }
    // The sections are located by the offsets read before the chain is
    // resolved and checked against the file here: an entry the chain does
    // not reach is never read as a pointer.
    const NTSTATUS status = ValidateFixupObject(copy, size, 28);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate and fix channel file VCI data: %!STATUS!", status);
        return status;
    }
    if (policy.VciOffset == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCIData is null");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!InsideFile(size, policy.VciOffset, policy.VciSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCIData is out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckVciPolicyContext(ULONG64 size, const VciPolicyFile &policy)
{
    if (policy.ContextOffset == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context is null");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!InsideFile(size, policy.ContextOffset, policy.ContextSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context is out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

VciChannelScanManagerBase::VciChannelScanManagerBase(ComponentContext *context, const ChannelScanConfig &config,
                                                     const ScanServices &services)
    : SharedObjectBase(context), m_Config(config), m_Services(services),
      m_ScanManager(this, &m_TagState, config.Source, VCI_CHANNEL_SCAN_INTERVAL_MS, m_Services)
{
    m_Services.Context = context;
    (void)m_VciDataLock.Initialize();
}

VciChannelScanManagerBase::~VciChannelScanManagerBase()
{
    if (m_Registration != nullptr && m_RegistrationHandle != nullptr) {
        m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
    }
    m_ScanManager.Stop();
    ReleaseInterface(m_Registration);
    m_EnableWatcher.TearDown();
    m_TagState.TearDown();
}

NTSTATUS VciChannelScanManagerBase::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    case IID_IScanOwner:
        return GiveInterface(static_cast<IScanOwner *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
}

NTSTATUS VciChannelScanManagerBase::Initialize()
{
    const auto classId = static_cast<unsigned>(m_Config.ClassId);
    NTSTATUS status = m_ScanManager.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize scan manager. Status=%!STATUS!, CLID=%u", status, classId);
        return status;
    }
    void *registration = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                &registration);
    if (!NT_SUCCESS(status) || registration == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface.  Status=%!STATUS!, CLID=%u", status,
                 classId);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_Registration = static_cast<IChannelNotificationRegistration *>(registration);
    status = m_Registration->RegisterChannelNotification(m_Config.Channel, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register VCI channel notification.  Status=%!STATUS!, CLID=%u", status,
                 classId);
        return status;
    }
    IObject *self = static_cast<SharedObjectBase *>(this);
    status = m_TagState.Initialize(self, this, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemTagState Initialize failed.  Status=%!STATUS!, CLID=%u", status, classId);
        return status;
    }
    // Without the watcher the source simply stays disabled.
    (void)m_EnableWatcher.Initialize(self, this, m_Config.Tags, m_Config.TagCount, m_Config.Rule,
                                     [this](bool enabled) { OnEnabledChanged(enabled); });
    return STATUS_SUCCESS;
}

NTSTATUS VciChannelScanManagerBase::InitializeForTest()
{
    NTSTATUS status = m_ScanManager.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_TagState.InsertForTest(nullptr, 0, true);
    }
    if (NT_SUCCESS(status)) {
        status = m_EnableWatcher.InsertForTest(m_Config.Tags, m_Config.TagCount, false);
    }
    if (NT_SUCCESS(status)) {
        m_EnableWatcher.InstallForTest(m_Config.Rule, [this](bool enabled) { OnEnabledChanged(enabled); });
    }
    return status;
}

NTSTATUS VciChannelScanManagerBase::OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (channel != m_Config.Channel) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel notification for unrequested id %u", channel);
        return STATUS_INVALID_PARAMETER;
    }
    if (content == nullptr || size == 0) {
        m_VciDataLock.AcquireExclusive();
        m_VciData.clear();
        m_VciDataLock.ReleaseExclusive();
        return STATUS_SUCCESS; // an empty file withdraws the policy
    }
    if (size < VCI_POLICY_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContentSize is invalid: 0x%I64x", static_cast<unsigned long long>(size));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (size >= 0x100000000ull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Content size for VCI Channel file too large: 0x%I64x",
                 static_cast<unsigned long long>(size));
        return STATUS_FILE_TOO_LARGE;
    }
    try {
        ByteVector copy = MakeByteVector();
        copy.assign(static_cast<const UCHAR *>(content), static_cast<const UCHAR *>(content) + size);
        VciPolicyFile policy;
        const NTSTATUS parsed = ParseVciPolicyFile(copy.data(), size, policy);
        if (!NT_SUCCESS(parsed)) {
            return parsed;
        }
        // The sections are taken from the file as delivered: the resolved chain
        // holds addresses of this process, which must not travel on.
        const auto *file = static_cast<const UCHAR *>(content);
        {
            ByteVector image = MakeByteVector();
            image.assign(file + policy.VciOffset, file + policy.VciOffset + policy.VciSize);
            m_VciDataLock.AcquireExclusive();
            m_VciData.swap(image);
            m_VciDataLock.ReleaseExclusive();
        }
        const NTSTATUS checked = CheckVciPolicyContext(size, policy);
        if (!NT_SUCCESS(checked)) {
            return checked;
        }
        ByteVector contextData = MakeByteVector();
        contextData.assign(file + policy.ContextOffset, file + policy.ContextOffset + policy.ContextSize);
        QV_TRACE(TRACE_LEVEL_ERROR, "Context data: size %lld", static_cast<long long>(contextData.size()));
        const NTSTATUS stored = WithSourceStore(m_Services, m_Config.Source, [&](IEntityStateStore &store) {
            store.SetContextData(std::move(contextData));
        });
        if (!NT_SUCCESS(stored)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load EntityStateStore instance: %!STATUS!", stored);
            return stored;
        }
        m_ScanManager.SetInterval(VciPolicyIntervalMs(policy.IntervalMinutes));
    } catch (...) {
        const NTSTATUS status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Exception processing VCI channel file, status=%!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

void VciChannelScanManagerBase::OnChannelNotification(IEventBus *, ULONG channel, ULONG version)
{
    if (channel != m_Config.Channel) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Uninteresting CF notification received");
        return;
    }
    const NTSTATUS status = WithSourceStore(m_Services, m_Config.Source,
                                            [&](IEntityStateStore &store) { store.SetChannelVersion(version); });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(EntityStateStore) failed: %!STATUS!", status);
        return;
    }
    m_ScanManager.ScheduleScanNow();
}

void VciChannelScanManagerBase::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event != nullptr && (event->GetEventId() & 0xFFFF) == kScanRequestEvent) {
        m_ScanManager.ScheduleScanNow();
    }
}

void VciChannelScanManagerBase::OnSystemTagsChanged(ITagCollection *tags)
{
    try {
        m_TagState.Refresh(tags);
        m_EnableWatcher.Refresh(tags);
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Exception occurred, status=%!STATUS!", CurrentExceptionToStatus());
    }
}

void VciChannelScanManagerBase::OnEnabledChanged(bool enabled)
{
    if (enabled) {
        m_ScanManager.ScheduleScanNow();
        return;
    }
    const NTSTATUS status =
        WithSourceStore(m_Services, m_Config.Source, [](IEntityStateStore &store) { store.Clear(); });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load EntityStateStore instance: %!STATUS!", status);
    }
}

bool VciChannelScanManagerBase::IsEnabled()
{
    if (!m_EnableWatcher.Enabled()) {
        return false;
    }
    m_VciDataLock.AcquireShared();
    const bool present = !m_VciData.empty();
    m_VciDataLock.ReleaseShared();
    return present;
}

NTSTATUS VciChannelScanManagerBase::GetRulesetData(RulesetData &data)
{
    NTSTATUS status = STATUS_SUCCESS;
    m_VciDataLock.AcquireShared();
    try {
        if (!m_VciData.empty()) {
            data.Image.assign(m_VciData.begin(), m_VciData.end());
            data.Version = 0;
            data.Present = true;
        } else {
            data.Present = false;
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate space for ruleset data.");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    m_VciDataLock.ReleaseShared();
    return status;
}

} // namespace VCI
