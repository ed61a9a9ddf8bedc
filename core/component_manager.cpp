// The component manager, component contexts and the component context
// operations.

#include "core/component_manager.h"

#include <atomic>
#include <cstring>
#include <new>

#include "runtime/base/holders.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr char kEcbModuleName[] = "sarnel-sensor";
constexpr USHORT kMaxModuleNameLength = 64;

// ---- The published manager -------------------------------------------------

// Guards the published pointer so that a lookup never touches a manager that
// its destructor has already unpublished and freed.
QV_HOT_PATH RwLock &PublishLock()
{
    alignas(RwLock) static unsigned char storage[sizeof(RwLock)];
    static RwLock *lock = [] {
        auto *made = new (static_cast<void *>(storage)) RwLock();
        made->Initialize();
        return made;
    }();
    return *lock;
}

ComponentManager *g_Manager = nullptr;

// The published manager with a reference of its own, or null.
ComponentManager *ReferencePublishedManager()
{
    RwLock &lock = PublishLock();
    lock.AcquireShared();
    ComponentManager *manager = g_Manager;
    if (manager != nullptr && !manager->TryAddRef()) {
        manager = nullptr;
    }
    lock.ReleaseShared();
    return manager;
}

std::atomic<ACTIVE_EVENT_BUS_ROUTINE> g_ActiveEventBusRoutine{nullptr};

// ---- ComponentContextOps entries -------------------------------------------

NTSTATUS OpsGetActiveEventBus(ComponentContext *context, ULONG interfaceId, void **object)
{
    const ACTIVE_EVENT_BUS_ROUTINE routine = g_ActiveEventBusRoutine.load(std::memory_order_acquire);
    if (routine == nullptr) {
        if (object != nullptr) {
            *object = nullptr;
        }
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return routine(context, interfaceId, object);
}

QV_HOT_PATH NTSTATUS OpsCreateInstance(ComponentContext *context, ULONG classId, ULONG interfaceId, void **object)
{
    const RefHolder<ComponentManager> manager(ReferencePublishedManager());
    if (!manager) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Request for interface 0x%x of the class 0x%x: no component manager.",
                 interfaceId, classId);
        return STATUS_UNSUCCESSFUL;
    }
    return manager->CreateInstance(nullptr, context, classId, interfaceId, object);
}

QV_HOT_PATH void OpsNotifyObject(ComponentContext *, ULONG) {}

// ---- Trees -----------------------------------------------------------------

PVOID AllocateTreeNode(RTL_GENERIC_TABLE *, ULONG byteSize)
{
    return ExAllocatePoolWithTag(NonPagedPool, byteSize, QV_TAG_COMPONENT_MANAGER);
}

void FreeTreeNode(RTL_GENERIC_TABLE *, PVOID node)
{
    ExFreePoolWithTag(node, QV_TAG_COMPONENT_MANAGER);
}

// Deleting a module node frees the module's name.
void FreeModuleNode(RTL_GENERIC_TABLE *, PVOID node)
{
    auto *record = static_cast<MODULE_RECORD *>(RtlGenericTableNodeData(static_cast<PRTL_BALANCED_LINKS>(node)));
    if (record->Name.Buffer != nullptr) {
        ExFreePoolWithTag(record->Name.Buffer, QV_TAG_INLINE_STRING);
    }
    ExFreePoolWithTag(node, QV_TAG_COMPONENT_MANAGER);
}

RTL_GENERIC_COMPARE_RESULTS CompareModules(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const LONG result = RtlCompareString(&static_cast<const MODULE_RECORD *>(first)->Name,
                                         &static_cast<const MODULE_RECORD *>(second)->Name, TRUE);
    return result < 0 ? GenericLessThan : result > 0 ? GenericGreaterThan : GenericEqual;
}

QV_HOT_PATH RTL_GENERIC_COMPARE_RESULTS CompareClasses(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const ULONG a = static_cast<const COMPONENT_CLASS_ENTRY *>(first)->ClassId;
    const ULONG b = static_cast<const COMPONENT_CLASS_ENTRY *>(second)->ClassId;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

// ---- Strings ---------------------------------------------------------------

// A copy of the whole buffer (MaximumLength bytes, tag 10).
NTSTATUS DuplicateAnsiString(ANSI_STRING *destination, const ANSI_STRING *source)
{
    const USHORT size = source->MaximumLength != 0 ? source->MaximumLength : 1;
    auto *buffer = static_cast<PSTR>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_INLINE_STRING));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffer[0] = '\0';
    if (source->MaximumLength != 0 && source->Buffer != nullptr) {
        memcpy(buffer, source->Buffer, source->MaximumLength);
    }
    destination->Buffer = buffer;
    destination->Length = source->Length <= source->MaximumLength ? source->Length : source->MaximumLength;
    destination->MaximumLength = source->MaximumLength;
    return STATUS_SUCCESS;
}

