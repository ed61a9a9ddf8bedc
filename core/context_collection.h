#pragma once
// IContextCollection: the read side of a context collection. A collection is
// filled through IPopulateCollection (core/collections/cc_interfaces.h) and,
// once completed, shared read-only through this interface; any number of
// threads may read it then.

#include "core/collections/cc_model.h"
#include "core/object.h"

class IContextCollectionFormat;

// A label or field id: for a collection of an event format the argument is an
// event field id (resolved to the first label carrying it); for any other
// format it is the label index itself.
//
// Elements handed out are copies without a new reference: they stay valid
// while the collection is held.
class IContextCollection : public virtual IObject {
public:
    // The format, without a new reference.
    virtual IContextCollectionFormat *GetFormat() = 0;
    // STATUS_CC_INVALID_LABEL_INDEX (traced) for a label beyond the count;
    // STATUS_CC_ELEMENT_NOT_FOUND (silent) beyond the last element.
    virtual NTSTATUS GetElement(USHORT label, ULONG index, CC_ELEMENT *element) = 0;
    // Any format whose labels carry field ids.
    virtual NTSTATUS GetFieldElementAt(USHORT fieldId, ULONG index, CC_ELEMENT *element) = 0;
    virtual NTSTATUS GetElementByLabelOrFieldId(USHORT labelOrFieldId, ULONG index, CC_ELEMENT *element) = 0;
    virtual NTSTATUS GetElementCount(USHORT label, ULONG *count) = 0;
    virtual NTSTATUS GetElementCountByLabelOrFieldId(USHORT labelOrFieldId, ULONG *count) = 0;
    // The attribute is 1 when the label is never serialized, else 0.
    virtual NTSTATUS GetLabelAttribute(USHORT label, USHORT *attribute) = 0;
    // The byte form; size receives the bytes written or needed.
    virtual NTSTATUS Serialize(UCHAR *buffer, ULONG length, ULONG *size) = 0;
    // Not implemented: the output becomes 0, STATUS_NOT_IMPLEMENTED.
    virtual NTSTATUS Reserved9(ULONG64 *output) = 0;
    // Whether the format has a fulfilment for the interface id in the
    // context (interface id 0: false).
    virtual BOOLEAN FulfillsInterface(ComponentContext *context, ULONG64 interfaceId) = 0;
    // The id of the collection's format (0 while none is set).
    virtual ULONG64 GetFormatId() = 0;

protected:
    ~IContextCollection() = default;
};
