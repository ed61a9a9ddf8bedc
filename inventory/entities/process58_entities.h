#pragma once
// Process58Entities (kind 11): the running processes, one record per item
// of the process collector. Identifiers and uids are unsigned (a negative
// signed cell is an error, never a wrap); times and the priority are signed
// (an unsigned cell above the signed range is an error); ExecShield keeps
// the cell's truth value as 0 or 1.

#include "inventory/entities/entity_kind.h"

namespace VCI {

struct Process58EntitiesKind {
    static constexpr LONG kTypeId = 11;
    static constexpr ULONG64 kTypeValue = 11;
    static constexpr LONG kObjectType = 9;
    static constexpr const char *kName = "Process58Entities";
    using Record = EntityRecord<StringField, I64Field, U64Field, U64Field, I64Field, U64Field, StringField, I64Field,
                                StringField, U64Field, BooleanField, U64Field, U64Field, StringField, U64Field>;
    static constexpr EntityFieldSchema kFields[] = {
        QV_ENTITY_CONTROL_FIELDS,
        {"CommandLine", 3, 0, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"ExecTime", 4, 1, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"Pid", 5, 2, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"ParentPid", 6, 3, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"Priority", 7, 4, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"RealUid", 8, 5, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"SchedulingClass", 9, 6, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"StartTime", 10, 7, ENTITY_VALUE_I64, 4, ENTITY_TAKES_INTEGER},
        {"Tty", 11, 8, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"UserId", 12, 9, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"ExecShield", 13, 10, ENTITY_VALUE_BOOLEAN, 3, ENTITY_TAKES_TRUTH},
        {"LoginUid", 14, 11, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"PosixCapability", 15, 12, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
        {"SeLinuxDomainLabel", 16, 13, ENTITY_VALUE_STRING, 7, ENTITY_TAKES_STRING},
        {"SessionId", 17, 14, ENTITY_VALUE_U64, 4, ENTITY_TAKES_INTEGER},
    };
    static const EntityStaticData *StaticData();
};

using Process58Entities = EntityCollection<Process58EntitiesKind>;
using Process58EntitiesBuilder = EntityBuilder<Process58EntitiesKind>;

// A new, empty builder (not begun).
inline std::unique_ptr<IEntityBuilder> CreateProcess58EntitiesBuilder()
{
    return CreateEntityBuilder<Process58EntitiesKind>();
}

} // namespace VCI
