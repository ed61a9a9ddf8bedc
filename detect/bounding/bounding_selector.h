#pragma once
// The walk of a selector path through a context collection to one element.

#include "detect/bounding/bounding_config.h"

class IContextCollection;

// A path index that is not known (a path-flag slot of 0xFFFF, or one a
// failed read marked).
inline constexpr NTSTATUS STATUS_BM_PATH_INDEX_UNKNOWN = static_cast<NTSTATUS>(0xE01A00BEu);

// The element found: its value word (a reference for kinds 9-12, held by the
// collection, not by the caller) and its element kind.
struct BmCcValue {
    ULONG64 Value;
    UCHAR Kind;
};

// pathFlags, when given, is the caller's array of at least five index
// overrides (an element's 1-based path-flag slot picks one; 0xFFFF marks an
// index that is not known, and a failed read marks the slots from the
// failing one on). winType, lastCollection and lastLabel may be null;
// lastCollection is given without a new reference.
NTSTATUS GetElementAtSelector(IContextCollection *collection, const BmCcSelector *selector, USHORT *pathFlags,
                              ComponentContext *context, BmCcValue *value, USHORT *winType,
                              IContextCollection **lastCollection, USHORT *lastLabel);
