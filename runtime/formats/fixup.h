#pragma once
// Blobs whose internal references are byte offsets. The fixup chain turns
// them into pointers in place, each checked against the blob; the validator
// then checks the shape of the resulting object so that it can be walked
// without further bounds checks. Blobs come from outside: every field is read
// unaligned and every range is checked as integers, never as pointers.

#include "runtime/base/ntstatus.h"

static_assert(sizeof(void *) == sizeof(ULONG64), "fixed-up records hold 8-byte pointers");

#pragma pack(push, 1)

// One slot of the chain as stored (little-endian). Applying the chain
// replaces all 8 bytes with the pointer blob + Rva (null for Rva 0).
struct FIXUP_SLOT {
    ULONG Rva;          // offset of the target from the blob start; 0 = null
    ULONG NextDistance; // bytes from this slot to the next; 0 = last, else at least 8
};

// A length and a pointer side by side, as items and entries carry them.
struct FIXED_UP_COUNTED_POINTER {
    USHORT Length;
    ULONG64 Pointer;
};

struct FIXED_UP_ITEM {
    USHORT Kind;                    // must be 3
    FIXED_UP_COUNTED_POINTER Value; // Length must be 8
};

struct FIXED_UP_ENTRY {
    USHORT ItemCount;
    ULONG64 Items; // ItemCount FIXED_UP_ITEMs
    FIXED_UP_COUNTED_POINTER Data;
};

struct FIXED_UP_LIST {
    ULONG Count;
    ULONG64 Entries; // Count FIXED_UP_ENTRYs
};

// The start of the object; it is at least FIXED_UP_OBJECT_MINIMUM_SIZE bytes.
struct FIXED_UP_OBJECT {
    UCHAR Header[20];
    ULONG64 ListA; // FIXED_UP_LIST or null
    ULONG64 ListB; // FIXED_UP_LIST or null
};

#pragma pack(pop)

static_assert(sizeof(FIXUP_SLOT) == 8);
static_assert(sizeof(FIXED_UP_COUNTED_POINTER) == 10);
static_assert(sizeof(FIXED_UP_ITEM) == 12 && offsetof(FIXED_UP_ITEM, Value) == 2);
static_assert(sizeof(FIXED_UP_ENTRY) == 20 && offsetof(FIXED_UP_ENTRY, Items) == 2 &&
              offsetof(FIXED_UP_ENTRY, Data) == 10);
static_assert(sizeof(FIXED_UP_LIST) == 12 && offsetof(FIXED_UP_LIST, Entries) == 4);
static_assert(offsetof(FIXED_UP_OBJECT, ListA) == 20 && offsetof(FIXED_UP_OBJECT, ListB) == 28);

inline constexpr SIZE_T FIXED_UP_OBJECT_MINIMUM_SIZE = 36;
inline constexpr USHORT FIXED_UP_ITEM_KIND = 3;
inline constexpr USHORT FIXED_UP_ITEM_LENGTH = 8;
// The data size every entry must have, by the wide flag.
inline constexpr USHORT FIXED_UP_DATA_SIZE_WIDE = 32;
inline constexpr USHORT FIXED_UP_DATA_SIZE_NARROW = 16;

// The bounds a fixed-up object is checked against. Addresses are integers so
// that ranges reaching outside the object are never formed as pointers.
struct FIXED_UP_VALIDATOR {
    ULONG_PTR Start;
    ULONG_PTR End; // Start + Size, or 0 when that wraps
    SIZE_T Size;
    ULONG ExpectedDataSize;
};

// Applies the fixup chain whose first slot lies Offset bytes into the blob.
// 0xC0000001 for a bad blob, slot or RVA, 0xC0000095 when the next slot's
// address wraps. Slots before a bad one are already converted: a blob that
// fails must be discarded.
NTSTATUS ValidateFixupObject(void *Blob, SIZE_T Size, SIZE_T Offset);
// The same, calling Visit with each slot's offset in the blob before the
// slot is replaced, so that a caller can tell which bytes now hold
// addresses (they differ from copy to copy of one file).
using FIXUP_SLOT_VISITOR = void (*)(void *Context, SIZE_T Position);
NTSTATUS ValidateFixupObjectVisiting(void *Blob, SIZE_T Size, SIZE_T Offset, FIXUP_SLOT_VISITOR Visit, void *Context);

// TRUE when the object has the expected shape and every record it reaches
// lies inside [Object, Object + Size).
BOOLEAN ValidateFixedUpObject(const void *Object, SIZE_T Size, BOOLEAN Wide);
BOOLEAN ValidateFixedUpObjectWithValidator(const FIXED_UP_VALIDATOR *Validator);

// TRUE for a null pointer with length 0, or when [Pointer, Pointer + Length)
// lies inside [Start, End) without wrapping.
BOOLEAN CheckPointerRange(const FIXED_UP_VALIDATOR *Validator, const void *Pointer, SIZE_T Length);
BOOLEAN CheckCountedPointerRange(const FIXED_UP_VALIDATOR *Validator, const FIXED_UP_COUNTED_POINTER *Pair);
