#pragma once
// PodmanHelper: asks Podman about containers, images and its version by
// running the podman tool under the Podman filter; container and image
// lookups run as the request's user, with its storage root when given.

#include "runtime/formats/json_search.h"
#include "visibility/containers/container_records.h"
#include "visibility/containers/engine_command.h"

inline constexpr ULONG PODMAN_CONTAINER_OUTPUT_SIZE = 524288;
inline constexpr ULONG PODMAN_VERSION_OUTPUT_SIZE = 4096;

enum : ULONG { PODMAN_VERSION = 0, PODMAN_CONTAINER_INSPECT = 1, PODMAN_IMAGE_INSPECT = 2 };

class PodmanHelper {
public:
    // candidates: null for the tool's fixed places.
    explicit PodmanHelper(const char *const *candidates = nullptr);
    ~PodmanHelper();
    PodmanHelper(const PodmanHelper &) = delete;
    PodmanHelper &operator=(const PodmanHelper &) = delete;

    NTSTATUS Initialize();
    NTSTATUS RunPodman(ULONG kind, const UCHAR *id, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid, ULONG size,
                       char *buffer, ULONG *length, int *exitCode);
    NTSTATUS GetEngineInfo(EngineInfo **info);
    NTSTATUS GetContainerInfo(const UCHAR *containerId, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid,
                              ContainerInfo **info, USHORT *reason);
    NTSTATUS GetImageInfo(const UCHAR *imageId, PCUNICODE_STRING stateLocation, ULONG uid, ULONG gid, ImageInfo **info,
                          USHORT *reason);

    bool Ready() const { return m_Ready; }
    USHORT InitState() const { return m_InitState; }
    const char *Path() const { return m_PodmanPath; }

private:
    NTSTATUS ReadFirstElement(JsonSearch *search, const char *output, ULONG length, JSON_VALUE *element);

    EngineClientBase m_Client;
    char m_PodmanPath[128];
    const char *const *m_Candidates;
    SeccompFilter *m_Filter;
    UCHAR m_PathsReady;
    JsonSearch m_VersionSearch;
    JsonSearch m_ArraySearch;
    JsonSearch m_ContainerSearch;
    JsonSearch m_ImageSearch;
    JsonSearch m_DeviceSearch;
    JsonSearch m_MountSearch;
    bool m_Ready;
    USHORT m_InitState;
};
