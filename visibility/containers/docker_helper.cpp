// The Docker engine client: one request per question over the engine's socket.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/docker_helper.h"

#include <algorithm>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "cloud/net/http_response.h"
#include "cloud/net/tcp_socket.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/json_token_scan.h"
#include "runtime/text/strings.h"
#include "visibility/containers/compliance.h"
#include "visibility/containers/container_json.h"

namespace {

// Docker answered with a status other than 200.
constexpr NTSTATUS kStatusEngineRefused = static_cast<NTSTATUS>(0xC0000272);
constexpr LONG64 kReceiveTimeout = -20000000; // 2 seconds
constexpr char kHostHeader[] = " HTTP/1.1\r\nHost: sarnel-sensor\r\n\r\n";

// The name's length is known where it is written: most keys are told apart
// by their length alone, the rest by one fixed-size comparison.
template <size_t Size>
__attribute__((always_inline)) inline bool KeyIs(const char *key, ULONG keyLength, const char (&name)[Size])
{
    return key != nullptr && keyLength == Size - 1 && memcmp(key, name, Size - 1) == 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

NTSTATUS SetString(PUNICODE_STRING dst, const char *value, ULONG length)
{
    UNICODE_STRING converted = {};
    const NTSTATUS status = AppendWithSeparator(&converted, value, length, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to convert string to unicode");
        return status;
    }
    RtlFreeUnicodeString(dst);
    *dst = converted;
    return STATUS_SUCCESS;
}

void AppendOrLog(PUNICODE_STRING dst, const char *value, ULONG length, WCHAR separator)
{
    if (!NT_SUCCESS(AppendWithSeparator(dst, value, length, separator))) {
        QV_TRACE(2, "Failed to append string to list");
    }
}

// "GET " prefix hex(id) suffix and the host header, zero-terminated; a part
// that would not fit is left out with what follows it (none does: the
// buffers hold the longest request).
template <size_t Size>
void BuildRequest(char (&request)[Size], const char *prefix, const UCHAR *id, const char *suffix)
{
    char hex[2 * OCI_ID_SIZE + 1];
    OciIdToHex(id, hex);
    const char *parts[] = {"GET ", prefix, hex, suffix, kHostHeader};
    size_t at = 0;
    for (const char *part : parts) {
        const size_t length = strlen(part);
        if (length >= Size - at) {
            break;
        }
        memcpy(request + at, part, length);
        at += length;
    }
    request[at] = '\0';
}

} // namespace

NTSTATUS DockerImageIdDigits(const char *value, ULONG length, const char **digits)
{
    static const char kPrefix[] = "sha256:";
    const ULONG prefixLength = sizeof(kPrefix) - 1;
    if (length == prefixLength + 64 && memcmp(value, kPrefix, prefixLength) == 0) {
        value += prefixLength;
        length -= prefixLength;
    }
    if (length != 64) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < length; ++i) {
        if (!IsHexDigit(value[i])) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *digits = value;
    return STATUS_SUCCESS;
}

namespace {

// One token of a container reply into the record; inlined into the
// tokenizer's loop by DockerReadContainerReply, where each kind is known.
__attribute__((always_inline)) inline void ContainerToken(ContainerInfo *info, ULONG kind, const char *key,
                                                          ULONG keyLength, const char *value, ULONG valueLength,
                                                          ULONG64 number)
{
    DockerContainerParse &p = info->Parse;
    switch (kind) {
    case JSON_TOKEN_OBJECT_START:
        if (p.Depth == 1) {
            if (KeyIs(key, keyLength, "Config")) {
                p.InConfig = 1;
            } else if (KeyIs(key, keyLength, "HostConfig")) {
                p.InHostConfig = 1;
            } else if (KeyIs(key, keyLength, "State")) {
                p.InState = 1;
            } else if (KeyIs(key, keyLength, "NetworkSettings")) {
                p.InNetworkSettings = 1;
            }
        } else if (p.Depth == 2 && p.InConfig && KeyIs(key, keyLength, "Labels")) {
            p.LabelsTarget = &info->Labels;
        }
        ++p.Depth;
        return;
    case JSON_TOKEN_OBJECT_END:
        if (p.Depth == 0) {
            QV_TRACE(2, "Invalid JSON");
            return;
        }
        --p.Depth;
        if (p.Depth == 1) {
            p.InConfig = p.InState = p.InHostConfig = p.InNetworkSettings = 0;
        }
        if (p.ListTarget == &info->Mounts || p.ListTarget == &info->Devices) {
            PUNICODE_STRING accumulator = p.ListTarget == &info->Mounts ? &p.Mount : &p.Device;
            if (!NT_SUCCESS(AppendUnicodeWithSeparator(p.ListTarget, accumulator, L'|'))) {
                QV_TRACE(2, "Failed to append string to list");
            }
            RtlFreeUnicodeString(accumulator);
        } else {
            p.LabelsTarget = nullptr;
        }
        return;
    case JSON_TOKEN_ARRAY_START:
        if (p.Depth == 1) {
            if (KeyIs(key, keyLength, "Mounts")) {
                p.ListTarget = &info->Mounts;
            }
        } else if (p.Depth == 2) {
            if (p.InConfig && KeyIs(key, keyLength, "Env")) {
                p.ListTarget = &info->Env;
            } else if (p.InHostConfig && KeyIs(key, keyLength, "Links")) {
                p.ListTarget = &info->Links;
            } else if (p.InHostConfig && KeyIs(key, keyLength, "Devices")) {
                p.ListTarget = &info->Devices;
            }
        }
        return;
    case JSON_TOKEN_ARRAY_END:
        p.ListTarget = nullptr;
        return;
    case JSON_TOKEN_STRING:
        if (p.ListTarget == &info->Mounts) {
            AppendOrLog(&p.Mount, value, valueLength, L',');
        } else if (p.ListTarget == &info->Devices) {
            AppendOrLog(&p.Device, value, valueLength, L',');
        } else if (p.ListTarget != nullptr) {
            AppendOrLog(p.ListTarget, value, valueLength, L'|');
        } else if (p.LabelsTarget != nullptr) {
            if (!NT_SUCCESS(AppendKeyValue(p.LabelsTarget, key, keyLength, value, valueLength))) {
                QV_TRACE(2, "Failed to append keyed string to list");
            }
        } else if (p.Depth <= 2) {
            // Members of the reply (depth 1) and of its sections (depth 2)
            // only: deeper objects such as HostConfig's "Annotations" carry
            // keys that the container's creator picks.
            if (p.Depth == 1) {
                if (KeyIs(key, keyLength, "Id")) {
                    SetString(&info->Id, value, valueLength);
                } else if (KeyIs(key, keyLength, "Image")) {
                    // The digest prefix goes only when it is there; the
                    // actor refuses anything but 64 digits.
                    static const char kPrefix[] = "sha256:";
                    if (valueLength >= sizeof(kPrefix) - 1 && memcmp(value, kPrefix, sizeof(kPrefix) - 1) == 0) {
                        value += sizeof(kPrefix) - 1;
                        valueLength -= sizeof(kPrefix) - 1;
                    }
                    SetString(&info->Image, value, valueLength);
                } else if (KeyIs(key, keyLength, "Name")) {
                    SetString(&info->Name, value, valueLength);
                }
            } else if (p.InConfig) {
                if (KeyIs(key, keyLength, "User")) {
                    SetString(&info->User, value, valueLength);
                } else if (KeyIs(key, keyLength, "Image")) {
                    SetString(&info->ConfigImage, value, valueLength);
                }
            } else if (p.InHostConfig) {
                if (KeyIs(key, keyLength, "Cgroup")) {
                    SetString(&info->CgroupPath, value, valueLength);
                }
            } else if (p.InNetworkSettings && KeyIs(key, keyLength, "IPAddress")) {
                SetString(&info->IPAddress, value, valueLength);
                char text[16] = {};
                if (valueLength < sizeof(text)) {
                    // The bound restated as the copy's own length: some
                    // builds cannot carry the test into the inlined copy.
                    const size_t length = std::min<size_t>(valueLength, sizeof(text) - 1);
                    memcpy(text, value, length);
                    in_addr address = {};
                    if (inet_pton(AF_INET, text, &address) == 1) {
                        info->IPv4 = ntohl(address.s_addr);
                    }
                }
            }
        }
        return;
    case JSON_TOKEN_BOOLEAN:
        if (p.ListTarget == &info->Mounts) {
            if (KeyIs(key, keyLength, "RW")) {
                AppendOrLog(&p.Mount, number ? "true" : "false", number ? 4 : 5, L',');
            }
        } else if (p.Depth == 2) {
            const UCHAR flag = number != 0 ? 1 : 0;
            if (p.InState && KeyIs(key, keyLength, "OOMKilled")) {
                info->OOMKilled = flag;
            } else if (p.InHostConfig) {
                if (KeyIs(key, keyLength, "PublishAllPorts")) {
                    info->PublishAllPorts = flag;
                } else if (KeyIs(key, keyLength, "Privileged")) {
                    info->Privileged = flag;
                } else if (KeyIs(key, keyLength, "ReadonlyRootfs")) {
                    info->ReadonlyRootfs = flag;
                } else if (KeyIs(key, keyLength, "OomKillDisable")) {
                    info->OomKillDisable = flag;
                }
            } else if (p.InConfig && KeyIs(key, keyLength, "Tty")) {
                info->Tty = flag;
            }
        }
        return;
    case JSON_TOKEN_INTEGER:
        if (p.Depth == 2 && p.InState && KeyIs(key, keyLength, "Pid")) {
            info->Pid = static_cast<ULONG>(number);
        }
        return;
    default:
        return;
    }
}

struct ContainerSink {
    ContainerInfo *Info;
    __attribute__((always_inline)) void operator()(ULONG kind, const char *key, ULONG keyLength, const char *value,
                                                   ULONG valueLength, ULONG64 number) const
    {
        ContainerToken(Info, kind, key, keyLength, value, valueLength, number);
    }
};

} // namespace

void DockerContainerJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                                 ULONG valueLength, ULONG64 number)
{
    ContainerToken(static_cast<ContainerInfo *>(context), kind, key, keyLength, value, valueLength, number);
}

