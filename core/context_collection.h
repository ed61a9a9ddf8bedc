#pragma once
// IContextCollection: the read side of a context collection. A collection is
// filled through IPopulateCollection (core/collections/cc_interfaces.h) and,
// once completed, shared read-only through this interface; any number of
// threads may read it then.

#include "core/cc_model.h"
#include "core/object.h"

class ICcInterface;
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

// ---- What the event codec uses of the collection library ---------------------
// (core/collections/ implements them; its other operations are in its own
// headers.)

// The format and interface definitions of one component context.
class IContextCollectionFormatFactory : public virtual IObject {
public:
    // Registers the configuration's formats, interfaces and fulfilments,
    // in that order; what was registered before a failure stays.
    virtual NTSTATUS Initialize(const CcFactoryConfig *config) = 0;
    // Registers one event format; a duplicate id keeps the first.
    virtual NTSTATUS AddEventFormat(const CcFormatConfig *format) = 0;
    // With one reference for the caller; null on failure
    // (STATUS_CC_FORMAT_NOT_FOUND). An id with 0x80 in its top byte is looked
    // up among the event formats only.
    virtual NTSTATUS GetFormat(ULONG64 formatId, IContextCollectionFormat **format) = 0;
    // With one reference; null on failure (STATUS_CC_INTERFACE_NOT_FOUND).
    virtual NTSTATUS GetInterface(ULONG64 interfaceId, ICcInterface **iface) = 0;

protected:
    ~IContextCollectionFormatFactory() = default;
};

// The format factory of a component context (class 0x448, interface 37000
// through the component manager), created on first use; one reference.
NTSTATUS GetContextCollectionFormatFactory(ComponentContext *ctx, IContextCollectionFormatFactory **factory);

// A length-delimited field body: a varint32 with the collection's serialized
// size, then its byte form. Follows the protobuf writers' rules (null buffer:
// size only; too small: nothing written, the size and STATUS_BUFFER_TOO_SMALL).
NTSTATUS WriteContextCollectionField(IContextCollection *collection, UCHAR *buffer, ULONG capacity, ULONG *written);

// Decodes a top-level collection (the version varint 2, then the message) of
// length bytes into a completed collection (one reference for the caller).
// consumed gets the bytes read, which is all of them on success.
// STATUS_VERSION_MISMATCH for another leading value; STATUS_BAD_CONFIGURATION
// when the first field is not field 1 of wire type 0 or a label's format kind
// is unknown; STATUS_BUFFER_OVERFLOW for input that ends inside an item;
// STATUS_INTEGER_OVERFLOW for a field number that names no label or a value
// beyond its label's width; STATUS_NOT_IMPLEMENTED for win types 3, 4 and 19
// and STATUS_CC_INVALID_WIN_TYPE for 0, 12 and those above 23;
// STATUS_DATA_ERROR for a tag list whose length is not a multiple of 8,
// nesting too deep or too many collections; the collection library's
// statuses as they come.
NTSTATUS ContextCollectionFromProtobuf(IContextCollection **collection, IContextCollectionFormatFactory *factory,
                                       ComponentContext *context, const UCHAR *data, ULONG length, ULONG *consumed);
