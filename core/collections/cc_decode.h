#pragma once
// Context collections back from their byte form (cc_serialize.h). The bytes
// come from outside the process, so every length is checked against the
// input, nesting stops at CC_MAX_NESTING_DEPTH and one decode builds at most
// CC_DECODE_MAX_COLLECTIONS collections; anything else is refused with a
// status. Nothing is traced here: the caller reports the failure.
//
// The format of each message (found through the factory) decides how each
// label's values are read; the wire type in a label's tag is not looked at.
// Field numbers map to labels as the writer made them: label index + 2, or
// for an event format (0x80 in the id's top byte) the label's field id + 1.

#include "core/collections/cc_interfaces.h"

// Pool tag of decoded strings and buffers.
inline constexpr ULONG QV_TAG_CC_DECODED_VALUE = 383; // "cC07"

// Collections, nested ones included, that one decode may build: a few bytes
// of input must not make the decoder allocate without bound.
inline constexpr ULONG CC_DECODE_MAX_COLLECTIONS = 4096;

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