NTSTATUS DockerReadContainerReply(const char *body, ULONG length, ContainerInfo *info)
{
    ContainerSink sink = {info};
    return qv::json::ScanDocument<false>(body, length, sink);
}

void DockerImageJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                             ULONG valueLength, ULONG64)
{
    auto *info = static_cast<ImageInfo *>(context);
    DockerImageParse &p = info->Parse;
    switch (kind) {
    case JSON_TOKEN_OBJECT_START:
        if (p.Depth == 1) {
            if (KeyIs(key, keyLength, "ContainerConfig")) {
                p.InConfig = 1;
                p.SawContainerConfig = 1;
            } else if (KeyIs(key, keyLength, "Config") && !p.SawContainerConfig) {
                p.InConfig = 1;
            }
        } else if (p.Depth == 2 && p.InConfig && KeyIs(key, keyLength, "Labels")) {
            p.LabelsTarget = &info->Labels;
        }
        ++p.Depth;
        return;
    case JSON_TOKEN_OBJECT_END:
        if (p.Depth == 0) {
            QV_TRACE(2, "Invalid JSON");
            return;
        }
        --p.Depth;
        if (p.Depth == 2) {
            p.LabelsTarget = nullptr;
        } else if (p.Depth == 1) {
            p.InConfig = 0;
        }
        return;
    case JSON_TOKEN_ARRAY_START:
        if (p.Depth == 1) {
            if (KeyIs(key, keyLength, "RepoTags")) {
                p.ListTarget = &info->RepoTags;
            } else if (KeyIs(key, keyLength, "RepoDigests")) {
                p.ListTarget = &info->RepoDigests;
            }
        }
        return;
    case JSON_TOKEN_ARRAY_END:
        p.ListTarget = nullptr;
        return;
    case JSON_TOKEN_STRING:
        if (p.Depth > 3) {
            return;
        }
        if (p.LabelsTarget != nullptr) {
            if (!NT_SUCCESS(AppendKeyValue(p.LabelsTarget, key, keyLength, value, valueLength))) {
                QV_TRACE(2, "Failed to append keyed string to list");
            }
        } else if (p.ListTarget != nullptr) {
            AppendOrLog(p.ListTarget, value, valueLength, L'|');
        }
        return;
    default:
        return;
    }
}

void DockerEngineJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                              ULONG valueLength, ULONG64)
{
    auto *info = static_cast<EngineInfo *>(context);
    if (kind == JSON_TOKEN_OBJECT_START) {
        ++info->Depth;
    } else if (kind == JSON_TOKEN_OBJECT_END) {
        if (info->Depth == 0) {
            QV_TRACE(2, "Invalid JSON");
            return;
        }
        --info->Depth;
    } else if (kind == JSON_TOKEN_STRING && info->Depth <= 1) {
        if (KeyIs(key, keyLength, "Version")) {
            SetString(&info->Version, value, valueLength);
        } else if (KeyIs(key, keyLength, "IndexServerAddress")) {
            SetString(&info->IndexServerAddress, value, valueLength);
        }
    }
}

DockerHelper::DockerHelper(ComponentContext *context, const char *socketPath) : m_Context(context)
{
    const char *path = socketPath != nullptr ? socketPath : DOCKER_SOCKET_PATH;
    snprintf(m_SocketPathText, sizeof(m_SocketPathText), "%s", path);
    m_SocketPath.Buffer = m_SocketPathText;
    m_SocketPath.Length = static_cast<USHORT>(strlen(m_SocketPathText));
    m_SocketPath.MaximumLength = static_cast<USHORT>(m_SocketPath.Length + 1);
}

