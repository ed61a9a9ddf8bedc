// The change-detail fields of a matched file-integrity operation.

#define QV_TRACE_FACILITY 11
#include "files/fim/fim_change_details.h"

#include "core/cc_model.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "files/fim/fim_actor.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU8 = 2;
constexpr USHORT kWinU16 = 18;
constexpr USHORT kWinU32 = 5;

constexpr CcLabelConfig kListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_FIM_ACL_CHANGE_ENTRY, CcLabelFormatCollection},
};
constexpr CcLabelConfig kEntryLabels[] = {
    {CcCardinalityExactlyOne, kWinU8, 0, 0, CcLabelFormatPlain},  // ACLChangedType
    {CcCardinalityExactlyOne, kWinU16, 0, 0, CcLabelFormatPlain}, // AclTag
    {CcCardinalityExactlyOne, kWinU16, 0, 0, CcLabelFormatPlain}, // AclPermissions
    {CcCardinalityExactlyOne, kWinU16, 0, 0, CcLabelFormatPlain}, // AclPrevPermissions
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain}, // AclId
};
const CcFormatConfig kFormats[] = {
    {CC_FORMAT_FIM_ACL_CHANGES, 1, kListLabels},
    {CC_FORMAT_FIM_ACL_CHANGE_ENTRY, 5, kEntryLabels},
};
const CcFactoryConfig kFormatConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

NTSTATUS NewPopulate(ComponentContext *context, IContextCollectionFormatFactory *factory, ULONG64 formatId,
                     IPopulateCollection **populate)
{
    *populate = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = factory->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IPopulateCollection object: %!STATUS!", status);
        format->Release();
        return status;
    }
    auto *made = static_cast<IPopulateCollection *>(object);
    status = made->SetFormat(format);
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        made->Release();
        return status;
    }
    *populate = made;
    return STATUS_SUCCESS;
}

