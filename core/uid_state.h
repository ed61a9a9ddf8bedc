#pragma once
// The identity service's class and interface ids and its interface, apart
// from the service itself (detect/model/uid_state.h, the situational model):
// components of lower layers that are handed it, such as the cloud link,
// include only this.

#include "core/object.h"

inline constexpr ULONG CLID_UidState = 0x3FD; // 1021
inline constexpr ULONG IID_IUidState = 2000;

// Identity classes of event fields.
inline constexpr ULONG UID_CLASS_UPID = 2;
inline constexpr ULONG UID_CLASS_UTID = 3;
inline constexpr ULONG UID_CLASS_TREEID = 4;
inline constexpr ULONG UID_CLASS_PATTERN = 5;

// Identity flags of a (field, event) pair.
inline constexpr USHORT UID_FLAG_REMOVE = 0x04;
inline constexpr USHORT UID_FLAG_NEW = 0x08;
inline constexpr USHORT UID_FLAG_PROPAGATE = 0x10;
inline constexpr USHORT UID_FLAG_ACCEPT = 0x20;

struct UID_LOOKUP_RESULT {
    BOOLEAN Zero; // the UID asked for was 0
    ULONG64 Key;
    ULONG64 Uid;
};

// Operations in slot order. Failures leave the maps unchanged.
class IUidState : public virtual IObject {
public:
    // Class 4: the key's tree id, allocated when absent and the pair has
    // UID_FLAG_NEW (a tree id leaves with its UPID's retirement). Class 2:
    // UID_FLAG_NEW maps the key to *uid; UID_FLAG_REMOVE gives the key's UPID
    // (mapping it to *uid when absent) and retires it; without flags *uid = 0.
    // Class 5: the pattern accepted for the tree id; UID_FLAG_REMOVE releases
    // it (STATUS_NOT_FOUND when none was).
    virtual NTSTATUS GetUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid) = 0;
    // The key a UPID (class 2) was mapped from; STATUS_NOT_FOUND when unknown.
    virtual NTSTATUS LookupUid(ULONG idClass, ULONG64 uid, UID_LOOKUP_RESULT *result) = 0;
    // The child's tree id: kept when it has one, else the parent's. When
    // neither has one the child starts a tree of its own if the pair has
    // UID_FLAG_NEW (the process-start pairs: nothing else in this build
    // allocates tree ids), else STATUS_NOT_FOUND (not logged).
    virtual NTSTATUS PropagateUid(USHORT fieldId, ULONG eventId, ULONG64 parentKey, ULONG64 childKey,
                                  ULONG64 *uid) = 0;
    // Class 5 (the pattern accepted for a tree id, the key): an unmapped key
    // takes *uid; a key holding another one keeps it and returns it in *uid
    // unless the pair has UID_FLAG_NEW. The pair needs UID_FLAG_ACCEPT.
    // Any failure clears *uid.
    virtual NTSTATUS AcceptUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid) = 0;
    // The pid now names the UPID; a UPID it named before is retired.
    virtual NTSTATUS SetIdAndUid(USHORT fieldId, ULONG eventId, ULONG64 id, ULONG64 uid) = 0;
    // Retires the UPID; STATUS_NOT_FOUND when it was never set.
    virtual NTSTATUS DeleteUid(USHORT fieldId, ULONG eventId, ULONG64 uid) = 0;

protected:
    ~IUidState() = default;
};
