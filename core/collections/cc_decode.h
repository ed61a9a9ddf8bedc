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