bool InSet(const FimAclSet &set, const FimAclEntry &entry)
{
    for (ULONG i = 0; i < set.Count; ++i) {
        if (CompareFimAclKeys(set.Entries[i], entry) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

NTSTATUS AclSetDifference(const FimAclSet &a, const FimAclSet &b, FimAclSet *out)
{
    out->Free();
    for (ULONG i = 0; i < a.Count; ++i) {
        if (!InSet(b, a.Entries[i])) {
            const NTSTATUS status = out->Insert(a.Entries[i].Tag, a.Entries[i].Id, a.Entries[i].Permissions);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS AclSetIntersection(const FimAclSet &a, const FimAclSet &b, FimAclSet *out)
{
    out->Free();
    for (ULONG i = 0; i < a.Count; ++i) {
        if (InSet(b, a.Entries[i])) {
            const NTSTATUS status = out->Insert(a.Entries[i].Tag, a.Entries[i].Id, a.Entries[i].Permissions);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

PosixAclChangeCollection::~PosixAclChangeCollection()
{
    if (m_Outer != nullptr) {
        m_Outer->Release();
    }
    if (m_Factory != nullptr) {
        m_Factory->Release();
    }
}

NTSTATUS PosixAclChangeCollection::Initialize(ComponentContext *context)
{
    m_Context = context;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &m_Factory);
    if (!NT_SUCCESS(status)) {
        m_Factory = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    status = m_Factory->Initialize(&kFormatConfig);
    if (NT_SUCCESS(status)) {
        status = NewPopulate(context, m_Factory, CC_FORMAT_FIM_ACL_CHANGES, &m_Outer);
    }
    return status;
}

NTSTATUS PosixAclChangeCollection::AddEntry(UCHAR changeType, USHORT tag, USHORT permissions, USHORT previous, ULONG id)
{
    IPopulateCollection *entry = nullptr;
    NTSTATUS status = NewPopulate(m_Context, m_Factory, CC_FORMAT_FIM_ACL_CHANGE_ENTRY, &entry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static const char *const kNames[] = {"ACLChangedType", "AclTag", "AclPermissions", "AclPrevPermissions", "AclId"};
    const CC_ELEMENT elements[] = {
        CcMakeElement(CcElementUInt8, changeType),   CcMakeElement(CcElementUInt16, tag),
        CcMakeElement(CcElementUInt16, permissions), CcMakeElement(CcElementUInt16, previous),
        CcMakeElement(CcElementUInt32, id),
    };
    for (USHORT label = 0; label < 5 && NT_SUCCESS(status); ++label) {
        status = entry->AppendElement(label, &elements[label]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append element %s: %!STATUS!", kNames[label], status);
        }
    }
    IContextCollection *completed = nullptr;
    if (NT_SUCCESS(status)) {
        status = entry->CollectionCompleted(&completed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed CollectionCompleted: %!STATUS!", status);
        }
    }
    entry->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const CC_ELEMENT nested = CcMakePointerElement(CcElementCollection, completed);
    status = m_Outer->AppendElement(0, &nested);
    completed->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append element to ChangedPosixAclEntries: %!STATUS!", status);
        return status;
    }
    ++m_Entries;
    return STATUS_SUCCESS;
}

NTSTATUS PosixAclChangeCollection::Complete(IContextCollection **collection)
{
    const NTSTATUS status = m_Outer->CollectionCompleted(collection);
    if (!NT_SUCCESS(status)) {
        *collection = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed CollectionCompleted: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BuildPosixAclChangeCollection(const FimAclSet &oldSet, const FimAclSet &newSet, ComponentContext *context,
                                       IContextCollection **collection)
{
    *collection = nullptr;
    if (oldSet.Empty() && newSet.Empty()) {
        return STATUS_SUCCESS;
    }
    PosixAclChangeCollection builder;
    NTSTATUS status = builder.Initialize(context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Posix ACL CC initialisation failed: %!STATUS!", status);
        return status;
    }
    auto addAll = [&](const FimAclSet &set, UCHAR type, bool added) {
        for (ULONG i = 0; i < set.Count && NT_SUCCESS(status); ++i) {
            const FimAclEntry &e = set.Entries[i];
            status = builder.AddEntry(type, e.Tag, added ? e.Permissions : 0, added ? 0 : e.Permissions, e.Id);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Posix ACL CC AddEntry failed: %!STATUS!", status);
            }
        }
    };
    FimAclSet added;
    FimAclSet removed;
    status = AclSetDifference(newSet, oldSet, &added);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetDifference failed: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateCcIfSetDifference for New and Old set failed: %!STATUS!", status);
        return status;
    }
    addAll(added, FIM_ACL_ADDED, true);
    if (NT_SUCCESS(status)) {
        status = AclSetDifference(oldSet, newSet, &removed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetDifference failed: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "UpdateCcIfSetDifference for Old and New set failed: %!STATUS!", status);
            return status;
        }
    }
    addAll(removed, FIM_ACL_REMOVED, false);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FimAclSet oldCommon;
    FimAclSet newCommon;
    status = AclSetIntersection(oldSet, newSet, &oldCommon);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetIntersection of Old & New sets failed: %!STATUS!", status);
        return status;
    }
    status = AclSetIntersection(newSet, oldSet, &newCommon);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetIntersection of New & Old failed: %!STATUS!", status);
        return status;
    }
    // Both hold the same keys in the same order.
    for (ULONG i = 0; i < newCommon.Count && NT_SUCCESS(status); ++i) {
        const FimAclEntry &now = newCommon.Entries[i];
        const FimAclEntry &before = oldCommon.Entries[i];
        if (now.Permissions != before.Permissions) {
            status = builder.AddEntry(FIM_ACL_MODIFIED, now.Tag, now.Permissions, before.Permissions, now.Id);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Posix ACL CC AddEntry for ModifiedACE failed: %!STATUS!", status);
            }
        }
    }
    if (NT_SUCCESS(status) && builder.Entries() != 0) {
        status = builder.Complete(collection);
    }
    return status;
}

NTSTATUS AddFimChangeDetails(const FimOperationDetails *details, ComponentContext *context, IPopulateEvent *event)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (details->Operation == FIM_OP_SECURITY_CHANGE) {
        bool added = false;
        switch (details->SecurityKind) {
        case FIM_SECURITY_OWNER:
            if (details->OldUid != details->NewUid) {
                status = event->FastPopulateField(FIELD_FIM_OLD_OWNER, &details->OldUid, ULONG{FIELD_FIM_NEW_OWNER},
                                                  &details->NewUid, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Owner change information in Fim event: %!STATUS!",
                             status);
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process Owner change info in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            if (details->OldGid != details->NewGid) {
                status = event->FastPopulateField(FIELD_FIM_OLD_GROUP, &details->OldGid, ULONG{FIELD_FIM_NEW_GROUP},
                                                  &details->NewGid, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Group change information in Fim event: %!STATUS!",
                             status);
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process Group change info in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            break;
        case FIM_SECURITY_DEFAULT_ACL: {
            IContextCollection *collection = nullptr;
            if (!NT_SUCCESS(BuildPosixAclChangeCollection(details->OldDefaultAcl, details->NewDefaultAcl, context,
                                                          &collection)) ||
                collection == nullptr) {
                return STATUS_NOT_SUPPORTED;
            }
            status = event->SetFieldData(FIELD_FIM_DEFAULT_ACL_CHANGES, &collection);
            collection->Release();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Default ACL List in Fim event: %!STATUS!", status);
                return status;
            }
            added = true;
            break;
        }
        case FIM_SECURITY_MODE_AND_ACL:
            if (details->OldMode != details->NewMode) {
                status = event->FastPopulateField(FIELD_FIM_OLD_MODE, &details->OldMode, ULONG{FIELD_FIM_NEW_MODE},
                                                  &details->NewMode, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Basic Permissions in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            {
                // A failed build is ignored when the modes were added.
                IContextCollection *collection = nullptr;
                if (NT_SUCCESS(BuildPosixAclChangeCollection(details->OldAccessAcl, details->NewAccessAcl, context,
                                                             &collection)) &&
                    collection != nullptr) {
                    status = event->SetFieldData(FIELD_FIM_ACL_CHANGES, &collection);
                    collection->Release();
                    if (!NT_SUCCESS(status)) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate ACL list in Fim event: %!STATUS!", status);
                        return status;
                    }
                    added = true;
                }
            }
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid security information");
            return STATUS_NOT_SUPPORTED;
        }
        if (!added) {
            return STATUS_NOT_SUPPORTED;
        }
        status = event->SetFieldData(FIELD_FIM_SECURITY_CHANGE_KIND, &details->SecurityKind);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Security Information in Fim event: %!STATUS!", status);
            return status;
        }
    } else if (details->Operation == FIM_OP_ATTRIBUTE_CHANGE) {
        if (details->OldAttributes == details->NewAttributes) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid attribute change operation received in Fim");
            return STATUS_INVALID_PARAMETER;
        }
        status = event->FastPopulateField(FIELD_FIM_OLD_ATTRIBUTES, &details->OldAttributes,
                                          ULONG{FIELD_FIM_NEW_ATTRIBUTES}, &details->NewAttributes, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate attribute change info in Fim event: %!STATUS!", status);
            return status;
        }
    }
    return event->FastPopulateField(FIELD_USER_ID, &details->Euid, ULONG{FIELD_REAL_USER_ID}, &details->Uid,
                                    ULONG{FIELD_FIM_MOUNT_NAMESPACE_FLAG}, &details->MountNamespaceFlag, ULONG{0});
}
