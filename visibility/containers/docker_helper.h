#pragma once
// DockerHelper: asks the Docker engine about a container, an image or itself
// with one HTTP/1.1 request per question over the engine's Unix socket.

#include "runtime/base/ntstatus.h"
#include "visibility/containers/container_records.h"

struct ComponentContext;

inline constexpr char DOCKER_SOCKET_PATH[] = "/var/run/docker.sock";

class DockerHelper {
public:
    // socketPath: null for the engine's own socket; copied, up to 107 bytes.
    explicit DockerHelper(ComponentContext *context, const char *socketPath = nullptr);

    // The body (pool tag QV_TAG_HTTP_RESPONSE) is the caller's on success.
    NTSTATUS SendRequest(const char *request, UCHAR **body, ULONG *length);
    NTSTATUS GetContainerInfo(const UCHAR *containerId, bool complianceEnabled, ContainerInfo **info, USHORT *reason);
    NTSTATUS GetImageInfo(const UCHAR *imageId, ImageInfo **info, USHORT *reason);
    NTSTATUS GetEngineInfo(EngineInfo **info);

private:
    ComponentContext *m_Context;
    ANSI_STRING m_SocketPath;
    char m_SocketPathText[108]; // a Unix socket path's room
};

// The tokenizer callbacks that read the engine's replies into the records.
void DockerContainerJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                                 ULONG valueLength, ULONG64 number);
void DockerImageJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                             ULONG valueLength, ULONG64 number);
void DockerEngineJsonCallback(void *context, ULONG kind, const char *key, ULONG keyLength, const char *value,
                              ULONG valueLength, ULONG64 number);

// A container reply through DockerContainerJsonCallback's reading, with the
// tokenizer's result; the loop is compiled with the reading inlined.
NTSTATUS DockerReadContainerReply(const char *body, ULONG length, ContainerInfo *info);

// The image id of a container reply: "sha256:" and 64 hexadecimal digits, or
// the 64 digits alone; anything else is refused (0xC000000D).
NTSTATUS DockerImageIdDigits(const char *value, ULONG length, const char **digits);
