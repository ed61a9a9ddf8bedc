// The configuration-loaded actor: AgentOnline, OSVersionInfo, the namespace
// start-up reports and ContainerRootInfo.

#define QV_TRACE_FACILITY 14

#include "visibility/host/configuration_loaded.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/sfm_manager.h"
#include "sensor/state/state_records.h"

namespace {

constexpr USHORT kConfigurationLoaded = QvEventNumber(EVENT_CONFIGURATION_LOADED);
constexpr ULONG64 kFeatureMaskNotRead = 0xCAFEBABEDEADBEEFull;
constexpr ULONG64 kMicrocodeNotRead = 0xDEADBEEFBAADCAFEull;
constexpr ULONG kDetectionLine = 1233;
constexpr ULONG kSwitchLine = 1242;

// Owns what the conversions hand out.
struct OwnedString {
    UNICODE_STRING Text{};
    bool Held = false;
    ~OwnedString()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
    const UNICODE_STRING *Get() const { return Held ? &Text : nullptr; }
};

NTSTATUS FromUtf8(const char *text, size_t length, OwnedString *out)
{
    const NTSTATUS status = RtlUTF8StringToUnicodeString(&out->Text, text, static_cast<ULONG>(length));
    out->Held = NT_SUCCESS(status);
    return status;
}

// A settings value read into a buffer of `capacity` bytes and converted;
// STATUS_NOT_FOUND when it is not stored.
NTSTATUS ReadSetting(const char16_t *name, ULONG capacity, OwnedString *out)
{
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        return STATUS_NOT_FOUND;
    }
    char buffer[257] = {};
    ULONG length = capacity;
    const UNICODE_STRING key{static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                             static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                             const_cast<PWSTR>(name)};
    NTSTATUS status = reader->SimpleStoreRead(&key, buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    length = length < capacity ? length : capacity;
    return FromUtf8(buffer, strnlen(buffer, length), out);
}

} // namespace

NTSTATUS ParseKernelMajorMinor(const char *release, ULONG *major, ULONG *minor)
{
    unsigned first = 0;
    unsigned second = 0;
    if (release == nullptr || sscanf(release, "%u.%u", &first, &second) != 2) {
        *major = 0;
        *minor = 0;
        return STATUS_UNSUCCESSFUL;
    }
    *major = first;
    *minor = second;
    return STATUS_SUCCESS;
}

ConfigurationLoadedActor::~ConfigurationLoadedActor()
{
    ReleaseInterface(m_Info);
    ReleaseInterface(m_TestHardware);
}

NTSTATUS ConfigurationLoadedActor::Initialize()
{
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemInfo, IID_ISystemInfo, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate ISystemInfo: %!STATUS!", status);
        return status;
    }
    m_Info = static_cast<ISystemInfo *>(object);
    return STATUS_SUCCESS;
}

void ConfigurationLoadedActor::InitializeForTest(ISystemInfo *info, IHardwareProperty *hardware)
{
    info->AddRef();
    m_Info = info;
    if (hardware != nullptr) {
        hardware->AddRef();
        m_TestHardware = hardware;
    }
}

void ConfigurationLoadedActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if ((event->GetEventId() & 0xFFFF) != kConfigurationLoaded || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event to ConfigurationLoadedActor: %08x", event->GetEventId());
        return;
    }
    ThrowAgentOnline(bus, event);
    ThrowOSVersionInfo(bus);
    ReportNamespaceStartupErrors();
    ThrowContainerRootInfo();
}

