#pragma once
// What the entity instructions drive: the builder of one entity kind and
// the collection it finishes. The kinds themselves live above the
// interpreter and reach it through IEntityKinds.

#include <iosfwd>
#include <memory>
#include <vector>

#include "core/object.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

enum EntityState : ULONG {
    ENTITY_STATE_UNKNOWN = 0,
    ENTITY_STATE_NOT_EXISTS = 1,
    ENTITY_STATE_COMPLETE = 2,
    ENTITY_STATE_ERROR_OCCURRED = 3,
};

enum EntityErrorCode : ULONG {
    ENTITY_ERROR_UNKNOWN = 0,
    ENTITY_ERROR_INVALID_PARAMS = 1,
    ENTITY_ERROR_PROBE_TIMEOUT = 2,
    ENTITY_ERROR_PROBE_DISABLED = 3,
    ENTITY_ERROR_OS_FEATURE_DISABLED = 4,
    ENTITY_ERROR_SANDBOX_FAILURE = 5,
    ENTITY_ERROR_UNSUPPORTED_OPERATION = 6,
    ENTITY_ERROR_TRANSFORM_ERROR = 7,
    ENTITY_ERROR_DATA_TOO_LARGE = 8,
};

class IEntityWriter;
class IEntityFieldVisitor;
struct ContextCollectionEntry;
struct EntityStaticData;

class IEntityCollection {
public:
    virtual ULONG64 GetType() const = 0;
    virtual LONG GetTypeId() const = 0;
    virtual bool Equals(const IEntityCollection &other) const = 0;
    virtual std::unique_ptr<IEntityCollection> Clone() const = 0;
    virtual NTSTATUS ComputeHash(ByteVector &hash) const = 0;
    virtual ULONG64 GetCount() const = 0;
    virtual std::ostream &WriteJson(std::ostream &out) const = 0;
    // The collections are made in the component's context.
    virtual NTSTATUS ToContextCollection(IObject *component, const std::optional<ULONG> &maximumSize,
                                         std::vector<ContextCollectionEntry> &out) const = 0;
    virtual NTSTATUS WriteTo(void *context, IEntityWriter &writer) const = 0;
    virtual void VisitFields(IEntityFieldVisitor &visitor) const = 0;
    virtual const EntityStaticData *GetStaticData() const = 0;
    virtual const char *GetName() const = 0;
    virtual ~IEntityCollection() = default;
};

class IEntityBuilder {
public:
    virtual bool AcceptsObjectType(USHORT objectType) = 0;
    virtual void Begin(ULONG64 count, UCHAR status) = 0;
    virtual void SetField(USHORT ordinal, const Variable *column, UCHAR errorsAsNull) = 0;
    virtual std::unique_ptr<IEntityCollection> Finish() = 0;
    virtual ~IEntityBuilder() = default;
};

// The table of kinds: the builder of a type admitted at a feature level
// (null when unknown or not admitted), and the builder of UnknownEntities.
class IEntityKinds {
public:
    virtual std::unique_ptr<IEntityBuilder> CreateBuilder(USHORT entityType, ULONG featureLevel) = 0;
    virtual std::unique_ptr<IEntityBuilder> CreateUnknownBuilder() = 0;

protected:
    ~IEntityKinds() = default;
};

// The table of kinds as a component, so the run reaches the kinds above it
// by class id: CreateInstance(context, CLID_VciEntityKinds,
// IID_IVciEntityKinds) and then GetKinds, valid while the reference is held.
inline constexpr ULONG CLID_VciEntityKinds = 0x4F6;
inline constexpr ULONG IID_IVciEntityKinds = 40110;

class IVciEntityKinds : public virtual IObject {
public:
    virtual IEntityKinds *GetKinds() = 0;

protected:
    ~IVciEntityKinds() = default;
};

} // namespace VCI
