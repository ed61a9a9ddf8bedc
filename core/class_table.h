#pragma once
// The class table of the ECB module: one row per creatable class with its id
// and factory, the catalogue of every class id the sensor knows, and the three
// factory patterns (plain, with Initialize, process-wide singleton).

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>

#include "core/object.h"
#include "runtime/sync/locks.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

// Builds an object of one class in a context. Success leaves one reference to
// the object's IObject in the out parameter (never null); failure leaves null.
using CLASS_FACTORY = NTSTATUS (*)(ComponentContext *context, IObject **object);

// A row of the class table. The class id sits in the low half, the high half
// is 0. The row number is the class index a component context stores.
struct CLASS_TABLE_ENTRY {
    ULONG64 ClassId;
    CLASS_FACTORY Factory;
};

// The rows of the program's class table, in catalogue order. Each subsystem
// library exports its rows in a header of its own; the table that joins them
// is defined at program level (sensor/class_table.cpp), so a program or test
// that creates the component manager without a table of its own links it.
std::span<const CLASS_TABLE_ENTRY> GetClassTable();

// ---- Catalogue -------------------------------------------------------------

// How a class's factory is made.
enum class ClassFactoryKind : UCHAR {
    Own,                   // written with the class, in its subsystem
    Plain,                 // CreatePlain
    Initialize,            // CreateInitialized
    Singleton,             // CreateSingleton, with Initialize
    SingletonNoInitialize, // CreateSingleton, the class has no Initialize
};

struct CLASS_CATALOGUE_ENTRY {
    ULONG ClassId;
    const char *Name;
    UCHAR Subsystem; // the subsystem that defines the class
    ClassFactoryKind Kind;
};

