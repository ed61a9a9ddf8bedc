#pragma once
// ContainerdHelper: asks containerd about containers, images and the daemon
// by running ctr directly (no shell) against the containerd socket in one
// namespace, under the containerd filter, as root. The tool is taken only
// from fixed, root-owned places.

#include "runtime/formats/json_search.h"
#include "visibility/containers/container_records.h"
#include "visibility/containers/engine_command.h"

enum : ULONG {
    CTR_VERSION = 0,
    CTR_CONTAINER_INFO = 1,
    CTR_TASK_LIST = 2,
    CTR_IMAGE_LIST = 3,
    CTR_SNAPSHOT_INFO = 4,
    CTR_CONTENT_LIST = 5,
    CTR_INFO = 6,
};

inline constexpr ULONG CTR_INITIAL_OUTPUT_SIZE = 524288;
inline constexpr ULONG CTR_MAX_OUTPUT_SIZE = 0xA00000;
inline constexpr ULONG CTR_SMALL_OUTPUT_SIZE = 4096;

// The size the container lookups start with; it grows on demand and keeps its
// grown value for the life of the process.
extern ULONG CtrOutputSize;

// Readers of ctr's text outputs (NUL-terminated or not: length bounds them).
// The value after "Version:" that follows "Server:", to the end of its line.
NTSTATUS ReadCtrVersion(const char *text, ULONG length, const char **value, ULONG *valueLength);
// The top-level string member "Parent" of a snapshot description.
NTSTATUS ReadSnapshotParent(const char *text, ULONG length, const char **value, ULONG *valueLength);
// The digest after "sha256:" on the first content line holding pattern.
NTSTATUS ReadContentDigest(const char *text, ULONG length, const char *pattern, const char **value, ULONG *valueLength);
// The process id on the task line of id: nonzero and followed by white space.
NTSTATUS ReadTaskPid(const char *text, ULONG length, const char *id, ULONG *pid);
// The first row of the image table into RepoTags, RepoDigests and Labels.
NTSTATUS ReadImageList(const char *text, ULONG length, ImageInfo *info);

class ContainerdHelper {
public:
    // candidates: null for the tool's fixed places; sockets: null for the
    // three fixed sockets (the last one is the "garden" one).
    explicit ContainerdHelper(const char *const *candidates = nullptr, const char *const *sockets = nullptr);
    ~ContainerdHelper();
    ContainerdHelper(const ContainerdHelper &) = delete;
    ContainerdHelper &operator=(const ContainerdHelper &) = delete;

    NTSTATUS Initialize();
    NTSTATUS RunCtr(ULONG kind, const char *id, ULONG size, char *buffer, ULONG *length, int *exitCode);
    NTSTATUS RunCtrGrowing(ULONG kind, const char *id, char **buffer, ULONG *size, ULONG *length, int *exitCode);
    NTSTATUS GetEngineInfo(EngineInfo **info);
    NTSTATUS GetContainerInfo(const UCHAR *containerId, PCUNICODE_STRING name, bool complianceEnabled,
                              ContainerInfo **info, USHORT *reason);
    NTSTATUS GetImageInfo(PCUNICODE_STRING imageName, ImageInfo **info, USHORT *reason);

    bool Ready() const { return m_Ready != 0; }
    USHORT InitState() const { return m_InitState; }
    const char *RuntimeEndpoint() const { return m_Client.Endpoint; }
    const char *Namespace() const { return m_Namespace; }
    const char *CtrPath() const { return m_CtrPath; }

    // Tests: the pause between task list attempts.
    static void SetTaskPauseForTest(ULONG milliseconds);

private:
    void FindEndpoint();
    bool IsGarden() const;
    NTSTATUS FillContainerInfo(const char *output, ULONG length, ContainerInfo *info);
    NTSTATUS FindImage(const char *id, ContainerInfo *info, int *exitCode);
    NTSTATUS FindPid(const char *id, ContainerInfo *info, int *exitCode);

    EngineClientBase m_Client;
    const char *const *m_Candidates;
    const char *const *m_Sockets;
    char m_EndpointText[256];
    char m_NameFilter[512];
    const char *m_Namespace;
    char m_NamespaceText[256];
    char m_CtrPath[128];
    JsonSearch m_ContainerSearch;
    JsonSearch m_DeviceSearch;
    JsonSearch m_MountSearch;
    UCHAR m_PathsReady;
    SeccompFilter *m_Filter;
    UCHAR m_Ready;
    USHORT m_InitState;
};
