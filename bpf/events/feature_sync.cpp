// Feature selection from the system tags: the feature table, the switches
// the tags set and the loader's side of a tags event.

#include "bpf/events/feature_sync.h"

#include <new>

#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/flow_visibility.h"
#include "core/ibpf_loader.h"
#include "core/tag_collection.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// ---- The feature table -------------------------------------------------------------

#define TAGS(name, ...) constexpr ULONG64 name[] = {__VA_ARGS__}
TAGS(kCfOff, 0x1800000005BD);
TAGS(kCfContainersOff, 0x1800000005BE);
TAGS(kContainerEscape, 0x1800000006A1);
TAGS(kContainerSupportOff, 0x180000000975);
TAGS(kExecEnoexec, 0x18000000032D);
TAGS(kFlowAll, 0x1800000009F7);
TAGS(kFlowAny, 0x18000000082C, 0x180000000B5E);
TAGS(kFs, 0x1800000003A2, 0x180000000761);
TAGS(kFsMkdir, 0x1800000003A2, 0x180000000761, 0x18000000068E);
TAGS(kFsMount, 0x1800000003A2, 0x180000000761, 0x180000000744);
TAGS(kFsOpen, 0x1800000003A2, 0x180000000761, 0x18000000068F);
TAGS(kFsSetattr, 0x1800000003A2, 0x180000000761, 0x18000000070A);
TAGS(kFsStatfs, 0x1800000003A2, 0x180000000761, 0x180000000743);
TAGS(kFsUnlink, 0x1800000003A2, 0x180000000761, 0x180000000690);
TAGS(kFsWrite, 0x1800000003A2, 0x180000000761, 0x180000000691);
TAGS(kFv, 0x180000000351, 0x180000000655);
TAGS(kK8s, 0x180000000B97);
TAGS(kKernModOff, 0x180000000058);
TAGS(kMemAd, 0x180000000A08);
TAGS(kMemPi, 0x1800000007DF);
TAGS(kMemShlib, 0x1800000007DE);
TAGS(kMemVma, 0x1800000007DD);
TAGS(kNet, 0x1800000003A1, 0x18000000067D);
TAGS(kDbus, 0x180000000914);
TAGS(kDbusOff, 0x1800000008B3);
TAGS(kFtp, 0x18000000067D, 0x18000000067E, 0x18000000045E);
TAGS(kHttp, 0x18000000067D, 0x18000000067E, 0x18000000045D);
TAGS(kIcmp, 0x18000000067D, 0x18000000067E, 0x180000000989);
TAGS(kImap, 0x18000000067D, 0x18000000067E, 0x1800000004B1);
TAGS(kPop3, 0x18000000067D, 0x18000000067E, 0x1800000004C0);
TAGS(kProtocols, 0x18000000067D, 0x18000000067E);
TAGS(kSmtp, 0x18000000067D, 0x18000000067E, 0x1800000004B0);
TAGS(kTls, 0x18000000067D, 0x18000000067E, 0x180000000441);
TAGS(kDns, 0x1800000003A1, 0x18000000067D, 0x18000000067F);
TAGS(kDnsOff, 0x180000000512, 0x180000000513);
TAGS(kNetlink, 0x1800000003A1, 0x18000000067D, 0x180000000680);
TAGS(kPktFilter, 0x1800000003A1, 0x18000000067D, 0x180000000504, 0x180000000681);
TAGS(kUdp, 0x1800000003A1, 0x18000000067D, 0x18000000067C);
TAGS(kProgLoad, 0x18000000063C);
TAGS(kShellCmdline, 0x180000000637);
TAGS(kSigOff, 0x180000000857);
TAGS(kSsh, 0x180000000A0C);
TAGS(kUprobeCore, 0x180000000963);
#undef TAGS

constexpr FeatureCondition kNone{FeatureConditionNone, nullptr, 0};
constexpr FeatureCondition All(const ULONG64 *tags, ULONG64 count) { return {FeatureConditionAllTags, tags, count}; }
constexpr FeatureCondition Any(const ULONG64 *tags, ULONG64 count) { return {FeatureConditionAnyTag, tags, count}; }
#define ALL(t) All(t, sizeof(t) / sizeof(t[0]))
#define ANY(t) Any(t, sizeof(t) / sizeof(t[0]))

constexpr FeatureCondition kFlowParts[] = {ALL(kFlowAll), ANY(kFlowAny)};

