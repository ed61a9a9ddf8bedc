#include "core/class_table.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/dns_event_actor.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/uprobes/uprobe_manager.h"
#include "cloud/actors/cloud_actors.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channel_status.h"
#include "cloud/inbound_http/inbound_http_actor.h"
#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/lfo/lfo_upload_actor.h"
#include "cloud/link/comms_factory.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/net/tcp_socket.h"
#include "companions/logcollector/logcollector_manager.h"
#include "companions/packages/package_manager.h"
#include "companions/scanner/network_scan_actor.h"
#include "core/collections/cc_event_formats.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interface_view.h"
#include "core/collections/cc_populate.h"
#include "core/component_manager.h"
#include "core/config_manager.h"
#include "core/enhancers/capture_filter.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_timer.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "dbus/systemd/systemd_classes.h"
#include "detect/behaviour/composition_enhancers.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/session_composition.h"
#include "detect/behaviour/shell_reconstructor.h"
#include "detect/bounding/bounding.h"
#include "detect/correlator/correlator_manager.h"
#include "detect/enhancers/enhancers_classes.h"
#include "detect/filters/message_filter.h"
#include "detect/filters/module_policy_manager.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_disposition_actor.h"
#include "detect/model/sm_enhancer.h"
#include "detect/model/synthetic_pr2_actor.h"
#include "detect/model/system_tag_actor.h"
#include "detect/model/tag_filter.h"
#include "detect/model/uid_state.h"
#include "detect/rules/allowlisting_enhancer.h"
#include "detect/scripts/scripts_classes.h"
#include "detect/templates/templates_classes.h"
#include "files/exclusions/file_path_exclusions.h"
#include "files/fim/fim_actor.h"
#include "files/hashing/file_hash_cache.h"
#include "files/hashing/file_hash_enhancer.h"
#include "files/hashing/file_hasher.h"
#include "files/persistence/persistence_file_cache.h"
#include "files/tracking/fim_content_tracker.h"
#include "files/type/file_type.h"
#include "health/diagnostics/diagnostics_classes.h"
#include "health/health_classes.h"
#include "health/telemetry_reporter.h"
#include "inventory/actors/actors_classes.h"
#include "inventory/actors/entity_batches.h"
#include "inventory/actors/entity_state_store.h"
#include "inventory/interpreter/entity_interfaces.h"
#include "inventory/packages/glintward_actor.h"
#include "network/containment/netcontain_actor.h"
#include "network/containment/rule_proxy.h"
#include "network/firewall/firewall_logger.h"
#include "network/policy/network_policy.h"
#include "network/visibility/flow_module.h"
#include "network/visibility/flow_reporter.h"
#include "network/visibility/network_awareness.h"
#include "network/visibility/route_netlink_source.h"
#include "response/actions/kill_process_actor.h"
#include "response/actions/recovery_action_actor.h"
#include "response/analysis/static_analysis_actor.h"
#include "response/collection/collection_actor.h"
#include "response/collection/query_actor.h"
#include "response/extensions/extension_manager.h"
#include "response/quarantine/lfo_quarantine.h"
#include "response/quarantine/quarantine_actor.h"
#include "response/remote/remote_response_actor.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/sync/event.h"
#include "runtime/sync/thread.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"
#include "sensor/migration/migration_classes.h"
#include "visibility/containers/containers_classes.h"
#include "visibility/host/host_classes.h"
#include "visibility/k8s/k8s_classes.h"
#include "visibility/metadata/metadata_classes.h"
#include "visibility/users/users_classes.h"

