// The CRI-O client: crictl run with an argument vector from a fixed place.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/crio_helper.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "visibility/containers/container_json.h"
#include "visibility/containers/engine_binary.h"

namespace {

const char *const kCrictlCandidates[] = {"/usr/bin/crictl", "/usr/local/bin/crictl",
                                         "/bin/crictl",     "/var/lib/rancher/rke2/bin/crictl",
                                         "/opt/bin/crictl", nullptr};

const char *const kContainerPaths[] = {"/info/runtimeSpec/annotations/io.kubernetes.cri-o.ImageRef",
                                       "/info/pid",
                                       "/status/metadata/name",
                                       "/info/runtimeSpec/linux/cgroupsPath",
                                       "/info/privileged",
                                       "/info/runtimeSpec/root/readonly",
                                       "/info/runtimeSpec/linux/devices",
                                       "/info/runtimeSpec/process/user/uid",
                                       "/info/runtimeSpec/process/user/gid",
                                       "/info/runtimeSpec/annotations/io.kubernetes.cri-o.TTY",
                                       "/info/runtimeSpec/process/env",
                                       "/status/image/image",
                                       "/status/labels",
                                       "/info/runtimeSpec/annotations/io.kubernetes.cri-o.IP.0",
                                       "/info/runtimeSpec/mounts",
                                       nullptr};
const char *const kImagePaths[] = {"/status/id", "/status/repoTags", "/status/repoDigests", "/info/labels", nullptr};

// A socket path, with or without "unix://", that exists as a socket.
bool IsUsableSocket(const char *value)
{
    const char *path = strncmp(value, "unix://", 7) == 0 ? value + 7 : value;
    struct stat st = {};
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void GetBoolean(const JsonSearch *search, const char *path, UCHAR *target)
{
    BOOLEAN value = 0;
    if (NT_SUCCESS(JsonGetBooleanByPath(search, path, static_cast<ULONG>(strlen(path)), &value))) {
        *target = value != 0 ? 1 : 0;
    }
}

// Calls visit(line start) for each line of the text.
template <typename Visit>
void ForEachLine(const char *text, ULONG length, Visit visit)
{
    ULONG at = 0;
    while (at < length) {
        while (at < length && IsBlank(text[at])) {
            ++at;
        }
        if (at >= length) {
            return;
        }
        ULONG position = at;
        if (visit(&position)) {
            return;
        }
        while (at < length && text[at] != '\n') {
            ++at;
        }
    }
}

} // namespace

NTSTATUS FindKeyValue(const char *text, ULONG length, ULONG *position, const char *key, ULONG keyLength,
                      const char **value, ULONG *valueLength)
{
    const ULONG at = *position;
    if (at > length || keyLength >= length - at) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (memcmp(text + at, key, keyLength) != 0 || text[at + keyLength] != ':') {
        return STATUS_NOT_FOUND;
    }
    ULONG start = at + keyLength + 1;
    while (start < length && (text[start] == ' ' || text[start] == '\t')) {
        ++start;
    }
    if (start >= length || text[start] == '\n' || text[start] == '\r') {
        return STATUS_NOT_FOUND;
    }
    ULONG end = start;
    while (end < length && !IsBlank(text[end])) {
        ++end;
    }
    *value = text + start;
    *valueLength = end - start;
    *position = end;
    return STATUS_SUCCESS;
}

CrioHelper::CrioHelper(const char *const *candidates, const char *defaultSocket)
    : m_Client{nullptr, 0, 0}, m_ImageEndpoint(nullptr), m_RuntimeText{}, m_ImageText{}, m_CrictlPath{},
      m_HaveCrictl(false), m_Filter(nullptr), m_PathsReady(0)
{
    FindEndpoints(defaultSocket);
    for (JsonSearch *search : {&m_ContainerSearch, &m_ImageSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    }
    m_Filter = static_cast<SeccompFilter *>(ExAllocatePoolWithTag(0, sizeof(SeccompFilter), QV_TAG_OBJECT));
    if (m_Filter != nullptr) {
        (void)BuildCrioSeccompFilter(m_Filter);
    }
    m_HaveCrictl = NT_SUCCESS(FindTrustedEngineBinary(candidates != nullptr ? candidates : kCrictlCandidates,
                                                      m_CrictlPath, sizeof(m_CrictlPath)));
}

CrioHelper::~CrioHelper()
{
    for (JsonSearch *search : {&m_ContainerSearch, &m_ImageSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Reset();
    }
    ExFreePoolWithTag(m_Filter, QV_TAG_OBJECT);
}

void CrioHelper::FindEndpoints(const char *defaultSocket)
{
    const char *fallback = defaultSocket != nullptr ? defaultSocket : CRIO_DEFAULT_ENDPOINT;
    snprintf(m_RuntimeText, sizeof(m_RuntimeText), "%s", fallback);
    snprintf(m_ImageText, sizeof(m_ImageText), "%s", fallback);
    m_Client.Endpoint = m_RuntimeText;
    m_ImageEndpoint = m_ImageText;
    const char *runtime = getenv("CRIO_CONTAINER_RUNTIME_ENDPOINT");
    const char *image = getenv("CRIO_IMAGE_SERVICE_ENDPOINT");
    if (runtime != nullptr) {
        if (IsUsableSocket(runtime) && strlen(runtime) < sizeof(m_RuntimeText)) {
            snprintf(m_RuntimeText, sizeof(m_RuntimeText), "%s", runtime);
        } else {
            m_Client.Endpoint = nullptr;
            QV_TRACE(2, "Invalid File Specified by the CRIO_CONTAINER_RUNTIME_ENDPOINT %s", runtime);
        }
    }
    if (image != nullptr) {
        if (IsUsableSocket(image) && strlen(image) < sizeof(m_ImageText)) {
            snprintf(m_ImageText, sizeof(m_ImageText), "%s", image);
        } else {
            m_Client.Endpoint = nullptr;
            QV_TRACE(2, "Invalid File Specified by the CRIO_IMAGE_SERVICE_ENDPOINT %s", image);
        }
    }
    if ((runtime == nullptr || image == nullptr) && !IsUsableSocket(fallback)) {
        m_Client.Endpoint = nullptr;
        QV_TRACE(2, "Invalid File Specified by the  %s", fallback);
    }
    if (m_Client.Endpoint == nullptr) {
        QV_TRACE(2, "Failed to initialize container runtime endpoint");
    }
}

NTSTATUS CrioHelper::CheckEndpoint(USHORT *reason)
{
    *reason = OCI_REASON_NOT_READY;
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_PathsReady) {
        status = m_ContainerSearch.AddPaths(kContainerPaths);
        if (NT_SUCCESS(status)) {
            status = m_ImageSearch.AddPaths(kImagePaths);
        }
        if (NT_SUCCESS(status)) {
            status = AddSearchPaths(&m_DeviceSearch, DeviceMemberPaths, 7);
        }
        if (NT_SUCCESS(status)) {
            status = AddSearchPaths(&m_MountSearch, MountMemberPaths, 4);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Parser init failed");
            return status;
        }
        m_PathsReady = 1;
    }
    if (m_Client.Endpoint != nullptr && m_Client.Endpoint[0] != '\0') {
        *reason = OCI_REASON_NONE;
        return STATUS_SUCCESS;
    }
    QV_TRACE(2, "Valid crio runtime endpoint was not identified");
    *reason = OCI_REASON_NO_CRIO_ENDPOINT;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CrioHelper::Run(ULONG kind, const UCHAR *id, char **output, ULONG *length, int *exitCode)
{
    *output = nullptr;
    if (m_Client.Endpoint == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    if (!m_HaveCrictl) {
        QV_TRACE(2, "Failed to determine the path for crictl binary");
        return STATUS_UNSUCCESSFUL;
    }
    char hex[2 * OCI_ID_SIZE + 1] = {};
    char *argv[9] = {m_CrictlPath, const_cast<char *>("-r"), m_RuntimeText, const_cast<char *>("-i"), m_ImageText};
    ULONG n = 5;
    switch (kind) {
    case CRICTL_VERSION:
        argv[n++] = const_cast<char *>("version");
        break;
    case CRICTL_INSPECT:
    case CRICTL_INSPECTI:
        OciIdToHex(id, hex);
        argv[n++] = const_cast<char *>(kind == CRICTL_INSPECT ? "inspect" : "inspecti");
        argv[n++] = hex;
        break;
    case CRICTL_PODS:
        argv[n++] = const_cast<char *>("pods");
        argv[n++] = const_cast<char *>("--verbose");
        break;
    default:
        QV_TRACE(2, "invalid crictl command %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    auto *buffer = static_cast<char *>(ExAllocatePoolWithTag(0, CRIO_OUTPUT_SIZE, QV_TAG_STRING));
    if (buffer == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for crictl output");
        QV_TRACE(2, "Couldn't allocate buffers.");
        return STATUS_NO_MEMORY;
    }
    const NTSTATUS status =
        RunEngineCommand(&m_Client, argv, m_Filter, CRIO_OUTPUT_SIZE, buffer, length, nullptr, exitCode);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "command: %s %s %s %s %s %s failed", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    *output = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS CrioHelper::IsPodSandbox(const UCHAR *containerId)
{
    char *output = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(Run(CRICTL_PODS, nullptr, &output, &length, nullptr))) {
        QV_TRACE(2, "Get crictl command failed for pods");
        return STATUS_UNSUCCESSFUL;
    }
    char hex[2 * OCI_ID_SIZE + 1];
    OciIdToHex(containerId, hex);
    bool found = false;
    ForEachLine(output, length, [&](ULONG *position) {
        const char *value = nullptr;
        ULONG valueLength = 0;
        if (NT_SUCCESS(FindKeyValue(output, length, position, "ID", 2, &value, &valueLength)) &&
            valueLength == 2 * OCI_ID_SIZE && memcmp(value, hex, valueLength) == 0) {
            found = true;
        }
        return found;
    });
    ExFreePoolWithTag(output, QV_TAG_STRING);
    return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CrioHelper::GetEngineInfo(EngineInfo **info)
{
    *info = nullptr;
    char *output = nullptr;
    ULONG length = 0;
    NTSTATUS status = Run(CRICTL_VERSION, nullptr, &output, &length, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Get crictl command failed for version");
        return status;
    }
    const char *name = nullptr;
    const char *version = nullptr;
    ULONG nameLength = 0;
    ULONG versionLength = 0;
    ForEachLine(output, length, [&](ULONG *position) {
        ULONG at = *position;
        if (name == nullptr) {
            (void)FindKeyValue(output, length, &at, "RuntimeName", 11, &name, &nameLength);
        }
        at = *position;
        if (version == nullptr) {
            (void)FindKeyValue(output, length, &at, "RuntimeVersion", 14, &version, &versionLength);
        }
        return name != nullptr && version != nullptr;
    });
    EngineInfo *record = AllocateEngineInfo();
    if (record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For EngineInfo");
        status = STATUS_NO_MEMORY;
    } else if (name == nullptr || version == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = AppendWithSeparator(&record->Version, name, nameLength, 0);
        if (NT_SUCCESS(status)) {
            status = AppendWithSeparator(&record->Version, version, versionLength, L' ');
        }
    }
    if (!NT_SUCCESS(status) && record != nullptr) {
        QV_TRACE(2, "Couldn't Parse Version JSON");
        FreeEngineInfo(record);
        record = nullptr;
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}

NTSTATUS CrioHelper::InspectContainer(const UCHAR *containerId, ContainerInfo **info, USHORT *reason)
{
    *info = nullptr;
    char *output = nullptr;
    ULONG length = 0;
    int exitCode = 0;
    NTSTATUS status = Run(CRICTL_INSPECT, containerId, &output, &length, &exitCode);
    ContainerInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Get crictl command failed for inspect");
    } else if (record = AllocateContainerInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ContainerInfo");
        status = STATUS_NO_MEMORY;
    } else if (!m_PathsReady) {
        QV_TRACE(2, "Not initialized");
        status = STATUS_UNSUCCESSFUL;
    } else {
        m_ContainerSearch.ResetResults();
        status = m_ContainerSearch.Parse(output, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "JSON search failed");
        } else {
            const JsonSearch *s = &m_ContainerSearch;
            (void)GetStringByPath(s, output, kContainerPaths[0], &record->Image);
            LONG pid = 0;
            if (NT_SUCCESS(JsonGetInt32ByPath(s, "/info/pid", 9, &pid))) {
                record->Pid = static_cast<ULONG>(pid);
            }
            (void)GetStringByPath(s, output, "/status/metadata/name", &record->Name);
            (void)GetStringByPath(s, output, "/info/runtimeSpec/linux/cgroupsPath", &record->CgroupPath);
            GetBoolean(s, "/info/privileged", &record->Privileged);
            GetBoolean(s, "/info/runtimeSpec/root/readonly", &record->ReadonlyRootfs);
            (void)GetObjectListByPath(s, output, &m_DeviceSearch, "/info/runtimeSpec/linux/devices", DeviceMemberPaths,
                                      7, &record->Devices);
            (void)GetUserByPath(s, "/info/runtimeSpec/process/user/uid", "/info/runtimeSpec/process/user/gid", record);
            BOOLEAN tty = 0;
            const char *ttyPath = kContainerPaths[9];
            if (NT_SUCCESS(JsonGetBoolTextByPath(s, ttyPath, static_cast<ULONG>(strlen(ttyPath)), &tty))) {
                record->Tty = tty != 0 ? 1 : 0;
            }
            (void)GetStringListByPath(s, output, "/info/runtimeSpec/process/env", &record->Env);
            (void)GetStringByPath(s, output, "/status/image/image", &record->ConfigImage);
            (void)GetKeyValueListByPath(s, output, "/status/labels", &record->Labels);
            (void)GetIPv4ByPath(s, output, kContainerPaths[13], record);
            (void)GetObjectListByPath(s, output, &m_MountSearch, "/info/runtimeSpec/mounts", MountMemberPaths, 4,
                                      &record->Mounts);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (record != nullptr) {
            QV_TRACE(2, "Couldn't Parse ContainerInfo JSON");
            FreeContainerInfo(record);
            record = nullptr;
        }
        *reason = (status == STATUS_UNSUCCESSFUL && exitCode == ENGINE_COMMAND_SECCOMP_EXIT) ? OCI_REASON_SECCOMP_KILL
                                                                                             : OCI_REASON_CRICTL_FAILED;
    } else {
        *reason = OCI_REASON_NONE;
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}

NTSTATUS CrioHelper::InspectImage(const UCHAR *imageId, ImageInfo **info, USHORT *reason)
{
    *info = nullptr;
    char *output = nullptr;
    ULONG length = 0;
    int exitCode = 0;
    NTSTATUS status = Run(CRICTL_INSPECTI, imageId, &output, &length, &exitCode);
    ImageInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Get crictl command failed for inspecti");
    } else if (record = AllocateImageInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ImageInfo");
        status = STATUS_NO_MEMORY;
    } else if (!m_PathsReady) {
        QV_TRACE(2, "Not initialized");
        status = STATUS_UNSUCCESSFUL;
    } else {
        m_ImageSearch.ResetResults();
        status = m_ImageSearch.Parse(output, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "JSON search failed");
        } else {
            (void)GetStringListByPath(&m_ImageSearch, output, "/status/repoTags", &record->RepoTags);
            (void)GetStringListByPath(&m_ImageSearch, output, "/status/repoDigests", &record->RepoDigests);
            (void)GetKeyValueListByPath(&m_ImageSearch, output, "/info/labels", &record->Labels);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (record != nullptr) {
            QV_TRACE(2, "Couldn't Parse Image Info JSON");
            FreeImageInfo(record);
            record = nullptr;
        }
        *reason = (status == STATUS_UNSUCCESSFUL && exitCode == ENGINE_COMMAND_SECCOMP_EXIT) ? OCI_REASON_SECCOMP_KILL
                                                                                             : OCI_REASON_CRICTL_FAILED;
    } else {
        *reason = OCI_REASON_NONE;
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}
