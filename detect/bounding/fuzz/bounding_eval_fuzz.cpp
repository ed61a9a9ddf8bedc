// libFuzzer program of selector evaluation: the input is delivered as a
// channel-52 file and, when taken, a fixed event is evaluated under every
// event id its selectors name, with both selector flags. The decision must
// carry origin flags only in the bits the merge keeps.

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
    std::vector<uint8_t> file(data, data + size);
    world->Manager->Deliver(52, file);
    BoundingEngine *engine = manager->ReferenceCurrentEngine();
    if (engine == nullptr || engine->Slots[2] == nullptr) {
        ReleaseBoundingEngine(engine);
        return 0;
    }
    const BoundingConfig *config = engine->Slots[2];
    for (ULONG s = 0; s < config->SelectorCount && s < 8; ++s) {
        const auto *ids = reinterpret_cast<const BmList *>(config->IdList[config->Selectors[s].IdListIndex].Value);
        const ULONG count = ids->Count & 0x7FFFFFFFu;
        for (ULONG i = 0; i < count && i < 4; ++i) {
            qv::testing::TestEvent event(static_cast<const USHORT *>(ids->Data)[i]);
            event.Set(qv::testing::kField32, 42);
            event.Set(qv::testing::kField64, 0xFFFFFFFFFFull);
            event.SetText(u"C:\\Fuzz\\Image.exe");
            for (UCHAR flag = 0; flag < 2; ++flag) {
                BoundingDecision decision{};
                decision.Kind = 2;
                (void)world->Manager->Decide(event, &decision, config->Selectors[s].Class, flag);
                QV_FUZZ_CHECK((decision.OriginFlags & ~BOUNDING_ORIGIN_FLAG_MASK) == 0);
            }
        }
    }
    ReleaseBoundingEngine(engine);
    return 0;
}
