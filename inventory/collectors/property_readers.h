#pragma once
// The readers that turn one property of every item of a cached object into
// one column, by object type and feature level.

#include <memory>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"

namespace VCI {

inline constexpr USHORT VCI_FUNC_READ_PROPERTY = 57;

// Null when the type has no reader at this level (level 0 admits all, level
// 1 only the file-system reader).
std::unique_ptr<IObjectPropertyReader> CreateObjectPropertyReader(USHORT objectType, ULONG featureLevel,
                                                                  LogStream &log);

} // namespace VCI