// Every class of the sensor in class-table order. A class gets its row in the
// table (GetClassTable) once its subsystem is built; the rows keep this order.
// Kind is the pattern of the row's factory; the file hash enhancers
// (0x8000412, 0x800040E) also create their cache after Initialize.
inline constexpr CLASS_CATALOGUE_ENTRY ClassCatalogue[] = {
    {0x800003EA, "StorageManager", 3, ClassFactoryKind::Own},
    {0x3EB, "ConfigurationLoaderActor", 2, ClassFactoryKind::Own},
    {0x3EC, "EventBus", 2, ClassFactoryKind::Own},
    {0x3F9, "PopulateEvent", 2, ClassFactoryKind::Own},
    {0x3FC, "ErrorManager", 2, ClassFactoryKind::Own},
    {0x3EE, "Comms", 6, ClassFactoryKind::Own},
    {0x800003ED, "SituationalModel", 9, ClassFactoryKind::Own},
    {0x47E, "ISmQuery", 9, ClassFactoryKind::Own},
    {0x48A, "IndexRetrievalEngine", 9, ClassFactoryKind::Own},
    {0x3F3, "SmDispositionActor", 9, ClassFactoryKind::Initialize},
    {0x3FD, "UidState", 9, ClassFactoryKind::Own},
    {0x41B, "HwFeatureManager", 14, ClassFactoryKind::Own},
    {0x20003E9, "PassThroughFilter", 14, ClassFactoryKind::Own},
    {0x472, "CaptureProvisioningFilter", 2, ClassFactoryKind::Own},
    {0x44B, "CcPopulateCollection", 2, ClassFactoryKind::Plain},
    {0x487, "CcPopulateInterface", 2, ClassFactoryKind::Plain},
    {0x40D, "TagSet", 9, ClassFactoryKind::Own},
    {0x3F0, "SslSocket", 6, ClassFactoryKind::Initialize},
    {0x3EF, "TcpSocket", 6, ClassFactoryKind::Initialize},
    {0x40E, "ChannelManager", 6, ClassFactoryKind::Singleton},
    {0x80003ED, "SMEnhancer", 9, ClassFactoryKind::Own},
    {0x3F4, "ResultSet", 9, ClassFactoryKind::Own},
    {0x4000426, "SensorUpdateActor", 3, ClassFactoryKind::Initialize},
    {0x4000466, "HostMigrationActor", 3, ClassFactoryKind::Singleton},
    {0x448, "ContextCollectionFormatFactory", 2, ClassFactoryKind::Own},
    {0x400044C, "EventFormatRegistrar", 2, ClassFactoryKind::Plain},
    {0x2000409, "TagFilter", 9, ClassFactoryKind::Own},
    {0x402, "CorrelatorManager", 10, ClassFactoryKind::Own},
    {0x4000422, "DynamicPatternActor", 10, ClassFactoryKind::Own},
    {0x4000443, "TagsConfigurationProcessor", 6, ClassFactoryKind::Plain},
    {0x460, "ModulePolicyManager", 9, ClassFactoryKind::Singleton},
    {0x452, "SessionBehaviorComposition", 10, ClassFactoryKind::Singleton},
    {0x43B, "ProcessBehaviorComposition", 10, ClassFactoryKind::Singleton},
    {0x2000412, "MessageFilter", 9, ClassFactoryKind::Plain},
    {0x40003FC, "LFOUploadActor", 6, ClassFactoryKind::Own},
    {0x40003EF, "LFODownloadActor", 6, ClassFactoryKind::Singleton},
    {0x411, "FileType", 11, ClassFactoryKind::Plain},
    {0x47F, "FileTypeToEventId", 11, ClassFactoryKind::Plain},
    {0x431, "GlobalPassiveQueue", 1, ClassFactoryKind::Singleton},
    {0x80003FC, "EventOriginEnhancer", 9, ClassFactoryKind::Initialize},
    {0x80003EA, "ConstantEnhancer", 2, ClassFactoryKind::Own},
    {0x80003EE, "EventTimestampEnhancer", 14, ClassFactoryKind::Own},
    {0x80003F3, "SyntheticPR2Actor", 10, ClassFactoryKind::Own},
    {0x45B, "BoundingManager", 9, ClassFactoryKind::Singleton},
    {0x4000458, "BoundingActor", 9, ClassFactoryKind::Initialize},
    {0x10000001, "MaxCountBounding", 9, ClassFactoryKind::Plain},
    {0x10000002, "RateLimitBounding", 9, ClassFactoryKind::Initialize},
    {0x10000003, "RateLimitWithDeduplicationBounding", 9, ClassFactoryKind::Initialize},
    {0x41D, "ChannelStatusActor", 6, ClassFactoryKind::Initialize},
    {0x47A, "BpfLoader", 4, ClassFactoryKind::Singleton},
    {0x480, "BpfSensor", 5, ClassFactoryKind::Singleton},
    {0x400042E, "HostnameActor", 6, ClassFactoryKind::Own},
    {0x400042C, "NetworkAwarenessActor", 12, ClassFactoryKind::Own},
    {0x1000401, "SecurityModuleEventSource", 12, ClassFactoryKind::Own},
    {0x40004BB, "LogonRecordMonitor", 15, ClassFactoryKind::Initialize},
    {0x1000438, "LogonFileWatcher", 15, ClassFactoryKind::Singleton},
    {0x40003EE, "ConfigurationLoadedActor", 14, ClassFactoryKind::Own},
    {0x4000450, "SystemCapacityActor", 14, ClassFactoryKind::Plain},
    {0x400043E, "CloudInstanceMetadataActor", 14, ClassFactoryKind::Own},
    {0x400045A, "DiskCapacityActor", 14, ClassFactoryKind::Initialize},
    {0x45D, "SystemInfo", 14, ClassFactoryKind::Singleton},
    {0x4F0, "SensorProcessInfo", 16, ClassFactoryKind::Singleton},
    {0x80003F2, "FormattedStringEnhancer", 10, ClassFactoryKind::Own},
    {0x433, "TestList", 1, ClassFactoryKind::Initialize},
    {0x45F, "SystemMeasurementSource", 14, ClassFactoryKind::Singleton},
    {0x43A, "RemoteResponseActor", 13, ClassFactoryKind::Singleton},
    {0x4000428, "StaticAnalysisActor", 13, ClassFactoryKind::Singleton},
    {0x40004E1, "MigoTemplateEngine", 8, ClassFactoryKind::Singleton},
    {0x2000414, "MigoTemplateFilter", 8, ClassFactoryKind::Initialize},
    {0x4F3, "BeaconLogWriter", 13, ClassFactoryKind::Singleton},
    {0x40003FF, "UserIdentityActor", 15, ClassFactoryKind::Initialize},
    {0x4000459, "ResourceUtilizationActor", 16, ClassFactoryKind::Initialize},
    {0x80003E9, "StringDfaEnhancer", 10, ClassFactoryKind::Own},
    {0x4000435, "CriticalEnvironmentVariableActor", 14, ClassFactoryKind::Initialize},
    {0x4000414, "KillProcessActor", 13, ClassFactoryKind::Initialize},
    {0x80003FE, "StringSubstitutionEnhancer", 10, ClassFactoryKind::Initialize},
    {0x8000412, "FileHashEnhancer", 11, ClassFactoryKind::Initialize},
    {0x800040E, "FileHashEnhancer", 11, ClassFactoryKind::Initialize},
    {0x400044D, "SystemTagActor", 9, ClassFactoryKind::Singleton},
    {0x46D, "FimActor", 11, ClassFactoryKind::Singleton},
    {0x40004ED, "FimContentChangeTracker", 11, ClassFactoryKind::Singleton},
    {0x800040F, "FimFCMEnhancer", 11, ClassFactoryKind::Initialize},
    {0x4000461, "TelemetryReporter", 16, ClassFactoryKind::Initialize},
    {0x4000447, "GlintwardActor", 23, ClassFactoryKind::Initialize},
    {0x4000516, "VciChannelScanManager", 23, ClassFactoryKind::Initialize},
    {0x4000515, "EntityStateStore", 23, ClassFactoryKind::Singleton},
    {0x4BF, "VCIWorkQueue", 1, ClassFactoryKind::Singleton},
    {0x400045F, "VCIHostStateSyncActor", 23, ClassFactoryKind::Initialize},
    {0x40004B7, "GlintwardVCIActor", 23, ClassFactoryKind::Initialize},
    {0x40004DA, "VciChannelScanManager", 23, ClassFactoryKind::Initialize},
    {0x4000460, "EntityStateStore", 23, ClassFactoryKind::Singleton},
    {0x40004D5, "EntityStateStore", 23, ClassFactoryKind::Singleton},
    {0x474, "SandboxProvider", 13, ClassFactoryKind::Singleton},
    {0x80003EF, "TemplateDfaEnhancer", 10, ClassFactoryKind::Plain},
    {0x4000442, "TemplateDfaMatcherActor", 10, ClassFactoryKind::Plain},
    {0x40004D6, "IdleActor2", 14, ClassFactoryKind::Initialize},
    {0x400044B, "OciContainerInfoActor", 14, ClassFactoryKind::Initialize},
    {0x8000407, "EventSequenceEnhancer", 2, ClassFactoryKind::Plain},
    {0x4B1, "FileHasher", 11, ClassFactoryKind::Initialize},
    {0x4B5, "FileHashCache", 11, ClassFactoryKind::Singleton},
    {0x4B6, "FileHashCache", 11, ClassFactoryKind::Initialize},
    {0x44D, "FilePathExclusions", 11, ClassFactoryKind::Singleton},
    {0x48E, "ContainerBehaviorComposition", 10, ClassFactoryKind::Singleton},
    {0x8000406, "SessionBehaviorCompositionEnhancer", 10, ClassFactoryKind::Initialize},
    {0x80003F6, "ProcessBehaviorCompositionEnhancer", 10, ClassFactoryKind::Initialize},
    {0x40004E0, "ScriptScanActor", 10, ClassFactoryKind::Singleton},
    {0x4000432, "ScriptContentActor", 10, ClassFactoryKind::Initialize},
    {0x400041E, "DnsEventActor", 5, ClassFactoryKind::Initialize},
    {0x4000427, "QuarantineActor", 13, ClassFactoryKind::Own},
    {0x80003FF, "AllowlistingEnhancer", 8, ClassFactoryKind::Initialize},
    {0x417, "FirewallPolicyActor", 12, ClassFactoryKind::Singleton},
    {0x442, "NetworkRuleProxy", 12, ClassFactoryKind::Own},
    {0x4BC, "NetworkContainmentActor", 12, ClassFactoryKind::Singleton},
    {0x435, "FirewallManager", 12, ClassFactoryKind::Singleton},
    {0x40004EB, "SelfDiagnosticHandler", 16, ClassFactoryKind::Singleton},
    {0x80003EC, "EventUuidEnhancer", 2, ClassFactoryKind::Own},
    {0x4000469, "ShellCommandLineReconstructor", 10, ClassFactoryKind::Initialize},
    {0x40004EA, "PackageManagerActor", 18, ClassFactoryKind::Initialize},
    {0x4000444, "EndpointQueryActor", 13, ClassFactoryKind::Singleton},
    {0x4000493, "PelmCollectionActor", 13, ClassFactoryKind::Singleton},
    {0x40004AE, "PelmCollectionLfoRequestActor", 13, ClassFactoryKind::Singleton},
    {0x400049A, "LogCollectorManager", 18, ClassFactoryKind::Initialize},
    {0x467, "LogCollectorLauncher", 18, ClassFactoryKind::Initialize},
    {0x4F1, "ThrowEvent", 14, ClassFactoryKind::Singleton},
    {0x40004DB, "FileStaticIndicatorCachePruneActor", 14, ClassFactoryKind::Initialize},
    {0x4F4, "EventSourceDiagnostic", 16, ClassFactoryKind::Singleton},
    {0x4F5, "DiagnosticTriggerRunner", 16, ClassFactoryKind::Singleton},
    {0x8000411, "TagCollectionUnionEnhancer", 9, ClassFactoryKind::Plain},
    {0x400048D, "UprobeManager", 4, ClassFactoryKind::Initialize},
    {0x400048C, "InboundHttpParsingActor", 6, ClassFactoryKind::Initialize},
    {0x429, "FlowModule", 12, ClassFactoryKind::Singleton},
    {0x436, "SarnelExtensionManager", 13, ClassFactoryKind::Singleton},
    {0x4000490, "FlowTransmissionReporter", 12, ClassFactoryKind::Singleton},
    {0x439, "IdleEventSource", 2, ClassFactoryKind::SingletonNoInitialize},
    {0x40004DF, "XvbScannerActor", 18, ClassFactoryKind::Singleton},
    {0x40004A1, "SyntheticVolumeMountedActor", 14, ClassFactoryKind::Initialize},
    {0x400048A, "RecoveryActionActor", 13, ClassFactoryKind::Initialize},
    {0x437, "UserInfoResolver", 15, ClassFactoryKind::Singleton},
    {0x4000492, "UserGroupVisibilityActor", 15, ClassFactoryKind::Initialize},
    {0x8000440, "LFODownloadServerInfoEnhancer", 6, ClassFactoryKind::Initialize},
    {0x400046F, "FirewallLogger", 12, ClassFactoryKind::Initialize},
    {0x8000441, "ConfigurationStateMapEnhancer", 2, ClassFactoryKind::Initialize},
    {0x4000499, "TemplateTelemetryActor", 10, ClassFactoryKind::Singleton},
    {0x40010B3, "SystemdServiceActor", 17, ClassFactoryKind::Initialize},
    {0x8000442, "EntropyEnhancer", 10, ClassFactoryKind::Initialize},
    {0x40010B4, "PersistenceFileCache", 11, ClassFactoryKind::Initialize},
    {0x469, "InstallationTypeTelemetryActor", 14, ClassFactoryKind::Singleton},
    {0x400049C, "LinkedAidActor", 6, ClassFactoryKind::Initialize},
    {0x4000484, "SensorHealthReporter", 16, ClassFactoryKind::Initialize},
    {0x491, "K8sResourceWatcherActor", 14, ClassFactoryKind::Singleton},
    {0x4000402, "AbnormalTerminationNotificationActor", 14, ClassFactoryKind::Plain},
    {0x4000496, "IdleActor", 14, ClassFactoryKind::SingletonNoInitialize},
    {0x490, "BpfNetContainManager", 12, ClassFactoryKind::Initialize},
    {0x450, "KernelModuleManager", 24, ClassFactoryKind::Own},
    {0x41F, "BusBridge", 24, ClassFactoryKind::Singleton},
    {0x4BA, "ProcfsContainmentBackend", 24, ClassFactoryKind::Singleton},
    {0x4F6, "VciEntityKinds", 20, ClassFactoryKind::Own},
    {0x40010C1, "EventTimerSource", 2, ClassFactoryKind::Singleton},
    {0x40010C2, "FimRuleMatchedRelay", 11, ClassFactoryKind::Plain},
};
inline constexpr size_t ClassCatalogueCount = sizeof(ClassCatalogue) / sizeof(ClassCatalogue[0]);

