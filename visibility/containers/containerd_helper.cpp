// The containerd client: ctr run with an argument vector from a fixed place.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/containerd_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"
#include "visibility/containers/compliance.h"
#include "visibility/containers/container_json.h"
#include "visibility/containers/engine_binary.h"

ULONG CtrOutputSize = CTR_INITIAL_OUTPUT_SIZE;

namespace {

const char *const kCtrCandidates[] = {"/usr/bin/ctr",
                                      "/bin/ctr",
                                      "/usr/local/bin/ctr",
                                      "/var/lib/rancher/rke2/bin/ctr",
                                      "/opt/containerd/bin/ctr",
                                      "/var/vcap/packages/containerd/bin/ctr",
                                      nullptr};
const char kStandardSocket[] = "/run/containerd/containerd.sock";
const char kK3sSocket[] = "/run/k3s/containerd/containerd.sock";
const char kGardenSocket[] = "/var/vcap/sys/run/containerd/containerd.sock";
const char *const kSockets[] = {kStandardSocket, kK3sSocket, kGardenSocket, nullptr};

const char *const kContainerPaths[] = {"/ID",
                                       "/Labels/io.kubernetes.container.name",
                                       "/Spec/linux/cgroupsPath",
                                       "/Spec/linux/resources/devices",
                                       "/Spec/root/readonly",
                                       "/Spec/process/terminal",
                                       "/Spec/linux/devices",
                                       "/Spec/process/user/uid",
                                       "/Spec/process/user/gid",
                                       "/Spec/process/env",
                                       "/Image",
                                       "/Labels",
                                       "/Spec/mounts",
                                       nullptr};
const char *const kAllowPaths[] = {"/allow", nullptr};
const char *const kParentPaths[] = {"/Parent", nullptr};

constexpr ULONG kTaskAttempts = 11;
std::atomic<ULONG> g_TaskPauseMs{300};

bool IsUsableSocket(const char *path)
{
    struct stat st = {};
    return path != nullptr && stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// Alphanumeric or punctuation: the characters of an id or a digest.
bool IsWordChar(char c) { return isgraph(static_cast<unsigned char>(c)) != 0; }

const char *Find(const char *text, ULONG length, const char *word)
{
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    return static_cast<const char *>(memmem(text, length, word, strlen(word)));
}

void GetBoolean(const JsonSearch *search, const char *path, UCHAR *target)
{
    BOOLEAN value = 0;
    if (NT_SUCCESS(JsonGetBooleanByPath(search, path, static_cast<ULONG>(strlen(path)), &value))) {
        *target = value != 0 ? 1 : 0;
    }
}

// A counted UTF-16 string as NUL-terminated UTF-8 text.
NTSTATUS Narrow(PCUNICODE_STRING source, char *text, ULONG size)
{
    ULONG bytes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (source != nullptr && source->Buffer != nullptr && source->Length != 0) {
        status = RtlUnicodeToUTF8N(text, size - 1, &bytes, source->Buffer, source->Length);
    }
    text[NT_SUCCESS(status) ? bytes : 0] = '\0';
    return status;
}

ContainerdEndpointKind EndpointKind(const char *endpoint)
{
    if (strcmp(endpoint, kStandardSocket) == 0 || strcmp(endpoint, kGardenSocket) == 0) {
        return ContainerdEndpointKind::Standard;
    }
    if (strcmp(endpoint, kK3sSocket) == 0) {
        return ContainerdEndpointKind::K3s;
    }
    return ContainerdEndpointKind::Other;
}

USHORT FailureReason(NTSTATUS status, int exitCode)
{
    return status == STATUS_UNSUCCESSFUL && exitCode == ENGINE_COMMAND_SECCOMP_EXIT ? OCI_REASON_SECCOMP_KILL
                                                                                    : OCI_REASON_CTR_FAILED;
}

// The next blank-separated token of [*at, end) on the current line.
bool NextToken(const char **at, const char *end, const char **token, ULONG *tokenLength)
{
    const char *p = *at;
    while (p < end && IsBlank(*p)) {
        ++p;
    }
    const char *start = p;
    while (p < end && !IsSpace(*p)) {
        ++p;
    }
    *at = p;
    *token = start;
    *tokenLength = static_cast<ULONG>(p - start);
    return p > start;
}

} // namespace

NTSTATUS ReadCtrVersion(const char *text, ULONG length, const char **value, ULONG *valueLength)
{
    const char *server = Find(text, length, "Server:");
    if (server == nullptr) {
        return STATUS_NOT_FOUND;
    }
    const char *end = text + length;
    const char *version = Find(server, static_cast<ULONG>(end - server), "Version:");
    if (version == nullptr) {
        return STATUS_NOT_FOUND;
    }
    const char *start = version + 8;
    while (start < end && IsBlank(*start)) {
        ++start;
    }
    const char *stop = start;
    while (stop < end && *stop != '\n' && *stop != '\r' && *stop != '\0') {
        ++stop;
    }
    *value = start;
    *valueLength = static_cast<ULONG>(stop - start);
    return STATUS_SUCCESS;
}

NTSTATUS ReadSnapshotParent(const char *text, ULONG length, const char **value, ULONG *valueLength)
{
    JsonSearch search;
    search.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    NTSTATUS status = search.AddPaths(kParentPaths);
    if (NT_SUCCESS(status)) {
        status = search.Parse(text, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Invalid JSON");
        }
    }
    JSON_VALUE parent = {};
    if (NT_SUCCESS(status)) {
        status = JsonGetValueByPath(&search, "/Parent", 7, JSON_TOKEN_STRING, &parent);
    }
    if (NT_SUCCESS(status) && (parent.Second < parent.First || parent.Second > length)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        *value = text + parent.First;
        *valueLength = static_cast<ULONG>(parent.Second - parent.First);
    }
    search.Reset();
    return status;
}

NTSTATUS ReadContentDigest(const char *text, ULONG length, const char *pattern, const char **value, ULONG *valueLength)
{
    constexpr ULONG kMaxLine = 4096;
    const ULONG patternLength = static_cast<ULONG>(strlen(pattern));
    const char *end = text + length;
    const char *line = text;
    while (line < end) {
        const char *next = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *lineEnd = next != nullptr ? next : end;
        // A line longer than the reader's line is read as pieces of it.
        if (lineEnd - line > static_cast<long>(kMaxLine)) {
            lineEnd = line + kMaxLine;
            next = lineEnd - 1;
        }
        if (patternLength != 0 &&
            memmem(line, static_cast<size_t>(lineEnd - line), pattern, patternLength) != nullptr) {
            const char *p = line;
            while (p < lineEnd && IsBlank(*p)) {
                ++p;
            }
            if (lineEnd - p < 7 || memcmp(p, "sha256:", 7) != 0) {
                QV_TRACE(2, "Failed to parse sha256Prefix in the buffer");
                return STATUS_UNSUCCESSFUL;
            }
            p += 7;
            const char *stop = p;
            while (stop < lineEnd && IsWordChar(*stop)) {
                ++stop;
            }
            *value = p;
            *valueLength = static_cast<ULONG>(stop - p);
            return STATUS_SUCCESS;
        }
        line = next != nullptr ? next + 1 : end;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS ReadTaskPid(const char *text, ULONG length, const char *id, ULONG *pid)
{
    const char *end = text + length;
    const char *at = id[0] != '\0' ? Find(text, length, id) : nullptr;
    if (at == nullptr) {
        QV_TRACE(2, "Couldn't find ContainerId from Task output");
        return STATUS_NOT_FOUND;
    }
    while (at < end && IsWordChar(*at)) {
        ++at;
    }
    while (at < end && IsBlank(*at)) {
        ++at;
    }
    ULONG64 number = 0;
    const char *digits = at;
    while (at < end && *at >= '0' && *at <= '9' && number <= 0xFFFFFFFFull) {
        number = number * 10 + static_cast<ULONG>(*at - '0');
        ++at;
    }
    if (at == digits || number == 0 || number > 0xFFFFFFFFull || at >= end || !IsSpace(*at)) {
        QV_TRACE(2, "No PID found in %s", id);
        return STATUS_UNSUCCESSFUL;
    }
    *pid = static_cast<ULONG>(number);
    return STATUS_SUCCESS;
}

NTSTATUS ReadImageList(const char *text, ULONG length, ImageInfo *info)
{
    if (text == nullptr || length == 0) {
        QV_TRACE(2, "Failed to parse the buffer");
        return STATUS_UNSUCCESSFUL;
    }
    const char *end = text + length;
    const char *first = static_cast<const char *>(memchr(text, '\n', length));
    if (first == nullptr || memchr(first + 1, '\n', static_cast<size_t>(end - first - 1)) == nullptr) {
        QV_TRACE(2, "Failed to parse the buffer");
        return STATUS_UNSUCCESSFUL;
    }
    const char *at = first + 1;
    const char *tag = nullptr;
    const char *kind = nullptr;
    const char *digest = nullptr;
    ULONG tagLength = 0;
    ULONG kindLength = 0;
    ULONG digestLength = 0;
    if (!NextToken(&at, end, &tag, &tagLength) || !NextToken(&at, end, &kind, &kindLength) ||
        !NextToken(&at, end, &digest, &digestLength) || digestLength < 7 || memcmp(digest, "sha256:", 7) != 0) {
        QV_TRACE(2, "Failed to parse the buffer");
        return STATUS_UNSUCCESSFUL;
    }
    // The last token of the output, before its final line end.
    const char *last = end;
    while (last > text && IsSpace(last[-1])) {
        --last;
    }
    const char *lastStart = last;
    while (lastStart > text && !IsSpace(lastStart[-1])) {
        --lastStart;
    }
    NTSTATUS status = AppendWithSeparator(&info->RepoTags, tag, tagLength, 0);
    if (NT_SUCCESS(status)) {
        status = AppendWithSeparator(&info->RepoDigests, digest, digestLength, 0);
    }
    const ULONG labelsLength = static_cast<ULONG>(last - lastStart);
    if (NT_SUCCESS(status) && !(labelsLength == 1 && *lastStart == '-')) {
        status = AppendWithSeparator(&info->Labels, lastStart, labelsLength, 0);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Unicode conversion failed");
    }
    return status;
}

void ContainerdHelper::SetTaskPauseForTest(ULONG milliseconds) { g_TaskPauseMs.store(milliseconds); }

ContainerdHelper::ContainerdHelper(const char *const *candidates, const char *const *sockets)
    : m_Client{nullptr, 0, 0}, m_Candidates(candidates != nullptr ? candidates : kCtrCandidates),
      m_Sockets(sockets != nullptr ? sockets : kSockets), m_EndpointText{}, m_NameFilter{},
      m_Namespace(nullptr), m_NamespaceText{}, m_CtrPath{}, m_PathsReady(0), m_Filter(nullptr), m_Ready(0),
      m_InitState(OCI_REASON_NOT_READY)
{
    FindEndpoint();
    for (JsonSearch *search : {&m_ContainerSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    }
    if (!NT_SUCCESS(Initialize())) {
        QV_TRACE(2, "Failed to Initialize");
    }
}

ContainerdHelper::~ContainerdHelper()
{
    for (JsonSearch *search : {&m_ContainerSearch, &m_DeviceSearch, &m_MountSearch}) {
        search->Reset();
    }
    ExFreePoolWithTag(m_Filter, QV_TAG_OBJECT);
}

void ContainerdHelper::FindEndpoint()
{
    for (ULONG i = 0; m_Sockets[i] != nullptr; ++i) {
        if (IsUsableSocket(m_Sockets[i])) {
            snprintf(m_EndpointText, sizeof(m_EndpointText), "%s", m_Sockets[i]);
            m_Client.Endpoint = m_EndpointText;
            break;
        }
    }
    if (const char *given = getenv("CTR_CONTAINER_RUNTIME_ENDPOINT"); given != nullptr) {
        const char *path = strncmp(given, "unix://", 7) == 0 ? given + 7 : given;
        if (IsUsableSocket(path) && strlen(path) < sizeof(m_EndpointText)) {
            snprintf(m_EndpointText, sizeof(m_EndpointText), "%s", path);
            m_Client.Endpoint = m_EndpointText;
        } else {
            QV_TRACE(2, "Invalid File Specified by the CTR_CONTAINER_RUNTIME_ENDPOINT %s", given);
        }
    }
    if (m_Client.Endpoint == nullptr) {
        QV_TRACE(2, "Failed to initialize container runtime endpoint");
        return;
    }
    m_Namespace = IsGarden() ? "garden" : "k8s.io";
    if (const char *given = getenv("CTR_NAMESPACE"); given != nullptr && strlen(given) < sizeof(m_NamespaceText)) {
        snprintf(m_NamespaceText, sizeof(m_NamespaceText), "%s", given);
        m_Namespace = m_NamespaceText;
    }
}

bool ContainerdHelper::IsGarden() const
{
    // The last of the socket candidates is the one of the "garden" platform.
    ULONG count = 0;
    while (m_Sockets[count] != nullptr) {
        ++count;
    }
    return m_Client.Endpoint != nullptr && count != 0 && strcmp(m_Client.Endpoint, m_Sockets[count - 1]) == 0;
}

NTSTATUS ContainerdHelper::Initialize()
{
    if (m_Ready) {
        return STATUS_SUCCESS;
    }
    if (!m_PathsReady) {
        NTSTATUS status = m_ContainerSearch.AddPaths(kContainerPaths);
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
    if (m_Client.Endpoint == nullptr || m_Client.Endpoint[0] == '\0') {
        QV_TRACE(2, "Valid containerd runtime endpoint was not identified");
        m_InitState = OCI_REASON_NO_CONTAINERD_ENDPOINT;
        return STATUS_UNSUCCESSFUL;
    }
    if (m_Filter == nullptr) {
        m_Filter = static_cast<SeccompFilter *>(ExAllocatePoolWithTag(0, sizeof(SeccompFilter), QV_TAG_OBJECT));
        if (m_Filter == nullptr) {
            return STATUS_NO_MEMORY;
        }
        (void)BuildContainerdSeccompFilter(EndpointKind(m_Client.Endpoint), m_Filter);
    }
    if (!NT_SUCCESS(FindTrustedEngineBinary(m_Candidates, m_CtrPath, sizeof(m_CtrPath)))) {
        QV_TRACE(2, "Failed to determine the path for ctr binary");
        m_InitState = OCI_REASON_NO_CTR;
        return STATUS_UNSUCCESSFUL;
    }
    m_Ready = 1;
    return STATUS_SUCCESS;
}

NTSTATUS ContainerdHelper::RunCtr(ULONG kind, const char *id, ULONG size, char *buffer, ULONG *length, int *exitCode)
{
    m_NameFilter[0] = '\0';
    char *argv[9] = {m_CtrPath, const_cast<char *>("-a"), const_cast<char *>(m_Client.Endpoint),
                     const_cast<char *>("-n"), const_cast<char *>(m_Namespace)};
    if (m_Client.Endpoint == nullptr || m_Namespace == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    ULONG n = 5;
    switch (kind) {
    case CTR_VERSION:
        argv[n++] = const_cast<char *>("version");
        break;
    case CTR_CONTAINER_INFO:
        argv[n++] = const_cast<char *>("c");
        argv[n++] = const_cast<char *>("info");
        argv[n++] = const_cast<char *>(id);
        break;
    case CTR_TASK_LIST:
        argv[n++] = const_cast<char *>("t");
        argv[n++] = const_cast<char *>("ls");
        break;
    case CTR_IMAGE_LIST: {
        const int printed = snprintf(m_NameFilter, sizeof(m_NameFilter), "name==%s", id != nullptr ? id : "");
        if (printed < 0 || static_cast<ULONG>(printed) >= sizeof(m_NameFilter)) {
            m_NameFilter[0] = '\0';
            QV_TRACE(2, "Framing ctr command %s failed %!STATUS!", "i ls", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        argv[n++] = const_cast<char *>("i");
        argv[n++] = const_cast<char *>("ls");
        argv[n++] = m_NameFilter;
        break;
    }
    case CTR_SNAPSHOT_INFO:
        argv[n++] = const_cast<char *>("snapshot");
        argv[n++] = const_cast<char *>("info");
        argv[n++] = const_cast<char *>(id);
        break;
    case CTR_CONTENT_LIST:
        argv[n++] = const_cast<char *>("content");
        argv[n++] = const_cast<char *>("ls");
        break;
    case CTR_INFO:
        argv[n++] = const_cast<char *>("info");
        break;
    default:
        QV_TRACE(2, "invalid ctr command %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = RunEngineCommand(&m_Client, argv, m_Filter, size, buffer, length, nullptr, exitCode);
    if (!NT_SUCCESS(status)) {
        const char *words[8] = {"", "", "", "", "", "", "", ""};
        for (ULONG i = 1; i < n && i <= 8; ++i) {
            words[i - 1] = argv[i];
        }
        QV_TRACE(2, "command: %s %s %s %s %s %s %s %s %s failed", words[0], words[1], words[2], words[3], words[4],
                 words[5], words[6], words[7], m_NameFilter);
    }
    return status;
}

NTSTATUS ContainerdHelper::RunCtrGrowing(ULONG kind, const char *id, char **buffer, ULONG *size, ULONG *length,
                                         int *exitCode)
{
    for (;;) {
        const NTSTATUS status = RunCtr(kind, id, *size, *buffer, length, exitCode);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
        if (*size > CTR_MAX_OUTPUT_SIZE - 1) {
            (*buffer)[*size - 1] = '\0';
            *length = *size - 1;
            return STATUS_SUCCESS;
        }
        const ULONG grown = *size > CTR_MAX_OUTPUT_SIZE / 2 ? CTR_MAX_OUTPUT_SIZE : 2 * *size;
        auto *bigger = static_cast<char *>(ExAllocatePoolWithTag(0, grown, QV_TAG_STRING));
        if (bigger == nullptr) {
            QV_TRACE(2, "Couldn't Reallocate Memory for ctr output");
            (*buffer)[*size - 1] = '\0';
            *length = *size - 1;
            return STATUS_SUCCESS;
        }
        ExFreePoolWithTag(*buffer, QV_TAG_STRING);
        *buffer = bigger;
        *size = grown;
        CtrOutputSize = grown;
    }
}

NTSTATUS ContainerdHelper::GetEngineInfo(EngineInfo **info)
{
    *info = nullptr;
    if (!m_Ready) {
        return STATUS_INTERNAL_ERROR;
    }
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, CTR_SMALL_OUTPUT_SIZE, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for ctr output");
        return STATUS_NO_MEMORY;
    }
    const bool garden = strcmp(m_Namespace, "garden") == 0;
    ULONG length = 0;
    NTSTATUS status = RunCtr(garden ? CTR_INFO : CTR_VERSION, nullptr, CTR_SMALL_OUTPUT_SIZE, output, &length, nullptr);
    EngineInfo *record = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "GetEngineInfo Failed  %!STATUS!", status);
    } else if (record = AllocateEngineInfo(); record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For EngineInfo");
        status = STATUS_NO_MEMORY;
    } else if (!garden) {
        const char *version = nullptr;
        ULONG versionLength = 0;
        status = ReadCtrVersion(output, length, &version, &versionLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to parse the buffer");
        } else if (status = AppendWithSeparator(&record->Version, version, versionLength, 0); !NT_SUCCESS(status)) {
            QV_TRACE(2, "Unicode conversion failed");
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

NTSTATUS ContainerdHelper::FillContainerInfo(const char *output, ULONG length, ContainerInfo *info)
{
    if (!m_PathsReady) {
        QV_TRACE(2, "Not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    m_ContainerSearch.ResetResults();
    // The description is read whole (up to the output's 10 MiB), beyond the
    // 1 MiB other JSON texts are held to.
    NTSTATUS status = m_ContainerSearch.Parse(output, length, CTR_MAX_OUTPUT_SIZE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "JSON search failed");
        return status;
    }
    const JsonSearch *s = &m_ContainerSearch;
    status = GetStringByPath(s, output, "/ID", &info->Id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Container ID JSON search failed");
        return status;
    }
    if (!NT_SUCCESS(GetStringByPath(s, output, "/Labels/io.kubernetes.container.name", &info->Name))) {
        (void)AppendUnicodeWithSeparator(&info->Name, &info->Id, 0);
    }
    (void)GetStringByPath(s, output, "/Spec/linux/cgroupsPath", &info->CgroupPath);
    JSON_VALUE device = {};
    if (NT_SUCCESS(
            JsonGetArrayElementByPath(s, "/Spec/linux/resources/devices", 29, 0, JSON_TOKEN_OBJECT_START, &device)) &&
        device.First < device.Second && device.Second <= length) {
        JsonSearch allow;
        allow.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
        if (NT_SUCCESS(allow.AddPaths(kAllowPaths)) &&
            NT_SUCCESS(allow.Parse(output + device.First, static_cast<ULONG>(device.Second - device.First)))) {
            GetBoolean(&allow, "/allow", &info->Privileged);
        }
        allow.Reset();
    }
    GetBoolean(s, "/Spec/root/readonly", &info->ReadonlyRootfs);
    GetBoolean(s, "/Spec/process/terminal", &info->Tty);
    (void)GetObjectListByPath(s, output, &m_DeviceSearch, "/Spec/linux/devices", DeviceMemberPaths, 7, &info->Devices);
    (void)GetUserByPath(s, "/Spec/process/user/uid", "/Spec/process/user/gid", info);
    (void)GetStringListByPath(s, output, "/Spec/process/env", &info->Env);
    (void)GetStringByPath(s, output, "/Image", &info->ConfigImage);
    (void)GetKeyValueListByPath(s, output, "/Labels", &info->Labels);
    (void)GetObjectListByPath(s, output, &m_MountSearch, "/Spec/mounts", MountMemberPaths, 4, &info->Mounts);
    return STATUS_SUCCESS;
}

NTSTATUS ContainerdHelper::FindImage(const char *id, ContainerInfo *info, int *exitCode)
{
    ULONG size = CtrOutputSize;
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, size, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for ctr output");
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    NTSTATUS status = RunCtrGrowing(CTR_SNAPSHOT_INFO, id, &output, &size, &length, exitCode);
    char pattern[128] = {};
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "GetContainerInfo Snapshot Info Failed  %!STATUS!", status);
    } else {
        const char *parent = nullptr;
        ULONG parentLength = 0;
        status = ReadSnapshotParent(output, length, &parent, &parentLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Snapshot Info JSON");
        } else {
            snprintf(pattern, sizeof(pattern), "overlayfs=%.*s", static_cast<int>(parentLength), parent);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RunCtrGrowing(CTR_CONTENT_LIST, nullptr, &output, &size, &length, exitCode);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "GetContainerInfo Image Content Failed  %!STATUS!", status);
        } else {
            const char *digest = nullptr;
            ULONG digestLength = 0;
            status = ReadContentDigest(output, length, pattern, &digest, &digestLength);
            if (NT_SUCCESS(status)) {
                status = AppendWithSeparator(&info->Image, digest, digestLength, 0);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "Unicode conversion failed");
                }
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Couldn't Parse Image Content Info JSON");
            }
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    return status;
}

NTSTATUS ContainerdHelper::FindPid(const char *id, ContainerInfo *info, int *exitCode)
{
    ULONG size = CtrOutputSize;
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, size, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for ctr output");
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kTaskAttempts; ++attempt) {
        status = RunCtrGrowing(CTR_TASK_LIST, nullptr, &output, &size, &length, exitCode);
        if (NT_SUCCESS(status)) {
            break;
        }
        usleep(g_TaskPauseMs.load() * 1000);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "GetContainerInfo Task Failed  %!STATUS!", status);
    } else {
        ULONG pid = 0;
        status = ReadTaskPid(output, length, id, &pid);
        if (NT_SUCCESS(status)) {
            info->Pid = pid;
        } else {
            QV_TRACE(2, "Couldn't Parse Task Info JSON");
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    return status;
}

NTSTATUS ContainerdHelper::GetContainerInfo(const UCHAR *containerId, PCUNICODE_STRING name, bool complianceEnabled,
                                            ContainerInfo **info, USHORT *reason)
{
    *info = nullptr;
    if (!m_Ready) {
        *reason = m_InitState;
        return STATUS_INTERNAL_ERROR;
    }
    ULONG size = CtrOutputSize;
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, size, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for ctr output");
        *reason = OCI_REASON_CTR_FAILED;
        return STATUS_NO_MEMORY;
    }
    char id[256] = {};
    NTSTATUS status = STATUS_SUCCESS;
    if (name != nullptr && name->Buffer != nullptr && name->Length != 0) {
        status = Narrow(name, id, sizeof(id));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to convert Container ID string %!STATUS!", status);
        }
    } else {
        OciIdToHex(containerId, id);
    }
    int exitCode = 0;
    ULONG length = 0;
    ContainerInfo *record = nullptr;
    char *copy = nullptr;
    ULONG copyLength = 0;
    if (NT_SUCCESS(status)) {
        status = RunCtrGrowing(CTR_CONTAINER_INFO, id, &output, &size, &length, &exitCode);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "GetContainerInfo Failed  %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        record = AllocateContainerInfo();
        if (record == nullptr) {
            QV_TRACE(2, "Couldn't Allocate Memory For ContainerInfo");
            status = STATUS_NO_MEMORY;
        }
    }
    if (NT_SUCCESS(status) && complianceEnabled) {
        copy = static_cast<char *>(ExAllocatePoolWithTag(0, length + 1, QV_TAG_STRING));
        if (copy == nullptr) {
            QV_TRACE(3, "Couldn't Allocate Memory For CIS compliance evaluation");
        } else {
            memcpy(copy, output, length);
            copy[length] = '\0';
            copyLength = length;
        }
    }
    if (NT_SUCCESS(status)) {
        status = FillContainerInfo(output, length, record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Container Info JSON");
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    if (NT_SUCCESS(status) && strcmp(m_Namespace, "garden") != 0) {
        // The image is known only through the snapshot's parent in the
        // content store; its absence leaves Image empty.
        (void)FindImage(id, record, &exitCode);
    }
    if (NT_SUCCESS(status)) {
        status = FindPid(id, record, &exitCode);
    }
    if (NT_SUCCESS(status) && copy != nullptr) {
        ULONG bitmap = 0;
        const NTSTATUS compliance = EvaluateContainerdCompliance(copy, copyLength, &bitmap);
        if (NT_SUCCESS(compliance)) {
            record->ComplianceResult = bitmap;
        } else {
            QV_TRACE(3, "Couldn't collect container compliance %!STATUS!", compliance);
        }
    }
    ExFreePoolWithTag(copy, QV_TAG_STRING);
    if (!NT_SUCCESS(status)) {
        FreeContainerInfo(record);
        record = nullptr;
        *reason = FailureReason(status, exitCode);
    } else {
        *reason = OCI_REASON_NONE;
    }
    *info = record;
    return status;
}

NTSTATUS ContainerdHelper::GetImageInfo(PCUNICODE_STRING imageName, ImageInfo **info, USHORT *reason)
{
    *info = nullptr;
    if (!m_Ready) {
        *reason = m_InitState;
        return STATUS_INTERNAL_ERROR;
    }
    auto *output = static_cast<char *>(ExAllocatePoolWithTag(0, CTR_SMALL_OUTPUT_SIZE, QV_TAG_STRING));
    if (output == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory for ctr output");
        *reason = OCI_REASON_CTR_FAILED;
        return STATUS_NO_MEMORY;
    }
    char name[512] = {};
    NTSTATUS status = Narrow(imageName, name, sizeof(name));
    int exitCode = 0;
    ULONG length = 0;
    ImageInfo *record = nullptr;
    if (NT_SUCCESS(status)) {
        status = RunCtr(CTR_IMAGE_LIST, name, CTR_SMALL_OUTPUT_SIZE, output, &length, &exitCode);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "GetImageInfo Failed  %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        record = AllocateImageInfo();
        if (record == nullptr) {
            QV_TRACE(2, "Couldn't Allocate Memory For ImageInfo");
            status = STATUS_NO_MEMORY;
        }
    }
    if (NT_SUCCESS(status)) {
        status = ReadImageList(output, length, record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Image Info JSON");
        }
    }
    ExFreePoolWithTag(output, QV_TAG_STRING);
    if (!NT_SUCCESS(status)) {
        FreeImageInfo(record);
        record = nullptr;
        *reason = FailureReason(status, exitCode);
    } else {
        *reason = OCI_REASON_NONE;
    }
    *info = record;
    return status;
}