constexpr BpfFeatureRow kTable[BPF_FEATURE_ROW_COUNT] = {
    {"cf", 0, kNone, ANY(kCfOff)},
    {"cf_containers_support", 1, kNone, ANY(kCfContainersOff)},
    {"container_escape", 2, ALL(kContainerEscape), kNone},
    {"container_support", 3, kNone, ANY(kContainerSupportOff)},
    {"def", 4, kNone, kNone},
    {"exec_enoexec", 5, ALL(kExecEnoexec), kNone},
    {"flow", 6, {FeatureConditionAllConditions, kFlowParts, 2}, kNone},
    {"fs", 7, ALL(kFs), kNone},
    {"fs_mkdir", 8, ALL(kFsMkdir), kNone},
    {"fs_mount", 9, ALL(kFsMount), kNone},
    {"fs_open", 10, ALL(kFsOpen), kNone},
    {"fs_setattr", 11, ALL(kFsSetattr), kNone},
    {"fs_statfs", 12, ALL(kFsStatfs), kNone},
    {"fs_unlink", 13, ALL(kFsUnlink), kNone},
    {"fs_write", 14, ALL(kFsWrite), kNone},
    {"fv", 15, ALL(kFv), kNone},
    {"k8s_visibility", 16, ANY(kK8s), kNone},
    {"kern_mod_load", 17, kNone, ANY(kKernModOff)},
    {"mem_ad", 18, ALL(kMemAd), kNone},
    {"mem_pi", 19, ALL(kMemPi), kNone},
    {"mem_shlib", 20, ALL(kMemShlib), kNone},
    {"mem_vma", 21, ALL(kMemVma), kNone},
    {"net", 22, ALL(kNet), kNone},
    {"net_app_dbus", 23, ALL(kDbus), ALL(kDbusOff)},
    {"net_app_ftp", 24, ALL(kFtp), kNone},
    {"net_app_http", 25, ALL(kHttp), kNone},
    {"net_app_icmp", 26, ALL(kIcmp), kNone},
    {"net_app_imap", 27, ALL(kImap), kNone},
    {"net_app_pop3", 28, ALL(kPop3), kNone},
    {"net_app_protocols", 29, ALL(kProtocols), kNone},
    {"net_app_smtp", 30, ALL(kSmtp), kNone},
    {"net_app_tls", 31, ALL(kTls), kNone},
    {"net_dns", 32, ALL(kDns), ALL(kDnsOff)},
    {"net_netlink", 33, ALL(kNetlink), kNone},
    {"net_pkt_filter_attach", 34, ALL(kPktFilter), kNone},
    {"net_udp", 35, ALL(kUdp), kNone},
    {"not_loaded", 36, kNone, kNone},
    {"prog_load", 37, ALL(kProgLoad), kNone},
    {"shell_cmdline", 38, ALL(kShellCmdline), kNone},
    {"sig", 39, kNone, ALL(kSigOff)},
    {"ssh", 40, ALL(kSsh), kNone},
    {"surface", 41, kNone, kNone},
    {"", 42, kNone, kNone},
    {"", 43, kNone, kNone},
    {"", 44, kNone, kNone},
    {"", 45, kNone, kNone},
    {"", 46, kNone, kNone},
    {"uprobe_core", 47, ALL(kUprobeCore), kNone},
};
#undef ALL
#undef ANY

constexpr int kPagedPool = 0;

} // namespace

const BpfFeatureRow *GetBpfFeatureTable() { return kTable; }

bool ReevaluateFlowVisibility(ITagCollection *tags, void *)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get event bus: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status);
        return false;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_FlowVisibility, IID_IFlowVisibility, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create FlowVisibility instance: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        bus->Release();
        return false;
    }
    auto *flow = static_cast<IFlowVisibility *>(object);
    const bool decision = flow->UpdateFlowVisibility(tags, bus);
    flow->Release();
    bus->Release();
    return decision;
}

// ---- The switches and the loader ---------------------------------------------------

bool BpfFeatureSync::NoAppProtocolEnabled() const
{
    for (const auto &flag : m_ProtocolFlags) {
        if (flag.load() != 0) {
            return false;
        }
    }
    return true;
}