namespace {

// What the agent-online event reports of the hardware: the SMBIOS strings
// and the values that were read (their defaults where not).
struct HardwareFacts {
    const UNICODE_STRING *Text[10] = {};
    UCHAR Chassis = 0;
    bool ChassisKnown = false;
    ULONG64 Features = kFeatureMaskNotRead;
    LONG Signature = -1;
    ULONG64 Microcode = kMicrocodeNotRead;
    LONG Vendor = -1;
    USHORT Words[4] = {};
    bool WordsKnown = false;
};

// One fixed-size property; a missing or mis-sized one is warned about
// (unless `what` is null) and leaves `out` alone.
bool ReadHardwareValue(IHardwareProperty *hardware, ULONG id, ULONG64 size, void *out, const char *what)
{
    const void *value = nullptr;
    ULONG64 got = size;
    const NTSTATUS status = hardware->GetProperty(id, &value, &got);
    if (!NT_SUCCESS(status) || got != size || value == nullptr) {
        if (what != nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "%s: %!STATUS!", what,
                     NT_SUCCESS(status) ? STATUS_INFO_LENGTH_MISMATCH : status);
        }
        return false;
    }
    memcpy(out, value, size);
    return true;
}

void ReadHardwareFacts(IHardwareProperty *hardware, HardwareFacts *facts)
{
    // The SMBIOS strings: 9, 8, 7, 5, 6, 3, 4, 2, 22, 23.
    const ULONG stringIds[10] = {9, 8, 7, 5, 6, 3, 4, 2, 22, 23};
    const void *strings[10] = {};
    HW_PROPERTY_REQUEST requests[10];
    for (int i = 0; i < 10; ++i) {
        requests[i] = {stringIds[i], &strings[i], sizeof(UNICODE_STRING), 0};
    }
    if (const NTSTATUS status = hardware->GetProperties(10, requests); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get SMBIOS Strings: %!STATUS!", status);
    }
    for (int i = 0; i < 10; ++i) {
        if (NT_SUCCESS(requests[i].Status) && requests[i].Size == sizeof(UNICODE_STRING) && strings[i] != nullptr) {
            facts->Text[i] = static_cast<const UNICODE_STRING *>(strings[i]);
        }
    }
    facts->ChassisKnown = ReadHardwareValue(hardware, 21, 1, &facts->Chassis, "Failed to get Chassis Type");
    if (!ReadHardwareValue(hardware, 20, 8, &facts->Features, "Failed to get CPU Features")) {
        facts->Features = kFeatureMaskNotRead;
    }
    if (!ReadHardwareValue(hardware, 24, 4, &facts->Signature, "Failed to get CPU signature")) {
        facts->Signature = -1;
    }
    if (!ReadHardwareValue(hardware, 25, 8, &facts->Microcode, "Failed to get microcode signature")) {
        facts->Microcode = kMicrocodeNotRead;
    }
    if (!ReadHardwareValue(hardware, 19, 4, &facts->Vendor, "Failed to get CPU Vendor")) {
        facts->Vendor = -1;
    }
    facts->WordsKnown = ReadHardwareValue(hardware, 27, 8, facts->Words, nullptr) && facts->Words[1] != 0xFFFF;
}

} // namespace

