#include "cloud/link/sensor_restart.h"

#include "sensor/state/backend.h"

namespace {

class ProcessSensorRestart final : public ISensorRestart {
public:
    NTSTATUS RequestRestart() override { return RequestSensorRestart(); }
};

ProcessSensorRestart g_ProcessSensorRestart;

} // namespace

ISensorRestart *GetProcessSensorRestart() { return &g_ProcessSensorRestart; }
