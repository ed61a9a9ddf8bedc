#pragma once
// What changed in a matched file-integrity operation, as fields of its event:
// mode, owner, group, attribute flags, the acting user ids, and for POSIX
// ACL changes a context collection of every entry added, removed or
// modified (added first, then removed, then modified, each in set order).

#include "files/fim/fim_operation.h"

struct ComponentContext;
class IContextCollection;
class IContextCollectionFormatFactory;
class IPopulateCollection;
class IPopulateEvent;

// The collection formats: the list and one entry.
inline constexpr ULONG64 CC_FORMAT_FIM_ACL_CHANGES = 0x9F;
inline constexpr ULONG64 CC_FORMAT_FIM_ACL_CHANGE_ENTRY = 0x9E;

enum : UCHAR {
    FIM_ACL_ADDED = 1,
    FIM_ACL_REMOVED = 2,
    FIM_ACL_MODIFIED = 3,
};

// The entries of a whose key is not in b / is in b, in set order.
NTSTATUS AclSetDifference(const FimAclSet &a, const FimAclSet &b, FimAclSet *out);
NTSTATUS AclSetIntersection(const FimAclSet &a, const FimAclSet &b, FimAclSet *out);

// The builder of one collection; it owns the list being built.
class PosixAclChangeCollection {
public:
    PosixAclChangeCollection() = default;
    ~PosixAclChangeCollection();
    PosixAclChangeCollection(const PosixAclChangeCollection &) = delete;
    PosixAclChangeCollection &operator=(const PosixAclChangeCollection &) = delete;

    NTSTATUS Initialize(ComponentContext *context);
    NTSTATUS AddEntry(UCHAR changeType, USHORT tag, USHORT permissions, USHORT previous, ULONG id);
    NTSTATUS Complete(IContextCollection **collection);
    ULONG Entries() const { return m_Entries; }

private:
    ComponentContext *m_Context = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    IPopulateCollection *m_Outer = nullptr;
    ULONG m_Entries = 0;
};

// A completed collection (one reference for the caller), or null when
// nothing changed.
NTSTATUS BuildPosixAclChangeCollection(const FimAclSet &oldSet, const FimAclSet &newSet, ComponentContext *context,
                                       IContextCollection **collection);

// The change-detail fields of one matched operation; a negative result drops
// its event. Collections are made in context.
NTSTATUS AddFimChangeDetails(const FimOperationDetails *details, ComponentContext *context, IPopulateEvent *event);