namespace {

// ---- Catalogue and table -------------------------------------------------

TEST(ClassCatalogueTest, EveryIdNamesOneClass)
{
    for (const auto &entry : ClassCatalogue) {
        SCOPED_TRACE(entry.Name);
        // A second row with the same id would shadow this one in every lookup.
        // (Names may repeat: one class can serve under several ids.)
        EXPECT_EQ(FindCatalogueEntry(entry.ClassId), &entry);
        ASSERT_NE(entry.Name, nullptr);
        EXPECT_NE(entry.Name[0], '\0');
        EXPECT_GE(entry.Subsystem, 1);
        EXPECT_LE(entry.Subsystem, 25);
    }
    EXPECT_EQ(FindCatalogueEntry(0x12345), nullptr);
}

// The ids the code creates its classes by are the catalogue's ids of those
// classes: a mistyped constant would give a row another class's id.
TEST(ClassCatalogueTest, ProgramTableRowsAreTheClassesTheirIdsName)
{
#define CLASS_ROW(name) std::pair<ULONG, const char *>(CLID_##name, #name)
#define CLASS_ROW_AS(constant, name) std::pair<ULONG, const char *>(CLID_##constant, name)
    const std::pair<ULONG, const char *> named[] = {
        CLASS_ROW(ConfigurationLoaderActor),
        CLASS_ROW(EventBus),
        CLASS_ROW(PopulateEvent),
        CLASS_ROW(ErrorManager),
        CLASS_ROW(Comms),
        CLASS_ROW(SituationalModel),
        CLASS_ROW_AS(SmQuery, "ISmQuery"),
        CLASS_ROW(IndexRetrievalEngine),
        CLASS_ROW(SmDispositionActor),
        CLASS_ROW(UidState),
        CLASS_ROW(HwFeatureManager),
        CLASS_ROW_AS(TimestampEnhancer, "EventTimestampEnhancer"),
        CLASS_ROW(SystemInfo),
        CLASS_ROW(SensorProcessInfo),
        CLASS_ROW(SystemMeasurementSource),
        CLASS_ROW(SystemCapacityActor),
        CLASS_ROW(DiskCapacityActor),
        CLASS_ROW(AbnormalTerminationNotificationActor),
        CLASS_ROW(CriticalEnvironmentVariableActor),
        CLASS_ROW(IdleActor),
        CLASS_ROW(IdleActor2),
        CLASS_ROW_AS(PassAllEventFilter, "PassThroughFilter"),
        CLASS_ROW(FileStaticIndicatorCachePruneActor),
        CLASS_ROW(SyntheticVolumeMountedActor),
        CLASS_ROW(ConfigurationLoadedActor),
        CLASS_ROW_AS(FlowVisibility, "InstallationTypeTelemetryActor"),
        CLASS_ROW(CaptureProvisioningFilter),
        CLASS_ROW(CcPopulateCollection),
        CLASS_ROW(CcPopulateInterface),
        CLASS_ROW(TagSet),
        CLASS_ROW(SMEnhancer),
        CLASS_ROW(ResultSet),
        CLASS_ROW(TagFilter),
        CLASS_ROW(SyntheticPR2Actor),
        CLASS_ROW(SslSocket),
        CLASS_ROW(TcpSocket),
        CLASS_ROW(ChannelManager),
        CLASS_ROW(ContextCollectionFormatFactory),
        CLASS_ROW(EventFormatRegistrar),
        CLASS_ROW(TagsConfigurationProcessor),
        CLASS_ROW(LFOUploadActor),
        CLASS_ROW(LFODownloadActor),
        CLASS_ROW_AS(WorkQueuePassive, "GlobalPassiveQueue"),
        CLASS_ROW(ConstantEnhancer),
        CLASS_ROW(ChannelStatusActor),
        CLASS_ROW(BpfLoader),
        CLASS_ROW(BpfSensor),
        CLASS_ROW(HostnameActor),
        CLASS_ROW(TestList),
        CLASS_ROW(SystemTagActor),
        CLASS_ROW(VCIWorkQueue),
        CLASS_ROW(EventSequenceEnhancer),
        CLASS_ROW(DnsEventActor),
        CLASS_ROW(EventUuidEnhancer),
        CLASS_ROW(ThrowEvent),
        CLASS_ROW(EventTimerSource),
        CLASS_ROW_AS(UprobeManagerActor, "UprobeManager"),
        CLASS_ROW(InboundHttpParsingActor),
        CLASS_ROW(LFODownloadServerInfoEnhancer),
        CLASS_ROW(ConfigurationStateMapEnhancer),
        CLASS_ROW(LinkedAidActor),
        CLASS_ROW(NetworkRuleProxy),
        CLASS_ROW_AS(NetworkPolicyManager, "FirewallPolicyActor"),
        CLASS_ROW(NetworkContainmentActor),
        CLASS_ROW(BpfNetContainManager),
        CLASS_ROW(NetworkAwarenessActor),
        CLASS_ROW(SecurityModuleEventSource),
        CLASS_ROW(FlowModule),
        CLASS_ROW(FlowTransmissionReporter),
        CLASS_ROW(SandboxProvider),
        CLASS_ROW(SarnelExtensionManager),
        CLASS_ROW(LogonRecordMonitor),
        CLASS_ROW(LogonFileWatcher),
        CLASS_ROW(UserIdentityActor),
        CLASS_ROW(ResourceUtilizationActor),
        CLASS_ROW(UserInfoResolver),
        CLASS_ROW(UserGroupVisibilityActor),
        CLASS_ROW(PackageManagerActor),
        CLASS_ROW(SystemdServiceActor),
        CLASS_ROW_AS(FirewallManagerClass, "FirewallManager"),
        CLASS_ROW(FirewallLogger),
        CLASS_ROW(OciContainerInfoActor),
        CLASS_ROW(CloudInstanceMetadataActor),
        CLASS_ROW(K8sResourceWatcherActor),
        CLASS_ROW(KillProcessActor),
        CLASS_ROW(RecoveryActionActor),
        CLASS_ROW(RemoteResponseActor),
        CLASS_ROW(QuarantineActor),
        CLASS_ROW(TelemetryReporter),
        CLASS_ROW(FileHasher),
        CLASS_ROW_AS(ProcessFileHashCache, "FileHashCache"),
        CLASS_ROW(FileHashCache),
        CLASS_ROW(FileHashEnhancer),
        CLASS_ROW_AS(PrivateFileHashEnhancer, "FileHashEnhancer"),
        CLASS_ROW(FileType),
        CLASS_ROW(FileTypeToEventId),
        CLASS_ROW(FilePathExclusions),
        CLASS_ROW(PersistenceFileCache),
        CLASS_ROW(FimActor),
        CLASS_ROW(FimContentChangeTracker),
        CLASS_ROW(FimFCMEnhancer),
        CLASS_ROW(FimRuleMatchedRelay),
        CLASS_ROW(StaticAnalysisActor),
        CLASS_ROW(EndpointQueryActor),
        CLASS_ROW(PelmCollectionActor),
        CLASS_ROW(PelmCollectionLfoRequestActor),
        CLASS_ROW(EventOriginEnhancer),
        CLASS_ROW(BoundingManager),
        CLASS_ROW(BoundingActor),
        CLASS_ROW(MaxCountBounding),
        CLASS_ROW(RateLimitBounding),
        CLASS_ROW(RateLimitWithDeduplicationBounding),
        CLASS_ROW(LogCollectorManager),
        CLASS_ROW(LogCollectorLauncher),
        CLASS_ROW(XvbScannerActor),
        CLASS_ROW(SensorUpdateActor),
        CLASS_ROW(HostMigrationActor),
        std::pair<ULONG, const char *>(VCI::CLID_VciEntityKinds, "VciEntityKinds"),
        std::pair<ULONG, const char *>(VCI::CLID_GlintwardActor, "GlintwardActor"),
        std::pair<ULONG, const char *>(VCI::CLID_EntityStateStoreSource0, "EntityStateStore"),
        std::pair<ULONG, const char *>(VCI::CLID_EntityStateStoreSource1, "EntityStateStore"),
        std::pair<ULONG, const char *>(VCI::CLID_EntityStateStoreSource2, "EntityStateStore"),
        std::pair<ULONG, const char *>(VCI::CLID_VCIHostStateSyncActor, "VCIHostStateSyncActor"),
        CLASS_ROW(SensorHealthReporter),
        CLASS_ROW(SelfDiagnosticHandler),
        CLASS_ROW(EventSourceDiagnostic),
        CLASS_ROW(DiagnosticTriggerRunner),
        CLASS_ROW(SessionBehaviorComposition),
        CLASS_ROW(ProcessBehaviorComposition),
        CLASS_ROW(ContainerBehaviorComposition),
        CLASS_ROW(SessionBehaviorCompositionEnhancer),
        CLASS_ROW(ProcessBehaviorCompositionEnhancer),
        CLASS_ROW(ShellCommandLineReconstructor),
        CLASS_ROW(CorrelatorManager),
        CLASS_ROW(ModulePolicyManager),
        CLASS_ROW(MessageFilter),
        CLASS_ROW(AllowlistingEnhancer),
        CLASS_ROW(MigoTemplateEngine),
        CLASS_ROW(MigoTemplateFilter),
        CLASS_ROW(TemplateTelemetryActor),
        CLASS_ROW(FormattedStringEnhancer),
        CLASS_ROW(StringDfaEnhancer),
        CLASS_ROW(StringSubstitutionEnhancer),
        CLASS_ROW(TemplateDfaEnhancer),
        CLASS_ROW(TemplateDfaMatcherActor),
        CLASS_ROW(EntropyEnhancer),
        CLASS_ROW(TagCollectionUnionEnhancer),
        CLASS_ROW(DynamicPatternActor),
        CLASS_ROW(ScriptScanActor),
        CLASS_ROW(ScriptContentActor),
        std::pair<ULONG, const char *>(VCI::CLID_GlintwardVCIActor, "GlintwardVCIActor"),
        std::pair<ULONG, const char *>(VCI::CLID_VciChannelScanManager905, "VciChannelScanManager"),
        std::pair<ULONG, const char *>(VCI::CLID_VciChannelScanManager1311, "VciChannelScanManager"),
    };
#undef CLASS_ROW
#undef CLASS_ROW_AS
    for (const auto &[id, name] : named) {
        const CLASS_CATALOGUE_ENTRY *entry = FindCatalogueEntry(id);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_STREQ(entry->Name, name);
    }

    const auto table = GetClassTable();
    ASSERT_FALSE(table.empty());
    // The build-time check cannot see null factories in sanitizer builds.
    EXPECT_TRUE(IsClassTableInCatalogueOrder(table));
    for (const CLASS_TABLE_ENTRY &row : table) {
        EXPECT_NE(row.Factory, nullptr) << std::hex << row.ClassId;
        const bool named_row = std::any_of(std::begin(named), std::end(named), [&](const auto &pair) {
            return pair.first == row.ClassId;
        });
        const CLASS_CATALOGUE_ENTRY *entry = FindCatalogueEntry(static_cast<ULONG>(row.ClassId));
        ASSERT_NE(entry, nullptr);
        // Rows without a constant are the one refusing row of the storage manager.
        EXPECT_TRUE(named_row || std::string(entry->Name) == "StorageManager") << entry->Name;
    }
}

// Services that live above their users reach them through the rows of the
// programs' table: the upload actor's row reads quarantined copies through
// the store, and the eBPF build's link runs no kernel path.
TEST(ClassCatalogueTest, ProgramTableRowsHandDownTheServicesFromAbove)
{
    const auto factoryOf = [](ULONG classId) -> CLASS_FACTORY {
        for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
            if (row.ClassId == classId) {
                return row.Factory;
            }
        }
        return nullptr;
    };
    EXPECT_EQ(factoryOf(CLID_LFOUploadActor), &CreateLfoUploadActorOver<CreateLfoQuarantine>);
    EXPECT_EQ(factoryOf(CLID_Comms), &CreateCommsInstance);
}

