#pragma once
// The network policy manager's host-firewall state: the processor holding
// the kept channel-161 copy, the dirty mark and the disabling tag. Loading
// validates a new file off the lock and swaps it in under the manager's
// state lock; applying compiles the kept policy and hands it to the firewall
// through the NFI.

#include "network/containment/nfi.h"
#include "network/firewall/hbfw_processor.h"
#include "runtime/sync/locks.h"

class IThrowEvent;

// The system tag that switches the host firewall off.
inline constexpr ULONG64 HBFW_DISABLING_TAG = 0x180000000245ull;

// Throws FirewallRuleApplicationFailedEvent at once; a failure is logged,
// not returned.
void ThrowRuleApplicationFailed(IThrowEvent *thrower, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16]);

class HbfwPolicy {
public:
    HbfwPolicy() = default;
    ~HbfwPolicy();
    HbfwPolicy(const HbfwPolicy &) = delete;
    HbfwPolicy &operator=(const HbfwPolicy &) = delete;

    // The handler of channel-161 data. Not called with stateLock held; the
    // kept policy changes only when the new file validates completely.
    NTSTATUS LoadHbfwChannel(bool supported, RwLock &stateLock, const void *content, SIZE_T size);

    // The rest is called with the state lock held.
    void MarkDirty() { m_Dirty = true; }
    bool IsDirty() const { return m_Dirty; }
    // True when the value changed (the policy is then dirty).
    bool SetDisabledByTag(bool disabled);
    bool IsDisabledByTag() const { return m_DisabledByTag; }
    bool HasNoHbfwRules() const { return m_Processor == nullptr || m_Processor->HasNoHbfwRules(); }

    // Takes stateLock itself. Rules whose conditions cannot be evaluated are
    // screened out first (each reported through thrower, when given).
    NTSTATUS ApplyHbfwPolicy(INfi *nfi, RwLock &stateLock, bool started, IThrowEvent *thrower);

private:
    HbfwChannelProcessor *m_Processor = nullptr;
    bool m_Dirty = false;
    bool m_DisabledByTag = false;
};
