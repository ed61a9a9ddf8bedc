#pragma once
// SyntheticPR2Actor: an enhancer in front of transmission. It adds the
// process tree id an event lacks (from the identity state, by the identity
// field its route names) and the event's transmission class, raised from 3
// to 2 for events of a tree, or of a second identity, whose model tags hold
// every tag of a configured set. Not in the kernel-module build.

#include "core/config/event_ids.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/event_components.h"
#include "detect/model/sm_config.h"

class ISituationalModel;
class ITagSet;
class IUidState;

inline constexpr ULONG CLID_SyntheticPR2Actor = 0x80003F3;
inline constexpr USHORT SYNTHETIC_PR2_VERSION = 1;
inline constexpr USHORT SYNTHETIC_PR2_QUERY_COUNT = 2;
inline constexpr ULONG SYNTHETIC_PR2_MIN_SIZE = 12;
inline constexpr ULONG SYNTHETIC_PR2_ENTRY_SIZE = 12;

// The fields it reads and writes.
inline constexpr USHORT PR2_FIELD_TREE_ID = FIELD_PROCESS_TREE_ID;               // u64
inline constexpr USHORT PR2_FIELD_SECOND_IDENTITY = FIELD_TAGS_ENTRY_VALUE;      // u32, the second query's value
inline constexpr USHORT PR2_FIELD_FORCE_CLASS = 0x393;                           // u32, non-zero forces class 2
inline constexpr USHORT PR2_FIELD_TRANSMISSION_CLASS = FIELD_TRANSMISSION_CLASS; // u8, written
static_assert(PR2_FIELD_TREE_ID == 0x48 && PR2_FIELD_SECOND_IDENTITY == 0x4A && PR2_FIELD_TRANSMISSION_CLASS == 0x38E);

class SyntheticPR2Actor final : public EnhancerBase, public IInterfaceReceiver {
public:
    explicit SyntheticPR2Actor(ComponentContext *context) : EnhancerBase(context) {}
    ~SyntheticPR2Actor() override;

    ULONG AddRef() override { return EnhancerBase::AddRef(); }
    ULONG Release() override { return EnhancerBase::Release(); }
    ULONG GetRefCount() override { return EnhancerBase::GetRefCount(); }
    ComponentContext *GetContext() override { return EnhancerBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // The route's parameter: its low 16 bits name the identity field.
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // The record checked against bounds (tests and fuzzing).
    NTSTATUS SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds);
    // Keeps the identity state (0x3FD, 2000) and the model's queries
    // (0x800003ED, 2001); anything else is refused.
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;

    // The enhancement; fails only when the event is left untouched.
    NTSTATUS Enhance(IEventBus *bus, IEvent *event, USHORT identityField);

private:
    // Whether the tags query `index` gives for the value include its set.
    bool Includes(ULONG index, const void *value, ULONG length);
    void ReleaseConfiguration();

    USHORT m_QueryIds[SYNTHETIC_PR2_QUERY_COUNT] = {};
    ITagSet *m_Sets[SYNTHETIC_PR2_QUERY_COUNT] = {};
    IUidState *m_Identities = nullptr;
    ISituationalModel *m_Model = nullptr;
};

NTSTATUS CreateSyntheticPR2Actor(ComponentContext *context, IObject **object);
