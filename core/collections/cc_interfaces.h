#pragma once
// The interfaces of the context-collection library: the format factory of a
// component context, formats, interfaces with their fulfilments, the populate
// side of a collection and interface views. Every interface starts with the
// five IObject operations; the others follow in a fixed order, in which a
// reserved operation keeps its place.
//
// A label argument is a u16 index; every label operation of a format or an
// interface fails with STATUS_CC_INVALID_LABEL_INDEX for an index not below
// the label count.

#include "core/cc_model.h"
#include "core/context_collection.h"
#include "core/object.h"

class IContextCollectionFormat;
class ICcInterface;
class IPopulateCollection;
class IContextInterface;

// An immutable format: an ordered list of labels.
class IContextCollectionFormat : public virtual IObject {
public:
    virtual ULONG64 GetId() = 0;
    // The top byte of the id is 0x80.
    virtual BOOLEAN IsEventFormat() = 0;
    virtual USHORT GetLabelCount() = 0;
    // The out value is 0 on failure.
    virtual NTSTATUS GetLabelWinType(USHORT label, USHORT *winType) = 0;
    // The kind is stored for every valid label; kind 0 writes only the low
    // 16 bits of Value (callers clear it first), kinds 1 and 2 all 64; any
    // other kind fails with STATUS_BAD_CONFIGURATION.
    virtual NTSTATUS GetLabelFormat(USHORT label, CC_LABEL_FORMAT *format) = 0;
    // The out value is first set to 0; a label whose format kind is not 2
    // fails with STATUS_CC_INVALID_LABEL_TYPE.
    virtual NTSTATUS GetLabelInterfaceId(USHORT label, ULONG64 *interfaceId) = 0;
    // From flags bits 0-1.
    virtual NTSTATUS GetLabelCardinality(USHORT label, USHORT *cardinality) = 0;
    // From flags bit 2 (0 or 1).
    virtual NTSTATUS GetLabelAttribute(USHORT label, USHORT *attribute) = 0;
    virtual NTSTATUS GetLabelFieldId(USHORT label, USHORT *fieldId) = 0;
    // The first label in label order with the field id;
    // STATUS_CC_ELEMENT_NOT_FOUND when none has it.
    virtual NTSTATUS GetLabelIndexByFieldId(USHORT fieldId, USHORT *label) = 0;

protected:
    ~IContextCollectionFormat() = default;
};

// An interface: a format-independent list of labels and, per fulfilling
// format, where each label's elements are found.
class ICcInterface : public virtual IObject {
public:
    // Adds the fulfilments of the record's formats; a format already
    // fulfilled keeps its first fulfilment.
    virtual NTSTATUS AddFulfillments(const CcInterfaceFulfillmentConfig *config) = 0;
    virtual ULONG64 GetId() = 0;
    virtual USHORT GetLabelCount() = 0;
    // One of CcInterfaceLabelKind.
    virtual NTSTATUS GetLabelKind(USHORT label, USHORT *kind) = 0;
    // The out value is 0 on failure.
    virtual NTSTATUS GetLabelWinType(USHORT label, USHORT *winType) = 0;
    // The out value is first set to 0; a label whose kind is not 2 fails
    // with STATUS_CC_INVALID_LABEL_TYPE.
    virtual NTSTATUS GetLabelInterfaceId(USHORT label, ULONG64 *interfaceId) = 0;
    // The fulfilment's label array (one record per interface label) for a
    // format; labels may be null. The out value is first set to null.
    // Interface 42 succeeds at once with null. STATUS_CC_INTERFACE_NOT_FULFILLED
    // (silent) when the format does not fulfil the interface. The array lives
    // as long as the interface.
    virtual NTSTATUS GetFulfillment(ULONG64 formatId, const CcLabelFulfillment **labels) = 0;

protected:
    ~ICcInterface() = default;
};

