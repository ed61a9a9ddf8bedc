#include "network/containment/nfi.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "core/component_manager.h"
#include "network/containment/rule_proxy.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

enum : ULONG {
    NFI_MODIFICATION_ADD = 1,
    NFI_MODIFICATION_REMOVE = 2,
};

LONG CurrentThreadId() { return static_cast<LONG>(syscall(SYS_gettid)); }

// A node of the active or set-aside list (circular, with a sentinel).
struct ActiveNode {
    ActiveNode *Next;
    ActiveNode *Previous;
    NfiRuleToken *Token;
};

struct Modification {
    Modification *Next;
    Modification *Previous;
    NfiRuleToken *Token; // one reference
    ULONG Kind;
};

template <typename Node>
void InitializeList(Node *head)
{
    head->Next = head;
    head->Previous = head;
}

template <typename Node>
void InsertBefore(Node *cursor, Node *node)
{
    node->Next = cursor;
    node->Previous = cursor->Previous;
    cursor->Previous->Next = node;
    cursor->Previous = node;
}

template <typename Node>
void Unlink(Node *node)
{
    node->Previous->Next = node->Next;
    node->Next->Previous = node->Previous;
    node->Next = node;
    node->Previous = node;
}

// The tokens of the active list at one moment, one reference each.
struct Snapshot {
    NfiRuleToken **Tokens = nullptr;
    ULONG Count = 0;
};

void ReleaseSnapshot(Snapshot *snapshot)
{
    for (ULONG i = 0; i < snapshot->Count; ++i) {
        snapshot->Tokens[i]->Release();
    }
    if (snapshot->Tokens != nullptr) {
        ExFreePoolWithTag(snapshot->Tokens, QV_TAG_NFI_SNAPSHOT);
    }
    *snapshot = Snapshot{};
}

} // namespace

struct NfiTransaction {
    Mutex Lock;
    LONG Holder = 0;
    Modification Pending;
};

