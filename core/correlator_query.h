#pragma once
// The correlator manager's query interface (class 0x402, interface 0x80E8)
// for the filters below it: the state, an accumulator or a captured value of
// the instance that a key reaches, and the manager's statistics. Every key
// operation gives STATUS_NOT_FOUND, without a log line, when no instance has
// the key.

#include "core/object.h"

class IEventBus;

inline constexpr ULONG CLID_CorrelatorManager = 0x402;
inline constexpr ULONG IID_ICorrelatorQuery = 0x80E8;

// What a query's first argument is: a record whose first member is the
// caller's bus (the dispatch information of a filter qualifies).
struct CORRELATOR_BUS_CONTEXT {
    IEventBus *Bus;
};

// One key value; a null pointer counts as length 0.
struct CORRELATOR_KEY_VALUE {
    USHORT FieldType; // not used
    const void *Data;
    ULONG Length;
};

struct CORRELATOR_STATISTICS {
    ULONG64 Created;
    ULONG64 Destroyed;
    ULONG Active;
    ULONG PeakActive;
};

class ICorrelatorQuery : public virtual IObject {
public:
    virtual NTSTATUS QueryState(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, SHORT *state) = 0;
    virtual NTSTATUS QueryAccumulator(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                      USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, USHORT accumulator,
                                      ULONG64 *value) = 0;
    // *data is a pool block (QV_TAG_CORRELATOR_QUERY_DATA) the caller frees.
    virtual NTSTATUS QueryData(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                               USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, USHORT slot, USHORT dimension,
                               SHORT *fieldType, void **data, ULONG *length) = 0;
    virtual NTSTATUS QueryExists(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                 USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, bool *exists) = 0;
    virtual void GetStatistics(CORRELATOR_STATISTICS *statistics) = 0;

protected:
    ~ICorrelatorQuery() = default;
};

inline constexpr ULONG QV_TAG_CORRELATOR_QUERY_DATA = 1722;
