// Eight threads insert, compose, delete and push and pop deferred work on
// one composition storage over shared keys while its sweep runs on a work
// queue; at the end the entry count matches what is stored and every
// reference is back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "detect/rules/darozazozu_storage.h"
#include "detect/rules/tests/dz_operand_fixture.h"
#include "runtime/text/strings.h"

namespace {

std::atomic<ULONG64> g_Time{1000};
std::atomic<bool> g_Frozen{false};
void Clock(void *, ULONG64 *time) { *time = g_Frozen.load() ? g_Time.load() : g_Time.fetch_add(1); }

class StorageStressTest : public dztest::OperandTest {};

TEST_F(StorageStressTest, EightThreadsOnSharedKeysWhileTheSweepRuns)
{
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"dzstress");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    DarozazozuStorage *storage = nullptr;
    ASSERT_EQ(DarozazozuStorage::Create(&storage), STATUS_SUCCESS);
    ASSERT_EQ(storage->InitializeOnQueue(&queue, 200, 1, Clock, nullptr), STATUS_SUCCESS);

    std::vector<IContextCollection *> collections;
    for (ULONG i = 0; i < 4; ++i) {
        collections.push_back(Inner({i}));
    }
    std::vector<DzRallyKey *> keys;
    for (ULONG i = 0; i < 6; ++i) {
        DzRallyKey *key = nullptr;
        ASSERT_EQ(DzRallyKey::Create(&key), STATUS_SUCCESS);
        const CC_ELEMENT first = CcMakeElement(CcElementUInt32, i % 3);
        const CC_ELEMENT second = CcMakeElement(CcElementUInt16, i);
        ASSERT_EQ(DzRallyKey::Append(key, &first), STATUS_SUCCESS);
        ASSERT_EQ(DzRallyKey::Append(key, &second), STATUS_SUCCESS);
        keys.push_back(key);
    }
    std::vector<ReferencedSizedBuffer *> ids;
    for (UCHAR i = 0; i < 3; ++i) {
        const SIZED_BUFFER b{1, &i};
        ReferencedSizedBuffer *id = nullptr;
        ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&b, 1, QV_TAG_DZ_RALLY_KEY, &id), STATUS_SUCCESS);
        ids.push_back(id);
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const ULONG64 owner = 100 + t;
            for (int i = 0; i < kRounds; ++i) {
                DzRallyKey *key = keys[(i + t) % keys.size()];
                ReferencedSizedBuffer *id = ids[(i * 7 + t) % ids.size()];
                NTSTATUS status = STATUS_SUCCESS;
                switch ((i + t) % 5) {
                case 0:
                case 1:
                    // Short expiries so that the sweep has work.
                    status = storage->Insert(key, id, g_Time.load() + (i % 3) * 50, i % 2 == 0 ? 4 : 0xFFFF,
                                             collections[i % collections.size()], 0, static_cast<USHORT>(i % 3), owner);
                    break;
                case 2: {
                    const DzComposeRequest request{key,
                                                   0,
                                                   id,
                                                   1,
                                                   ComposeStoredCollection,
                                                   nullptr,
                                                   g_Time.load(),
                                                   20,
                                                   2,
                                                   static_cast<USHORT>(i % 3),
                                                   collections[0],
                                                   storage->GetDeferredWorkCapacity(),
                                                   nullptr};
                    bool composed = false;
                    std::vector<IContextCollection *> results;
                    status = storage->Compose(&request, &composed, &results);
                    status = status == STATUS_NOT_FOUND || status == STATUS_NO_MEMORY ? STATUS_SUCCESS : status;
                    for (IContextCollection *c : results) {
                        c->Release();
                    }
                    break;
                }
                case 3:
                    status = storage->Delete(key, 0, &id, 1);
                    status = status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
                    break;
                default: {
                    collections[1]->AddRef();
                    DzWorkItem item{DzWorkRunBehavior, 1, 0, collections[1], nullptr, owner};
                    status = storage->PushDeferredWork(&item);
                    status = status == STATUS_QUOTA_EXCEEDED ? STATUS_SUCCESS : status;
                    DzWorkItem popped{};
                    while (storage->PopDeferredWork(owner, &popped) == STATUS_SUCCESS) {
                    }
                    if (popped.m_Collection != nullptr) {
                        popped.m_Collection->Release();
                    }
                    if (popped.m_Interface != nullptr) {
                        popped.m_Interface->Release();
                    }
                    break;
                }
                }
                if (!NT_SUCCESS(status)) {
                    ++failures;
                }
            }
            storage->DiscardDeferredWork(owner);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The count is exactly what the trie holds. The sweep goes on beside
    // the count: with the clock stopped it ends up removing nothing, and
    // the count is compared once the store holds still across a walk.
    g_Frozen = true;
    ULONG64 stored = 0;
    ULONG64 before = 0;
    ULONG64 after = 1;
    for (int attempt = 0; attempt < 1000 && (before != after || after != stored); ++attempt) {
        if (attempt != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        before = storage->StoredEntryCount();
        stored = 0;
        for (DzRallyKey *key : keys) {
            for (ReferencedSizedBuffer *id : ids) {
                std::vector<DzCompositionData> entries;
                if (storage->GetData(key, id, &entries) == STATUS_SUCCESS) {
                    stored += entries.size();
                    DarozazozuStorage::ReleaseEntries(&entries);
                }
            }
        }
        after = storage->StoredEntryCount();
    }
    EXPECT_EQ(before, after);
    EXPECT_EQ(after, stored);
    storage->Release();
    for (DzRallyKey *key : keys) {
        DzRallyKey::Release(key);
    }
    for (ReferencedSizedBuffer *id : ids) {
        ReferencedSizedBuffer::Release(id);
    }
    EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_STORAGE), 0);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_RALLY_KEY), 0);
    for (const ULONG tag : {QV_TAG_DZ_WORK_BEHAVIOR, QV_TAG_DZ_WORK_RETRY}) {
        EXPECT_EQ(m_Counters.Objects(tag), 0) << tag;
    }
    // Collections: the fixture checks its pools at baseline in TearDown.
}

} // namespace