void ConfigurationLoadedActor::ThrowAgentOnline(IEventBus *bus, IEvent *event)
{
    const void *time = event->GetFieldData(FIELD_CONTEXT_TIME_STAMP);
    if (time == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve timestamp from ConfigurationLoaded event");
        return;
    }
    const void *version = event->GetFieldData(FIELD_CONFIGURATION_FORMAT_VERSION);
    if (version == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve ConfigurationVersion from ConfigurationLoaded event");
        return;
    }
    const void *baseId = event->GetFieldData(FIELD_CONFIGURATION_HEADER_VALUE);
    if (baseId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get config base ID from ConfigurationLoaded event");
        return;
    }
    const void *buildId = event->GetFieldData(FIELD_CONFIGURATION_BUILD);
    if (buildId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get config build ID from ConfigurationLoaded event");
        return;
    }
    const void *platformId = event->GetFieldData(FIELD_CONFIGURATION_HEADER_VALUE2);
    if (platformId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get base platform ID from ConfigurationLoaded event");
        return;
    }
    const void *target = event->GetFieldData(FIELD_CONFIGURATION_NAME);
    if (target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve TargetFileName from ConfigurationLoaded event");
        return;
    }

    OwnedString computer;
    struct utsname name {};
    if (uname(&name) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "error calling uname: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_WARNING, "GetUname failed: %!STATUS!", STATUS_INVALID_USER_BUFFER);
    } else if (const NTSTATUS status = FromUtf8(name.nodename, strlen(name.nodename), &computer); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get ComputerName: %!STATUS!", status);
    }

    IHardwareProperty *hardware = m_TestHardware;
    if (hardware != nullptr) {
        hardware->AddRef();
    } else {
        void *object = nullptr;
        const NTSTATUS status =
            ComponentContextOps.CreateInstance(m_Context, CLID_HwFeatureManager, IID_IHardwareProperty, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create IHardwareProperty: %!STATUS!", status);
            return;
        }
        hardware = static_cast<IHardwareProperty *>(object);
    }

    HardwareFacts facts;
    ReadHardwareFacts(hardware, &facts);
    const UNICODE_STRING *const *text = facts.Text;
    const UCHAR chassis = facts.Chassis;
    const bool chassisKnown = facts.ChassisKnown;
    const ULONG64 features = facts.Features;
    const LONG signature = facts.Signature;
    const ULONG64 microcode = facts.Microcode;
    const LONG vendor = facts.Vendor;
    const USHORT *words = facts.Words;
    const bool wordsKnown = facts.WordsKnown;

    // Local time and boot time.
    const ULONG64 stamp = *static_cast<const ULONG64 *>(time);
    const time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const ULONG64 localTime = stamp + static_cast<ULONG64>(static_cast<LONG64>(local.tm_gmtoff) * 10000000);
    struct sysinfo info {};
    const ULONG64 bootTime = sysinfo(&info) == 0 ? static_cast<ULONG64>(now - info.uptime) : static_cast<ULONG64>(now);
    GUID bootId{};
    QvGetBootId(&bootId);
    const SIZED_BUFFER bootIdBuffer{sizeof(bootId), reinterpret_cast<PUCHAR>(&bootId)};
    const ULONG reserved = 0;

    OwnedString groupTags;
    NTSTATUS status = ReadSetting(u"GroupTags", 256, &groupTags);
    if (status == STATUS_NOT_FOUND) {
        status = FromUtf8("", 0, &groupTags);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Sensor grouping tags string conversion failed: %!STATUS!", status);
        }
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read sensor grouping tags from simple store: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        hardware->Release();
        return;
    }
    OwnedString clusterId;
    OwnedString nodeUid;
    (void)ReadSetting(u"K8SCLUSTRID", 37, &clusterId);
    (void)ReadSetting(u"K8SNODEUID", 37, &nodeUid);

    OwnedString sensorVersion;
    (void)FromUtf8(GetSensorVersionText(), strlen(GetSensorVersionText()), &sensorVersion);

    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        hardware->Release();
        return;
    }
    IEvent *online = nullptr;
    status = populate->FastPopulate(
        EVENT_AGENT_ONLINE, bus, &online, ULONG{FIELD_CONTEXT_TIME_STAMP}, time,
        ULONG{FIELD_CONFIGURATION_FORMAT_VERSION}, version, ULONG{FIELD_CONFIGURATION_HEADER_VALUE}, baseId,
        ULONG{FIELD_CONFIGURATION_BUILD}, buildId, ULONG{FIELD_CONFIGURATION_HEADER_VALUE2}, platformId,
        ULONG{FIELD_CONFIGURATION_NAME}, target, ULONG{FIELD_SENSOR_VERSION_TEXT}, sensorVersion.Get(),
        ULONG{FIELD_HOSTNAME}, computer.Get(), ULONG{FIELD_AGENT_RECORD_RESERVED}, &reserved, ULONG{FIELD_LOCAL_TIME},
        &localTime, ULONG{FIELD_BIOS_VENDOR}, text[0], ULONG{FIELD_BIOS_VERSION}, text[1],
        ULONG{FIELD_BIOS_RELEASE_DATE}, text[2], ULONG{FIELD_SYSTEM_MANUFACTURER}, text[3],
        ULONG{FIELD_SYSTEM_PRODUCT_NAME}, text[4], ULONG{FIELD_BASEBOARD_MANUFACTURER}, text[5],
        ULONG{FIELD_BASEBOARD_PRODUCT}, text[6], ULONG{FIELD_CHASSIS_MANUFACTURER}, text[7], ULONG{FIELD_BOOT_ID},
        &bootIdBuffer, ULONG{FIELD_BOOT_TIME}, &bootTime, ULONG{FIELD_PROCESSOR_FEATURE_MASK}, &features,
        ULONG{FIELD_CHASSIS_TYPE}, chassisKnown ? &chassis : nullptr, ULONG{FIELD_PROCESSOR_VENDOR}, &vendor,
        ULONG{FIELD_PROCESSOR_SIGNATURE}, &signature, ULONG{FIELD_SYSTEM_SERIAL_NUMBER}, text[8],
        ULONG{FIELD_SYSTEM_SKU_NUMBER}, text[9], ULONG{FIELD_MICROCODE_SIGNATURE}, &microcode,
        ULONG{FIELD_HARDWARE_WORD0}, wordsKnown ? &words[0] : nullptr, ULONG{FIELD_HARDWARE_WORD1},
        wordsKnown ? &words[1] : nullptr, ULONG{FIELD_HARDWARE_WORD2}, wordsKnown ? &words[2] : nullptr,
        ULONG{FIELD_HARDWARE_WORD3}, wordsKnown ? &words[3] : nullptr, ULONG{FIELD_SENSOR_GROUPING_TAGS},
        groupTags.Get(), ULONG{FIELD_K8S_CLUSTER_ID}, clusterId.Get(), ULONG{FIELD_K8S_NODE_UID}, nodeUid.Get(),
        ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate AgentOnline: %!STATUS!", status);
    } else {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, online);
    }
    populate->Release();
    hardware->Release();
}

