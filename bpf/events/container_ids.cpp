// Container ids in cgroup paths. Paths come from the kernel's cgroup names,
// which any root process chooses: every read is bounded by the length given.

#include "bpf/events/container_ids.h"

#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

struct EnginePrefix {
    const char *Text;
    ULONG Length;
    ULONG Engine;
};

template <size_t N>
constexpr EnginePrefix Prefix(const char (&text)[N], ULONG engine)
{
    return {text, static_cast<ULONG>(N - 1), engine};
}

// Tried in order against the start of the whole path.
constexpr EnginePrefix kPathPrefixes[] = {
    Prefix("/docker/", ContainerEngineDocker),
    Prefix("/libpod/", ContainerEnginePodman),
    Prefix("/libpod_parent/libpod-", ContainerEnginePodman),
    Prefix("/crio/", ContainerEngineCrio),
    Prefix("/crio-", ContainerEngineCrio),
    Prefix("/cri-containerd/", ContainerEngineContainerd),
    Prefix("/kubepods/", ContainerEngineKubernetes),
    Prefix("/kubepods.slice/", ContainerEngineKubernetes),
};

// Tried in order against the start of one path component.
constexpr EnginePrefix kScopePrefixes[] = {
    Prefix("docker-", ContainerEngineDocker),
    Prefix("crio-conmon-", ContainerEngineCrio),
    Prefix("crio-", ContainerEngineCrio),
    Prefix("cri-containerd-", ContainerEngineContainerd),
    Prefix("libpod-payload-", ContainerEnginePodman),
    Prefix("libpod-", ContainerEnginePodman),
};

inline bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool StartsWith(const char *text, ULONG length, const EnginePrefix &prefix)
{
    return length >= prefix.Length && memcmp(text, prefix.Text, prefix.Length) == 0;
}

const EnginePrefix *FindScopePrefix(const char *text, ULONG length)
{
    for (const EnginePrefix &prefix : kScopePrefixes) {
        if (StartsWith(text, length, prefix)) {
            return &prefix;
        }
    }
    return nullptr;
}

// The position of the first '/' at or after from, or length.
ULONG FindSlash(const char *path, ULONG from, ULONG length)
{
    while (from < length && path[from] != '/') {
        ++from;
    }
    return from;
}

// An optional scope prefix, then the id: the match over path[at, length).
ContainerCgroupMatch MatchScopedId(const char *path, ULONG at, ULONG length, ULONG engine)
{
    if (const EnginePrefix *scope = FindScopePrefix(path + at, length - at)) {
        engine = scope->Engine;
        at += scope->Length;
    }
    ULONG idLength = 0;
    const ULONG form = MatchContainerId(path + at, length - at, &idLength);
    if (form == ContainerIdFormNone) {
        return {};
    }
    return {engine, at, idLength, form};
}

// The last component (a bare "container" skipped) holding a 64-character id.
ContainerCgroupMatch MatchLastComponent(const char *path, ULONG length)
{
    ULONG end = length;
    while (true) {
        ULONG start = end;
        while (start > 0 && path[start - 1] != '/') {
            --start;
        }
        const ULONG componentLength = end - start;
        if (componentLength == 9 && memcmp(path + start, "container", 9) == 0) {
            if (start == 0) {
                return {};
            }
            end = start - 1;
            continue;
        }
        ULONG at = start;
        bool podman = false;
        if (const EnginePrefix *scope = FindScopePrefix(path + start, componentLength)) {
            if (scope->Engine != ContainerEnginePodman) {
                return {};
            }
            podman = true;
            at += scope->Length;
        }
        const ULONG rest = end - at;
        if (rest < CONTAINER_ID_HEX_CHARS || !IsHexContainerId(path + at, rest)) {
            return {};
        }
        if (rest > CONTAINER_ID_HEX_CHARS && path[at + CONTAINER_ID_HEX_CHARS] != '.') {
            return {};
        }
        return {podman ? static_cast<ULONG>(ContainerEnginePodman) : static_cast<ULONG>(ContainerEngineKubernetes), at,
                CONTAINER_ID_HEX_CHARS, ContainerIdFormHex};
    }
}

} // namespace

bool IsHexContainerId(const char *text, ULONG length)
{
    if (text == nullptr || length < CONTAINER_ID_HEX_CHARS) {
        return false;
    }
    for (ULONG i = 0; i < CONTAINER_ID_HEX_CHARS; ++i) {
        if (!IsHex(text[i])) {
            return false;
        }
    }
    return true;
}

