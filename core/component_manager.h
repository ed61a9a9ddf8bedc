#pragma once
// The component manager: modules, the component contexts built from a
// configuration's module entries, creation by class id and interface id, and
// the process-wide ComponentContextOps table through which components reach it.

#include <span>

#include "core/class_table.h"
#include "core/object.h"
#include "runtime/tables/avl_table.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG IID_IComponentManager = 1006;

// Bit 31 of a class id marks a private class: only the holder of the
// manager's ModuleHandle may create it.
inline constexpr ULONG CLASS_ID_PRIVATE = 0x80000000;

// Pool tag of the manager, its trees and the component contexts ("QVcm").
inline constexpr ULONG QV_TAG_COMPONENT_MANAGER = 14;

// Names a module. The ECB module's handle is the manager itself.
using ModuleHandle = struct MODULE_HANDLE_TAG *;

// What ComponentManager::Create is built from.
struct ModuleDescription {
    ANSI_STRING ModulePath;    // empty in this system
    ANSI_STRING EcbModuleName; // "sarnel-sensor"
    USHORT MaxModuleNameLength; // bytes, terminator included (64)
    // The ECB module's classes; the position of a row is its class index.
    std::span<const CLASS_TABLE_ENTRY> ClassTable;
};

// The component section of a configuration (laid out by the configuration
// blob). The manager reads only its module part (SUB_CONFIG_MODULES).
struct SubConfig;

#pragma pack(push, 1)
// A module entry of a configuration; pointers are absolute and unaligned.
struct COMPONENT_MODULE_ENTRY {
    USHORT NameSize; // terminator included
    const CHAR *Name;
    USHORT VersionSize; // terminator included
    const CHAR *Version;
    USHORT Kind;
    USHORT Flags; // only bit 0 is read
    USHORT ClassCount;
    const ULONG *ClassIds;
};
// The leading module part of a SubConfig.
struct SUB_CONFIG_MODULES {
    USHORT Reserved;
    USHORT ModuleCount;
    const COMPONENT_MODULE_ENTRY *Modules;
};
#pragma pack(pop)
static_assert(sizeof(COMPONENT_MODULE_ENTRY) == 34);
static_assert(sizeof(SUB_CONFIG_MODULES) == 12);

// Module entries of kind 2 are skipped unless flags bit 0 is set, and are
// looked up by their name alone.
inline constexpr USHORT MODULE_KIND_NAME_ONLY = 2;

struct MODULE_RECORD;
// A module's creation entry: builds the class at a class index of the module.
using MODULE_CREATE_ROUTINE = NTSTATUS (*)(const MODULE_RECORD *module, ComponentContext *context, ULONG classIndex,
                                           ULONG interfaceId, void **object);

// An element of the Modules Tree, keyed by name (ASCII case ignored).
struct MODULE_RECORD {
    ANSI_STRING Name;
    MODULE_CREATE_ROUTINE Create;
    ULONG *ClassIds;
    ULONG ClassCount;
    ULONG UseCount; // one per context using the module, one held for the ECB module
    BOOLEAN Loaded; // the module's code is present (the ECB module only)
    BOOLEAN LoadAttempted;
    std::span<const CLASS_TABLE_ENTRY> ClassTable; // the ECB module's rows
};

// An element of a context's Classes Tree, keyed by class id.
struct COMPONENT_CLASS_ENTRY {
    ULONG ClassId;
    ULONG ClassIndex; // position of the id in its module's class list
    MODULE_RECORD *Module;
};

// Slots of a context's class cache: a power of two.
inline constexpr ULONG COMPONENT_CLASS_CACHE_SLOTS = 64;

// The cache slot of a class id. Multiplying spreads the near-consecutive class
// numbers and lets the flag bits of an id count as well.
constexpr ULONG ComponentClassCacheSlot(ULONG classId) { return (classId * 0x9E3779B1u) >> 26; }
static_assert(COMPONENT_CLASS_CACHE_SLOTS == 1u << (32 - 26));

// The classes one configuration enables, each bound to its module. One zeroed
// block of tag QV_TAG_COMPONENT_MANAGER; what every component's m_Context
// points to.
struct ComponentContext {
    const SubConfig *Configuration;
    ULONG ModuleCount;
    RTL_GENERIC_TABLE Classes;
    // Entries of Classes that CreateInstance found, each in its id's slot
    // (null, or the entry of whichever id of the slot was asked for last);
    // read and written atomically, as creations run on any thread. Only
    // found entries go in and elements of the tree never move, so a slot
    // stays right while its entry is in the tree: the tree is filled before
    // the context is handed out, and the cache is emptied before an entry
    // leaves it.
    const COMPONENT_CLASS_ENTRY *ClassCache[COMPONENT_CLASS_CACHE_SLOTS];
};