// The catalogue entry of a class id, or null.
constexpr const CLASS_CATALOGUE_ENTRY *FindCatalogueEntry(ULONG classId)
{
    for (const auto &entry : ClassCatalogue) {
        if (entry.ClassId == classId) {
            return &entry;
        }
    }
    return nullptr;
}

// Whether every row names a catalogue class with a factory, no class twice,
// and the rows follow the catalogue's order.
constexpr bool IsClassTableInCatalogueOrder(std::span<const CLASS_TABLE_ENTRY> rows)
{
    size_t next = 0;
    for (const auto &row : rows) {
        // Sanitizer builds keep null checks, which a constant evaluation cannot
        // fold; the run-time check of the table covers the factory there.
        if ((!std::is_constant_evaluated() && row.Factory == nullptr) || row.ClassId > 0xFFFFFFFFull) {
            return false;
        }
        while (next < ClassCatalogueCount && ClassCatalogue[next].ClassId != row.ClassId) {
            ++next;
        }
        if (next == ClassCatalogueCount) {
            return false;
        }
        ++next;
    }
    return true;
}

// The position of a class id in the catalogue, ClassCatalogueCount when absent.
constexpr size_t CatalogueIndex(ULONG64 classId)
{
    for (size_t i = 0; i < ClassCatalogueCount; ++i) {
        if (ClassCatalogue[i].ClassId == classId) {
            return i;
        }
    }
    return ClassCatalogueCount;
}