void FreeAnsiCopy(ANSI_STRING *string)
{
    if (string->Buffer != nullptr) {
        ExFreePoolWithTag(string->Buffer, QV_TAG_INLINE_STRING);
    }
    *string = ANSI_STRING{};
}

// A configuration text (size with its terminator) as a counted string; a
// missing text or a size of 0 is the empty text.
ANSI_STRING EntryText(const CHAR *text, USHORT size)
{
    if (text == nullptr || size == 0) {
        return ANSI_STRING{0, 0, nullptr};
    }
    return ANSI_STRING{static_cast<USHORT>(size - 1), size, const_cast<PSTR>(text)};
}

static_assert(std::atomic_ref<const COMPONENT_CLASS_ENTRY *>::is_always_lock_free);

// The context's entry of a class id, or null: from the cache when its slot
// holds the id, else from the tree, the slot then taking what was found.
QV_HOT_PATH const COMPONENT_CLASS_ENTRY *FindClass(ComponentContext *context, ULONG classId)
{
    const std::atomic_ref<const COMPONENT_CLASS_ENTRY *> slot(context->ClassCache[ComponentClassCacheSlot(classId)]);
    const COMPONENT_CLASS_ENTRY *cached = slot.load(std::memory_order_acquire);
    if (cached != nullptr && cached->ClassId == classId) {
        return cached;
    }
    COMPONENT_CLASS_ENTRY key{classId, 0, nullptr};
    auto *found = static_cast<const COMPONENT_CLASS_ENTRY *>(RtlLookupElementGenericTableAvl(&context->Classes, &key));
    if (found != nullptr) {
        slot.store(found, std::memory_order_release);
    }
    return found;
}

void EmptyClassCache(ComponentContext *context)
{
    for (const COMPONENT_CLASS_ENTRY *&slot : context->ClassCache) {
        std::atomic_ref<const COMPONENT_CLASS_ENTRY *>(slot).store(nullptr, std::memory_order_relaxed);
    }
}

QV_HOT_PATH NTSTATUS EcbCreateClassInstance(const MODULE_RECORD *module, ComponentContext *context, ULONG classIndex,
                                            ULONG interfaceId, void **object)
{
    return CreateClassInstance(module->ClassTable, context, classIndex, interfaceId, object);
}

} // namespace

const COMPONENT_CONTEXT_OPS ComponentContextOps = {
    OpsGetActiveEventBus,
    OpsCreateInstance,
    OpsNotifyObject,
    OpsNotifyObject,
};

void SetActiveEventBusRoutine(ACTIVE_EVENT_BUS_ROUTINE routine)
{
    g_ActiveEventBusRoutine.store(routine, std::memory_order_release);
}

void ComponentModelInitHook() {}

void ComponentModelUninitHook() {}

NTSTATUS CreateComponentManager(std::span<const CLASS_TABLE_ENTRY> classTable, IComponentManager **manager,
                                ModuleHandle *handle)
{
    ModuleDescription description{};
    RtlInitString(&description.EcbModuleName, kEcbModuleName);
    description.MaxModuleNameLength = kMaxModuleNameLength;
    description.ClassTable = classTable;
    return ComponentManager::Create(&description, manager, handle);
}

QV_HOT_PATH NTSTATUS CreateClassInstance(std::span<const CLASS_TABLE_ENTRY> classTable, ComponentContext *context,
                                         ULONG classIndex, ULONG interfaceId, void **object)
{
    if (classIndex >= classTable.size()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid class index %u.", classIndex);
        return STATUS_INVALID_PARAMETER;
    }
    const CLASS_TABLE_ENTRY &row = classTable[classIndex];
    const ULONG classId = static_cast<ULONG>(row.ClassId);
    RefHolder<IObject> instance;
    NTSTATUS status = row.Factory(context, instance.put());
    if (NT_SUCCESS(status) && !instance) {
        // A factory that reports success without an object must not make the
        // request succeed.
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create class 0x%x: %!STATUS!", classId, status);
        return status;
    }
    return instance->QueryInterface(interfaceId, object);
}

// ---- ComponentManager ------------------------------------------------------

