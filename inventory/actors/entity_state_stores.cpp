#include "inventory/actors/entity_state_stores.h"

namespace VCI {

namespace {

struct SourceClass {
    ULONG Source;
    ULONG ClassId;
};

constexpr SourceClass kSourceClasses[] = {{0, 0x4000460}, {1, 0x40004D5}, {2, 0x4000515}};

} // namespace

ULONG EntityStateStoreClassOfSource(ULONG source)
{
    for (const auto &row : kSourceClasses) {
        if (row.Source == source) {
            return row.ClassId;
        }
    }
    return 0;
}

EntityStateStores::EntityStateStores(ComponentContext *context) : m_Context(context) {}

// The store component is not built yet: nothing can be opened.
NTSTATUS EntityStateStores::OpenStore(ULONG, IEntityStateStore **store)
{
    *store = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

void EntityStateStores::CloseStore(IEntityStateStore *) {}

} // namespace VCI
