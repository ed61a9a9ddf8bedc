// The Podman client: the podman tool run directly, as the request's user.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/podman_helper.h"

#include <cstring>

#include "core/error_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"
#include "visibility/containers/container_json.h"
#include "visibility/containers/engine_binary.h"

namespace {

constexpr ULONG kActorFacility = 0x400044B;
constexpr NTSTATUS kStatusEnvMissing = static_cast<NTSTATUS>(0xE0120067);

const char *const kPodmanCandidates[] = {"/usr/bin/podman", "/usr/local/bin/podman", nullptr};
char kPodmanEnvironment[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

const char *const kVersionPaths[] = {"/Client/Version", nullptr};
const char *const kArrayPaths[] = {"/", nullptr};
const char *const kContainerPaths[] = {"/Name",
                                       "/Image",
                                       "/State/CgroupPath",
                                       "/State/Pid",
                                       "/State/OOMKilled",
                                       "/HostConfig/PublishAllPorts",
                                       "/HostConfig/Privileged",
                                       "/HostConfig/ReadonlyRootfs",
                                       "/HostConfig/OomKillDisable",
                                       "/HostConfig/Devices",
                                       "/HostConfig/Links",
                                       "/Config/Tty",
                                       "/Config/Env",
                                       "/Config/Image",
                                       "/Config/User",
                                       "/Config/Labels",
                                       "/Mounts",
                                       "/NetworkSettings/IPAddress",
                                       nullptr};
const char *const kImagePaths[] = {"/RepoTags", "/RepoDigests", "/Labels", nullptr};

ULONG Length(const char *path) { return static_cast<ULONG>(strlen(path)); }

void GetBoolean(const JsonSearch *search, const char *path, UCHAR *target)
{
    BOOLEAN value = 0;
    if (NT_SUCCESS(JsonGetBooleanByPath(search, path, Length(path), &value))) {
        *target = value != 0 ? 1 : 0;
    }
}

} // namespace

PodmanHelper::PodmanHelper(const char *const *candidates)
    : m_Client{"", 0, 0}, m_PodmanPath{}, m_Candidates(candidates != nullptr ? candidates : kPodmanCandidates),
      m_Filter(nullptr), m_PathsReady(0), m_Ready(false), m_InitState(OCI_REASON_NOT_READY)
{
    for (JsonSearch *search :
         {&m_VersionSearch, &m_ArraySearch, &m_ContainerSearch, &m_ImageSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    }
    if (!NT_SUCCESS(Initialize())) {
        QV_TRACE(2, "Failed to Initialize");
    }
}

PodmanHelper::~PodmanHelper()
{
    for (JsonSearch *search :
         {&m_VersionSearch, &m_ArraySearch, &m_ContainerSearch, &m_ImageSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Reset();
    }
    ExFreePoolWithTag(m_Filter, QV_TAG_OBJECT);
}

NTSTATUS PodmanHelper::Initialize()
{
    if (m_PathsReady) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    NTSTATUS status = m_VersionSearch.AddPaths(kVersionPaths);
    if (NT_SUCCESS(status)) {
        status = m_ArraySearch.AddPaths(kArrayPaths);
    }
    if (NT_SUCCESS(status)) {
        status = m_ContainerSearch.AddPaths(kContainerPaths);
    }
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
    m_Filter = static_cast<SeccompFilter *>(ExAllocatePoolWithTag(0, sizeof(SeccompFilter), QV_TAG_OBJECT));
    if (m_Filter == nullptr) {
        return STATUS_NO_MEMORY;
    }
    (void)BuildPodmanSeccompFilter(m_Filter);
    status = FindTrustedEngineBinary(m_Candidates, m_PodmanPath, sizeof(m_PodmanPath));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to determine the path for podman binary %!STATUS!", status);
        m_InitState = OCI_REASON_NO_PODMAN;
        return status;
    }
    m_Ready = true;
    return STATUS_SUCCESS;
}

NTSTATUS PodmanHelper::RunPodman(ULONG kind, const UCHAR *id, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid,
                                 ULONG size, char *buffer, ULONG *length, int *exitCode)
{
    m_Client.Uid = uid;
    m_Client.Gid = gid;
    char root[512] = {};
    char hex[2 * OCI_ID_SIZE + 1] = {};
    char *argv[10] = {};
    ULONG n = 0;
    argv[n++] = m_PodmanPath;
    if (stateLocation != nullptr && stateLocation->Buffer != nullptr) {
        ULONG bytes = 0;
        const NTSTATUS status =
            RtlUnicodeToUTF8N(root, sizeof(root) - 1, &bytes, stateLocation->Buffer, stateLocation->Length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Unable to convert StateLocation to ANSI: %!STATUS!", status);
            return status;
        }
        root[bytes] = '\0';
        argv[n++] = const_cast<char *>("--root");
        argv[n++] = root;
    }
    if (id != nullptr) {
        OciIdToHex(id, hex);
    }
    switch (kind) {
    case PODMAN_VERSION:
        argv[n++] = const_cast<char *>("version");
        argv[n++] = const_cast<char *>("-f=json");
        break;
    case PODMAN_CONTAINER_INSPECT:
    case PODMAN_IMAGE_INSPECT:
        argv[n++] = const_cast<char *>(kind == PODMAN_CONTAINER_INSPECT ? "container" : "image");
        argv[n++] = const_cast<char *>("inspect");
        argv[n++] = hex;
        break;
    default:
        QV_TRACE(2, "invalid podman command: %u, %!STATUS!", static_cast<unsigned>(kind), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    char *envp[] = {kPodmanEnvironment, nullptr};
    const NTSTATUS status = RunEngineCommand(&m_Client, argv, m_Filter, size, buffer, length, envp, exitCode);
    if (!NT_SUCCESS(status)) {
        const char *words[5] = {"", "", "", "", ""};
        for (ULONG i = 1; i < n && i <= 5; ++i) {
            words[i - 1] = argv[i];
        }
        QV_TRACE(2, "command: podman %s %s %s %s %s (uid: %d, gid: %d) failed: %!STATUS!", words[0], words[1], words[2],
                 words[3], words[4], static_cast<int>(uid), static_cast<int>(gid), status);
    }
    return status;
}

NTSTATUS PodmanHelper::ReadFirstElement(JsonSearch *search, const char *output, ULONG length, JSON_VALUE *element)
{
    if (!m_PathsReady) {
        QV_TRACE(2, "Not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    m_ArraySearch.ResetResults();
    NTSTATUS status = m_ArraySearch.Parse(output, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "JSON search failed: %!STATUS!", status);
        return status;
    }
    status = JsonGetArrayElementByPath(&m_ArraySearch, "/", 1, 0, JSON_TOKEN_OBJECT_START, element);
    if (NT_SUCCESS(status) && (element->Second <= element->First || element->Second > length)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "First array element access failed: %!STATUS!", status);
        return status;
    }
    search->ResetResults();
    status = search->Parse(output + element->First, static_cast<ULONG>(element->Second - element->First));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Element parsing failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS PodmanHelper::GetEngineInfo(EngineInfo **info)
{
    *info = nullptr;
    if (!m_Ready) {
        return STATUS_INTERNAL_ERROR;
    }
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, PODMAN_VERSION_OUTPUT_SIZE, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for podman output");
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    NTSTATUS status =
        RunPodman(PODMAN_VERSION, nullptr, nullptr, 0, 0, PODMAN_VERSION_OUTPUT_SIZE, output, &length, nullptr);
    EngineInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "GetEngineInfo Failed  %!STATUS!", status);
    } else if (record = AllocateEngineInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For EngineInfo");
        status = STATUS_NO_MEMORY;
    } else {
        m_VersionSearch.ResetResults();
        status = m_VersionSearch.Parse(output, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "JSON search failed: %!STATUS!", status);
        } else {
            status = GetStringByPath(&m_VersionSearch, output, "/Client/Version", &record->Version);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Version JSON");
            FreeEngineInfo(record);
            record = nullptr;
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}

NTSTATUS PodmanHelper::GetContainerInfo(const UCHAR *containerId, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid,
                                        ContainerInfo **info, USHORT *reason)
{
    *info = nullptr;
    if (!m_Ready) {
        *reason = m_InitState;
        return STATUS_INTERNAL_ERROR;
    }
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, PODMAN_CONTAINER_OUTPUT_SIZE, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for podman output");
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    int exitCode = 0;
    NTSTATUS status = RunPodman(PODMAN_CONTAINER_INSPECT, containerId, stateLocation, uid, gid,
                                PODMAN_CONTAINER_OUTPUT_SIZE, output, &length, &exitCode);
    ContainerInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        *reason = (status == STATUS_UNSUCCESSFUL && exitCode == ENGINE_COMMAND_SECCOMP_EXIT) ? OCI_REASON_SECCOMP_KILL
                                                                                             : OCI_REASON_PODMAN_FAILED;
        QV_TRACE(2, "GetContainerInfo Failed %!STATUS!", status);
    } else if (record = AllocateContainerInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ContainerInfo");
        status = STATUS_NO_MEMORY;
    } else {
        JSON_VALUE element = {};
        status = ReadFirstElement(&m_ContainerSearch, output, length, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Container Info JSON");
            FreeContainerInfo(record);
            record = nullptr;
        } else {
            const JsonSearch *s = &m_ContainerSearch;
            const char *text = output + element.First;
            (void)GetStringByPath(s, text, "/Name", &record->Name);
            (void)GetStringByPath(s, text, "/Image", &record->Image);
            (void)GetStringByPath(s, text, "/State/CgroupPath", &record->CgroupPath);
            LONG pid = 0;
            if (NT_SUCCESS(JsonGetInt32ByPath(s, "/State/Pid", 10, &pid))) {
                record->Pid = static_cast<ULONG>(pid);
            }
            GetBoolean(s, "/State/OOMKilled", &record->OOMKilled);
            GetBoolean(s, "/HostConfig/PublishAllPorts", &record->PublishAllPorts);
            GetBoolean(s, "/HostConfig/Privileged", &record->Privileged);
            GetBoolean(s, "/HostConfig/ReadonlyRootfs", &record->ReadonlyRootfs);
            GetBoolean(s, "/HostConfig/OomKillDisable", &record->OomKillDisable);
            (void)GetObjectListByPath(s, text, &m_DeviceSearch, "/HostConfig/Devices", DeviceMemberPaths, 7,
                                      &record->Devices);
            (void)GetStringListByPath(s, text, "/HostConfig/Links", &record->Links);
            GetBoolean(s, "/Config/Tty", &record->Tty);
            if (!NT_SUCCESS(GetStringListByPath(s, text, "/Config/Env", &record->Env))) {
                if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
                    errors->ReportError(kActorFacility, kStatusEnvMissing, 0, 307, 1, 0, 0, nullptr);
                }
            }
            (void)GetStringByPath(s, text, "/Config/Image", &record->ConfigImage);
            (void)GetStringByPath(s, text, "/Config/User", &record->User);
            (void)GetKeyValueListByPath(s, text, "/Config/Labels", &record->Labels);
            (void)GetObjectListByPath(s, text, &m_MountSearch, "/Mounts", MountMemberPaths, 4, &record->Mounts);
            (void)GetIPv4ByPath(s, text, "/NetworkSettings/IPAddress", record);
            *reason = OCI_REASON_NONE;
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}

NTSTATUS PodmanHelper::GetImageInfo(const UCHAR *imageId, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid,
                                    ImageInfo **info, USHORT *reason)
{
    *info = nullptr;
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, PODMAN_CONTAINER_OUTPUT_SIZE, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for podman output");
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    int exitCode = 0;
    // Without a binary the empty path fails as a command (reason 7).
    NTSTATUS status = RunPodman(PODMAN_IMAGE_INSPECT, imageId, stateLocation, uid, gid, PODMAN_CONTAINER_OUTPUT_SIZE,
                                output, &length, &exitCode);
    ImageInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        *reason = (status == STATUS_UNSUCCESSFUL && exitCode == ENGINE_COMMAND_SECCOMP_EXIT) ? OCI_REASON_SECCOMP_KILL
                                                                                             : OCI_REASON_PODMAN_FAILED;
        QV_TRACE(2, "GetImageInfo Failed %!STATUS!", status);
    } else if (record = AllocateImageInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ImageInfo");
        status = STATUS_NO_MEMORY;
    } else {
        JSON_VALUE element = {};
        status = ReadFirstElement(&m_ImageSearch, output, length, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Image Info JSON");
            FreeImageInfo(record);
            record = nullptr;
        } else {
            const char *text = output + element.First;
            (void)GetStringListByPath(&m_ImageSearch, text, "/RepoTags", &record->RepoTags);
            (void)GetStringListByPath(&m_ImageSearch, text, "/RepoDigests", &record->RepoDigests);
            (void)GetKeyValueListByPath(&m_ImageSearch, text, "/Labels", &record->Labels);
            *reason = OCI_REASON_NONE;
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    *info = record;
    return status;
}