ComponentManager::ComponentManager()
    : SharedObjectBase(nullptr), m_EcbModule{}, m_Modules{}, m_ModulePath{},
      m_Handle(reinterpret_cast<ModuleHandle>(this)), m_MaxModuleNameLength(0)
{
    RtlInitializeGenericTableAvl(&m_Modules, CompareModules, AllocateTreeNode, FreeModuleNode, nullptr);
}

NTSTATUS ComponentManager::Create(const ModuleDescription *description, IComponentManager **manager,
                                  ModuleHandle *handle)
{
    *manager = nullptr;
    *handle = nullptr;
    RefHolder<ComponentManager> made(new (QvNonPaged, QV_TAG_COMPONENT_MANAGER) ComponentManager());
    if (!made || !NT_SUCCESS(made->m_Lock.Initialize())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Component Manager.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ModuleHandle madeHandle = nullptr;
    NTSTATUS status = made->Initialize(description, &madeHandle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize() failed: %!STATUS!", status);
        return status;
    }
    RwLock &lock = PublishLock();
    lock.AcquireExclusive();
    const bool published = g_Manager == nullptr;
    if (published) {
        g_Manager = made.get();
    }
    lock.ReleaseExclusive();
    if (!published) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Component Manager already exists.");
        return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    *manager = made.release();
    *handle = madeHandle;
    return STATUS_SUCCESS;
}

NTSTATUS ComponentManager::Initialize(const ModuleDescription *description, ModuleHandle *handle)
{
    if (m_EcbModule.Name.Buffer != nullptr) {
        // Already initialised: a second pass would lose the first one's copies.
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = DuplicateAnsiString(&m_EcbModule.Name, &description->EcbModuleName);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DuplicateAnsiString(EcbModuleName) failed: %!STATUS!", status);
        return status;
    }
    status = DuplicateAnsiString(&m_ModulePath, &description->ModulePath);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DuplicateAnsiString(ModulePath) failed: %!STATUS!", status);
        FreeAnsiCopy(&m_EcbModule.Name);
        return status;
    }
    m_MaxModuleNameLength = description->MaxModuleNameLength;

    const std::span<const CLASS_TABLE_ENTRY> table = description->ClassTable;
    PoolHolder<ULONG> classIds;
    if (!table.empty()) {
        classIds = PoolHolder<ULONG>::Allocate(table.size() * sizeof(ULONG), QV_TAG_COMPONENT_MANAGER, NonPagedPool);
        if (!classIds) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate memory for the ECB classes.");
            FreeAnsiCopy(&m_ModulePath);
            FreeAnsiCopy(&m_EcbModule.Name);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (size_t i = 0; i < table.size(); ++i) {
            classIds.get()[i] = static_cast<ULONG>(table[i].ClassId);
        }
    }
    m_EcbModule.Create = EcbCreateClassInstance;
    m_EcbModule.ClassIds = classIds.get();
    m_EcbModule.ClassCount = static_cast<ULONG>(table.size());
    m_EcbModule.UseCount = 1;
    m_EcbModule.Loaded = TRUE;
    m_EcbModule.ClassTable = table;

    BOOLEAN inserted = FALSE;
    if (RtlInsertElementGenericTableAvl(&m_Modules, &m_EcbModule, sizeof(m_EcbModule), &inserted) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot insert the ECB module into the Modules Tree.");
        m_EcbModule.ClassIds = nullptr;
        FreeAnsiCopy(&m_ModulePath);
        FreeAnsiCopy(&m_EcbModule.Name);
        m_EcbModule = MODULE_RECORD{};
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record and the tree's copy of it own the class ids from here.
    m_EcbModule.ClassIds = classIds.release();
    *handle = m_Handle;
    return STATUS_SUCCESS;
}

ComponentManager::~ComponentManager()
{
    RwLock &lock = PublishLock();
    lock.AcquireExclusive();
    if (g_Manager == this) {
        g_Manager = nullptr;
    }
    lock.ReleaseExclusive();

    if (m_Lock.m_State >= 0) {
        RecursiveMutexGuard guard(m_Lock);
        if (!RtlIsGenericTableEmptyAvl(&m_Modules)) {
            // The tree's copy shares the name buffer and frees it.
            RtlDeleteElementGenericTableAvl(&m_Modules, &m_EcbModule);
            m_EcbModule.Name = ANSI_STRING{};
        }
    }
    m_Lock.Destroy();
    FreeAnsiCopy(&m_EcbModule.Name);
    if (m_EcbModule.ClassIds != nullptr) {
        ExFreePoolWithTag(m_EcbModule.ClassIds, QV_TAG_COMPONENT_MANAGER);
        m_EcbModule.ClassIds = nullptr;
    }
    FreeAnsiCopy(&m_ModulePath);
}

NTSTATUS ComponentManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IComponentManager:
        return GiveInterface(static_cast<IComponentManager *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

const MODULE_RECORD *ComponentManager::FindModule(const ANSI_STRING *name)
{
    MODULE_RECORD key{};
    key.Name = *name;
    RecursiveMutexGuard guard(m_Lock);
    return static_cast<const MODULE_RECORD *>(RtlLookupElementGenericTableAvl(&m_Modules, &key));
}

NTSTATUS ComponentManager::InitializeComponents(const SubConfig *configuration, ComponentContext **context)
{
    *context = nullptr;
    RecursiveMutexGuard guard(m_Lock);

    SUB_CONFIG_MODULES modules{};
    if (configuration != nullptr) {
        memcpy(&modules, configuration, sizeof(modules));
    }
    if (modules.ModuleCount == 0 || modules.Modules == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure initializing components: there are no modules in the configuration.");
        return STATUS_INVALID_PARAMETER;
    }

    auto *made = static_cast<ComponentContext *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ComponentContext), QV_TAG_COMPONENT_MANAGER));
    if (made == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failure initializing components: cannot allocate memory for the configuration.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(static_cast<void *>(made), 0, sizeof(*made));
    made->Configuration = configuration;
    RtlInitializeGenericTableAvl(&made->Classes, CompareClasses, AllocateTreeNode, FreeTreeNode, nullptr);

    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT i = 0; i < modules.ModuleCount; ++i) {
        COMPONENT_MODULE_ENTRY entry;
        memcpy(&entry, &modules.Modules[i], sizeof(entry));
        status = InitializeModuleEntry(made, entry);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        *context = made;
        return STATUS_SUCCESS;
    }
    guard.Release();
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize components configuration: %!STATUS!. Uninitializing...",
             status);
    UninitializeComponents(made);
    return status;
}

