#define QV_TRACE_FACILITY 3
#include "inventory/entities/output/entity_batch.h"

#include <new>

#include "core/cc_model.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "runtime/base/trace.h"

namespace VCI {

namespace {

ComponentContext *ContextOf(IObject *object) { return object != nullptr ? object->GetContext() : nullptr; }

// The factory, the format and an empty populate collection of it, with the
// messages of the caller's collection.
struct BuildMessages {
    const char *Factory;
    const char *Format;
    const char *Create;
    const char *SetFormat;
    const char *Complete;
};

class CollectionBuild {
public:
    ~CollectionBuild()
    {
        ReleaseInterface(m_Populate);
        ReleaseInterface(m_Format);
        ReleaseInterface(m_Factory);
    }

    NTSTATUS Start(IObject *object, ULONG64 formatId, const BuildMessages &messages)
    {
        m_Messages = &messages;
        NTSTATUS status = GetContextCollectionFormatFactory(ContextOf(object), &m_Factory);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, messages.Factory, status);
            return status;
        }
        status = m_Factory->Initialize(&EntityFormatTable());
        if (NT_SUCCESS(status)) {
            status = m_Factory->GetFormat(formatId, &m_Format);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, messages.Format, status);
            return status;
        }
        void *made = nullptr;
        status = ComponentContextOps.CreateInstance(ContextOf(object), CLID_CcPopulateCollection,
                                                    IID_IPopulateCollection, &made);
        if (NT_SUCCESS(status) && made == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, messages.Create, status);
            return status;
        }
        m_Populate = static_cast<IPopulateCollection *>(made);
        status = m_Populate->SetFormat(m_Format);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, messages.SetFormat, status);
        }
        return status;
    }

    NTSTATUS Append(USHORT label, UCHAR kind, ULONG64 value, const char *message)
    {
        const CC_ELEMENT element = CcMakeElement(kind, value);
        const NTSTATUS status = m_Populate->AppendElement(label, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, message, status);
        }
        return status;
    }

    NTSTATUS Complete(IContextCollection **collection)
    {
        IContextCollection *completed = nullptr;
        const NTSTATUS status = m_Populate->CollectionCompleted(&completed);
        if (!NT_SUCCESS(status)) {
            ReleaseInterface(completed);
            QV_TRACE(TRACE_LEVEL_ERROR, m_Messages->Complete, status);
            return status;
        }
        *collection = completed;
        return STATUS_SUCCESS;
    }

private:
    const BuildMessages *m_Messages = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    IContextCollectionFormat *m_Format = nullptr;
    IPopulateCollection *m_Populate = nullptr;
};

const BuildMessages kCountsMessages = {
    "Couldn't instantiate CCFormatFactory: %!STATUS!",   "Couldn't instantiate Counts CCFormat: %!STATUS!",
    "Could not create a entity CC: %!STATUS!",           "Could not set entity counts format: %!STATUS!",
    "Could not complete objectIdsCollection: %!STATUS!",
};

const BuildMessages kIdsMessages = {
    "Couldn't instantiate IContextCollectionFormatFactory: %!STATUS!",
    "Couldn't instantiate IContextCollectionFormat: %!STATUS!",
    "Could not create a context collection: %!STATUS!",
    "Could not set format CC_GLINTWARDENTITYIDS_FORMAT_ID: %!STATUS!",
    "Could not complete objectIdsCollection: %!STATUS!",
};

} // namespace

NTSTATUS BuildEntityIdsCollection(IObject *object, const EntityCounts &counts, IContextCollection **collection)
{
    ReleaseInterface(*collection);
    CollectionBuild build;
    NTSTATUS status = build.Start(object, CC_ENTITY_COUNTS_FORMAT_ID, kCountsMessages);
    for (auto entry = counts.begin(); NT_SUCCESS(status) && entry != counts.end(); ++entry) {
        status = build.Append(0, CcElementUInt64, entry->first, "Could not append EntityId: %!STATUS!");
        if (NT_SUCCESS(status)) {
            status = build.Append(1, CcElementUInt32, entry->second, "Could not append EntityCount: %!STATUS!");
        }
    }
    return NT_SUCCESS(status) ? build.Complete(collection) : status;
}