void ConfigurationLoadedActor::ThrowOSVersionInfo(IEventBus *bus)
{
    const ULONG namespaced = IsNamespacedSensor() ? 1 : 0;
    const UCHAR backend = 1;
    SfmManager *sfm = GetSfmManager();
    const USHORT sfmActive = sfm != nullptr && sfm->IsSfmActive() ? 1 : 0;
    struct utsname name {};
    if (uname(&name) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "error calling uname: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_WARNING, "GetUname failed: %!STATUS!", STATUS_INVALID_USER_BUFFER);
        return;
    }
    ULONG major = 0;
    ULONG minor = 0;
    if (!NT_SUCCESS(ParseKernelMajorMinor(name.release, &major, &minor))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "error calling sscanf: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to get major.minor from (%s): %!STATUS!", name.release,
                 STATUS_UNSUCCESSFUL);
    }
    OwnedString baseImage;
    m_Info->GetBaseImage(&baseImage.Text);
    baseImage.Held = baseImage.Text.Buffer != nullptr;
    OwnedString versionText;
    if (!NT_SUCCESS(m_Info->GetVersionString(&name, &versionText.Text))) {
        return;
    }
    versionText.Held = true;
    OwnedString releaseName;
    SYSTEM_INFO_BUFFER releaseFile{};
    m_Info->GetOsReleaseFile(&releaseName.Text, &releaseFile);
    releaseName.Held = releaseName.Text.Buffer != nullptr;
    const SIZED_BUFFER releaseContent{static_cast<ULONG>(releaseFile.Size), releaseFile.Data};
    OwnedString bootArgs;
    if (const NTSTATUS status = m_Info->GetBootArgs(&bootArgs.Text); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Coult not fetch boot arguments: %!STATUS!", status);
    } else {
        bootArgs.Held = bootArgs.Text.Buffer != nullptr;
    }
    OwnedString sensorVersion;
    (void)FromUtf8(GetSensorVersionText(), strlen(GetSensorVersionText()), &sensorVersion);

    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
    } else {
        IEvent *event = nullptr;
        status = populate->FastPopulate(
            EVENT_OS_VERSION_INFO, bus, &event, ULONG{FIELD_UNAME_VERSION}, versionText.Get(),
            ULONG{FIELD_KERNEL_MAJOR_VERSION}, &major, ULONG{FIELD_KERNEL_MINOR_VERSION}, &minor,
            ULONG{FIELD_OS_RELEASE_FILE_NAME}, releaseName.Get(), ULONG{FIELD_OS_RELEASE_CONTENT},
            releaseFile.Data != nullptr && releaseName.Held ? &releaseContent : nullptr, ULONG{FIELD_BOOT_ARGUMENTS},
            bootArgs.Get(), ULONG{FIELD_SENSOR_VERSION_TEXT}, sensorVersion.Get(), ULONG{FIELD_NAMESPACED_SENSOR},
            &namespaced, ULONG{FIELD_SENSOR_BACKEND}, &backend, ULONG{FIELD_SFM_ACTIVE}, &sfmActive,
            ULONG{FIELD_BASE_IMAGE}, baseImage.Held && baseImage.Text.Length != 0 ? &baseImage.Text : nullptr,
            ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate OSVersionInfo: %!STATUS!", status);
        } else {
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        }
        populate->Release();
    }
    FreeSystemInfoBuffer(&releaseFile);
}

