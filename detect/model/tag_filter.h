#pragma once
// TagFilter: a filter component that compares tag sets. Its configuration
// lists operands: operand 0 is the set under test, every further operand is
// compared with it by its operation (equal, subset, superset, in range, not
// in range), and the event passes when every comparison holds. An operand
// is a situational-model query's tag collection, an event field's tag
// collection, or constant tags. Evaluation stops at the first comparison
// that fails; an operand that cannot be had gives the configured result on
// failure.

#include "core/configurable.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/model/sm_config.h"

class ISituationalModel;
class ITagSet;

inline constexpr ULONG CLID_TagFilter = 0x2000409;
inline constexpr USHORT TAG_FILTER_VERSION = 2;
inline constexpr ULONG TAG_FILTER_MIN_SIZE = 14;
inline constexpr ULONG TAG_FILTER_OPERAND_SIZE = 14;

enum : USHORT {
    TAG_FILTER_EQUAL = 0,
    TAG_FILTER_SUBSET = 1,
    TAG_FILTER_SUPERSET = 2,
    TAG_FILTER_IN_RANGE = 3,
    TAG_FILTER_NOT_IN_RANGE = 4,
};

// Value types of a configuration's typed value list.
inline constexpr USHORT TAG_FILTER_VALUE_FIELD = 1;
inline constexpr USHORT TAG_FILTER_VALUE_CONSTANT = 2;
inline constexpr USHORT TAG_FILTER_VALUE_TAG = 3;

class TagFilter final : public SharedObjectBase, public IEventFilter, public IConfigurable, public IInterfaceReceiver {
public:
    explicit TagFilter(ComponentContext *context) : SharedObjectBase(context) {}
    ~TagFilter() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    UCHAR Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event) override;
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;

    // The record checked against bounds (tests and fuzzing).
    NTSTATUS SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds);
    UCHAR FilterWithBus(IEventBus *bus, IEvent *event);
    // Queries run so far (tests see where evaluation stopped).
    ULONG QueryCount() const { return m_Queries; }

private:
    // Operand i's set with one reference for the caller.
    NTSTATUS OperandSet(IEventBus *bus, IEvent *event, ULONG index, ITagSet **set);
    NTSTATUS QuerySet(IEventBus *bus, IEvent *event, const UCHAR *operand, ITagSet **set);
    void ReleaseOperands();

    const UCHAR *m_Operands = nullptr;
    USHORT m_Count = 0;
    bool m_PassOnFailure = false;
    SmBounds m_Bounds;
    ITagSet **m_Sets = nullptr;
    ISituationalModel *m_Model = nullptr;
    ULONG m_Queries = 0;
};

NTSTATUS CreateTagFilter(ComponentContext *context, IObject **object);
