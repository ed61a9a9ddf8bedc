#pragma once
// The collectors of a run: the direct searches and the current one, the
// current probe and the property readers (their kinds come from a factory
// above the interpreter), the object cache and the entity state.

#include <map>
#include <memory>
#include <vector>

#include "detect/dfa/dfa_run_cache.h"
#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/entity_interfaces.h"
#include "inventory/interpreter/file_system_search.h"
#include "inventory/interpreter/object.h"

namespace VCI {

struct HandlerContext;

using ObjectCache = std::map<ULONG, Object, std::less<ULONG>, PoolTagAllocator<std::pair<const ULONG, Object>>>;

class IProbe {
public:
    virtual ~IProbe() = default;
    // Stores what it collected into the slot.
    virtual void Collect(ULONG objectSlot, HandlerContext &caches) = 0;
    virtual void SetStringParameter(USHORT id, const VciWString &value) = 0;
    virtual void SetIntegerParameter(USHORT id, LONG64 value) = 0;
    virtual void SetListParameter(USHORT id, const ByteVector &value) = 0;
    virtual void SetVariableParameter(USHORT id, const Variable &value) = 0;
    virtual void SetInstruction(const InstructionRecord *record) = 0;
};

class IObjectPropertyReader {
public:
    virtual ~IObjectPropertyReader() = default;
    virtual bool ReadProperty(const Object &object, const InstructionRecord &record, USHORT propertyId,
                              Variable &column) = 0;
};

// The probes and property readers of the collector layer.
class ICollectorFactory {
public:
    virtual std::unique_ptr<IProbe> CreateProbe(USHORT objectType, LogStream &log) = 0;
    virtual std::unique_ptr<IObjectPropertyReader> CreatePropertyReader(USHORT objectType, ULONG featureLevel,
                                                                        LogStream &log) = 0;

protected:
    ~ICollectorFactory() = default;
};

struct CollectorState {
    // The object cache's nodes come from the item tag, as its objects' item lists do.
    CollectorState() : Objects(PoolTagAllocator<std::pair<const ULONG, Object>>(QV_TAG_VCI_VECTOR)) {}

    ObjectCache Objects;
    std::map<USHORT, std::unique_ptr<IDirectSearch>> Searches;
    IDirectSearch *CurrentSearch = nullptr;
    std::unique_ptr<IProbe> CurrentProbe;
    std::map<USHORT, std::shared_ptr<IObjectPropertyReader>> Readers;
    ULONG64 CurrentEntity = 0;
    std::unique_ptr<IEntityBuilder> Builder;
    // A null collection stands for an entity finished without a table of
    // kinds to build it.
    std::map<ULONG64, std::unique_ptr<IEntityCollection>> Entities;

    // Per DFA-table entry: 0 not yet validated, 1 valid, -1 refused.
    std::vector<signed char> PatternVerdicts;
    // Per valid entry, its run cache, built when it is validated (empty
    // when it could not be: the entry runs uncached).
    std::vector<DfaRunCacheHolder> PatternCaches;

    ICollectorFactory *Factory = nullptr;
    IEntityKinds *Kinds = nullptr;
    const SearchRoot *Root = nullptr; // null: the host's
};

} // namespace VCI
