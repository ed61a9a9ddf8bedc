#pragma once
// The environment variable probe: the variables of chosen processes (the
// sensor's own without a list) whose names pass an exact or pattern filter.

#include <unistd.h>

#include <memory>
#include <string>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"

namespace VCI {

struct EnvironmentProbeSettings {
    std::string ProcessRoot = "/proc";
    pid_t (*OwnProcess)() = getpid;
};

std::unique_ptr<IProbe>
CreateEnvironmentVariableProbe(LogStream &log, const EnvironmentProbeSettings &settings = EnvironmentProbeSettings());

} // namespace VCI
