// libFuzzer program of the correlator's configuration record: the input is
// the record with its reference slots in front (the writers' fuzz form). The
// validator must refuse whatever a pass could not use; an accepted record is
// then driven by a few events over its lookups and columns, and removed.

#include <cstddef>
#include <cstdint>

#include "detect/correlator/testing/correlator_world.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    static auto *world = new qv::testing::CmWorld;
    if (!world->Ok()) {
        return 0;
    }
    const qv::content::ResolvedRecord record = qv::content::ResolvedRecord::FromFuzzForm(data, size);
    if (record.Size() == 0) {
        return 0;
    }
    CorrelatorManager *manager = world->Manager();
    const CmBounds bounds{record.Data(), record.Data() + record.Size()};
    if (!NT_SUCCESS(manager->SetSpecifications(record.Data(), record.Size(), bounds))) {
        QV_FUZZ_CHECK(NT_SUCCESS(manager->SetSpecifications(nullptr, 0)));
        return 0;
    }
    const USHORT count = CmRead<USHORT>(record.Data(), 4);
    const UCHAR *definitions = CmRef(record.Data(), 6);
    for (USHORT s = 0; s < count && s < 2; ++s) {
        const ULONG64 id = CmRead<ULONG64>(definitions + s * CORRELATOR_DEFINITION_SIZE, 0);
        for (ULONG i = 0; i < 12; ++i) {
            IEvent *event = world->Event({{qv::testing::kCmPid, i % 3},
                                          {qv::testing::kCmRemote, i % 2},
                                          {qv::testing::kCmCount, i},
                                          {qv::testing::kCmImage, 0, {'a', static_cast<UCHAR>(i)}}});
            if (event != nullptr) {
                (void)world->Deliver(event, (id << 20) | ((i % 3) << 12) | (i % 4));
            }
        }
    }
    world->Bus().ReleaseThrown();
    QV_FUZZ_CHECK(NT_SUCCESS(manager->SetSpecifications(nullptr, 0)));
    CORRELATOR_STATISTICS stats{};
    manager->GetStatistics(&stats);
    QV_FUZZ_CHECK(stats.Active == 0 || stats.Created >= stats.Destroyed);
    return 0;
}
