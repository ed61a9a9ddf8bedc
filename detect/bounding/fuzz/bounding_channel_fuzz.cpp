// libFuzzer program of the bounding channel files: the input is delivered
// as a channel-51 file (header checks, the fix-up chain, the checked copy of
// the configuration record). A file that is refused keeps the slot as it
// was; one that is taken leaves an engine whose slot is filled.

#include <cstddef>
#include <cstdint>

#include "detect/bounding/fuzz/bounding_fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new qv::fuzzing::BoundingWorld;
    if (!world->Ready) {
        return 0;
    }
    BoundingManager *manager = world->Manager->Get();
    BoundingEngine *before = manager->ReferenceCurrentEngine();
    const BoundingConfig *previous = before != nullptr ? before->Slots[1] : nullptr;
    std::vector<uint8_t> file(data, data + size);
    world->Manager->Deliver(51, file);
    BoundingEngine *after = manager->ReferenceCurrentEngine();
    QV_FUZZ_CHECK(after == before || (after != nullptr && after->Slots[1] != nullptr));
    QV_FUZZ_CHECK(after != before || before == nullptr || before->Slots[1] == previous);
    ReleaseBoundingEngine(after);
    ReleaseBoundingEngine(before);
    return 0;
}
