#include "inventory/entities/entity_kinds.h"

#include "core/class_table.h"
#include "inventory/entities/environment_variable_entities.h"
#include "inventory/entities/generic_command_entities.h"
#include "inventory/entities/module_entities.h"
#include "inventory/entities/partition_entities.h"
#include "inventory/entities/process58_entities.h"
#include "inventory/entities/pstore_entities.h"
#include "inventory/entities/sshd_entities.h"
#include "inventory/entities/sysctl_entities.h"
#include "inventory/entities/systemd_unit_property_entities.h"
#include "inventory/entities/text_entities.h"
#include "inventory/entities/uname_entities.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "inventory/entities/unknown_entities.h"
#include "inventory/entities/zip_file_entities.h"

namespace VCI {

namespace {

constexpr EntityKindRow kKinds[] = {
    {3, "TextEntities", 1, 1, CreateEntityBuilder<TextEntitiesKind>},
    {6, "UnixFileSystemEntity", 1, 1, CreateEntityBuilder<UnixFileSystemEntityKind>},
    {9, "UnameEntities", 7, 2, CreateEntityBuilder<UnameEntitiesKind>},
    {10, "SysctlEntities", 8, 2, CreateEntityBuilder<SysctlEntitiesKind>},
    {13, "PartitionEntities", 11, 2, CreatePartitionEntitiesBuilder},
    {14, "ModuleEntities", 12, 3, CreateModuleEntitiesBuilder},
    {16, "SshdEntities", 14, 3, CreateSshdEntitiesBuilder},
    {17, "SystemdUnitPropertyEntities", 15, 3, CreateSystemdUnitPropertyEntitiesBuilder},
    {11, "Process58Entities", 9, 5, CreateProcess58EntitiesBuilder},
    {22, "PStoreEntities", 20, 6, CreatePStoreEntitiesBuilder},
    {21, "ZipFileEntities", 19, 6, CreateZipFileEntitiesBuilder},
    {24, "EnvironmentVariableEntities", 23, 7, CreateEnvironmentVariableEntitiesBuilder},
    {25, "GenericCommandEntities", 24, 8, CreateGenericCommandEntitiesBuilder},
};

class KindTable final : public IEntityKinds {
public:
    std::unique_ptr<IEntityBuilder> CreateBuilder(USHORT entityType, ULONG featureLevel) override
    {
        const EntityKindRow *row = FindEntityKind(entityType);
        if (row == nullptr || row->Create == nullptr || !LevelAdmits(featureLevel, row->Level)) {
            return nullptr;
        }
        return row->Create();
    }
    std::unique_ptr<IEntityBuilder> CreateUnknownBuilder() override { return CreateUnknownEntitiesBuilder(); }
};

class VciEntityKinds final : public virtual SharedObjectBase, public IVciEntityKinds {
public:
    explicit VciEntityKinds(ComponentContext *context) : SharedObjectBase(context) {}

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IVciEntityKinds:
            return GiveInterface(static_cast<IVciEntityKinds *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }

    IEntityKinds *GetKinds() override { return &EntityKinds(); }
};

} // namespace

std::span<const EntityKindRow> EntityKindTable() { return kKinds; }

const EntityKindRow *FindEntityKind(LONG typeId)
{
    for (const EntityKindRow &row : kKinds) {
        if (row.TypeId == typeId) {
            return &row;
        }
    }
    return nullptr;
}

IEntityKinds &EntityKinds()
{
    static KindTable table;
    return table;
}

// The static kind data: one record per kind, made on first use.
const EntityStaticData *TextEntitiesKind::StaticData()
{
    static const EntityStaticData data{260, 259, 0x16101632};
    return &data;
}

const EntityStaticData *UnixFileSystemEntityKind::StaticData()
{
    static const EntityStaticData data{182, 181, 0x124B124A};
    return &data;
}

const EntityStaticData *UnameEntitiesKind::StaticData()
{
    static const EntityStaticData data{117, 116, 0x16081607};
    return &data;
}

const EntityStaticData *SysctlEntitiesKind::StaticData()
{
    static const EntityStaticData data{140, 139, 0x17621761};
    return &data;
}

// The third value holds the batch event's counts field id (high half) and
// data field id (low half).
const EntityStaticData *PartitionEntitiesKind::StaticData()
{
    static const EntityStaticData data{119, 118, (5975u << 16) | 5976u};
    return &data;
}

const EntityStaticData *ModuleEntitiesKind::StaticData()
{
    static const EntityStaticData data{185, 180, (6047u << 16) | 6048u};
    return &data;
}

const EntityStaticData *SshdEntitiesKind::StaticData()
{
    static const EntityStaticData data{162, 160, (6044u << 16) | 6045u};
    return &data;
}

const EntityStaticData *Process58EntitiesKind::StaticData()
{
    static const EntityStaticData data{302, 296, (5952u << 16) | 5953u};
    return &data;
}

const EntityStaticData *PStoreEntitiesKind::StaticData()
{
    static const EntityStaticData data{CC_PACKED_LIST_FORMAT_ID, 342, 6156u};
    return &data;
}

const EntityStaticData *EnvironmentVariableEntitiesKind::StaticData()
{
    static const EntityStaticData data{CC_PACKED_LIST_FORMAT_ID, 376, 6156u};
    return &data;
}

const EntityStaticData *GenericCommandEntitiesKind::StaticData()
{
    static const EntityStaticData data{CC_PACKED_LIST_FORMAT_ID, 399, 6156u};
    return &data;
}

} // namespace VCI

NTSTATUS CreateVciEntityKindsInstance(ComponentContext *context, IObject **object)
{
    return CreatePlain<VCI::VciEntityKinds>(context, object);
}