void ConfigurationLoadedActor::ReportNamespaceStartupErrors()
{
    const NTSTATUS detection = GetNamespaceDetectionStatus();
    const NTSTATUS joining = GetNamespaceSwitchStatus();
    if (NT_SUCCESS(detection) && NT_SUCCESS(joining)) {
        return;
    }
    IErrorManager *errors = GetErrorManager(IID_IErrorManager);
    if (errors == nullptr) {
        return;
    }
    if (!NT_SUCCESS(detection)) {
        errors->ReportError(CLID_ConfigurationLoadedActor, STATUS_NAMESPACE_DETECTION_REPORT, 0, kDetectionLine,
                            static_cast<ULONG>(detection), static_cast<ULONG64>(GetNamespaceDetectionErrno()), 0,
                            nullptr);
    }
    if (!NT_SUCCESS(joining)) {
        errors->ReportError(CLID_ConfigurationLoadedActor, STATUS_NAMESPACE_SWITCH_REPORT, 0, kSwitchLine,
                            static_cast<ULONG>(joining), GetJoinedNamespaceCount(), 0, nullptr);
    }
}

void ConfigurationLoadedActor::ThrowContainerRootInfo()
{
    const char *root = GetContainerRootPath();
    OwnedString rootText;
    if (root == nullptr || !NT_SUCCESS(FromUtf8(root, strlen(root), &rootText))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert \"%s\" to unicode.", root != nullptr ? root : "");
        return;
    }
    const char *options = GetContainerMountOptions();
    OwnedString optionsText;
    if (options != nullptr && !NT_SUCCESS(FromUtf8(options, strlen(options), &optionsText))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert \"%s\" to unicode.", options);
    }
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (NT_SUCCESS(status)) {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_CONTAINER_ROOT_INFO, bus,
                                           ULONG{FIELD_CONTAINER_ROOT_PATH}, rootText.Get(),
                                           ULONG{FIELD_CONTAINER_MOUNT_OPTIONS}, optionsText.Get(), ULONG{0});
        bus->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event: %!STATUS!.", status);
    }
}

NTSTATUS CreateConfigurationLoadedActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<ConfigurationLoadedActor>(context, object);
}
