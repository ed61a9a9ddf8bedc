// libFuzzer program of the module policy file reader: the input is a
// channel file, fixed up as the channel manager delivers it, then processed
// for channel 100 or 103 (the first byte's low bit).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/channels/channel_file.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/filters/module_policy_manager.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr const char *kManifest = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 }
    field 4   Status         type 3      wire 0
    field 46  Sha256Digest   type 0x400F wire 2
    field 51  Md5Digest      type 0x400F wire 2
    field 352 ChannelId      type 3      wire 0
    field 353 ChannelVersion type 3      wire 0
    field 435 SetSystemTags  type 0x8817 wire 1
    event 0x308006D4 ModuleSha256Tags { Sha256Digest SetSystemTags }
    event 0x308006D6 ModuleMd5Tags { Md5Digest SetSystemTags }
    event 0x308006EB ModulePolicyProcessed { ChannelId ChannelVersion Status }
    data never_config { u32 0 }
    filter never 0x3F9 config never_config
    receiver sink 0x3F9
    route ModulePolicyProcessed { node never { no { now sink } } }
)";

struct World {
    qv::testing::CompiledConfiguration Config{kManifest};
    qv::testing::ProgramContext Program{{CLID_PopulateEvent, CLID_TagSet}};
    qv::testing::RecordingBus Bus{Config.Manifest()};
    ModulePolicyManager *Manager = nullptr;
    World()
    {
        Bus.SetContext(Program.Context());
        Manager = new (QvNonPaged, QV_TAG_OBJECT) ModulePolicyManager(Program.Context());
        (void)Manager->InitializeLocksForTest();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    static auto *world = new World;
    if (!world->Config.Ok()) {
        return 0;
    }
    std::vector<uint8_t> file(data, data + size);
    USHORT code = 0;
    if (size < 20 || !NT_SUCCESS(ValidateAndFixupChannelContent(file.data(), file.size(), &code))) {
        return 0;
    }
    const ULONG channel = (data[0] & 1) != 0 ? MODULE_POLICY_MD5_CHANNEL : MODULE_POLICY_SHA256_CHANNEL;
    const size_t before = world->Manager->HashCountForTest(channel);
    const NTSTATUS status = world->Manager->ProcessChannelFile(&world->Bus, channel, file.data(), file.size());
    if (status == STATUS_INTEGER_OVERFLOW) {
        QV_FUZZ_CHECK(world->Manager->HashCountForTest(channel) <= before);
    }
    world->Bus.ReleaseThrown();
    return 0;
}