// The writing side of a collection (class CcPopulateCollection). Appends,
// removals and completion need a format and an unfinished collection
// (STATUS_UNSUCCESSFUL otherwise). Appended elements are copied; a reference
// element gets the collection's own reference and the caller keeps theirs.
// ctx is the caller's component context, used to create components.
class IPopulateCollection : public virtual IObject {
public:
    // Once only (STATUS_INVALID_PARAMETER the second time).
    virtual NTSTATUS SetFormat(IContextCollectionFormat *format) = 0;
    // Makes this empty collection a copy of the source; copied reference
    // elements share the source's objects.
    virtual NTSTATUS InitializeFromCollection(ComponentContext *ctx, IContextCollection *source) = 0;
    // Stores the format with a reference in the slot, releasing what the
    // slot held unless it held this format; without a format the slot is
    // released and nulled, STATUS_UNSUCCESSFUL.
    virtual NTSTATUS GetFormat(IContextCollectionFormat **slot) = 0;
    virtual NTSTATUS AppendElement(USHORT label, const CC_ELEMENT *element) = 0;
    // A raw value converted by the label's own win type.
    virtual NTSTATUS AppendElementValue(ComponentContext *ctx, USHORT label, const void *value) = 0;
    // Event formats only (STATUS_CC_NOT_EVENT_FORMAT otherwise).
    virtual NTSTATUS AppendElementByFieldId(USHORT fieldId, const CC_ELEMENT *element) = 0;
    // A view of the collection through the label's interface.
    virtual NTSTATUS AppendToInterfaceLabel(ComponentContext *ctx, USHORT label, IContextCollection *collection) = 0;
    // Empties the label, releasing its elements' references.
    virtual NTSTATUS RemoveElements(USHORT labelOrFieldId) = 0;
    // A raw value converted by the given win type. The value points at the
    // integer, a SIZED_BUFFER (11, 20), a UNICODE_STRING (17), the tag
    // collection's IObject pointer (13) or an IContextCollection pointer (4).
    virtual NTSTATUS AppendElementWinType(ComponentContext *ctx, USHORT winType, USHORT label,
                                          const void *value) = 0;
    // Not implemented: STATUS_NOT_IMPLEMENTED.
    virtual NTSTATUS Reserved10() = 0;
    // Every required label must hold an element; then the collection is
    // read-only and the out value gets its IContextCollection with a reference.
    // A failure leaves it writable.
    virtual NTSTATUS CollectionCompleted(IContextCollection **collection) = 0;
    // The size of the byte form of the collection as it is now.
    virtual NTSTATUS ComputeCurrentSerializedSize(ULONG *size) = 0;

protected:
    ~IPopulateCollection() = default;
};

// A view of a completed collection through an interface (class
// CcPopulateInterface). label is an interface label index.
class IContextInterface : public virtual IObject {
public:
    // These three hand out their objects without new references.
    virtual ICcInterface *GetCcInterface() = 0;
    virtual IContextCollection *GetContextCollection() = 0;
    virtual IContextCollectionFormat *GetFormat() = 0;
    virtual NTSTATUS GetLabelFulfillment(USHORT label, const CcLabelFulfillment **fulfillment) = 0;
    // As the Ex forms below with useDefaults set.
    virtual NTSTATUS GetElement(ComponentContext *ctx, USHORT label, ULONG index, CC_ELEMENT *element) = 0;
    virtual NTSTATUS GetElementCount(ComponentContext *ctx, USHORT label, ULONG *count) = 0;
    // Replaces, inside target (a collection of the viewed format), the
    // elements this interface label designates.
    virtual NTSTATUS ReplaceLabelElements(ComponentContext *ctx, USHORT label, ULONG count,
                                          const CC_ELEMENT *elements, IPopulateCollection *target) = 0;
    // useDefaults counts as set only when it is 1.
    virtual NTSTATUS GetElementCountEx(ComponentContext *ctx, USHORT label, ULONG useDefaults, ULONG *count) = 0;
    virtual NTSTATUS GetElementEx(ComponentContext *ctx, USHORT label, ULONG index, ULONG useDefaults,
                                  CC_ELEMENT *element) = 0;

protected:
    ~IContextInterface() = default;
};

// Points a view at an interface and a collection whose format fulfils it.
class IPopulateInterface : public virtual IObject {
public:
    // The out value is first set to null; on success it gets the view's
    // IContextInterface with a reference.
    virtual NTSTATUS SetContextCollection(ICcInterface *iface, IContextCollection *collection,
                                          IContextInterface **view) = 0;

protected:
    ~IPopulateInterface() = default;
};

// ---- Free functions ----------------------------------------------------------

// A new view of the collection through the interface id, holding the only
// reference on success (the view itself is the interface-view work's).
NTSTATUS ContextCollectionToInterface(ComponentContext *ctx, IContextCollection *collection, ULONG64 interfaceId,
                                      IContextInterface **view);
