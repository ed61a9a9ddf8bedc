// The update manifest filter over arbitrary manifests: the input's first
// byte picks the running build and the host family, the rest is the manifest
// walked by the large-file reader. Every record the filter keeps has a
// supported completion event, does not carry the running build and is for
// this host's package type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/lfo/manifest.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/migration/sensor_update_actor.h"

namespace {

bool g_Debian = true;
bool Debian() { return g_Debian; }
NTSTATUS Rpm(std::string *release)
{
    *release = "3.el9";
    return STATUS_SUCCESS;
}

struct Walk {
    SensorUpdateActor *Actor;
    std::u16string Build;
};

bool Supported(ULONG event)
{
    switch (event & 0xFFFF) {
    case 184:
    case 216:
    case 347:
    case 725:
    case 778:
    case 1247:
        return true;
    default:
        return false;
    }
}

bool IsTag(const std::u16string &id, const char16_t *tag)
{
    const std::u16string want(tag);
    if (id.size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < id.size(); ++i) {
        const char16_t c = id[i] >= u'A' && id[i] <= u'Z' ? id[i] + 32 : id[i];
        if (c != want[i]) {
            return false;
        }
    }
    return true;
}

NTSTATUS Visit(void *context, ManifestRecord &record)
{
    auto *walk = static_cast<Walk *>(context);
    UpdateManifestRecord view;
    view.CompletionEvent = record.CompletionEvent();
    const PCUNICODE_STRING build = record.ModuleConfigData();
    const PCUNICODE_STRING package = record.PackageId();
    if (build->Buffer != nullptr) {
        view.ModuleConfigData.assign(build->Buffer, build->Length / 2);
    }
    if (package->Buffer != nullptr) {
        view.PackageId.assign(package->Buffer, package->Length / 2);
    }
    const NTSTATUS status = walk->Actor->FilterRecord(view);
    if (status == STATUS_SUCCESS) {
        QV_FUZZ_CHECK(Supported(view.CompletionEvent));
        QV_FUZZ_CHECK(view.ModuleConfigData.empty() || view.ModuleConfigData != walk->Build);
        QV_FUZZ_CHECK(view.PackageId.empty() || IsTag(view.PackageId, g_Debian ? u"deb" : u"el9"));
    } else {
        QV_FUZZ_CHECK(status == static_cast<NTSTATUS>(0x60000006) || !Supported(view.CompletionEvent));
    }
    return status == static_cast<NTSTATUS>(0x60000006) ? STATUS_SUCCESS : status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    static SensorUpdateHost host{};
    host.IsDebianFamily = Debian;
    host.RpmRelease = Rpm;
    InstallSensorUpdateHost(&host);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    g_Debian = (data[0] & 1) != 0;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) SensorUpdateActor(nullptr);
    QV_FUZZ_CHECK(NT_SUCCESS(actor->Initialize()));
    Walk walk{actor, u""};
    if ((data[0] & 2) != 0) {
        // A build name the seeds' records may carry.
        walk.Build = u"1";
        actor->SetConfigBuildForTest(walk.Build);
    }
    std::vector<UCHAR> manifest(data + 1, data + size);
    (void)ParseManifest(manifest.data(), static_cast<ULONG>(manifest.size()), &walk, Visit, MANIFEST_TYPE_DOWNLOAD);
    actor->Release();
    return 0;
}