NTSTATUS DummyFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_UNSUCCESSFUL;
}

TEST(ClassCatalogueTest, OrderCheckCatchesBadRows)
{
    struct Case {
        const char *Label;
        std::vector<CLASS_TABLE_ENTRY> Rows;
        bool Valid;
    };
    const std::vector<Case> cases = {
        {"Empty", {}, true},
        {"InOrderWithGaps", {{0x3EC, DummyFactory}, {0x431, DummyFactory}, {0x490, DummyFactory}}, true},
        {"OutOfOrder", {{0x431, DummyFactory}, {0x3EC, DummyFactory}}, false},
        {"Twice", {{0x431, DummyFactory}, {0x431, DummyFactory}}, false},
        {"NotInCatalogue", {{0x431, DummyFactory}, {0x12345, DummyFactory}}, false},
        {"HighHalfSet", {{0x100000431ull, DummyFactory}}, false},
        {"NoFactory", {{0x431, nullptr}}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsClassTableInCatalogueOrder(c.Rows), c.Valid) << c.Label;
    }
}

// ---- Factory patterns ----------------------------------------------------

struct Counters {
    std::atomic<int> Built{0};
    std::atomic<int> Destroyed{0};
    int Alive() const { return Built - Destroyed; }
};

// A component whose Initialize result the test sets; Tag tells instances apart.
template <int Id>
class Component : public ObjectBase, public IObject {
public:
    explicit Component(ComponentContext *context, ULONG extra = 0) : ObjectBase(context), m_Extra(extra)
    {
        m_Serial = ++s_Counters.Built;
    }
    ~Component() override { ++s_Counters.Destroyed; }
    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        return RefuseInterface(object);
    }

    static inline Counters s_Counters;
    int m_Serial = 0;
    ULONG m_Extra;
};