// Joins the row arrays of several subsystems into one table in catalogue
// order (a row unknown to the catalogue goes last, where
// IsClassTableInCatalogueOrder refuses it).
template <size_t... Counts>
consteval std::array<CLASS_TABLE_ENTRY, (Counts + ...)> JoinClassRows(const CLASS_TABLE_ENTRY (&...rows)[Counts])
{
    std::array<CLASS_TABLE_ENTRY, (Counts + ...)> joined{};
    size_t count = 0;
    (
        [&] {
            for (const CLASS_TABLE_ENTRY &row : rows) {
                joined[count++] = row;
            }
        }(),
        ...);
    // Insertion sort by catalogue position, each row's looked up once: stable,
    // and cheap enough for every compiler's constant-evaluation limit.
    std::array<size_t, (Counts + ...)> positions{};
    for (size_t i = 0; i < count; ++i) {
        positions[i] = CatalogueIndex(joined[i].ClassId);
    }
    for (size_t i = 1; i < count; ++i) {
        const CLASS_TABLE_ENTRY row = joined[i];
        const size_t position = positions[i];
        size_t j = i;
        while (j > 0 && positions[j - 1] > position) {
            joined[j] = joined[j - 1];
            positions[j] = positions[j - 1];
            --j;
        }
        joined[j] = row;
        positions[j] = position;
    }
    return joined;
}

