#include "network/containment/rule_proxy.h"

#include <atomic>
#include <mutex>

#include "core/component_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Creation is serialised; the pointer names the live instance and holds no
// reference (the destructor clears it, also when a failed creation releases
// the new instance under the lock).
std::recursive_mutex g_ProxyLock;
NetworkRuleProxy *g_Proxy = nullptr;

} // namespace

NetworkRuleProxy::NetworkRuleProxy(ComponentContext *context) : ObjectBase(context) {}

NetworkRuleProxy::~NetworkRuleProxy()
{
    {
        std::lock_guard lock(g_ProxyLock);
        if (g_Proxy == this) {
            g_Proxy = nullptr;
        }
    }
    ReleaseInterface(m_Backend);
}

NTSTATUS NetworkRuleProxy::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IObject || interfaceId == IID_ISingletonComponent) {
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    }
    return RefuseInterface(object);
}

namespace {
std::atomic<ULONG> g_BackendClass{CLID_NetworkContainmentActor};
} // namespace

void SetNetworkContainmentBackendClass(ULONG classId) { g_BackendClass.store(classId); }
ULONG GetNetworkContainmentBackendClass() { return g_BackendClass.load(); }

NTSTATUS NetworkRuleProxy::BindBackend()
{
    void *view = nullptr;
    const ULONG backend = g_BackendClass.load();
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(GetContext(), backend, IID_INetworkContainmentBackend, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get an %d instance: %!STATUS!", backend, status);
        return status;
    }
    m_Backend = static_cast<INetworkContainmentBackend *>(view);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkRuleProxy::SetRules(ULONG count, const NetworkRule *const *rules)
{
    if (count == 0) {
        NTSTATUS status = m_Backend->SetRules(nullptr, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to send network containment rules to kernel: %!STATUS!", status);
            return status;
        }
        status = m_Backend->Uncontain();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable network containment %!STATUS!", status);
        }
        return status;
    }

    NfreIpRule *nfre = nullptr;
    ULONG nfreCount = 0;
    NTSTATUS status = NetworkRulesToNfreIpRules(count, rules, &nfre, &nfreCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Backend->SetRules(nfre, nfreCount);
    ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to send network containment rules to kernel: %!STATUS!", status);
        return status;
    }
    status = m_Backend->Contain();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable network containment %!STATUS!", status);
    }
    return status;
}

NTSTATUS NetworkRuleProxy::FetchRules(NetworkRule **rules, ULONG *count)
{
    *rules = nullptr;
    *count = 0;
    NfreIpRule *nfre = nullptr;
    ULONG nfreCount = 0;
    NTSTATUS status = m_Backend->FetchRules(&nfre, &nfreCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to fetch rules from proc: %!STATUS!", status);
        return status;
    }
    if (nfreCount == 0 || nfre == nullptr) {
        if (nfre != nullptr) {
            ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);
        }
        return STATUS_SUCCESS;
    }
    status = NfreIpRulesToNetworkRules(nfre, nfreCount, rules, count);
    ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);
    return status;
}

NTSTATUS GetNetworkRuleProxy(ComponentContext *context, NetworkRuleProxy **proxy)
{
    *proxy = nullptr;
    std::lock_guard lock(g_ProxyLock);
    if (g_Proxy != nullptr && g_Proxy->TryAddRef()) {
        *proxy = g_Proxy;
        return STATUS_SUCCESS;
    }
    auto *instance = new (QvNonPaged, QV_TAG_NETWORK_RULE_PROXY) NetworkRuleProxy(context);
    if (instance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Proxy = instance;
    const NTSTATUS status = instance->BindBackend();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize NetworkRuleProxy: %!STATUS!", status);
        instance->Release();
        return status;
    }
    *proxy = instance;
    return STATUS_SUCCESS;
}

NTSTATUS CreateNetworkRuleProxyInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    NetworkRuleProxy *proxy = nullptr;
    const NTSTATUS status = GetNetworkRuleProxy(context, &proxy);
    if (NT_SUCCESS(status)) {
        *object = static_cast<ISingletonComponent *>(proxy);
    }
    return status;
}
