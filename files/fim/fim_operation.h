#pragma once
// One file operation as file-integrity monitoring sees it: what the
// processor fills from a kernel file record, what the matcher encodes and
// what the actor reports, with the before and after state of a security
// change and the POSIX ACL sets it compares.

#include "runtime/base/ntstatus.h"
#include "runtime/base/referenced.h"
#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_FIM_OPERATION = 1344;

enum : USHORT {
    FIM_KIND_FILE = 1,
    FIM_KIND_DIRECTORY = 2,
};

enum : USHORT {
    FIM_OP_CREATE = 1,
    FIM_OP_CONTENT_WRITTEN = 2,
    FIM_OP_DELETE = 3,
    FIM_OP_RENAME = 5,
    FIM_OP_ATTRIBUTE_CHANGE = 6,
    FIM_OP_SECURITY_CHANGE = 7,
};

enum : ULONG {
    FIM_SECURITY_MODE_AND_ACL = 1,
    FIM_SECURITY_OWNER = 2,
    FIM_SECURITY_DEFAULT_ACL = 3,
};

// POSIX ACL tags.
enum : USHORT {
    FIM_ACL_USER_OBJ = 1,
    FIM_ACL_USER = 2,
    FIM_ACL_GROUP_OBJ = 4,
    FIM_ACL_GROUP = 8,
    FIM_ACL_MASK = 16,
    FIM_ACL_OTHER = 32,
};

inline constexpr USHORT FIM_OS_MARKER = u'#';
inline constexpr ULONG FIM_FILE_IDENTITY_SIZE = 24;

#pragma pack(push, 1)
struct FimAclEntry {
    USHORT Tag;
    USHORT Unused1;
    ULONG Id; // named entries (ACL_USER, ACL_GROUP) only, else 0
    USHORT Permissions;
    USHORT Unused2;
};
#pragma pack(pop)
static_assert(sizeof(FimAclEntry) == 12);

// A set of ACL entries in key order (tag, then id); an entry whose key is
// already present is not inserted again. Pool memory of QV_TAG_FIM_OPERATION.
struct FimAclSet {
    ULONG Count = 0;
    ULONG Capacity = 0;
    FimAclEntry *Entries = nullptr;

    FimAclSet() = default;
    FimAclSet(const FimAclSet &) = delete;
    FimAclSet &operator=(const FimAclSet &) = delete;
    ~FimAclSet() { Free(); }

    NTSTATUS Insert(USHORT tag, ULONG id, USHORT permissions);
    void Free();
    bool Empty() const { return Count == 0; }
};

// The key order of the sets.
int CompareFimAclKeys(const FimAclEntry &a, const FimAclEntry &b);

struct FimOperationDetails {
    ReferencedUnicodeString *Name = nullptr;
    ReferencedUnicodeString *NewName = nullptr; // renames only
    ULONG Uid = 0;
    ULONG Euid = 0;
    ULONG64 ProcessId = 0;
    ULONG64 Reserved1 = 0;
    USHORT ObjectKind = 0;
    USHORT Operation = 0;
    void *HashData = nullptr; // always null here
    ULONG64 Time = 0;         // 100-ns units since 1601
    ULONG OldAttributes = 0;
    ULONG NewAttributes = 0;
    USHORT NameMarker = FIM_OS_MARKER;
    USHORT NewNameMarker = FIM_OS_MARKER;
    USHORT Reserved2[2] = {};
    UCHAR MountNamespaceFlag = 0;
    ULONG SecurityKind = 0;
    ULONG OldMode = 0;
    ULONG NewMode = 0;
    ULONG OldUid = 0;
    ULONG OldGid = 0;
    ULONG NewUid = 0;
    ULONG NewGid = 0;
    FimAclSet OldAccessAcl;
    FimAclSet NewAccessAcl;
    FimAclSet OldDefaultAcl;
    FimAclSet NewDefaultAcl;
    UCHAR FileIdentity[FIM_FILE_IDENTITY_SIZE] = {};
    UCHAR ContentMonitoring = 0; // set by the matcher
    UCHAR Reserved3 = 0;
    ULONG64 Reserved4[2] = {};

    FimOperationDetails() = default;
    FimOperationDetails(const FimOperationDetails &) = delete;
    FimOperationDetails &operator=(const FimOperationDetails &) = delete;
    ~FimOperationDetails() { Release(); }
    // Frees the ACL sets and both names.
    void Release();
};