// One module entry of a configuration; the lock is held.
NTSTATUS ComponentManager::InitializeModuleEntry(ComponentContext *context, const COMPONENT_MODULE_ENTRY &entry)
{
    if (entry.Kind == MODULE_KIND_NAME_ONLY && (entry.Flags & 1) == 0) {
        return STATUS_SUCCESS;
    }
    const ANSI_STRING name = EntryText(entry.Name, entry.NameSize);
    const ANSI_STRING version = EntryText(entry.Version, entry.VersionSize);
    const bool nameAlone = RtlEqualString(&name, &m_EcbModule.Name, TRUE) || entry.Kind == MODULE_KIND_NAME_ONLY;

    // Terminator included; counted wide so that no size wraps.
    const ULONG fullSize = ULONG{name.Length} + 1 + (nameAlone ? 0 : ULONG{version.Length});
    if (fullSize > m_MaxModuleNameLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Module name too long (%d > %d)", static_cast<int>(fullSize),
                 static_cast<int>(m_MaxModuleNameLength));
        return STATUS_NAME_TOO_LONG;
    }
    auto buffer = PoolHolder<CHAR>::Allocate(fullSize, QV_TAG_INLINE_STRING, PagedPool);
    if (!buffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OOM, failed to alloc %d bytes.", static_cast<int>(fullSize));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ANSI_STRING fullName{0, static_cast<USHORT>(fullSize), buffer.get()};
    RtlCopyString(&fullName, &name);
    if (!nameAlone) {
        const NTSTATUS status = RtlAppendStringToString(&fullName, &version);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlAppendStringToString() failed for version: %!STATUS!", status);
            return status;
        }
    }
    buffer.get()[fullName.Length] = '\0';

    if (entry.ClassCount == 0 || entry.ClassIds == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure initializing components: there are no classes in the module '%Z'.",
                 &fullName);
        return STATUS_INVALID_PARAMETER;
    }

    MODULE_RECORD key{};
    key.Name = fullName;
    BOOLEAN inserted = FALSE;
    auto *module = static_cast<MODULE_RECORD *>(
        RtlInsertElementGenericTableAvl(&m_Modules, &key, sizeof(key), &inserted));
    if (module == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failure initializing components: cannot insert module '%Z' in the Modules Tree.", &fullName);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (inserted) {
        // The new node keeps the name; a known module has its own.
        module->Name.Buffer = buffer.release();
    } else {
        buffer.reset();
    }
    module->UseCount++;
    context->ModuleCount++;

    if (!module->Loaded) {
        const NTSTATUS status = LoadAndBindModule(module);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failure initializing components: cannot load and bind module '%Z': %!STATUS!.", &module->Name,
                     status);
            UnloadModule(module);
            return status;
        }
    }

    bool registered = false;
    for (USHORT i = 0; i < entry.ClassCount; ++i) {
        ULONG classId;
        memcpy(&classId, &entry.ClassIds[i], sizeof(classId));
        const NTSTATUS status = RegisterClass(module, context, classId);
        if (!NT_SUCCESS(status)) {
            // Registered classes unload the module with the context; without
            // one the use taken above is given back here.
            if (!registered) {
                UnloadModule(module);
            }
            return status;
        }
        registered = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ComponentManager::RegisterClass(MODULE_RECORD *module, ComponentContext *context, ULONG classId)
{
    ULONG index = 0;
    while (index < module->ClassCount && module->ClassIds[index] != classId) {
        ++index;
    }
    if (index == module->ClassCount) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failure initializing components: configuration lists class Id %d (%s: 0x%x) which is not "
                 "implemented by the module. Make sure that this CLID has its CLASS_ENTRY definition.",
                 static_cast<int>(classId & 0xFFFF), "Unavailable", classId);
        return STATUS_NOINTERFACE;
    }
    COMPONENT_CLASS_ENTRY entry{classId, index, module};
    BOOLEAN inserted = FALSE;
    if (RtlInsertElementGenericTableAvl(&context->Classes, &entry, sizeof(entry), &inserted) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure initializing components: cannot insert a new class in the Classes Tree.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!inserted) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure initializing components: class 0x%x is already implemented.", classId);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Module code other than the program's own cannot be loaded.