template <int Id>
class Initialized : public Component<Id> {
public:
    using Component<Id>::Component;
    NTSTATUS Initialize()
    {
        ++s_Initialized;
        return s_Result;
    }
    static inline NTSTATUS s_Result = STATUS_SUCCESS;
    static inline int s_Initialized = 0;
};

// Fresh counters for a test (tests may run repeatedly in one process).
template <typename T>
void Reset()
{
    T::s_Counters.Built = 0;
    T::s_Counters.Destroyed = 0;
    if constexpr (HasInitialize<T>) {
        T::s_Result = STATUS_SUCCESS;
        T::s_Initialized = 0;
    }
}

template <typename T>
T *As(IObject *object)
{
    return dynamic_cast<T *>(object);
}

ComponentContext *FakeContext(int n)
{
    alignas(ComponentContext) static unsigned char storage[4][sizeof(ComponentContext)];
    return reinterpret_cast<ComponentContext *>(storage[n]);
}

TEST(FactoryTest, PlainFactoryBuildsInTheObjectPool)
{
    using T = Component<1>;
    Reset<T>();
    IObject *object = nullptr;
    ASSERT_EQ((CreatePlain<T>(FakeContext(0), &object)), STATUS_SUCCESS);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(QvGetPoolHeader(dynamic_cast<void *>(object))->TagIndex, QV_TAG_OBJECT);
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_EQ(object->GetContext(), FakeContext(0));
    EXPECT_EQ(object->Release(), 0u);

    // Fixed constructor arguments follow the context.
    ASSERT_EQ((CreatePlain<T, 0x4000515u>(nullptr, &object)), STATUS_SUCCESS);
    EXPECT_EQ(As<T>(object)->m_Extra, 0x4000515u);
    object->Release();
    EXPECT_EQ(T::s_Counters.Alive(), 0);
}