NTSTATUS DockerHelper::SendRequest(const char *request, UCHAR **body, ULONG *length)
{
    *body = nullptr;
    *length = 0;
    auto *socket = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(m_Context);
    if (socket == nullptr) {
        QV_TRACE(2, "Failed to create socket, no mem");
        return STATUS_NO_MEMORY;
    }
    UCHAR *received = nullptr;
    ULONG receivedLength = 0;
    ULONG code = 0;
    // The socket lives and dies inside this call on this thread.
    NTSTATUS status = socket->InitializeForOneThread();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to initialize socket, returned %!STATUS!", status);
    } else if (status = socket->ConnectUnix(m_SocketPath.Buffer); !NT_SUCCESS(status)) {
        QV_TRACE(2, "Connect returned %!STATUS!", status);
    } else if (status = socket->Send(reinterpret_cast<const UCHAR *>(request), static_cast<LONG>(strlen(request)),
                                     nullptr, nullptr);
               !NT_SUCCESS(status)) {
        QV_TRACE(2, "Send Query returned %!STATUS!", status);
    } else {
        ISocket *base = socket;
        // The engine has not answered yet this early: waiting first spares a
        // read that finds nothing. The reader gets what is left of the limit
        // and decides on every ending itself.
        LONG64 timeout = kReceiveTimeout;
        (void)socket->WaitForSocket(SOCKET_WAIT_READ, nullptr, &timeout, SOCKET_FLAG_QUIET_TIMEOUTS);
        status = RecvHTTPResponse(&base, &timeout, &received, &receivedLength, &code);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "RecvHTTPResponse returned %!STATUS!", status);
        }
        // This thread alone uses the socket: a plain close, without the
        // wake-up and shutdown that a disconnect under other users needs.
        socket->CloseDescriptor();
    }
    if (NT_SUCCESS(status) && receivedLength == 0) {
        QV_TRACE(2, "Json response too short");
        status = STATUS_INVALID_BUFFER_SIZE;
    } else if (NT_SUCCESS(status) && code != 200) {
        QV_TRACE(2, "Invalid Status Code: %d", static_cast<int>(code));
        status = kStatusEngineRefused;
    }
    socket->Release();
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(received, QV_TAG_HTTP_RESPONSE);
        return status;
    }
    *body = received;
    *length = receivedLength;
    return STATUS_SUCCESS;
}