NTSTATUS ComponentManager::LoadAndBindModule(MODULE_RECORD *module)
{
    module->LoadAttempted = TRUE;
    const NTSTATUS status = STATUS_UNSUCCESSFUL;
    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot load module '%Z': %!STATUS!.", &module->Name, status);
    return status;
}

// The lock is held. Only a loaded module (the ECB module) stays in the tree.
void ComponentManager::UnloadModule(MODULE_RECORD *module)
{
    module->UseCount--;
    if (!module->Loaded) {
        MODULE_RECORD key{};
        key.Name = module->Name;
        RtlDeleteElementGenericTableAvl(&m_Modules, &key);
    }
}

void ComponentManager::UninitializeComponents(ComponentContext *context)
{
    if (context == nullptr) {
        return;
    }
    // The entries the cache points to are freed below.
    EmptyClassCache(context);
    RTL_GENERIC_TABLE *classes = &context->Classes;
    while (!RtlIsGenericTableEmptyAvl(classes)) {
        PVOID position = nullptr;
        auto *first =
            static_cast<COMPONENT_CLASS_ENTRY *>(RtlEnumerateGenericTableWithoutSplayingAvl(classes, &position));
        MODULE_RECORD *module = first->Module;
        if (module != nullptr) {
            {
                RecursiveMutexGuard guard(m_Lock);
                UnloadModule(module);
            }
            // The context used the module once: its other classes must not
            // unload it again.
            for (PVOID data = RtlEnumerateGenericTableWithoutSplayingAvl(classes, &position); data != nullptr;
                 data = RtlEnumerateGenericTableWithoutSplayingAvl(classes, &position)) {
                auto *other = static_cast<COMPONENT_CLASS_ENTRY *>(data);
                if (other->Module == module) {
                    other->Module = nullptr;
                }
            }
        }
        COMPONENT_CLASS_ENTRY key{first->ClassId, 0, nullptr};
        RtlDeleteElementGenericTableAvl(classes, &key);
    }
    ExFreePoolWithTag(context, QV_TAG_COMPONENT_MANAGER);
}

QV_HOT_PATH NTSTATUS ComponentManager::CreateInstance(ModuleHandle requester, ComponentContext *context, ULONG classId,
                                                      ULONG interfaceId, void **object)
{
    if ((classId & CLASS_ID_PRIVATE) != 0 && requester != m_Handle) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Request for interface 0x%x of the class 0x%x: Access denied.", interfaceId,
                 classId);
        return STATUS_ACCESS_DENIED;
    }
    // An object made without a context enables no class.
    if (context == nullptr) {
        return STATUS_NOINTERFACE;
    }
    const COMPONENT_CLASS_ENTRY *entry = FindClass(context, classId);
    if (entry == nullptr || entry->Module == nullptr) {
        return STATUS_NOINTERFACE;
    }
    return entry->Module->Create(entry->Module, context, entry->ClassIndex, interfaceId, object);
}
