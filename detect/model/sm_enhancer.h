#pragma once
// SMEnhancer: fills the event passing through it from the situational model.
// Its record (the rollup record layout, version 3) names fields to copy
// (optionally turning a UPID into its tree id), queries whose one row's
// attributes become fields, and constant parameters, and context
// collections built from field copies and constant parameters. The
// collections' attribute, nested and element entries and the record's
// element entries are not built: a record that has them is taken and they
// are skipped (logged once).

#include "core/enhancers/generic_enhancers.h"
#include "detect/model/sm_config.h"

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
    NTSTATUS ProcessFields(IEventBus *bus, IEvent *event, class IEnhanceEvent *target, USHORT count,
                           const UCHAR *specs);
    NTSTATUS ProcessAttributes(IEventBus *bus, IEvent *event, class IEnhanceEvent *target, USHORT count,
                               const UCHAR *specs);
    NTSTATUS ProcessParameters(IEventBus *bus, class IEnhanceEvent *target, USHORT count, const UCHAR *specs);
    NTSTATUS ProcessCollections(IEventBus *bus, IEvent *event, class IEnhanceEvent *target, USHORT count,
                                const UCHAR *specs);
    NTSTATUS ProcessCollection(IEventBus *bus, IEvent *event, class IEnhanceEvent *target, const UCHAR *spec);

    UCHAR m_Record[SM_ROLLUP_SIZE] = {};
    bool m_Configured = false;
    SmBounds m_Bounds;
    SituationalModel *m_Model = nullptr;
    IUidState *m_UidState = nullptr;
};

NTSTATUS CreateSMEnhancer(ComponentContext *context, IObject **object);