namespace {

class Nfi final : public ObjectBase, public INfi {
public:
    Nfi(ComponentContext *context, INfiNotificationSink *sink) : ObjectBase(context), m_Sink(sink)
    {
        InitializeList(&m_Active);
        InitializeList(&m_SetAside);
    }
    ~Nfi() override
    {
        if (m_Proxy != nullptr) {
            m_Proxy->Release();
            m_Proxy = nullptr;
        }
        FreeList(&m_Active);
        FreeList(&m_SetAside);
        if (m_LockReady) {
            m_Lock.Destroy();
        }
        if (m_CommitLockReady) {
            m_CommitLock.Destroy();
        }
        ReleaseInterface(m_Firewall);
    }

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<INfi *>(this), object);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "QueryInterface failed: %!STATUS!", STATUS_NOT_SUPPORTED);
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }

    NTSTATUS Initialize()
    {
        NTSTATUS status = GetNetworkRuleProxy(GetContext(), &m_Proxy);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get Network Rule Proxies ISingleton interface: %!STATUS!", status);
            return status;
        }
        status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_LockReady = true;
        status = m_CommitLock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_CommitLockReady = true;
        void *view = nullptr;
        status =
            ComponentContextOps.CreateInstance(GetContext(), CLID_FirewallManagerClass, IID_IFirewallManager, &view);
        if (status == STATUS_NOINTERFACE) {
            // No firewall manager in this program: containment works without
            // it and the pass-through operations answer "not supported".
            QV_TRACE(TRACE_LEVEL_WARNING, "No firewall manager; host-firewall operations are not supported");
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize firewall manager: %!STATUS!", status);
            return status;
        } else {
            m_Firewall = static_cast<IFirewallManager *>(view);
        }
        m_Initialized = true;
        return STATUS_SUCCESS;
    }

    NTSTATUS BeginTransaction(NfiTransaction **transaction) override
    {
        *transaction = nullptr;
        auto *created = new (QvNonPaged, QV_TAG_OBJECT) NfiTransaction();
        if (created == nullptr || !NT_SUCCESS(created->Lock.Initialize())) {
            FreeTransaction(created);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InitializeList(&created->Pending);
        *transaction = created;
        return STATUS_SUCCESS;
    }

    NTSTATUS CommitTransaction(NfiTransaction *transaction) override
    {
        if (transaction == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received an invalid transaction token (null)");
            return STATUS_INVALID_PARAMETER;
        }
        // A commit is all or nothing: one at a time, and a failed apply or
        // flush puts the active list back as it was, with the back end,
        // which may have taken part of the new list, given the old one again.
        m_CommitLock.Acquire();
        Snapshot before;
        NTSTATUS status = SnapshotActiveRules(&before);
        if (!NT_SUCCESS(status)) {
            m_CommitLock.Release();
            AbortTransaction(transaction);
            return status;
        }
        ActiveNode removed;
        InitializeList(&removed);
        for (;;) {
            Modification *next = TakeFirst(transaction);
            if (next == nullptr) {
                break;
            }
            const ULONG kind = next->Kind;
            status = ApplyRuleModification(next, &removed);
            next->Token->Release();
            ExFreePoolWithTag(next, QV_TAG_NFI_MODIFICATION);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply rule modification mod=%d %!STATUS!", kind, status);
                break;
            }
        }
        bool flushed = false;
        if (NT_SUCCESS(status)) {
            flushed = true;
            status = FlushActiveRules();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to flush active rules to userspace %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            RestoreActiveRules(before, &removed);
            const NTSTATUS restored = flushed ? FlushActiveRules() : STATUS_SUCCESS;
            if (!NT_SUCCESS(restored)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to restore active rules to userspace %!STATUS!", restored);
            }
        }
        FreeList(&removed);
        ReleaseSnapshot(&before);
        m_CommitLock.Release();
        AbortTransaction(transaction);
        return status;
    }

    void AbortTransaction(NfiTransaction *transaction) override
    {
        if (transaction == nullptr) {
            return;
        }
        while (Modification *next = TakeFirst(transaction)) {
            next->Token->Release();
            ExFreePoolWithTag(next, QV_TAG_NFI_MODIFICATION);
        }
        FreeTransaction(transaction);
    }

    NTSTATUS AddRule(NfiTransaction *transaction, const NetworkRule *rule, const void *, NfiRuleToken **token) override
    {
        *token = nullptr;
        NfiTransaction *own = nullptr;
        if (transaction == nullptr) {
            NTSTATUS status = BeginTransaction(&own);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "BeginTransaction failed: %!STATUS!", status);
                return status;
            }
            transaction = own;
        }
        NfiRuleToken *created = NfiRuleToken::Create(rule);
        if (created == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory");
            AbortTransaction(own);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = Append(transaction, created, NFI_MODIFICATION_ADD);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append rule modification (add): %!STATUS!", status);
            created->Release();
            AbortTransaction(own);
            return status;
        }
        *token = created;
        if (own != nullptr) {
            status = CommitTransaction(own);
            if (!NT_SUCCESS(status)) {
                created->Release();
                *token = nullptr;
                QV_TRACE(TRACE_LEVEL_ERROR, "CommitTransaction failed: %!STATUS!", status);
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS RemoveRule(NfiTransaction *transaction, NfiRuleToken *token) override
    {
        NfiTransaction *own = nullptr;
        if (transaction == nullptr) {
            NTSTATUS status = BeginTransaction(&own);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "BeginTransaction failed: %!STATUS!", status);
                return status;
            }
            transaction = own;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (token == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received an invalid rule token (null)");
            status = STATUS_INVALID_PARAMETER_1;
        } else {
            status = Append(transaction, token, NFI_MODIFICATION_REMOVE);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append rule modification (remove): %!STATUS!", status);
            }
        }
        if (own != nullptr) {
            const NTSTATUS commit = CommitTransaction(own);
            if (!NT_SUCCESS(commit)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CommitTransaction failed: %!STATUS!", commit);
                return commit;
            }
        }
        return status;
    }

    void ReleaseRule(NfiRuleToken *token) override
    {
        if (token == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received an invalid rule token (null)");
            return;
        }
        token->Release();
    }

    NTSTATUS EnumerateRules() override
    {
        m_CommitLock.Acquire();
        NTSTATUS status = RefreshActiveRules();
        m_CommitLock.Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to refresh active rules from userspace");
            return status;
        }
        Snapshot snapshot;
        status = SnapshotActiveRules(&snapshot);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to snapshot active rules");
            return status;
        }
        for (ULONG i = 0; i < snapshot.Count; ++i) {
            NfiRuleToken *token = snapshot.Tokens[i];
            token->AddRef();
            status = m_Sink != nullptr ? m_Sink->OnExistingRule(token->Rule(), token) : STATUS_SUCCESS;
            if (m_Sink == nullptr) {
                token->Release();
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failure while reporting rule %lu: %!STATUS!",
                         static_cast<unsigned long>(i), status);
                ReleaseSnapshot(&snapshot);
                return status;
            }
        }
        ReleaseSnapshot(&snapshot);
        return STATUS_SUCCESS;
    }

    NTSTATUS RegisterForNotifications() override { return STATUS_SUCCESS; }

    bool IsSupported() override { return m_Firewall != nullptr && m_Firewall->IsSupported(); }
    NTSTATUS Enable() override { return m_Firewall != nullptr ? m_Firewall->Enable() : STATUS_NOT_SUPPORTED; }
    NTSTATUS AttachInterface(ULONG interfaceIndex, ULONG unused) override
    {
        return m_Firewall != nullptr ? m_Firewall->AttachInterface(interfaceIndex, unused) : STATUS_NOT_SUPPORTED;
    }
    NTSTATUS Disable() override { return m_Firewall != nullptr ? m_Firewall->Disable() : STATUS_NOT_SUPPORTED; }
    NTSTATUS DetachInterface(ULONG interfaceIndex) override
    {
        return m_Firewall != nullptr ? m_Firewall->DetachInterface(interfaceIndex) : STATUS_NOT_SUPPORTED;
    }
    NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules) override
    {
        return m_Firewall != nullptr ? m_Firewall->SetRules(policyId, rules) : STATUS_NOT_SUPPORTED;
    }
    bool IsInterfaceEligible(ULONG interfaceIndex) override
    {
        return m_Firewall != nullptr && m_Firewall->IsInterfaceEligible(interfaceIndex);
    }
    // A rule the firewall cannot take is refused, not reported as written.
    NTSTATUS WriteLocalRule(const NetworkRule *rule) override
    {
        return IsSupported() ? m_Firewall->WriteLocalRule(rule) : STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RemoveLocalRule(const NetworkRule *rule) override
    {
        return IsSupported() ? m_Firewall->RemoveLocalRule(rule) : STATUS_NOT_SUPPORTED;
    }

private:
    static void FreeTransaction(NfiTransaction *transaction)
    {
        if (transaction != nullptr) {
            transaction->~NfiTransaction();
            ExFreePoolWithTag(transaction, QV_TAG_OBJECT);
        }
    }

    void LockList()
    {
        m_Lock.Acquire();
        m_Holder = CurrentThreadId();
    }
    void UnlockList()
    {
        m_Holder = 0;
        m_Lock.Release();
    }

    static Modification *TakeFirst(NfiTransaction *transaction)
    {
        transaction->Lock.Acquire();
        transaction->Holder = CurrentThreadId();
        Modification *first = nullptr;
        if (transaction->Pending.Next != &transaction->Pending) {
            first = transaction->Pending.Next;
            Unlink(first);
        }
        transaction->Holder = 0;
        transaction->Lock.Release();
        return first;
    }

    static NTSTATUS Append(NfiTransaction *transaction, NfiRuleToken *token, ULONG kind)
    {
        auto *modification =
            static_cast<Modification *>(ExAllocatePoolWithTag(0, sizeof(Modification), QV_TAG_NFI_MODIFICATION));
        if (modification == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for rule modification entry");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        token->AddRef();
        modification->Token = token;
        modification->Kind = kind;
        transaction->Lock.Acquire();
        transaction->Holder = CurrentThreadId();
        InsertBefore(&transaction->Pending, modification);
        transaction->Holder = 0;
        transaction->Lock.Release();
        return STATUS_SUCCESS;
    }

    // A removed node goes to removed, kept until the commit is known to hold.
    NTSTATUS ApplyRuleModification(const Modification *modification, ActiveNode *removed)
    {
        if (modification->Kind == NFI_MODIFICATION_ADD) {
            auto *node =
                static_cast<ActiveNode *>(ExAllocatePoolWithTag(0, sizeof(ActiveNode), QV_TAG_NFI_ACTIVE_NODE));
            if (node == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for rule entry");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            modification->Token->AddRef();
            node->Token = modification->Token;
            LockList();
            InsertBefore(&m_Active, node);
            UnlockList();
            return STATUS_SUCCESS;
        }
        if (modification->Kind == NFI_MODIFICATION_REMOVE) {
            ActiveNode *found = nullptr;
            LockList();
            for (ActiveNode *node = m_Active.Next; node != &m_Active; node = node->Next) {
                if (node->Token == modification->Token) {
                    found = node;
                    Unlink(node);
                    break;
                }
            }
            if (found != nullptr) {
                InsertBefore(removed, found);
            }
            UnlockList();
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_SUPPORTED;
    }

    NTSTATUS SnapshotActiveRules(Snapshot *snapshot)
    {
        *snapshot = Snapshot{};
        LockList();
        ULONG count = 0;
        for (ActiveNode *node = m_Active.Next; node != &m_Active; node = node->Next) {
            ++count;
        }
        auto *tokens = static_cast<NfiRuleToken **>(
            ExAllocatePoolWithTag(0, size_t{count} * sizeof(NfiRuleToken *), QV_TAG_NFI_SNAPSHOT));
        if (tokens == nullptr) {
            UnlockList();
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for Active Rules snapshot");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG i = 0;
        for (ActiveNode *node = m_Active.Next; node != &m_Active; node = node->Next) {
            node->Token->AddRef();
            tokens[i++] = node->Token;
        }
        UnlockList();
        snapshot->Tokens = tokens;
        snapshot->Count = count;
        return STATUS_SUCCESS;
    }

    NTSTATUS FlushActiveRules()
    {
        if (m_Proxy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve NetworkRuleProxy");
            return STATUS_UNSUCCESSFUL;
        }
        Snapshot snapshot;
        NTSTATUS status = SnapshotActiveRules(&snapshot);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto *rules = static_cast<const NetworkRule **>(
            ExAllocatePoolWithTag(0, size_t{snapshot.Count} * sizeof(NetworkRule *), QV_TAG_NFI_FLUSH_ARRAY));
        if (rules == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for rule modification entry");
            ReleaseSnapshot(&snapshot);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < snapshot.Count; ++i) {
            rules[i] = snapshot.Tokens[i]->Rule();
        }
        status = m_Proxy->SetRules(snapshot.Count, rules);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "NetworkRuleProxy failed to set the rules: %!STATUS!", status);
        }
        ExFreePoolWithTag(rules, QV_TAG_NFI_FLUSH_ARRAY);
        ReleaseSnapshot(&snapshot);
        return status;
    }

    // The active list as before was taken, from its own nodes: those still
    // active and those the commit removed (tokens are unique to a node).
    // Nodes the commit added are freed. Allocates nothing, so it cannot fail.
    void RestoreActiveRules(const Snapshot &before, ActiveNode *removed)
    {
        ActiveNode pool;
        InitializeList(&pool);
        LockList();
        while (m_Active.Next != &m_Active) {
            ActiveNode *node = m_Active.Next;
            Unlink(node);
            InsertBefore(&pool, node);
        }
        while (removed->Next != removed) {
            ActiveNode *node = removed->Next;
            Unlink(node);
            InsertBefore(&pool, node);
        }
        for (ULONG i = 0; i < before.Count; ++i) {
            for (ActiveNode *node = pool.Next; node != &pool; node = node->Next) {
                if (node->Token == before.Tokens[i]) {
                    Unlink(node);
                    InsertBefore(&m_Active, node);
                    break;
                }
            }
        }
        UnlockList();
        FreeList(&pool);
    }

    NTSTATUS RefreshActiveRules()
    {
        if (m_Proxy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve NetworkRuleProxy");
            return STATUS_UNSUCCESSFUL;
        }
        NetworkRule *rules = nullptr;
        ULONG count = 0;
        NTSTATUS status = m_Proxy->FetchRules(&rules, &count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to fetch network containment rules: %!STATUS!", status);
            return status;
        }
        status = UpdateActiveRules(rules, count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update active rules: %!STATUS!", status);
        }
        if (rules != nullptr) {
            ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);
        }
        return status;
    }

    void SetAside(ActiveNode *node)
    {
        Unlink(node);
        InsertBefore(&m_SetAside, node);
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected active rule removal from PF");
    }

    NTSTATUS UpdateActiveRules(const NetworkRule *rules, ULONG count)
    {
        LockList();
        const bool wasEmpty = m_Active.Next == &m_Active;
        ActiveNode *cursor = m_Active.Next;
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG i = 0; i < count; ++i) {
            if (cursor != &m_Active && RulesEqual(cursor->Token->Rule(), &rules[i])) {
                cursor = cursor->Next;
                continue;
            }
            if (cursor != &m_Active) {
                ActiveNode *differing = cursor;
                cursor = cursor->Next;
                SetAside(differing);
            }
            if (!wasEmpty) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected active rule addition from PF");
            }
            NfiRuleToken *token = NfiRuleToken::Create(&rules[i]);
            if (token == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory");
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            auto *node =
                static_cast<ActiveNode *>(ExAllocatePoolWithTag(0, sizeof(ActiveNode), QV_TAG_NFI_ACTIVE_NODE));
            if (node == nullptr) {
                token->Release();
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for rule entry");
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            node->Token = token;
            InsertBefore(cursor, node);
        }
        if (NT_SUCCESS(status)) {
            while (cursor != &m_Active) {
                ActiveNode *stale = cursor;
                cursor = cursor->Next;
                SetAside(stale);
            }
        }
        UnlockList();
        return status;
    }

    static void FreeList(ActiveNode *head)
    {
        while (head->Next != head) {
            ActiveNode *node = head->Next;
            Unlink(node);
            node->Token->Release();
            ExFreePoolWithTag(node, QV_TAG_NFI_ACTIVE_NODE);
        }
    }

    INfiNotificationSink *m_Sink;
    bool m_Initialized = false;
    bool m_LockReady = false;
    bool m_CommitLockReady = false;
    NetworkRuleProxy *m_Proxy = nullptr;
    IFirewallManager *m_Firewall = nullptr;
    Mutex m_Lock;
    LONG m_Holder = 0; // the thread holding m_Lock, for diagnostics
    // Serialises commits and refreshes, so that a failed commit's restore
    // undoes its own changes only.
    Mutex m_CommitLock;
    ActiveNode m_Active{};
    ActiveNode m_SetAside{};
};

} // namespace

