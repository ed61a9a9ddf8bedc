#pragma once
// CcPopulateInterface (class 1159): a view of a completed collection through
// an interface. Each interface label is answered by following its fulfilment
// path into the collection, with the fulfilment's defaults standing in where
// asked for. The same view rewrites, inside a populate collection of the
// viewed format, the elements an interface label designates.
//
// Paths of one label are read as label indices, also in an event format;
// longer paths are walked by CcTraversal (reading) and CcUpdateStack
// (writing), which read a path entry at a collection of an event format as an
// event field id.
//
// A view over interface 42 has no fulfilment: each of its labels reads as a
// label without a path and without defaults.

#include "core/collections/cc_interfaces.h"

class CcPopulateInterface final : public virtual SharedObjectBase, public IPopulateInterface, public IContextInterface {
public:
    // Keeps no component context: GetContext gives null.
    explicit CcPopulateInterface(ComponentContext *context);
    ~CcPopulateInterface() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // IPopulateInterface
    NTSTATUS SetContextCollection(ICcInterface *iface, IContextCollection *collection,
                                  IContextInterface **view) override;

    // IContextInterface
    ICcInterface *GetCcInterface() override { return m_Interface; }
    IContextCollection *GetContextCollection() override { return m_Collection; }
    IContextCollectionFormat *GetFormat() override;
    NTSTATUS GetLabelFulfillment(USHORT label, const CcLabelFulfillment **fulfillment) override;
    NTSTATUS GetElement(ComponentContext *ctx, USHORT label, ULONG index, CC_ELEMENT *element) override;
    NTSTATUS GetElementCount(ComponentContext *ctx, USHORT label, ULONG *count) override;
    NTSTATUS ReplaceLabelElements(ComponentContext *ctx, USHORT label, ULONG count, const CC_ELEMENT *elements,
                                  IPopulateCollection *target) override;
    NTSTATUS GetElementCountEx(ComponentContext *ctx, USHORT label, ULONG useDefaults, ULONG *count) override;
    NTSTATUS GetElementEx(ComponentContext *ctx, USHORT label, ULONG index, ULONG useDefaults,
                          CC_ELEMENT *element) override;

private:
    // The label's fulfilment record after the label check; null with the
    // status on failure.
    const CcLabelFulfillment *LabelRecord(USHORT label, NTSTATUS *status);
    // A path of two or more labels must start at a label that nests
    // (collections or views).
    NTSTATUS CheckPathStart(USHORT label, const CcLabelFulfillment *record);
    NTSTATUS ReplaceAlongPath(ComponentContext *ctx, const CcLabelFulfillment *record, ULONG count,
                              const CC_ELEMENT *elements, IPopulateCollection *target);

    ICcInterface *m_Interface;
    IContextCollection *m_Collection;
    const CcLabelFulfillment *m_Fulfillment; // owned by m_Interface; null for interface 42
};
