#include "inventory/actors/entity_state_stores.h"

#include "core/component_manager.h"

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

NTSTATUS EntityStateStores::OpenStore(ULONG sourceId, IEntityStateStore **store)
{
    *store = nullptr;
    const ULONG classId = EntityStateStoreClassOfSource(sourceId);
    if (classId == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, classId, IID_IEntityStateStore, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (object == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *store = static_cast<IEntityStateStore *>(object);
    return STATUS_SUCCESS;
}

void EntityStateStores::CloseStore(IEntityStateStore *store)
{
    if (store != nullptr && store->GetStoreObject() != nullptr) {
        store->GetStoreObject()->Release();
    }
}

} // namespace VCI
