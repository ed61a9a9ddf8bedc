// Bytes decoded by the collection library into a collection of the
// inventory's formats, then read as a received entity-id list. A read that
// succeeds gives exactly the label's elements, in order, and builds back
// into a list that reads the same; a refused read leaves the list empty.

#include <cstdint>
#include <cstdlib>

#include "core/collections/cc_decode.h"
#include "core/collections/cc_format_factory.h"
#include "core/populate_event.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/output/entity_batch.h"

namespace {

struct Setup {
    Setup()
        : Program((InitializeContextCollections(),
                   std::vector<ULONG>{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory,
                                      CLID_CcPopulateCollection, VCI::CLID_VciEntityKinds}))
    {
        void *object = nullptr;
        if (!NT_SUCCESS(Program.Status()) ||
            !NT_SUCCESS(Program.Create(VCI::CLID_VciEntityKinds, IID_IObject, &object)) ||
            !NT_SUCCESS(GetContextCollectionFormatFactory(Program.Context(), &Factory)) ||
            !NT_SUCCESS(Factory->Initialize(&VCI::EntityFormatTable()))) {
            std::abort();
        }
        Component = static_cast<IObject *>(object);
    }
    qv::testing::ProgramContext Program;
    IObject *Component = nullptr;
    IContextCollectionFormatFactory *Factory = nullptr;
};

Setup &Instance()
{
    static Setup *setup = new Setup(); // lives for the process, as the sensor's context does
    return *setup;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup &setup = Instance();
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    IContextCollection *collection = nullptr;
    ULONG consumed = 0;
    if (!NT_SUCCESS(ContextCollectionFromProtobuf(&collection, setup.Factory, setup.Program.Context(), data,
                                                  static_cast<ULONG>(size), &consumed)) ||
        collection == nullptr) {
        return 0;
    }
    VCI::EntityIdList ids{VCI::PoolTagAllocator<ULONG64>(VCI::QV_TAG_VCI_VECTOR)};
    ids.push_back(1);
    const NTSTATUS status = VCI::ReadGlintwardEntityIds(collection, ids);
    if (!NT_SUCCESS(status)) {
        if (!ids.empty()) {
            std::abort(); // all or nothing
        }
    } else {
        ULONG count = 0;
        if (!NT_SUCCESS(collection->GetElementCount(0, &count)) || count != ids.size()) {
            std::abort();
        }
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT element{};
            if (!NT_SUCCESS(collection->GetElement(0, i, &element)) || element.UInt64 != ids[i]) {
                std::abort();
            }
        }
        IContextCollection *rebuilt = nullptr;
        if (!NT_SUCCESS(VCI::BuildGlintwardEntityIdsCollection(setup.Component, ids, &rebuilt))) {
            std::abort();
        }
        VCI::EntityIdList again{VCI::PoolTagAllocator<ULONG64>(VCI::QV_TAG_VCI_VECTOR)};
        if (!NT_SUCCESS(VCI::ReadGlintwardEntityIds(rebuilt, again)) || again != ids) {
            std::abort();
        }
        rebuilt->Release();
    }
    collection->Release();
    return 0;
}