TEST(FactoryTest, InitializeFailureDestroysAndPositiveStatusKeeps)
{
    using T = Initialized<2>;
    Reset<T>();
    IObject *object = reinterpret_cast<IObject *>(&object);
    T::s_Result = QV_NTSTATUS(0xC0000055);
    EXPECT_EQ(CreateInitialized<T>(nullptr, &object), QV_NTSTATUS(0xC0000055));
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(T::s_Counters.Alive(), 0);

    T::s_Result = 1;
    ASSERT_EQ(CreateInitialized<T>(nullptr, &object), 1);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetRefCount(), 1u);
    object->Release();
    EXPECT_EQ(T::s_Counters.Alive(), 0);
    EXPECT_EQ(T::s_Initialized, 2);
}

template <typename T, ULONG ClassId>
ObjectBase *SlotOf()
{
    return SingletonSlot<T, ClassId>().Instance();
}

TEST(SingletonTest, SharedUntilTheLastReleaseThenBuiltAgain)
{
    using T = Initialized<3>;
    Reset<T>();
    constexpr ULONG kId = 0x40E;
    IObject *first = nullptr;
    IObject *second = nullptr;
    ASSERT_EQ((CreateSingleton<T, kId>(FakeContext(0), &first)), STATUS_SUCCESS);
    ASSERT_EQ((CreateSingleton<T, kId>(FakeContext(1), &second)), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetRefCount(), 2u);
    // The instance keeps the context of the request that built it.
    EXPECT_EQ(first->GetContext(), FakeContext(0));
    EXPECT_EQ(T::s_Initialized, 1);
    EXPECT_NE((SlotOf<T, kId>()), nullptr);
    const int firstSerial = As<T>(first)->m_Serial;

    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(T::s_Counters.Alive(), 0);
    EXPECT_EQ((SlotOf<T, kId>()), nullptr);

    ASSERT_EQ((CreateSingleton<T, kId>(FakeContext(1), &first)), STATUS_SUCCESS);
    EXPECT_NE(As<T>(first)->m_Serial, firstSerial);
    EXPECT_EQ(first->GetContext(), FakeContext(1));
    first->Release();
    EXPECT_EQ((SlotOf<T, kId>()), nullptr);
}

