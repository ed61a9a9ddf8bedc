#define QV_TRACE_FACILITY 4

#include "cloud/link/link_settings.h"

#include "runtime/base/trace.h"
#include "sensor/stores/settings_store.h"

namespace {

class SimpleStoreLinkSettings final : public ICloudLinkSettings {
public:
    NTSTATUS Read(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        return SimpleStoreRead(name, buffer, length);
    }
    NTSTATUS Write(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        return SimpleStoreWrite(name, data, length);
    }
    NTSTATUS Delete(PCUNICODE_STRING name) override { return SimpleStoreDelete(name); }
};

SimpleStoreLinkSettings g_SimpleStoreLinkSettings;

} // namespace

ICloudLinkSettings *GetSimpleStoreLinkSettings() { return &g_SimpleStoreLinkSettings; }

namespace {

template <typename T>
void ReadValue(ICloudLinkSettings *settings, PCUNICODE_STRING name, T *value)
{
    T read{};
    ULONG length = sizeof(read);
    const NTSTATUS status = settings->Read(name, &read, &length);
    if (NT_SUCCESS(status) && length == sizeof(read)) {
        *value = read;
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot read %wZ (%!STATUS!), keeping %llu", name, status,
                 static_cast<unsigned long long>(*value));
    }
}

} // namespace

void ReadCloudLinkTunables(ICloudLinkSettings *settings, CLOUD_LINK_TUNABLES *tunables)
{
    *tunables = CLOUD_LINK_TUNABLES{};
    ReadValue(settings, &SettingsKey::LinkResendLimit, &tunables->ResendLimit);
    ReadValue(settings, &SettingsKey::LinkResendAge, &tunables->ResendAgeSeconds);
    ReadValue(settings, &SettingsKey::LinkKeepAliveIdle, &tunables->KeepAliveIdle);
    ReadValue(settings, &SettingsKey::LinkKeepAliveInterval, &tunables->KeepAliveInterval);
    ReadValue(settings, &SettingsKey::LinkKeepAliveCount, &tunables->KeepAliveCount);
}