// ---- Factory patterns ------------------------------------------------------
//
// Each pattern constructs T(context, Args...) in a pool block of tag index
// QV_TAG_OBJECT; Args are the row's fixed constructor arguments after the
// context (an own class id, for instance).

template <typename T>
concept HasInitialize = requires(T &object) {
    { object.Initialize() } -> std::convertible_to<NTSTATUS>;
};

// Construction only.
template <typename T, auto... Args>
NTSTATUS CreatePlain(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    T *instance = new (QvNonPaged, QV_TAG_OBJECT) T(context, Args...);
    if (instance == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = static_cast<IObject *>(instance);
    return STATUS_SUCCESS;
}

// Construction, then Initialize: a failure destroys the object; a positive
// status comes back with the object.
template <typename T, auto... Args>
    requires HasInitialize<T>
NTSTATUS CreateInitialized(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    T *instance = new (QvNonPaged, QV_TAG_OBJECT) T(context, Args...);
    if (instance == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = instance->Initialize();
    if (!NT_SUCCESS(status)) {
        static_cast<IObject *>(instance)->Release();
        return status;
    }
    *object = static_cast<IObject *>(instance);
    return status;
}

// The process-wide instance slot of one singleton class. It holds no
// reference: the instance's destructor empties it. Its lock is made on first
// use and lives for the whole process, so releases during exit stay safe.
class InstanceSlot {
public:
    InstanceSlot() noexcept = default;
    InstanceSlot(const InstanceSlot &) = delete;
    InstanceSlot &operator=(const InstanceSlot &) = delete;

    // STATUS_INSUFFICIENT_RESOURCES when the lock cannot be made (retried on
    // the next call). The owner may take it again.
    NTSTATUS Lock();
    void Unlock() { m_Lock.Release(); }

    // Under the lock: a new reference to the held instance's IObject, or null
    // when the slot is empty or its instance is already being destroyed.
    IObject *TakeLiveInstance();
    // Under the lock.
    void Set(ObjectBase *instance, IObject *object);
    // Empties the slot when it still names the instance (takes the lock).
    void Clear(ObjectBase *instance);

    ObjectBase *Instance() const { return m_Instance; }

private:
    ObjectBase *m_Instance = nullptr;
    IObject *m_Object = nullptr;
    std::atomic<ULONG> m_LockState{0};
    RecursiveMutex m_Lock;
};

// One slot per class and class id (a class may be a singleton under several ids).
template <typename T, ULONG ClassId>
InstanceSlot &SingletonSlot()
{
    alignas(InstanceSlot) static unsigned char storage[sizeof(InstanceSlot)];
    static InstanceSlot *slot = new (static_cast<void *>(storage)) InstanceSlot();
    return *slot;
}

// The object a singleton factory builds: the class itself plus the step that
// empties its slot, taken first in destruction while the object is whole.
template <typename T, ULONG ClassId>
class SingletonInstance final : public T {
public:
    template <typename... A>
    explicit SingletonInstance(A... arguments) : T(arguments...)
    {
    }
    ~SingletonInstance() override { SingletonSlot<T, ClassId>().Clear(static_cast<ObjectBase *>(this)); }
};

// One instance shared by every context; it keeps the context of the request
// that built it. A held instance is handed out with a new reference; an empty
// slot, or one whose instance is in its last Release, gets a new instance.
// Initialize (when T has one) must give exactly 0: anything else destroys the
// instance and empties the slot; a positive status is turned into
// STATUS_UNSUCCESSFUL so that no request succeeds without an object.
// The slot lock is held while the instance is built and initialised, so two
// first requests never build two instances; a singleton's Initialize may ask
// for its own class again on the same thread and gets the instance being built.
template <typename T, ULONG ClassId, auto... Args>
NTSTATUS CreateSingleton(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    InstanceSlot &slot = SingletonSlot<T, ClassId>();
    NTSTATUS status = slot.Lock();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (IObject *existing = slot.TakeLiveInstance()) {
        slot.Unlock();
        *object = existing;
        return STATUS_SUCCESS;
    }
    auto *instance = new (QvNonPaged, QV_TAG_OBJECT) SingletonInstance<T, ClassId>(context, Args...);
    if (instance == nullptr) {
        slot.Set(nullptr, nullptr);
        slot.Unlock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IObject *view = static_cast<IObject *>(instance);
    slot.Set(static_cast<ObjectBase *>(instance), view);
    if constexpr (HasInitialize<T>) {
        status = instance->Initialize();
        if (status != STATUS_SUCCESS) {
            // Emptied before the release, which runs outside the lock: the
            // destructor may wait for threads that are asking for this class.
            slot.Set(nullptr, nullptr);
            slot.Unlock();
            view->Release();
            if (NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Initialize of singleton class 0x%x returned %!STATUS!", ClassId, status);
                status = STATUS_UNSUCCESSFUL;
            }
            return status;
        }
    }
    slot.Unlock();
    *object = view;
    return STATUS_SUCCESS;
}
