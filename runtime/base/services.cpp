#include "runtime/base/services.h"

#include <atomic>

#include "runtime/base/trace.h"

namespace {

// One installed service; constant-initialised, so usable before main.
template <typename T>
class ServiceSlot {
public:
    T *Install(T *service) { return m_Service.exchange(service, std::memory_order_acq_rel); }
    T *Get() const { return m_Service.load(std::memory_order_acquire); }
    bool Installed() const { return Get() != nullptr; }

private:
    std::atomic<T *> m_Service{nullptr};
};

ServiceSlot<ITelemetryServices> g_Telemetry;
ServiceSlot<IHashServices> g_Hash;
ServiceSlot<ISettingsReader> g_Settings;

// The services start-up must install; a new service is one row.
struct SERVICE_ROW {
    const char *Name;
    bool (*Installed)();
};

constexpr SERVICE_ROW kServices[] = {
    {"telemetry services", [] { return g_Telemetry.Installed(); }},
    {"hash services", [] { return g_Hash.Installed(); }},
    {"settings reader", [] { return g_Settings.Installed(); }},
};

} // namespace

ITelemetryServices *QvInstallTelemetryServices(ITelemetryServices *services) { return g_Telemetry.Install(services); }
ITelemetryServices *QvTelemetryServices() { return g_Telemetry.Get(); }

IHashServices *QvInstallHashServices(IHashServices *services) { return g_Hash.Install(services); }
IHashServices *QvHashServices() { return g_Hash.Get(); }

ISettingsReader *QvInstallSettingsReader(ISettingsReader *reader) { return g_Settings.Install(reader); }
ISettingsReader *QvSettingsReader() { return g_Settings.Get(); }

NTSTATUS QvCheckRuntimeServices()
{
    NTSTATUS status = STATUS_SUCCESS;
    for (const SERVICE_ROW &row : kServices) {
        if (!row.Installed()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Runtime service not installed: %s", row.Name);
            status = STATUS_NOT_SUPPORTED;
        }
    }
    return status;
}