ULONG MatchContainerId(const char *text, ULONG length, ULONG *idLength)
{
    *idLength = 0;
    if (IsHexContainerId(text, length)) {
        *idLength = CONTAINER_ID_HEX_CHARS;
        return ContainerIdFormHex;
    }
    ULONG end = 0;
    while (end < length && text[end] != '.') {
        ++end;
    }
    if (end == 0 || end >= CONTAINER_ID_HEX_CHARS) {
        return ContainerIdFormNone;
    }
    bool dash = false;
    for (ULONG i = 0; i < end; ++i) {
        if (text[i] == '-') {
            if (i == 0) {
                return ContainerIdFormNone;
            }
            dash = true;
        } else if (!IsHex(text[i])) {
            return ContainerIdFormNone;
        }
    }
    if (!dash || end <= 7) {
        return ContainerIdFormNone;
    }
    *idLength = end;
    return ContainerIdFormUuid;
}

ContainerCgroupMatch ParseContainerCgroupPath(const char *path, ULONG length)
{
    if (path == nullptr || length == 0) {
        return {};
    }
    for (const EnginePrefix &prefix : kPathPrefixes) {
        if (length <= prefix.Length || !StartsWith(path, length, prefix)) {
            continue;
        }
        if (prefix.Engine != ContainerEngineKubernetes) {
            ULONG idLength = 0;
            const ULONG form = MatchContainerId(path + prefix.Length, length - prefix.Length, &idLength);
            if (form == ContainerIdFormNone) {
                return {};
            }
            return {prefix.Engine, prefix.Length, idLength, form};
        }
        // The quality-of-service class and the pod, then the container.
        const ULONG first = FindSlash(path, prefix.Length, length);
        if (first >= length) {
            return {};
        }
        const ULONG second = FindSlash(path, first + 1, length);
        if (second + 1 >= length) {
            return {};
        }
        return MatchScopedId(path, second + 1, length, ContainerEngineKubernetes);
    }
    // A first component of the engine's own (a systemd slice), then a scope.
    const ULONG first = path[0] == '/' ? FindSlash(path, 1, length) : FindSlash(path, 0, length);
    if (first + 1 < length) {
        const ContainerCgroupMatch match = MatchScopedId(path, first + 1, length, ContainerEngineKubernetes);
        if (match.Engine != ContainerEngineNone) {
            return match;
        }
    }
    return MatchLastComponent(path, length);
}

void NormalizeContainerId(const char *text, ULONG length, char out[CONTAINER_ID_HEX_CHARS + 1])
{
    memset(out, '0', CONTAINER_ID_HEX_CHARS);
    out[CONTAINER_ID_HEX_CHARS] = 0;
    ULONG written = 0;
    const ULONG bounded = length < CONTAINER_ID_HEX_CHARS ? length : CONTAINER_ID_HEX_CHARS;
    for (ULONG i = 0; i < bounded && written < CONTAINER_ID_HEX_CHARS; ++i) {
        if (text[i] != '-') {
            out[written++] = text[i];
        }
    }
}

ULONG DecodeContainerIdHex(const char *text, UCHAR out[CONTAINER_ID_BYTES])
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (ULONG i = 0; i < CONTAINER_ID_BYTES; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return 0;
        }
        out[i] = static_cast<UCHAR>((high << 4) | low);
    }
    return CONTAINER_ID_BYTES;
}

NTSTATUS ConvertContainerIdToBytes(const char *text, ULONG length, UCHAR out[CONTAINER_ID_BYTES])
{
    if (text == nullptr || out == nullptr || length < 8 || length > CONTAINER_ID_HEX_CHARS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting container ID string to byte form: %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    char canonical[CONTAINER_ID_HEX_CHARS + 1];
    const char *hex = text;
    if (memchr(text, '-', length) != nullptr) {
        if (text[0] == '-') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error converting container ID string to byte form: %!STATUS!",
                     STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        NormalizeContainerId(text, length, canonical);
        hex = canonical;
    } else if (length != CONTAINER_ID_HEX_CHARS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting container ID string to byte form: %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG written = DecodeContainerIdHex(hex, out);
    if (written == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting container ID string to byte form: %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (written != CONTAINER_ID_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid container ID byte string length: %lu: %!STATUS!",
                 static_cast<unsigned long>(written), STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ConvertContainerIdToText(const char *text, ULONG length, ULONG form, PUNICODE_STRING out)
{
    *out = {};
    char canonical[CONTAINER_ID_HEX_CHARS + 1];
    if (form == ContainerIdFormHex) {
        if (length != CONTAINER_ID_HEX_CHARS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ContainerID Buffer Size of %lu: %!STATUS!",
                     static_cast<unsigned long>(length), STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        memcpy(canonical, text, CONTAINER_ID_HEX_CHARS);
        canonical[CONTAINER_ID_HEX_CHARS] = 0;
    } else {
        NormalizeContainerId(text, length, canonical);
    }
    const NTSTATUS status = RtlUTF8StringToUnicodeString(out, canonical, CONTAINER_ID_HEX_CHARS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting to Unicode: %!STATUS!", status);
        *out = {};
    }
    return status;
}
