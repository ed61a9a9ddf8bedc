#pragma once
// Where scans and owners find the entity state store of an inventory source:
// each source has one process-wide store component, reached by its class id.

#include "inventory/collectors/entity_sync.h"

struct ComponentContext;

namespace VCI {

inline constexpr ULONG IID_IEntityStateStore = 40100;

// Class id of a source's store, 0 for a source that has none.
ULONG EntityStateStoreClassOfSource(ULONG source);

// Opens a source's store by its class id in the given context for the time
// of one call and releases it afterwards.
class EntityStateStores final : public IEntityStateStores {
public:
    explicit EntityStateStores(ComponentContext *context);

    NTSTATUS OpenStore(ULONG sourceId, IEntityStateStore **store) override;
    void CloseStore(IEntityStateStore *store) override;

private:
    [[maybe_unused]] ComponentContext *m_Context; // used once OpenStore is real
};

} // namespace VCI
