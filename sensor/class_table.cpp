// The programs' class table: the rows that each subsystem library exports,
// joined in catalogue order. A class joins when its subsystem is built, as a
// row in its library's row header naming its factory pattern, e.g.
//     {0x431, CreateSingleton<GlobalPassiveQueue, 0x431>},
//     {0x4000515, CreateSingleton<EntityStateStore, 0x4000515, 0x4000515u>},
// (the catalogue entry's Kind tells the pattern). Until then the class stays
// out and requests for it fail as a class the module does not implement.

#include "core/class_table.h"

#include "bpf/events/events_classes.h"
#include "bpf/loader/loader_classes.h"
#include "bpf/uprobes/uprobes_classes.h"
#include "cloud/actors/actors_classes.h"
#include "cloud/channels/channels_classes.h"
#include "cloud/inbound_http/inbound_http_classes.h"
#include "cloud/lfo/lfo_download_classes.h"
#include "cloud/lfo/lfo_upload_classes.h"
#include "cloud/link/link_classes.h"
#include "cloud/net/net_classes.h"
#include "companions/logcollector/logcollector_classes.h"
#include "companions/packages/packages_classes.h"
#include "companions/scanner/scanner_classes.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/enhancers/generic_enhancers_classes.h"
#include "dbus/systemd/systemd_classes.h"
#include "detect/behaviour/behaviour_classes.h"
#include "detect/bounding/bounding_classes.h"
#include "detect/correlator/correlator_classes.h"
#include "detect/enhancers/enhancers_classes.h"
#include "detect/filters/filters_classes.h"
#include "detect/model/model_classes.h"
#include "detect/rules/rules_classes.h"
#include "detect/scripts/scripts_classes.h"
#include "detect/templates/templates_classes.h"
#include "files/events/file_system_events.h"
#include "files/files_classes.h"
#include "files/fim/fim_processor.h"
#include "health/diagnostics/diagnostics_classes.h"
#include "health/health_classes.h"
#include "inventory/actors/actors_classes.h"
#include "inventory/actors/sync_classes.h"
#include "inventory/entities/entities_classes.h"
#include "inventory/packages/inventory_packages_classes.h"
#include "network/containment/netcontain_classes.h"
#include "network/firewall/firewall_classes.h"
#include "network/policy/containment_classes.h"
#include "network/visibility/visibility_classes.h"
#include "response/actions/actions_classes.h"
#include "response/analysis/analysis_classes.h"
#include "response/collection/collection_classes.h"
#include "response/extensions/extensions_classes.h"
#include "response/quarantine/lfo_quarantine.h"
#include "response/quarantine/quarantine_classes.h"
#include "response/remote/remote_classes.h"
#include "response/tasks/sandbox_classes.h"
#include "sensor/migration/migration_classes.h"
#include "sensor/stores/stores_classes.h"
#include "visibility/containers/containers_classes.h"
#include "visibility/host/host_classes.h"
#include "visibility/k8s/k8s_classes.h"
#include "visibility/metadata/metadata_classes.h"
#include "visibility/users/users_classes.h"

// The kernel-module build's table (qv_class_table_kernel) adds the back end's
// rows, and its cloud link runs the back end's kernel path.
#ifdef QV_KERNEL_MODULE_BUILD
#include "kmod/kernel_comms.h"
#include "kmod/kmod_classes.h"
#define QV_KMOD_CLASS_ROWS , KmodClassRows
#define QV_LINK_CLASS_ROWS LinkClassRowsWithKernelPath<MakeKernelCommsPath>
#else
#define QV_KMOD_CLASS_ROWS
#define QV_LINK_CLASS_ROWS LinkClassRows
#endif

namespace {

// What the eBPF sensor builds above its layer: the file-written events and
// the file-integrity processor.
constexpr BpfSensorServices kBpfSensorServices{CreateFileSystemEvents, CreateFimProcessor, DestroyFimProcessor};

constexpr auto kClassTable = JoinClassRows(
    StoresClassRows, CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, QV_LINK_CLASS_ROWS, ModelClassRows,
    HostClassRows, NetClassRows, ChannelsClassRows, CloudActorsClassRows,
    LfoUploadClassRowsWithQuarantine<CreateLfoQuarantine>, LfoDownloadClassRows, LoaderClassRows,
    EventsClassRowsWith<&kBpfSensorServices>, UprobesClassRows, InboundHttpClassRows, ContainmentClassRows,
    NetcontainClassRows, SandboxClassRows, ContainersClassRows, UsersClassRows, PackagesClassRows, CollectionClassRows,
    ExtensionsClassRows, HealthClassRows, DiagnosticsClassRows, SystemdClassRows, QuarantineClassRows, FilesClassRows,
    FirewallClassRows, NetVisibilityClassRows, ActionsClassRows, AnalysisClassRows, MetadataClassRows, K8sClassRows,
    BoundingClassRows, LogCollectorClassRows, ScannerClassRows, MigrationClassRows, RemoteClassRows, EntitiesClassRows,
    BehaviourClassRows, FiltersClassRows, CorrelatorClassRows, RulesClassRows, TemplatesClassRows, EnhancersClassRows,
    ScriptsClassRows, InventoryPackagesClassRows, InventoryActorsClassRows, InventorySyncClassRows QV_KMOD_CLASS_ROWS);

static_assert(IsClassTableInCatalogueOrder(kClassTable),
              "class table rows must be catalogue classes, each once, in catalogue order");

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
