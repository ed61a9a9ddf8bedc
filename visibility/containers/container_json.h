#pragma once
// The string forms of the container records and the path getters that fill
// them from engine JSON: plain strings, '|' lists, key:value lists, object
// lists and the uid:gid user text.

#include "runtime/base/ntstatus.h"
#include "runtime/formats/json_search.h"
#include "visibility/containers/container_records.h"

// One member of an object list: its path inside the object and its type
// (JSON_TOKEN_STRING, JSON_TOKEN_INTEGER or JSON_TOKEN_ARRAY_START for an
// array of strings).
struct ContainerMemberPath {
    const char *Path;
    ULONG Type;
};

extern const ContainerMemberPath DeviceMemberPaths[7];
extern const ContainerMemberPath MountMemberPaths[4];

// The appends replace dst's buffer (string tag) by a longer one; a result over
// OCI_MAX_STRING_BYTES gives 0x80000005 and leaves dst as it was. A separator
// of 0 is none; it is written only when dst is not empty.
NTSTATUS AppendWithSeparator(PUNICODE_STRING dst, const char *text, ULONG length, WCHAR separator);
NTSTATUS AppendUnicodeWithSeparator(PUNICODE_STRING dst, PCUNICODE_STRING src, WCHAR separator);
NTSTATUS AppendKeyValue(PUNICODE_STRING dst, const char *key, ULONG keyLength, const char *value, ULONG valueLength);

// Getters over a search that has parsed buffer. A missing value leaves dst
// alone and returns the lookup status.
NTSTATUS GetStringByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst);
NTSTATUS GetStringListByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst);
NTSTATUS GetObjectListByPath(const JsonSearch *search, const char *buffer, JsonSearch *memberSearch, const char *path,
                             const ContainerMemberPath *members, ULONG memberCount, PUNICODE_STRING dst);
NTSTATUS GetUserByPath(const JsonSearch *search, const char *uidPath, const char *gidPath, ContainerInfo *info);
NTSTATUS GetKeyValueListByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst);
NTSTATUS GetIPv4ByPath(const JsonSearch *search, const char *buffer, const char *path, ContainerInfo *info);
NTSTATUS AddSearchPaths(JsonSearch *search, const ContainerMemberPath *members, ULONG memberCount);
