#include "cloud/link/link_settings.h"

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
