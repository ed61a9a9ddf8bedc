#pragma once
// Network containment through the containment module's two procfs files:
// "networkcontained" holds one state character ('0' not contained, '1' and
// '3' contained; anything but '0' reads as contained) and "rules" the active
// ContainmentRulesFile (u32 version 1, u32 count, count NfreIpRule records,
// host order). ProcfsContainmentBackend (class 0x4BA) is the containment back
// end of the kernel-module build; it keeps no state of its own.

#include "core/object.h"
#include "network/containment/nfre_ip_rule.h"
#include "network/containment/rule_proxy.h"

inline constexpr ULONG CLID_ProcfsContainmentBackend = 0x4BA;
inline constexpr ULONG QV_TAG_CONTAINMENT_RULES_FILE = 861;

inline constexpr char CONTAINMENT_STATE_FILE[] = "sarnel_nf_netcontain/networkcontained";
inline constexpr char CONTAINMENT_RULES_FILE[] = "sarnel_nf_netcontain/rules";

inline constexpr ULONG CONTAINMENT_RULES_VERSION = 1;
inline constexpr ULONG CONTAINMENT_RULES_HEADER_SIZE = 8;
// The first read's buffer: the header, 40 rules and 4 bytes.
inline constexpr ULONG CONTAINMENT_RULES_FIRST_READ = 3852;
inline constexpr ULONG CONTAINMENT_RULES_MAX_READS = 3;

NTSTATUS GetNetworkContainmentState(BOOLEAN *contained);
NTSTATUS SetNetworkContainmentState(char state);
NTSTATUS EnableNetworkContainment();
NTSTATUS DisableNetworkContainment();
// Writes the whole file image in one write and saves it in the rule store
// (a failed save is only a warning). rules may be null when count is 0.
NTSTATUS PushContainmentRulesToKernel(const NfreIpRule *rules, ULONG count);
// Writes an image as it is (the manager's restore from the rule store).
NTSTATUS WriteContainmentRulesImage(const void *image, ULONG length);
// *rules (tagIndex, count records) belongs to the caller; null with 0 when
// the module holds none. A partial table is never handed out.
NTSTATUS ReadContainmentRulesFromKernel(NfreIpRule **rules, ULONG *count,
                                        ULONG tagIndex = QV_TAG_CONTAINMENT_RULES_FILE);

// The read-back rule over one open file: a first read of the header and up
// to 40 rules; a header alone with a non-zero count asks for a read of the
// whole table, at most three reads in all. read is called as read(2) is.
using ContainmentRulesRead = ssize_t (*)(void *context, void *buffer, size_t size);
NTSTATUS ReadContainmentRules(ContainmentRulesRead read, void *context, NfreIpRule **rules, ULONG *count,
                              ULONG tagIndex);

class ProcfsContainmentBackend : public ObjectBase, public INetworkContainmentBackend {
public:
    explicit ProcfsContainmentBackend(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // 1000 and the back-end interface.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS SetRules(const NfreIpRule *rules, ULONG count) override
    {
        return PushContainmentRulesToKernel(rules, count);
    }
    NTSTATUS FetchRules(NfreIpRule **rules, ULONG *count) override
    {
        return ReadContainmentRulesFromKernel(rules, count, QV_TAG_NETWORK_RULES);
    }
    NTSTATUS Contain() override { return EnableNetworkContainment(); }
    NTSTATUS Uncontain() override { return DisableNetworkContainment(); }
};

NTSTATUS CreateProcfsContainmentBackend(ComponentContext *context, IObject **object);
