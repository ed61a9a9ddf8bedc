#pragma once
// TagCollectionUnionEnhancer: fills one tag-collection field of an event
// with the union of two others of the same event.

#include "detect/enhancers/event_enhancer.h"

inline constexpr ULONG CLID_TagCollectionUnionEnhancer = 0x8000411;

#pragma pack(push, 1)
struct TAG_UNION_CONFIG {
    USHORT Version; // 1
    USHORT Input1;
    USHORT Input2;
    USHORT Output;
};
#pragma pack(pop)
static_assert(sizeof(TAG_UNION_CONFIG) == 8);

class TagCollectionUnionEnhancer final : public EnhancerBase {
public:
    explicit TagCollectionUnionEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // STATUS_BAD_CONFIGURATION for a short record or another version (an
    // earlier configuration stays).
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

private:
    TAG_UNION_CONFIG m_Config{};
    bool m_Configured = false;
};
