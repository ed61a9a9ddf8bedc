#pragma once
// The readable text of one item of every kind, as the scan's error log
// carries it.

#include "inventory/interpreter/object.h"

namespace VCI {

// Throws std::bad_variant_access for a value item holding no alternative,
// and the containers' exceptions.
VciWString ItemText(const ObjectItem &item);

} // namespace VCI
