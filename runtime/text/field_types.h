#pragma once
// Storage sizes of event field types and message-filter elements.

#include "runtime/base/types.h"


// Bytes a field of the given type takes in an event: 16 for UTF-16 strings and
// byte buffers, 8 for (context) collections, else the base type's size. An
// unknown type is logged and gives 0.
ULONG GetBaseFieldTypeSize(ULONG fieldType);
// Element size for message-filter element index 1..23, else 0.
ULONG GetFieldTypeSizeByIndex(ULONG index);