void BpfFeatureSync::SetProtocolSwitches(ITagCollection *tags)
{
    m_DnsFlagA.store(TagsContain(tags, TAG_DNS_FLAG_A) ? 1 : 0);
    m_DnsFlagB.store(TagsContain(tags, TAG_DNS_FLAG_B) ? 1 : 0);
    static constexpr ULONG64 kProtocolTags[BpfProtocolFlagCount] = {TAG_PROTOCOL_HTTP, TAG_PROTOCOL_FTP,
                                                                     TAG_PROTOCOL_SMTP, TAG_PROTOCOL_IMAP,
                                                                     TAG_PROTOCOL_POP3, TAG_PROTOCOL_TLS,
                                                                     TAG_PROTOCOL_ICMP};
    for (ULONG i = 0; i < BpfProtocolFlagCount; ++i) {
        m_ProtocolFlags[i].store(TagsContain(tags, kProtocolTags[i]) ? 1 : 0);
    }
}

void BpfFeatureSync::SetReportingSwitches(ITagCollection *tags)
{
    m_PodmanAndPodsReported.store(TagsContain(tags, TAG_PODMAN_AND_PODS) ? 1 : 0);
    m_UnreadTagSwitch.store(TagsContain(tags, TAG_UNREAD_SWITCH_OFF) ? 0 : 1);
    m_OtherEnginesSuppressed.store(TagsContain(tags, TAG_OTHER_ENGINES_SUPPRESSED) ? 1 : 0);
}

bool BpfFeatureSync::SyncLoader(IBpfLoader *loader, ITagCollection *tags)
{
    const ULONG64 flags = (TagsContain(tags, TAG_CONFIG3_BIT0) ? 1 : 0) + (TagsContain(tags, TAG_CONFIG3_BIT1) ? 2 : 0);
    (void)loader->SetBpfConfigValue(BPF_CONFIG_TAG_FLAGS, flags);

    if (TagsContain(tags, TAG_FULL_LOAD)) {
        m_FullLoadMode.store(1);
        loader->SetKeepAllProgramsLoaded();
        const NTSTATUS status = loader->LoadAndAttachAllBpfPrograms();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader LoadAndAttachAllBpfPrograms failed: %!STATUS!", status);
        }
    } else {
        const bool wasFullLoad = m_FullLoadMode.exchange(0) != 0;
        bool cleared = false;
        if (TagsContain(tags, TAG_KEEP_LOADED)) {
            loader->SetKeepAllProgramsLoaded();
        } else if (loader->IsKeepAllProgramsLoaded()) {
            loader->ClearKeepAllProgramsLoaded();
            cleared = true;
        }
        if (cleared || wasFullLoad) {
            const NTSTATUS status = loader->SyncBpfProgramsWithFeatures();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader SyncBpfProgramsWithFeatures failed: %!STATUS!", status);
            }
        }
    }

    PoolHolder<FeatureUpdate> updates = PoolHolder<FeatureUpdate>::Allocate(
        sizeof(FeatureUpdate) * BPF_FEATURE_ROW_COUNT, QV_TAG_FEATURE_VECTOR, kPagedPool);
    if (!updates) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate features vector: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    ULONG count = 0;
    for (ULONG id = 0; id < BPF_FEATURE_ROW_COUNT; ++id) {
        const BpfFeatureRow &row = kTable[id];
        const bool hasEnable = row.Enable.Type != FeatureConditionNone;
        const bool hasDisable = row.Disable.Type != FeatureConditionNone;
        // Rows without conditions, and the two features other components
        // decide (flow and uprobe_core), are not the tags' business here.
        if ((!hasEnable && !hasDisable) || id == BPF_FEATURE_FLOW || id == BPF_FEATURE_UPROBE_CORE) {
            continue;
        }
        bool enabled = hasEnable ? FeatureCondition::Evaluate(&row.Enable, tags) : true;
        if (enabled && hasDisable && FeatureCondition::Evaluate(&row.Disable, tags)) {
            enabled = false;
        }
        if (id == BPF_FEATURE_NET_APP_PROTOCOLS && enabled && NoAppProtocolEnabled()) {
            enabled = false;
        }
        updates.get()[count++] = FeatureUpdate{row.FeatureId, row.Name, static_cast<UCHAR>(enabled ? 1 : 0)};
    }
    const FeatureUpdateList list{updates.get(), count};
    const NTSTATUS status = loader->UpdateFeatureStates(&list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check and update features state: %!STATUS!", status);
        return false;
    }
    return true;
}
