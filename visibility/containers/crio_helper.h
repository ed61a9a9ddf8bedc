#pragma once
// CrioHelper: asks CRI-O about containers, images and the runtime by running
// crictl against the runtime's socket under the CRI-O filter, as root. The
// tool is taken from fixed absolute places and run with an argument vector,
// so an endpoint is always one argument.

#include "runtime/formats/json_search.h"
#include "visibility/containers/container_records.h"
#include "visibility/containers/engine_command.h"

inline constexpr char CRIO_DEFAULT_ENDPOINT[] = "unix:///run/crio/crio.sock";
inline constexpr ULONG CRIO_OUTPUT_SIZE = 0x40000;

enum : ULONG { CRICTL_VERSION = 0, CRICTL_INSPECT = 1, CRICTL_INSPECTI = 2, CRICTL_PODS = 3 };

// A "Key: value" line at position: the value runs to the next white space and
// position ends behind it. 0xC0000023 when the key does not fit the text,
// 0xC0000225 when the key or its colon is not there or the line ends first.
NTSTATUS FindKeyValue(const char *text, ULONG length, ULONG *position, const char *key, ULONG keyLength,
                      const char **value, ULONG *valueLength);

class CrioHelper {
public:
    // candidates: null for the tool's fixed places; defaultSocket: null for
    // CRI-O's own.
    explicit CrioHelper(const char *const *candidates = nullptr, const char *defaultSocket = nullptr);
    ~CrioHelper();
    CrioHelper(const CrioHelper &) = delete;
    CrioHelper &operator=(const CrioHelper &) = delete;

    NTSTATUS CheckEndpoint(USHORT *reason);
    NTSTATUS IsPodSandbox(const UCHAR *containerId);
    NTSTATUS GetEngineInfo(EngineInfo **info);
    NTSTATUS InspectContainer(const UCHAR *containerId, ContainerInfo **info, USHORT *reason);
    NTSTATUS InspectImage(const UCHAR *imageId, ImageInfo **info, USHORT *reason);

    const char *RuntimeEndpoint() const { return m_Client.Endpoint; }
    const char *ImageEndpoint() const { return m_ImageEndpoint; }

private:
    void FindEndpoints(const char *defaultSocket);
    NTSTATUS Run(ULONG kind, const UCHAR *id, char **output, ULONG *length, int *exitCode);

    EngineClientBase m_Client;
    const char *m_ImageEndpoint;
    char m_RuntimeText[256];
    char m_ImageText[256];
    char m_CrictlPath[128];
    bool m_HaveCrictl;
    SeccompFilter *m_Filter;
    UCHAR m_PathsReady;
    JsonSearch m_ContainerSearch;
    JsonSearch m_ImageSearch;
    JsonSearch m_DeviceSearch;
    JsonSearch m_MountSearch;
};