NTSTATUS DockerHelper::GetContainerInfo(const UCHAR *containerId, bool complianceEnabled, ContainerInfo **info,
                                        USHORT *reason)
{
    *info = nullptr;
    *reason = OCI_REASON_DOCKER_FAILED;
    char request[160];
    BuildRequest(request, "/containers/", containerId, "/json");
    UCHAR *body = nullptr;
    ULONG length = 0;
    NTSTATUS status = SendRequest(request, &body, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ContainerInfo *record = AllocateContainerInfo();
    if (record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ContainerInfo");
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        return STATUS_NO_MEMORY;
    }
    status = DockerReadContainerReply(reinterpret_cast<const char *>(body), length, record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Couldn't Parse JSON");
        FreeContainerInfo(record);
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        return status;
    }
    if (complianceEnabled) {
        const NTSTATUS compliance =
            EvaluateDockerCompliance(reinterpret_cast<const char *>(body), length, &record->ComplianceResult);
        if (!NT_SUCCESS(compliance)) {
            QV_TRACE(3, "Couldn't collect container compliance %!STATUS!", compliance);
        }
    }
    ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    *info = record;
    *reason = OCI_REASON_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS DockerHelper::GetImageInfo(const UCHAR *imageId, ImageInfo **info, USHORT *reason)
{
    *info = nullptr;
    *reason = OCI_REASON_DOCKER_FAILED;
    char request[160];
    BuildRequest(request, "/images/", imageId, "/json");
    UCHAR *body = nullptr;
    ULONG length = 0;
    NTSTATUS status = SendRequest(request, &body, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ImageInfo *record = AllocateImageInfo();
    if (record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For ImageInfo");
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        return STATUS_NO_MEMORY;
    }
    status = JsonParse(reinterpret_cast<const char *>(body), length, DockerImageJsonCallback, record);
    ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Couldn't Parse JSON");
        FreeImageInfo(record);
        return status;
    }
    *info = record;
    *reason = OCI_REASON_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS DockerHelper::GetEngineInfo(EngineInfo **info)
{
    *info = nullptr;
    char request[96];
    snprintf(request, sizeof(request), "GET /version%s", kHostHeader);
    UCHAR *body = nullptr;
    ULONG length = 0;
    NTSTATUS status = SendRequest(request, &body, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EngineInfo *record = AllocateEngineInfo();
    if (record == nullptr) {
        QV_TRACE(2, "Couldn't Allocate Memory For EngineInfo");
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        return STATUS_NO_MEMORY;
    }
    status = JsonParse(reinterpret_cast<const char *>(body), length, DockerEngineJsonCallback, record);
    ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Couldn't Parse Version JSON");
        FreeEngineInfo(record);
        return status;
    }
    snprintf(request, sizeof(request), "GET /info%s", kHostHeader);
    status = SendRequest(request, &body, &length);
    if (NT_SUCCESS(status)) {
        record->Depth = 0;
        status = JsonParse(reinterpret_cast<const char *>(body), length, DockerEngineJsonCallback, record);
        ExFreePoolWithTag(body, QV_TAG_HTTP_RESPONSE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't Parse Info JSON");
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeEngineInfo(record);
        return status;
    }
    *info = record;
    return STATUS_SUCCESS;
}
