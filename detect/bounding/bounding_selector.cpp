// GetElementAtSelector over the context-collection library.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_selector.h"

#include "core/collections/cc_interfaces.h"
#include "core/collections/cc_traversal.h"
#include "core/context_collection.h"

namespace {

constexpr USHORT kPathFlagSlots = 5;

// The current object of the walk: a collection, or a view this walk made or
// found (made views are released at the end).
struct WalkNode {
    IContextCollection *Collection = nullptr;
    IContextInterface *Interface = nullptr;
};

} // namespace

NTSTATUS GetElementAtSelector(IContextCollection *collection, const BmCcSelector *selector, USHORT *pathFlags,
                              ComponentContext *context, BmCcValue *value, USHORT *winType,
                              IContextCollection **lastCollection, USHORT *lastLabel)
{
    *value = BmCcValue{0, 0};
    if (selector == nullptr || selector->Count == 0 || collection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IContextInterface *made[64] = {};
    ULONG madeCount = 0;
    WalkNode node{collection, nullptr};
    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT i = 0; i < selector->Count; ++i) {
        const BmPathElement &element = selector->Elements[i];
        ULONG index = element.Index;
        const USHORT slot = element.PathFlagSlot;
        if (pathFlags != nullptr && slot != 0 && slot <= kPathFlagSlots) {
            if (pathFlags[slot - 1] == 0xFFFF) {
                status = STATUS_BM_PATH_INDEX_UNKNOWN;
                break;
            }
            index = pathFlags[slot - 1];
        }
        if (element.InterfaceId != 0) {
            if (node.Interface == nullptr) {
                IContextInterface *view = nullptr;
                status = ContextCollectionToInterface(context, node.Collection, element.InterfaceId, &view);
                if (!NT_SUCCESS(status)) {
                    break;
                }
                if (madeCount == 64) {
                    view->Release();
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                made[madeCount++] = view;
                node = WalkNode{nullptr, view};
            } else if (node.Interface->GetContextCollection()->GetFormatId() != element.InterfaceId) {
                status = STATUS_CC_INVALID_LABEL_TYPE;
                break;
            }
        } else if (node.Interface != nullptr) {
            node = WalkNode{node.Interface->GetContextCollection(), nullptr};
        }
        CC_ELEMENT found{};
        USHORT label = element.Label;
        USHORT type = 0;
        NTSTATUS typeStatus;
        if (node.Interface != nullptr) {
            status = node.Interface->GetElement(context, label, index, &found);
            typeStatus = node.Interface->GetCcInterface()->GetLabelWinType(label, &type);
        } else {
            IContextCollectionFormat *format = node.Collection->GetFormat();
            status = format != nullptr ? CcResolvePathLabel(format, element.Label, &label) : STATUS_UNSUCCESSFUL;
            if (NT_SUCCESS(status)) {
                status = node.Collection->GetElement(label, index, &found);
            }
            typeStatus = format != nullptr ? format->GetLabelWinType(label, &type) : STATUS_UNSUCCESSFUL;
        }
        const bool last = i + 1 == selector->Count;
        if (!NT_SUCCESS(status)) {
            if (pathFlags != nullptr && slot != 0 && slot <= kPathFlagSlots) {
                for (USHORT s = slot; s <= kPathFlagSlots; ++s) {
                    pathFlags[s - 1] = 0xFFFF;
                }
                status = STATUS_BM_PATH_INDEX_UNKNOWN;
            }
            if (last && status == STATUS_CC_ELEMENT_NOT_FOUND) {
                if (lastCollection != nullptr) {
                    *lastCollection = node.Interface != nullptr ? node.Interface->GetContextCollection()
                                                                : node.Collection;
                }
                if (lastLabel != nullptr) {
                    *lastLabel = label;
                }
            }
            break;
        }
        if (last) {
            if (found.Kind == CcElementInterface) {
                *value =
                    BmCcValue{reinterpret_cast<ULONG64>(found.Interface->GetContextCollection()), CcElementCollection};
            } else if (!NT_SUCCESS(typeStatus)) {
                status = STATUS_INVALID_PARAMETER_1;
                break;
            } else {
                ULONG64 word = found.Value;
                if (found.Kind == CcElementUInt8 || found.Kind == CcElementInt8) {
                    word = found.UInt8;
                } else if (found.Kind == CcElementUInt16 || found.Kind == CcElementInt16) {
                    word = found.UInt16;
                } else if (found.Kind == CcElementUInt32 || found.Kind == CcElementInt32) {
                    word = found.UInt32;
                }
                *value = BmCcValue{word, found.Kind};
            }
            if (winType != nullptr) {
                *winType = type;
            }
            if (lastCollection != nullptr) {
                *lastCollection = node.Interface != nullptr ? node.Interface->GetContextCollection() : node.Collection;
            }
            if (lastLabel != nullptr) {
                *lastLabel = label;
            }
            break;
        }
        if (found.Kind == CcElementCollection) {
            node = WalkNode{found.Collection, nullptr};
        } else if (found.Kind == CcElementInterface) {
            node = WalkNode{nullptr, found.Interface};
        } else {
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
    }
    for (ULONG i = 0; i < madeCount; ++i) {
        made[i]->Release();
    }
    return status;
}
