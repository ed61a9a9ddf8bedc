#pragma once
// Which eBPF features the host's system tags enable: the event source's table
// of the 48 feature ids, over the conditions of bpf/loader/feature_condition.h.

#include <atomic>

#include "bpf/loader/feature_condition.h"
#include "bpf/loader/feature_loading.h"
#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfLoader;
class ITagCollection;

// The tags event: its id (low 16 bits of the type) and the tag field.
inline constexpr ULONG EVENT_ID_SYSTEM_TAGS = QvEventNumber(EVENT_CURRENT_SYSTEM_TAGS);

// One row of the event source's feature table.
struct BpfFeatureRow {
    char Name[52];
    ULONG FeatureId;
    FeatureCondition Enable;
    FeatureCondition Disable;
};

inline constexpr ULONG BPF_FEATURE_ROW_COUNT = 48;
// Pool tag of the features vector handed to the loader.
inline constexpr ULONG QV_TAG_FEATURE_VECTOR = 1497;

// The 48 rows by feature id; ids 42 to 46 are unused rows without
// conditions.
const BpfFeatureRow *GetBpfFeatureTable();

// The callback of the features the flow decision owns (a
// FeatureConditionFunction): the flow-visibility component, reached by its
// class id on the active bus, decides and sets its metric. False when the bus
// or the component is missing.
bool ReevaluateFlowVisibility(ITagCollection *tags, void *context = nullptr);

// Tags the event source reads.
inline constexpr ULONG64 TAG_DNS_FLAG_A = 0x180000000512ull;
inline constexpr ULONG64 TAG_DNS_FLAG_B = 0x180000000513ull;
inline constexpr ULONG64 TAG_PROTOCOL_HTTP = 0x18000000045Dull;
inline constexpr ULONG64 TAG_PROTOCOL_FTP = 0x18000000045Eull;
inline constexpr ULONG64 TAG_PROTOCOL_SMTP = 0x1800000004B0ull;
inline constexpr ULONG64 TAG_PROTOCOL_IMAP = 0x1800000004B1ull;
inline constexpr ULONG64 TAG_PROTOCOL_POP3 = 0x1800000004C0ull;
inline constexpr ULONG64 TAG_PROTOCOL_TLS = 0x180000000441ull;
inline constexpr ULONG64 TAG_PROTOCOL_ICMP = 0x180000000989ull;
inline constexpr ULONG64 TAG_CRITICAL_FILES_OFF = 0x1800000005BDull;
inline constexpr ULONG64 TAG_FIM = 0x180000000655ull;
inline constexpr ULONG64 TAG_PODMAN_AND_PODS = 0x1800000009FBull;
inline constexpr ULONG64 TAG_UNREAD_SWITCH_OFF = 0x180000000B4Full;
inline constexpr ULONG64 TAG_OTHER_ENGINES_SUPPRESSED = 0x180000000BA8ull;
inline constexpr ULONG64 TAG_FULL_LOAD = 0x18000000080Full;
inline constexpr ULONG64 TAG_KEEP_LOADED = 0x180000000811ull;
inline constexpr ULONG64 TAG_CONFIG3_BIT0 = 0x180000000438ull;
inline constexpr ULONG64 TAG_CONFIG3_BIT1 = 0x180000000435ull;
inline constexpr ULONG BPF_CONFIG_TAG_FLAGS = 3;

// The application-protocol flags the tags set, by index.
enum BpfProtocolFlag : ULONG {
    BpfProtocolHttp = 0,
    BpfProtocolFtp,
    BpfProtocolSmtp,
    BpfProtocolImap,
    BpfProtocolPop3,
    BpfProtocolTls,
    BpfProtocolIcmp,
    BpfProtocolFlagCount
};

// The event source's feature selection: the switches the tags set, which
// the poll threads read without a lock (one atomic byte each), and the
// loader's programs and feature states that follow the tags.
class BpfFeatureSync {
public:
    BpfFeatureSync() = default;
    BpfFeatureSync(const BpfFeatureSync &) = delete;
    BpfFeatureSync &operator=(const BpfFeatureSync &) = delete;

    // The DNS and protocol flags.
    void SetProtocolSwitches(ITagCollection *tags);
    // The container reporting switches and the unread one.
    void SetReportingSwitches(ITagCollection *tags);
    // Under the caller's loader lock: the tag flags of the global
    // configuration, full or selective loading, and the features vector.
    // True when the loader took the features' states.
    bool SyncLoader(IBpfLoader *loader, ITagCollection *tags);

    bool DnsFlagA() const { return m_DnsFlagA.load() != 0; }
    bool DnsFlagB() const { return m_DnsFlagB.load() != 0; }
    bool IsProtocolFlagSet(ULONG flag) const
    {
        return flag < BpfProtocolFlagCount && m_ProtocolFlags[flag].load() != 0;
    }
    bool NoAppProtocolEnabled() const;
    bool IsFullLoadMode() const { return m_FullLoadMode.load() != 0; }
    bool PodmanAndPodsReported() const { return m_PodmanAndPodsReported.load() != 0; }
    bool OtherEnginesSuppressed() const { return m_OtherEnginesSuppressed.load() != 0; }
    bool UnreadTagSwitch() const { return m_UnreadTagSwitch.load() != 0; }
    void SetContainerReporting(bool podmanAndPods, bool suppressOthers)
    {
        m_PodmanAndPodsReported.store(podmanAndPods ? 1 : 0);
        m_OtherEnginesSuppressed.store(suppressOthers ? 1 : 0);
    }

private:
    std::atomic<UCHAR> m_DnsFlagA{0};
    std::atomic<UCHAR> m_DnsFlagB{0};
    std::atomic<UCHAR> m_FullLoadMode{0};
    std::atomic<UCHAR> m_ProtocolFlags[BpfProtocolFlagCount] = {};
    std::atomic<UCHAR> m_PodmanAndPodsReported{0};
    std::atomic<UCHAR> m_UnreadTagSwitch{1};
    std::atomic<UCHAR> m_OtherEnginesSuppressed{1};
};
