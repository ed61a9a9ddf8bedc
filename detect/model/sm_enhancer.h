#pragma once
// SMEnhancer: fills the event passing through it from the situational model.
// Its record (the rollup record layout, version 3) names fields to copy
// (optionally turning a UPID into its tree id), queries whose one row's
// attributes become fields, and constant parameters, and context
// collections built from field copies, query attributes, constant
// parameters, nested collections and elements, and element entries: values
// that element selectors of the bounding configurations (bounding.h) pick
// in the event's context collections.
//
// SmEntryRunner runs the same entries for the disposition actor's
// rollups, into a new event: there a pattern id copied or set into the
// pattern field is accepted for the new event's tree, and tag-collection
// inline operations are built.

#include "core/enhancers/generic_enhancers.h"
#include "detect/model/sm_config.h"
#include "runtime/base/function_ref.h"
#include "runtime/base/holders.h"

class IBoundingManager;
class IEnhanceEvent;
class IEventBus;
class IEvent;
class IUidState;
class SituationalModel;

inline constexpr ULONG CLID_SMEnhancer = 0x80003ED;
inline constexpr ULONG SM_ENHANCER_VERSION = 3;
inline constexpr ULONG SM_ROLLUP_SIZE = 64;

// Entry sizes within the record.
enum : ULONG {
    SM_FIELD_SPEC_SIZE = 7,
    SM_ATTRIBUTE_SPEC_SIZE = 44,
    SM_PARAMETER_SPEC_SIZE = 14,
    SM_COLLECTION_SPEC_SIZE = 60,
    SM_INLINE_OPERATION_SIZE = 14,
    SM_ELEMENT_SPEC_SIZE = 28,
};

// The deepest nesting of context-collection entries built.
inline constexpr ULONG SM_COLLECTION_MAX_DEPTH = 8;

// The tag-collection field type an inline operation must name.
inline constexpr USHORT SM_INLINE_TAG_TYPE = 0x8817;

// The entries of one rollup-layout record run against a source event into a
// target: the event itself (the enhancer) or a new event (a rollup).
class SmEntryRunner {
public:
    // bounding: the manager whose engine resolves element selectors (null:
    // element entries find nothing).
    SmEntryRunner(ComponentContext *context, SituationalModel *model, IUidState *uidState, IBoundingManager *bounding,
                  const SmBounds &bounds)
        : m_Context(context), m_Model(model), m_UidState(uidState), m_Bounding(bounding), m_Bounds(bounds)
    {
    }

    NTSTATUS ProcessFields(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    NTSTATUS ProcessAttributes(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    NTSTATUS ProcessParameters(IEventBus *bus, IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    NTSTATUS ProcessCollections(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    // Each element an entry's selectors find in its source collection field,
    // into the destination fields; a write that fails is logged and skipped.
    NTSTATUS ProcessElements(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    // A new event only: each operation's tags (an event field's or a
    // constant's) combined by its collection operation into the destination.
    NTSTATUS ProcessInlineOperations(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                     const UCHAR *specs);

    // A rollup record (64 bytes, the enhancer's record layout with the event id
    // first): a new event built from `event` and the model, completed into
    // *built (null on failure; the caller throws or releases it).
    NTSTATUS ProcessRollup(IEventBus *bus, IEvent *event, const UCHAR *spec, IEvent **built);

private:
    NTSTATUS ProcessCollection(IEventBus *bus, IEvent *event, IEnhanceEvent *target, const UCHAR *spec);
    // The collection of one collection entry at nesting depth `depth`.
    NTSTATUS BuildCollection(IEventBus *bus, IEvent *event, const UCHAR *spec, ULONG depth,
                             class IContextCollection **built);
    NTSTATUS AppendAttributes(IEventBus *bus, IEvent *event, class IContextCollectionFormat *format,
                              class IPopulateCollection *populate, USHORT count, const UCHAR *specs);
    // `tags`: the value is a tag cell's 8-byte reference, held by the result
    // set for the call only.
    using QueriedValueUse = FunctionRef<NTSTATUS(USHORT target, const void *value, ULONG length, bool tags)>;
    NTSTATUS ForEachQueriedValue(IEventBus *bus, IEvent *event, USHORT count, const UCHAR *specs,
                                 const QueriedValueUse &use);
    using SelectedElementUse = FunctionRef<NTSTATUS(USHORT target, const struct BoundingSelectedElement &element)>;
    // Each element found by the entries of specs (bounds checked here) goes
    // to use with its destination; an element not found is skipped, and the
    // first failure of use ends the walk.
    NTSTATUS ForEachSelectedElement(IEventBus *bus, IEvent *event, USHORT count, const UCHAR *specs,
                                    const SelectedElementUse &use);
    NTSTATUS AppendElements(IEventBus *bus, IEvent *event, class IContextCollectionFormat *format,
                            class IPopulateCollection *populate, USHORT count, const UCHAR *specs);
    // A pattern id going into the new event's pattern field: accepted for
    // its tree (field 0x48) when it has one; only a lack of memory fails.
    NTSTATUS AcceptPattern(ULONG pattern);

    ComponentContext *m_Context;
    SituationalModel *m_Model;
    IUidState *m_UidState;
    IBoundingManager *m_Bounding;
    SmBounds m_Bounds;
    // The rollup being built, while ProcessRollup runs.
    class IPopulateEvent *m_NewEvent = nullptr;
};

class SMEnhancer final : public EnhancerBase {
public:
    explicit SMEnhancer(ComponentContext *context);
    ~SMEnhancer() override;

    NTSTATUS Initialize();
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // The record checked against bounds (tests and fuzzing).
    NTSTATUS SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds);

    // The enhancement with the status of its first failing step.
    NTSTATUS Enhance(IEventBus *bus, IEvent *event);
    bool IsConfigured() const { return m_Configured; }

private:
    UCHAR m_Record[SM_ROLLUP_SIZE] = {};
    bool m_Configured = false;
    SmBounds m_Bounds;
    SituationalModel *m_Model = nullptr;
    IUidState *m_UidState = nullptr;
    RefHolder<IBoundingManager> m_Bounding;
};

NTSTATUS CreateSMEnhancer(ComponentContext *context, IObject **object);
