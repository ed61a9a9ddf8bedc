#pragma once
// Test equipment of the scans and owners: a work queue on virtual time, the
// stores of the sources as recording fakes, tag collections from a list and
// an owner whose answers the test sets.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/tag_collection.h"
#include "inventory/actors/scan_manager.h"
#include "inventory/collectors/entity_sync.h"
#include "runtime/sync/locks.h"

namespace VCI::testing {

template <typename Interface>
class Unowned : public Interface {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
};

// One-shot items on a clock that moves only when the test says so; items
// run on the test's thread in due order (work, then completion).
class VirtualQueue final : public IWorkQueue {
public:
    struct Item {
        WORK_ROUTINE Work;
        WORK_ITEM_CLEANUP_ROUTINE Completion;
        void *Context;
        void *Key;
        LONG64 Due;
        ULONG64 Order;
    };

    NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE, WORK_ITEM_DELETE_ROUTINE, void *, WORK_ITEM_HANDLE *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE) override { return STATUS_NOT_IMPLEMENTED; }
    void DeleteWorkItem(WORK_ITEM_HANDLE) override {}
    NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context,
                                       void *key, ULONG delayMs) override
    {
        if (Refuse != STATUS_SUCCESS) {
            return Refuse;
        }
        m_Items.push_back({routine, cleanup, context, key, m_Now + delayMs, m_Next++});
        return STATUS_SUCCESS;
    }
    void ReleaseWorkItem(void *key) override
    {
        std::vector<Item> released;
        for (auto it = m_Items.begin(); it != m_Items.end();) {
            if (it->Key == key) {
                released.push_back(*it);
                it = m_Items.erase(it);
            } else {
                ++it;
            }
        }
        for (const Item &item : released) {
            if (item.Completion != nullptr) {
                item.Completion(item.Context);
            }
        }
    }
    void GetStatistics(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *) override {}
    NTSTATUS SetWorkerLimits(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS NotImplemented() override { return STATUS_NOT_IMPLEMENTED; }
    LONG64 GetCurrentTime() override { return m_Now * 10000; }
    ULONG GetLength() override { return 0; }

    // Moves the clock to now (ms) running every item due on the way.
    void AdvanceTo(LONG64 now)
    {
        for (;;) {
            auto next = std::min_element(m_Items.begin(), m_Items.end(), [](const Item &a, const Item &b) {
                return a.Due != b.Due ? a.Due < b.Due : a.Order < b.Order;
            });
            if (next == m_Items.end() || next->Due > now) {
                break;
            }
            const Item item = *next;
            m_Items.erase(next);
            m_Now = std::max(m_Now, item.Due);
            item.Work(item.Context);
            if (item.Completion != nullptr) {
                item.Completion(item.Context);
            }
        }
        m_Now = std::max(m_Now, now);
    }
    LONG64 Now() const { return m_Now; }
    const std::vector<Item> &Items() const { return m_Items; }
    size_t ChainItems() const
    {
        return static_cast<size_t>(
            std::count_if(m_Items.begin(), m_Items.end(), [](const Item &i) { return i.Completion != nullptr; }));
    }

    NTSTATUS Refuse = STATUS_SUCCESS;

private:
    std::vector<Item> m_Items;
    LONG64 m_Now = 0;
    ULONG64 m_Next = 0;
};

// The stores of every source, recording what the owners and scans do.
class FakeStores final : public IEntityStateStores {
public:
    class Store final : public IEntityStateStore {
    public:
        Store() { (void)m_Lock.Initialize(); }
        bool IsInitialized() override { return Initialized; }
        NTSTATUS InitializeKeys(const VciVector<ULONG64> &) override
        {
            Initialized = true;
            return STATUS_SUCCESS;
        }
        NTSTATUS AddOrUpdate(ULONG64 id, std::unique_ptr<IEntityCollection> &collection) override
        {
            Check();
            Entities[id] = std::move(collection);
            return STATUS_SUCCESS;
        }
        NTSTATUS GetEntity(ULONG64 id, const IEntityCollection **collection) override
        {
            auto found = Entities.find(id);
            if (found == Entities.end()) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            *collection = found->second.get();
            return STATUS_SUCCESS;
        }
        NTSTATUS GetAllKeys(VciVector<ULONG64> &ids) override
        {
            for (const auto &entry : Entities) {
                ids.push_back(entry.first);
            }
            return STATUS_SUCCESS;
        }
        RwLock &GetLock() override { return m_Lock; }
        void SetScanStatus(ULONG status) override
        {
            Check();
            Results.push_back(status);
        }
        void SetRulesetNumber(ULONG number) override { RulesetNumber = number; }
        void ConsumeEvaluationLog(const LogStream &log) override { Log.assign(log.Text().begin(), log.Text().end()); }
        std::optional<ULONG64> GetPendingRequest() override { return std::nullopt; }
        void SetScanDuration(ULONG64) override {}
        void Clear() override
        {
            Check();
            ++Clears;
            Entities.clear();
            Initialized = false;
        }
        void SetChannelVersion(ULONG version) override
        {
            Check();
            ChannelVersion = version;
        }
        void SetContextData(const ByteVector &data) override
        {
            Check();
            ContextData.assign(data.begin(), data.end());
        }

        // Every change is made with the store's lock held.
        void Check()
        {
            if (!m_Lock.IsOwnedExclusive()) {
                ++Unlocked;
            }
        }

        bool Initialized = false;
        std::map<ULONG64, std::unique_ptr<IEntityCollection>> Entities;
        std::vector<ULONG> Results;
        ULONG RulesetNumber = 0;
        int Clears = 0;
        int Unlocked = 0;
        std::optional<ULONG> ChannelVersion;
        std::vector<UCHAR> ContextData;
        std::string Log;

    private:
        RwLock m_Lock;
    };

    NTSTATUS OpenStore(ULONG source, IEntityStateStore **store) override
    {
        if (OpenStatus != STATUS_SUCCESS) {
            *store = nullptr;
            return OpenStatus;
        }
        *store = &m_Stores[source];
        ++Opened;
        return STATUS_SUCCESS;
    }
    void CloseStore(IEntityStateStore *) override { --Opened; }
    Store &Of(ULONG source) { return m_Stores[source]; }

    NTSTATUS OpenStatus = STATUS_SUCCESS;
    int Opened = 0;

private:
    std::map<ULONG, Store> m_Stores;
};

// A tag collection holding the listed tags.
class Tags final : public Unowned<ITagCollection> {
public:
    Tags(std::initializer_list<ULONG64> tags) : m_Tags(tags) {}
    ULONG GetElementSize() override { return 8; }
    NTSTATUS GetTagCount(ULONG *count) override
    {
        *count = static_cast<ULONG>(m_Tags.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    NTSTATUS GetNextTag(TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    NTSTATUS GetTags(ULONG64 *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *tag) override { return m_Tags.count(*tag) != 0; }
    NTSTATUS Duplicate(ITagCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    TagState *GetTagState() override { return nullptr; }

private:
    std::set<ULONG64> m_Tags;
};

class FakeOwner final : public Unowned<IScanOwner> {
public:
    bool IsEnabled() override { return Enabled; }
    NTSTATUS GetRulesetData(RulesetData &data) override
    {
        ++Asked;
        if (Present) {
            data.Image.assign(Image.begin(), Image.end());
            data.Version = Version;
            data.Present = true;
        }
        return Status;
    }

    bool Enabled = true;
    NTSTATUS Status = STATUS_SUCCESS;
    bool Present = true;
    std::vector<uint8_t> Image;
    ULONG Version = 0;
    int Asked = 0;
};

} // namespace VCI::testing
