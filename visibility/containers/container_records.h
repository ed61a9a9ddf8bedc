#pragma once
// The records the engine clients fill for the container information actor,
// the engine types and the failure reasons it reports.

#include "runtime/base/ntstatus.h"

enum : ULONG {
    OCI_ENGINE_DOCKER = 1,
    OCI_ENGINE_PODMAN = 2,
    OCI_ENGINE_CRIO = 3,
    OCI_ENGINE_CONTAINERD = 4,
    OCI_ENGINE_ALL = 256,
};

// Failure reasons of OciContainerInformationGatheringCompleted.
enum : USHORT {
    OCI_REASON_NONE = 0,
    OCI_REASON_NOT_READY = 1,
    OCI_REASON_NO_CTR = 3,
    OCI_REASON_NO_PODMAN = 4,
    OCI_REASON_SECCOMP_KILL = 6,
    OCI_REASON_PODMAN_FAILED = 7,
    OCI_REASON_NO_CONTAINERD_ENDPOINT = 8,
    OCI_REASON_CTR_FAILED = 9,
    OCI_REASON_NO_CRIO_ENDPOINT = 10,
    OCI_REASON_CRICTL_FAILED = 11,
    OCI_REASON_POD_SANDBOX = 12,
    OCI_REASON_DOCKER_FAILED = 13,
};

inline constexpr ULONG OCI_ID_SIZE = 32;
// Strings of the records stay below this many bytes.
inline constexpr ULONG OCI_MAX_STRING_BYTES = 65534;

// Where the Docker container reader is inside a reply.
struct DockerContainerParse {
    ULONG Depth;
    UCHAR InConfig;
    UCHAR InState;
    UCHAR InHostConfig;
    UCHAR InNetworkSettings;
    PUNICODE_STRING LabelsTarget;
    PUNICODE_STRING ListTarget;
    UNICODE_STRING Mount;  // the mount object being read
    UNICODE_STRING Device; // the device object being read
};

struct ContainerInfo {
    UNICODE_STRING Id;
    UNICODE_STRING Name;
    UNICODE_STRING Image;
    UNICODE_STRING Mounts;
    UCHAR Tty;
    UNICODE_STRING User;
    UNICODE_STRING ConfigImage;
    UNICODE_STRING Labels;
    UNICODE_STRING Env;
    UCHAR OOMKilled;
    ULONG Pid;
    UCHAR PublishAllPorts;
    UCHAR Privileged;
    UCHAR ReadonlyRootfs;
    UCHAR OomKillDisable;
    UNICODE_STRING CgroupPath;
    UNICODE_STRING Links;
    UNICODE_STRING Devices;
    UNICODE_STRING IPAddress;
    ULONG IPv4;
    ULONG ComplianceResult;
    DockerContainerParse Parse;
};

struct DockerImageParse {
    ULONG Depth;
    UCHAR InConfig;
    UCHAR SawContainerConfig;
    PUNICODE_STRING LabelsTarget;
    PUNICODE_STRING ListTarget;
};

struct ImageInfo {
    UNICODE_STRING RepoTags;
    UNICODE_STRING RepoDigests;
    UNICODE_STRING Labels;
    DockerImageParse Parse;
};

struct EngineInfo {
    UNICODE_STRING Version;
    UNICODE_STRING IndexServerAddress;
    ULONG Depth;
};

// Zero-filled records from the pool (object tag); null when memory is short.
ContainerInfo *AllocateContainerInfo();
ImageInfo *AllocateImageInfo();
EngineInfo *AllocateEngineInfo();
// Free the record and every string in it; null is ignored.
void FreeContainerInfo(ContainerInfo *info);
void FreeImageInfo(ImageInfo *info);
void FreeEngineInfo(EngineInfo *info);

// 32 bytes as 64 lower-case hexadecimal digits and a NUL (65 bytes).
void OciIdToHex(const UCHAR *id, char *text);