TEST(SingletonTest, EachClassIdHasItsOwnSlot)
{
    using T = Component<4>;
    Reset<T>();
    IObject *a = nullptr;
    IObject *b = nullptr;
    ASSERT_EQ((CreateSingleton<T, 0x40004D5, 0x40004D5u>(nullptr, &a)), STATUS_SUCCESS);
    ASSERT_EQ((CreateSingleton<T, 0x4000515, 0x4000515u>(nullptr, &b)), STATUS_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(As<T>(a)->m_Extra, 0x40004D5u);
    EXPECT_EQ(As<T>(b)->m_Extra, 0x4000515u);
    a->Release();
    EXPECT_EQ((SlotOf<T, 0x40004D5>()), nullptr);
    EXPECT_NE((SlotOf<T, 0x4000515>()), nullptr);
    b->Release();
    EXPECT_EQ((SlotOf<T, 0x4000515>()), nullptr);
    EXPECT_EQ(T::s_Counters.Alive(), 0);
}

TEST(SingletonTest, AnyInitializeResultButZeroFails)
{
    using T = Initialized<5>;
    Reset<T>();
    constexpr ULONG kId = 0x45B;
    struct Case {
        NTSTATUS Initialize;
        NTSTATUS Expected;
    };
    for (const Case &c : {Case{1, STATUS_UNSUCCESSFUL}, Case{QV_NTSTATUS(0xC0000055), QV_NTSTATUS(0xC0000055)}}) {
        qv::testing::TraceCapture capture;
        T::s_Result = c.Initialize;
        IObject *object = reinterpret_cast<IObject *>(&capture);
        EXPECT_EQ((CreateSingleton<T, kId>(nullptr, &object)), c.Expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(T::s_Counters.Alive(), 0);
        EXPECT_EQ((SlotOf<T, kId>()), nullptr);
        EXPECT_EQ(capture.Contains("Initialize of singleton class 0x45b returned"), c.Initialize > 0);
    }
    T::s_Result = STATUS_SUCCESS;
    IObject *object = nullptr;
    ASSERT_EQ((CreateSingleton<T, kId>(nullptr, &object)), STATUS_SUCCESS);
    object->Release();
}

// Asks for its own class while being initialised.
class SelfRequesting : public Component<6> {
public:
    using Component<6>::Component;
    NTSTATUS Initialize();
    IObject *m_Inner = nullptr;
    NTSTATUS m_InnerStatus = STATUS_UNSUCCESSFUL;
};

NTSTATUS SelfRequesting::Initialize()
{
    m_InnerStatus = CreateSingleton<SelfRequesting, 0x4F0>(nullptr, &m_Inner);
    return STATUS_SUCCESS;
}

TEST(SingletonTest, InitializeMayAskForItsOwnClass)
{
    SelfRequesting::s_Counters.Built = 0;
    SelfRequesting::s_Counters.Destroyed = 0;
    IObject *object = nullptr;
    ASSERT_EQ((CreateSingleton<SelfRequesting, 0x4F0>(nullptr, &object)), STATUS_SUCCESS);
    auto *self = As<SelfRequesting>(object);
    EXPECT_EQ(self->m_InnerStatus, STATUS_SUCCESS);
    EXPECT_EQ(self->m_Inner, object);
    EXPECT_EQ(object->GetRefCount(), 2u);
    self->m_Inner->Release();
    object->Release();
    EXPECT_EQ(SelfRequesting::s_Counters.Alive(), 0);
}

struct ReleaseRun {
    IObject *Object;
};

void ReleaseOnce(void *context)
{
    static_cast<ReleaseRun *>(context)->Object->Release();
}

TEST(SingletonTest, InstanceInItsLastReleaseIsNotHandedOut)
{
    using T = Component<7>;
    Reset<T>();
    constexpr ULONG kId = 0x437;
    IObject *dying = nullptr;
    ASSERT_EQ((CreateSingleton<T, kId>(nullptr, &dying)), STATUS_SUCCESS);
    ObjectBase *dyingBase = SlotOf<T, kId>();

    // With the slot held here, the releasing thread stops in the destructor
    // before it can empty the slot.
    InstanceSlot &slot = SingletonSlot<T, kId>();
    ASSERT_EQ(slot.Lock(), STATUS_SUCCESS);
    ReleaseRun run{dying};
    QV_THREAD releaser = 0;
    ASSERT_EQ(QvCreateThread(&releaser, "lastrel", nullptr, ReleaseOnce, &run), STATUS_SUCCESS);
    while (dyingBase->GetRefCount() != 0) {
        sched_yield();
    }
    EXPECT_EQ(slot.Instance(), dyingBase);

    IObject *fresh = nullptr;
    ASSERT_EQ((CreateSingleton<T, kId>(nullptr, &fresh)), STATUS_SUCCESS);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetRefCount(), 1u);
    EXPECT_EQ(T::s_Counters.Built, 2);
    slot.Unlock();
    QvWaitForThread(&releaser, nullptr);

    // The old instance's destructor left the new one in the slot.
    EXPECT_EQ(T::s_Counters.Alive(), 1);
    EXPECT_EQ(slot.Instance(), static_cast<ObjectBase *>(As<T>(fresh)));
    IObject *again = nullptr;
    ASSERT_EQ((CreateSingleton<T, kId>(nullptr, &again)), STATUS_SUCCESS);
    EXPECT_EQ(again, fresh);
    again->Release();
    fresh->Release();
    EXPECT_EQ(slot.Instance(), nullptr);
    EXPECT_EQ(T::s_Counters.Alive(), 0);
}

// ---- Concurrency ---------------------------------------------------------

constexpr int kThreads = 6;

using RaceType = Initialized<8>;
constexpr ULONG kRaceId = 0x46D;

struct FirstRequestRun {
    QV_EVENT Start;
    QV_EVENT AllHolding;
    std::atomic<int> Holding{0};
    IObject *Got[kThreads] = {};
    NTSTATUS Status[kThreads] = {};
    std::atomic<int> Next{0};
};

void RequestAndHold(void *context)
{
    auto *run = static_cast<FirstRequestRun *>(context);
    const int me = run->Next++;
    QvWaitForEvent(&run->Start, -1);
    run->Status[me] = CreateSingleton<RaceType, kRaceId>(nullptr, &run->Got[me]);
    if (++run->Holding == kThreads) {
        QvSetEvent(&run->AllHolding);
    }
    QvWaitForEvent(&run->AllHolding, -1);
}

TEST(SingletonConcurrencyTest, SimultaneousFirstRequestsShareOneInstance)
{
    Reset<RaceType>();
    FirstRequestRun run;
    ASSERT_EQ(QvInitializeEvent(&run.Start, TRUE, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(QvInitializeEvent(&run.AllHolding, TRUE, FALSE), STATUS_SUCCESS);
    QV_THREAD threads[kThreads] = {};
    for (auto &thread : threads) {
        ASSERT_EQ(QvCreateThread(&thread, "firstreq", nullptr, RequestAndHold, &run), STATUS_SUCCESS);
    }
    QvSetEvent(&run.Start);
    for (auto &thread : threads) {
        QvWaitForThread(&thread, nullptr);
    }
    QvDestroyEvent(&run.Start);
    QvDestroyEvent(&run.AllHolding);

    EXPECT_EQ(RaceType::s_Counters.Built, 1);
    EXPECT_EQ(RaceType::s_Initialized, 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(run.Status[i], STATUS_SUCCESS);
        EXPECT_EQ(run.Got[i], run.Got[0]);
    }
    EXPECT_EQ(run.Got[0]->GetRefCount(), static_cast<ULONG>(kThreads));
    for (IObject *object : run.Got) {
        object->Release();
    }
    EXPECT_EQ(RaceType::s_Counters.Alive(), 0);
    EXPECT_EQ((SlotOf<RaceType, kRaceId>()), nullptr);
}

// Churn through the component manager: singletons and plain objects built and
// released from several threads in one context.
using ChurnSingleton = Initialized<9>;
using ChurnPlain = Component<10>;
constexpr ULONG kChurnSingleton = 0x4F4;
constexpr ULONG kChurnPlain = 0x411;
const CLASS_TABLE_ENTRY kChurnTable[] = {
    {kChurnPlain, CreatePlain<ChurnPlain>},
    {kChurnSingleton, CreateSingleton<ChurnSingleton, kChurnSingleton>},
};

struct ChurnRun {
    ComponentContext *Context;
    QV_EVENT Start;
    std::atomic<int> Failures{0};
};

void Churn(void *context)
{
    auto *run = static_cast<ChurnRun *>(context);
    QvWaitForEvent(&run->Start, -1);
    for (int round = 0; round < 300; ++round) {
        void *single = nullptr;
        void *plain = nullptr;
        if (ComponentContextOps.CreateInstance(run->Context, kChurnSingleton, IID_IObject, &single) != STATUS_SUCCESS ||
            single == nullptr) {
            ++run->Failures;
            continue;
        }
        if (ComponentContextOps.CreateInstance(run->Context, kChurnPlain, IID_IObject, &plain) != STATUS_SUCCESS ||
            plain == nullptr) {
            ++run->Failures;
        } else {
            static_cast<IObject *>(plain)->Release();
        }
        // Often the last reference, so releases race with new requests.
        static_cast<IObject *>(single)->Release();
    }
}

TEST(SingletonConcurrencyTest, CreationAndReleaseFromManyThreadsThroughTheManager)
{
    Reset<ChurnSingleton>();
    Reset<ChurnPlain>();
    ModuleDescription description{};
    RtlInitString(&description.EcbModuleName, "sarnel-sensor");
    description.MaxModuleNameLength = 64;
    description.ClassTable = kChurnTable;
    IComponentManager *manager = nullptr;
    ModuleHandle handle = nullptr;
    ASSERT_EQ(ComponentManager::Create(&description, &manager, &handle), STATUS_SUCCESS);

    const ULONG classes[] = {kChurnSingleton, kChurnPlain};
    COMPONENT_MODULE_ENTRY entry{14, "sarnel-sensor", 1, "", 0, 0, 2, classes};
    SUB_CONFIG_MODULES modules{0, 1, &entry};
    ChurnRun run;
    ASSERT_EQ(manager->InitializeComponents(reinterpret_cast<const SubConfig *>(&modules), &run.Context),
              STATUS_SUCCESS);
    ASSERT_EQ(QvInitializeEvent(&run.Start, TRUE, FALSE), STATUS_SUCCESS);

    QV_THREAD threads[kThreads] = {};
    for (auto &thread : threads) {
        ASSERT_EQ(QvCreateThread(&thread, "churn", nullptr, Churn, &run), STATUS_SUCCESS);
    }
    QvSetEvent(&run.Start);
    for (auto &thread : threads) {
        QvWaitForThread(&thread, nullptr);
    }
    QvDestroyEvent(&run.Start);

    EXPECT_EQ(run.Failures, 0);
    EXPECT_EQ(ChurnSingleton::s_Counters.Alive(), 0);
    EXPECT_EQ(ChurnPlain::s_Counters.Alive(), 0);
    EXPECT_EQ(ChurnPlain::s_Counters.Built, kThreads * 300);
    EXPECT_EQ((SlotOf<ChurnSingleton, kChurnSingleton>()), nullptr);
    // Every instance built was initialised once.
    EXPECT_EQ(ChurnSingleton::s_Initialized, ChurnSingleton::s_Counters.Built.load());

    manager->UninitializeComponents(run.Context);
    EXPECT_EQ(manager->Release(), 0u);
}

} // namespace
