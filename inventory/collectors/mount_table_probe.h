#pragma once
// The partition probe: the mount table's lines whose mount point is the
// one asked for (or matches a pattern), as partition items.

#include <memory>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/host/mount_reader.h"

namespace VCI {

std::unique_ptr<IProbe> CreatePartitionProbe(LogStream &log,
                                             const PartitionProbeSettings &settings = PartitionProbeSettings());

} // namespace VCI
