// libFuzzer program of the situational model's configuration record: the
// input is a linked record (references on the chain from offset 4), resolved
// in place and prepared with its own bounds. A refused record must leave the
// active configuration as it was and no pending one; a taken one is
// committed and exercised: every query it declares, a simple query of each
// handled collection, and every event disposition against a fixed event,
// once on the model's test bus and once on a bus whose manifest has the
// event 0x3A0000A3 (every test field, all optional) that rollups build.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr char kRollupManifest[] = R"(
module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x3F3 }
data never_config { u32 0 }
filter never 0x472 config never_config
receiver smactor 0x3F3
field 2   Upid     type 1      wire 0
field 8   Parent   type 1      wire 0
field 16  Count    type 3      wire 0
field 17  Flags32  type 3      wire 0
field 18  Flags64  type 1      wire 0
field 19  Image    type 0x400F wire 2
field 48  Text     type 0x2006 wire 2
field 72  TreeId   type 1      wire 0
field 74  Second   type 3      wire 0
field 337 Tags     type 0x8817 wire 1
field 338 TagsOut  type 0x8817 wire 1
event 0x3A000001 Start { Upid }
event 0x3A0000A3 Rollup {
    Upid optional Parent optional Count optional Flags32 optional Flags64 optional Image optional Text optional
    TreeId optional Second optional Tags optional TagsOut optional
}
route Start { node never { no { now smactor cookie 1 } } }
)";

struct World {
    qv::testing::SmWorld Sm;
    qv::testing::TestEvent Event;
    qv::testing::CompiledConfiguration Manifest{kRollupManifest};
    qv::testing::RecordingBus RollupBus{Manifest.Ok() ? &Manifest.Sub()->Manifest : nullptr};
    World()
    {
        Event.Set<ULONG64>(qv::testing::kFieldUpid, 7);
        Event.Set<ULONG>(qv::testing::kFieldCount, 3);
        Event.Set<ULONG>(qv::testing::kFieldFlags32, 0x30);
        Event.Set<ULONG64>(qv::testing::kFieldFlags64, 0x100000000ull);
        Event.Set<ULONG64>(qv::testing::kFieldTreeId, 70);
        Event.SetBuffer(qv::testing::kFieldImage, {'/', 'b', 'i', 'n'});
    }
};

void Exercise(World *world, SmConfigSet *config)
{
    const SmConfigView &view = config->View;
    ULONG64 key = 7;
    const SM_PARAMETER parameter{&key, sizeof(key)};
    for (ULONG q = 0; q < view.QueryCount && q < 16; ++q) {
        const USHORT id = SmRead<USHORT>(view.Queries + q * SM_QUERY_SIZE, 0);
        IResultSet *result = world->Sm.NewResultSet();
        (void)world->Sm.Model->QueryById(&id, 1, &parameter, 0, result);
        result->Release();
    }
    for (const SmHandle &handle : config->Handles) {
        IResultSet *result = world->Sm.NewResultSet();
        SM_ID collection;
        memcpy(collection.Bytes, handle.Id, sizeof(collection.Bytes));
        const RecordDefinition *record = handle.Definition->Record;
        std::vector<SM_ID> ids(record->AttributeCount);
        for (ULONG a = 0; a < record->AttributeCount; ++a) {
            memcpy(ids[a].Bytes, record->Attributes[a].Id, sizeof(ids[a].Bytes));
        }
        (void)world->Sm.Model->SimpleQuery(&collection, record->AttributeCount, ids.data(), &key, sizeof(key), result);
        result->Release();
    }
    for (ULONG d = 1; d < view.EventDispositionCount && d < 16; ++d) {
        (void)world->Sm.Actor()->Apply(&world->Sm.Bus, &world->Event, d);
        if (world->Manifest.Ok()) {
            (void)world->Sm.Actor()->Apply(&world->RollupBus, &world->Event, d);
            world->RollupBus.ReleaseThrown();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (!world->Sm.Ready) {
        return 0;
    }
    std::vector<uint8_t> blob(data, data + size);
    if (!qv::content::ResolveLinkedBlob(&blob, 4)) {
        return 0;
    }
    SituationalModel *model = world->Sm.Model;
    SmConfigSet *before = model->AcquireActive();
    const SmBounds bounds{blob.data(), blob.data() + blob.size()};
    const NTSTATUS status = model->PrepareBounded(blob.data(), blob.size(), bounds, &world->Sm.Bus);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(!model->HasPending());
        SmConfigSet *after = model->AcquireActive();
        QV_FUZZ_CHECK(after == before);
        if (after != nullptr) {
            after->Release();
        }
    } else {
        model->CommitSetConfiguration(nullptr, 0, nullptr);
        SmConfigSet *active = model->AcquireActive();
        QV_FUZZ_CHECK(active != nullptr && active != before);
        Exercise(world, active);
        active->Release();
        // The active configuration refers into the blob: it stays while that
        // configuration is in force (moving keeps the buffer).
        static auto *kept = new std::vector<uint8_t>;
        *kept = std::move(blob);
    }
    if (before != nullptr) {
        before->Release();
    }
    return 0;
}
