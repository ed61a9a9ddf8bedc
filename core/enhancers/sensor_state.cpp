// The installed sensor-state services and the stand-in used before start-up
// installs them.

#include "core/enhancers/sensor_state.h"

#include <atomic>

namespace {

class AbsentSensorState final : public ISensorStateServices {
public:
    NTSTATUS ReadCaptureProvisioning(BOOLEAN *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING, const void *, ULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS WriteGoldenSensorMetadata() override { return STATUS_NOT_SUPPORTED; }
    BOOLEAN IsGoldenSensorProvisioned() override { return FALSE; }
    bool IsForEachMapElemSupported() override { return false; }
};

AbsentSensorState g_Absent;
std::atomic<ISensorStateServices *> g_Services{nullptr};

} // namespace

ISensorStateServices *QvInstallSensorStateServices(ISensorStateServices *services)
{
    return g_Services.exchange(services, std::memory_order_acq_rel);
}

ISensorStateServices *QvSensorStateServices()
{
    ISensorStateServices *services = g_Services.load(std::memory_order_acquire);
    return services != nullptr ? services : &g_Absent;
}
