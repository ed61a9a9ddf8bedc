#pragma once
// The enhancers that copy behaviour compositions into event fields: the
// process composition enhancer (class 0x80003F6; up to five pairs of input
// process field and output field) and the session composition enhancer
// (class 0x8000406; one session field into one output field).

#include "core/enhancers/generic_enhancers.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/session_composition.h"

inline constexpr ULONG CLID_ProcessBehaviorCompositionEnhancer = 0x80003F6;
inline constexpr ULONG CLID_SessionBehaviorCompositionEnhancer = 0x8000406;
inline constexpr ULONG PROCESS_ENHANCER_CONFIG_VERSION = 3;
inline constexpr ULONG PROCESS_ENHANCER_CONFIG_SIZE = 14;
inline constexpr ULONG PROCESS_ENHANCER_MAX_PAIRS = 5;
inline constexpr ULONG SESSION_ENHANCER_CONFIG_VERSION = 1;
inline constexpr ULONG SESSION_ENHANCER_CONFIG_SIZE = 6;
// Bit of a field type that marks a context-collection field.
inline constexpr USHORT FIELD_TYPE_COLLECTION_BIT = 0x0400;

#pragma pack(push, 1)
struct PROCESS_ENHANCER_PAIR {
    USHORT InputFieldId; // a 64-bit process identifier
    USHORT OutputFieldId;
};
struct PROCESS_ENHANCER_CONFIG {
    USHORT Version; // 3
    ULONG Count;    // at most 5
    const PROCESS_ENHANCER_PAIR *Pairs;
};
struct SESSION_ENHANCER_CONFIG {
    USHORT Version; // 1
    USHORT InputFieldId;
    USHORT OutputFieldId;
};
#pragma pack(pop)
static_assert(sizeof(PROCESS_ENHANCER_CONFIG) == PROCESS_ENHANCER_CONFIG_SIZE);
static_assert(sizeof(SESSION_ENHANCER_CONFIG) == SESSION_ENHANCER_CONFIG_SIZE);

// Checks a record. With bounds (a record from outside), the pairs must lie
// inside [base, base + baseSize). A count of 0 reads no pairs.
NTSTATUS ParseProcessEnhancerConfig(const void *config, SIZE_T size, PROCESS_ENHANCER_CONFIG *record,
                                    const UCHAR *base = nullptr, SIZE_T baseSize = 0);
NTSTATUS ParseSessionEnhancerConfig(const void *config, SIZE_T size, SESSION_ENHANCER_CONFIG *record);

// What a process-composition output field gets, by its id and type.
enum class CompositionOutput {
    PatternText,
    TemplateText,
    Microbehaviors,
    PatternCollection,
    TemplateCollection,
    NullCollection, // a collection field outside the table: a null reference
};
CompositionOutput RouteProcessOutput(USHORT outputFieldId, USHORT fieldType);

class ProcessBehaviorCompositionEnhancer final : public EnhancerBase {
public:
    explicit ProcessBehaviorCompositionEnhancer(ComponentContext *context) : EnhancerBase(context) {}
    ~ProcessBehaviorCompositionEnhancer() override;

    NTSTATUS Initialize();
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The pairs written (tests).
    ULONG Enhance(IEventBus *bus, IEvent *event);

private:
    NTSTATUS EnhanceField(IEventBus *bus, IEnhanceEvent *target, ULONG64 processId, USHORT outputFieldId);

    IProcessBehaviorComposition *m_Composition = nullptr;
    PROCESS_ENHANCER_CONFIG m_Record{};
    bool m_Configured = false;
};

class SessionBehaviorCompositionEnhancer final : public EnhancerBase {
public:
    explicit SessionBehaviorCompositionEnhancer(ComponentContext *context) : EnhancerBase(context) {}
    ~SessionBehaviorCompositionEnhancer() override;

    NTSTATUS Initialize();
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Whether the output field was written (tests).
    bool Enhance(IEventBus *bus, IEvent *event);

private:
    ISessionBehaviorComposition *m_Composition = nullptr;
    SESSION_ENHANCER_CONFIG m_Record{};
    bool m_Configured = false;
};

NTSTATUS CreateProcessBehaviorCompositionEnhancer(ComponentContext *context, IObject **object);
NTSTATUS CreateSessionBehaviorCompositionEnhancer(ComponentContext *context, IObject **object);