NTSTATUS BuildGlintwardEntityIdsCollection(IObject *object, const EntityIdList &ids, IContextCollection **collection)
{
    ReleaseInterface(*collection);
    CollectionBuild build;
    NTSTATUS status = build.Start(object, CC_GLINTWARDENTITYIDS_FORMAT_ID, kIdsMessages);
    for (size_t i = 0; NT_SUCCESS(status) && i < ids.size(); ++i) {
        status = build.Append(0, CcElementUInt64, ids[i], "Could not append EntityId: %!STATUS!");
    }
    return NT_SUCCESS(status) ? build.Complete(collection) : status;
}

NTSTATUS BuildPackedEntityCollection(IObject *object, IContextCollection *list, IContextCollection *counts,
                                     IContextCollection **collection)
{
    ReleaseInterface(*collection);
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = CreateEntityPopulateCollection(object, CC_PACKED_ENTITY_FORMAT_ID, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetPopulateCollectionWithFormat for packed CC failed %!STATUS!", status);
        return status;
    }
    const CC_ELEMENT data = CcMakePointerElement(CcElementCollection, list);
    status = populate->AppendElement(0, &data);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AppendElement for packed CC data failed %!STATUS!", status);
    } else {
        const CC_ELEMENT count = CcMakePointerElement(CcElementCollection, counts);
        status = populate->AppendElement(1, &count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AppendElement for packed CC counts failed %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        IContextCollection *completed = nullptr;
        status = populate->CollectionCompleted(&completed);
        if (NT_SUCCESS(status)) {
            *collection = completed;
        } else {
            ReleaseInterface(completed);
            QV_TRACE(TRACE_LEVEL_ERROR, "CollectionCompleted for packed CC failed %!STATUS!", status);
        }
    }
    populate->Release();
    return status;
}

NTSTATUS ReadGlintwardEntityIds(IContextCollection *collection, EntityIdList &ids)
{
    ids.clear();
    IContextCollectionFormat *format = collection != nullptr ? collection->GetFormat() : nullptr;
    const ULONG64 formatId = format != nullptr ? format->GetId() : 0;
    if (formatId != CC_GLINTWARDENTITYIDS_FORMAT_ID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got unknown Format for GlintwardEntityIds: %llu",
                 static_cast<unsigned long long>(formatId));
        return STATUS_ENTITY_IDS_BAD_SHAPE;
    }
    USHORT winType = 0;
    NTSTATUS status = format->GetLabelWinType(0, &winType);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get entity_ids field type for GlintwardEntityIds: %!STATUS!", status);
        return status;
    }
    if (winType != 16) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got unknown entity_ids win type for GlintwardEntityIds: %llu",
                 static_cast<unsigned long long>(winType));
        return STATUS_ENTITY_IDS_BAD_SHAPE;
    }
    ULONG count = 0;
    status = collection->GetElementCount(0, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get Count of elements in GlintwardEntityIds: %!STATUS!", status);
        return status;
    }
    try {
        // The count is of elements the collection holds, so room for them is
        // bounded by what was received.
        ids.reserve(count);
    } catch (const std::bad_alloc &) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add element in EntityId list: %!STATUS!", status);
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        status = collection->GetElement(0, i, &element);
        if (NT_SUCCESS(status) && element.Kind != CcElementUInt64) {
            status = STATUS_ENTITY_IDS_BAD_SHAPE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get Element from HostSystemObjectIds: %!STATUS!", status);
            ids.clear();
            return status;
        }
        try {
            ids.push_back(element.UInt64);
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add element in EntityId list: %!STATUS!", status);
            ids.clear();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace VCI