class IComponentManager : public virtual IObject {
public:
    // Builds a context from the configuration's module entries.
    virtual NTSTATUS InitializeComponents(const SubConfig *configuration, ComponentContext **context) = 0;
    virtual void UninitializeComponents(ComponentContext *context) = 0;
    // Creates a class enabled in the context and gives the asked interface.
    // A private class needs the manager's ModuleHandle as requester. The out
    // pointer is not written when the request is refused or the class is not
    // enabled.
    virtual NTSTATUS CreateInstance(ModuleHandle requester, ComponentContext *context, ULONG classId,
                                    ULONG interfaceId, void **object) = 0;
    virtual ~IComponentManager() = default;
    virtual NTSTATUS Initialize(const ModuleDescription *description, ModuleHandle *handle) = 0;
};

class ComponentManager final : public virtual SharedObjectBase, public IComponentManager {
public:
    // Makes and publishes the process-wide manager; the caller receives the
    // creation reference and the ModuleHandle. STATUS_ADDRESS_ALREADY_EXISTS
    // while another manager is published.
    static NTSTATUS Create(const ModuleDescription *description, IComponentManager **manager, ModuleHandle *handle);

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS InitializeComponents(const SubConfig *configuration, ComponentContext **context) override;
    void UninitializeComponents(ComponentContext *context) override;
    NTSTATUS CreateInstance(ModuleHandle requester, ComponentContext *context, ULONG classId, ULONG interfaceId,
                            void **object) override;
    ~ComponentManager() override;
    NTSTATUS Initialize(const ModuleDescription *description, ModuleHandle *handle) override;

    // A module of the Modules Tree by name (ASCII case ignored), or null.
    // Read-only view for diagnostics and tests.
    const MODULE_RECORD *FindModule(const ANSI_STRING *name);
    ULONG ModuleTreeCount() { return RtlNumberGenericTableElementsAvl(&m_Modules); }

    ModuleHandle GetModuleHandle() const { return m_Handle; }

private:
    ComponentManager();

    NTSTATUS InitializeModuleEntry(ComponentContext *context, const COMPONENT_MODULE_ENTRY &entry);
    NTSTATUS RegisterClass(MODULE_RECORD *module, ComponentContext *context, ULONG classId);
    NTSTATUS LoadAndBindModule(MODULE_RECORD *module);
    void UnloadModule(MODULE_RECORD *module);

    MODULE_RECORD m_EcbModule;
    RTL_GENERIC_TABLE m_Modules;
    RecursiveMutex m_Lock;
    ANSI_STRING m_ModulePath;
    ModuleHandle m_Handle;
    USHORT m_MaxModuleNameLength;
};

// The ECB module's creation entry: runs the factory of the row at the class
// index and asks the new object for the interface.
NTSTATUS CreateClassInstance(std::span<const CLASS_TABLE_ENTRY> classTable, ComponentContext *context,
                             ULONG classIndex, ULONG interfaceId, void **object);

// The start chain's component model steps.
void ComponentModelInitHook();
void ComponentModelUninitHook();
// Creates a manager over the given class table ("sarnel-sensor").
NTSTATUS CreateComponentManager(std::span<const CLASS_TABLE_ENTRY> classTable, IComponentManager **manager,
                                ModuleHandle *handle);
// Creates the program's manager over its class table (GetClassTable); defined
// with the table at program level (sensor/class_table.cpp).
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle);

// ---- ComponentContextOps ---------------------------------------------------

// The process-wide entry points of the component model, fixed at build time.
struct COMPONENT_CONTEXT_OPS {
    // The active event bus for the context (null: the current one).
    NTSTATUS (*GetActiveEventBus)(ComponentContext *context, ULONG interfaceId, void **object);
    // The published manager's CreateInstance without a ModuleHandle, so
    // private classes are refused. Without a manager: STATUS_UNSUCCESSFUL.
    NTSTATUS (*CreateInstance)(ComponentContext *context, ULONG classId, ULONG interfaceId, void **object);
    void (*NotifyObjectDestroyed)(ComponentContext *context, ULONG reserved);
    void (*NotifyObjectCreated)(ComponentContext *context, ULONG reserved);
};
extern const COMPONENT_CONTEXT_OPS ComponentContextOps;

// Where the GetActiveEventBus entry leads: installed by the configuration
// manager (null withdraws it). Without a routine the entry gives null and
// STATUS_EVENT_BUS_NOT_ACTIVE.
using ACTIVE_EVENT_BUS_ROUTINE = NTSTATUS (*)(ComponentContext *context, ULONG interfaceId, void **object);
void SetActiveEventBusRoutine(ACTIVE_EVENT_BUS_ROUTINE routine);