NfiRuleToken *NfiRuleToken::Create(const NetworkRule *rule)
{
    // The whole record: equality compares Size bytes.
    const size_t size = rule->Size > NETWORK_RULE_SIZE ? rule->Size : NETWORK_RULE_SIZE;
    auto *copy = static_cast<NetworkRule *>(ExAllocatePoolWithTag(0, size, QV_TAG_OBJECT));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, rule, size);
    auto *token = new (QvNonPaged, QV_TAG_OBJECT) NfiRuleToken(copy);
    if (token == nullptr) {
        ExFreePoolWithTag(copy, QV_TAG_OBJECT);
    }
    return token;
}

NfiRuleToken::~NfiRuleToken() { ExFreePoolWithTag(m_Rule, QV_TAG_OBJECT); }

NTSTATUS NfiRuleToken::QueryInterface(ULONG, void **object)
{
    *object = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CreateNfi(ComponentContext *context, void *, INfiNotificationSink *sink, INfi **nfi)
{
    *nfi = nullptr;
    auto *instance = new (QvNonPaged, QV_TAG_OBJECT) Nfi(context, sink);
    if (instance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = instance->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NFI Initialize failed: %!STATUS!", status);
        instance->Release();
        return status;
    }
    *nfi = instance;
    return STATUS_SUCCESS;
}
