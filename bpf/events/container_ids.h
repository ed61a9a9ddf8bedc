#pragma once
// Container ids in cgroup paths: which engine a path belongs to, where the
// id sits in it, and the id's text and 32-byte forms. Pure functions over
// the bytes they are given (no NUL needed), callable from any thread.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

enum ContainerEngine : ULONG {
    ContainerEngineNone = 0,
    ContainerEngineDocker = 1,
    ContainerEnginePodman = 2,
    ContainerEngineCrio = 3,
    ContainerEngineContainerd = 4,
    ContainerEngineKubernetes = 256, // a pod's container whose engine the path does not tell
};

enum ContainerIdForm : ULONG {
    ContainerIdFormNone = 0,
    ContainerIdFormHex = 1,  // 64 hexadecimal characters
    ContainerIdFormUuid = 2, // 8..63 hexadecimal digits and dashes, a dash inside
};

inline constexpr ULONG CONTAINER_ID_HEX_CHARS = 64;
inline constexpr ULONG CONTAINER_ID_BYTES = 32;

struct ContainerCgroupMatch {
    ULONG Engine;   // ContainerEngineNone when the path names no container
    ULONG IdOffset; // the id's text inside the path
    ULONG IdLength;
    ULONG Form;
};

// The engine and id of a container cgroup path of `length` bytes.
ContainerCgroupMatch ParseContainerCgroupPath(const char *path, ULONG length);
// The form of a candidate id at the start of text (ContainerIdFormNone when
// it is none); *idLength gets the id's length.
ULONG MatchContainerId(const char *text, ULONG length, ULONG *idLength);
// Whether text begins with 64 hexadecimal characters (length at least 64).
bool IsHexContainerId(const char *text, ULONG length);
// The canonical 64-character text of an id (dashes dropped, '0' padding on
// the right), NUL-terminated in out.
void NormalizeContainerId(const char *text, ULONG length, char out[CONTAINER_ID_HEX_CHARS + 1]);
// Decodes 64 hexadecimal characters; the count of bytes written (32), or 0
// at the first character that is not hexadecimal.
ULONG DecodeContainerIdHex(const char *text, UCHAR out[CONTAINER_ID_BYTES]);
// The 32-byte form of an id text of 8..64 bytes (either form).
NTSTATUS ConvertContainerIdToBytes(const char *text, ULONG length, UCHAR out[CONTAINER_ID_BYTES]);
// The UTF-16 canonical text of an id in the given form; free *out with
// RtlFreeUnicodeString.
NTSTATUS ConvertContainerIdToText(const char *text, ULONG length, ULONG form, PUNICODE_STRING out);
