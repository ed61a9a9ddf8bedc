#include "runtime/sync/callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace {

constexpr ULONG kKey = 7;
constexpr ULONG kOtherKey = 8;

class CallbacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QvInitializeCallbacks(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 0);
        EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 0);
        QvDestroyCallbacks();
    }
    LONG64 Alive(ULONG tag) const { return m_Counters.Objects(tag); }

    qv::testing::PoolCounters m_Counters;
};

// Records the calls one registration receives.
struct Recorder {
    std::vector<std::pair<ULONG, void *>> Calls; // key, data
    std::vector<int> *Order = nullptr;
    int Id = 0;
    QV_CALLBACK_REGISTRATION *Handle = nullptr;
    QV_CALLBACK_REGISTRATION *UnregisterInCall = nullptr; // unregistered on the first call
};

void Record(ULONG key, void *context, void *data)
{
    auto *recorder = static_cast<Recorder *>(context);
    recorder->Calls.emplace_back(key, data);
    if (recorder->Order != nullptr) {
        recorder->Order->push_back(recorder->Id);
    }
    if (recorder->UnregisterInCall != nullptr) {
        QV_CALLBACK_REGISTRATION *handle = recorder->UnregisterInCall;
        recorder->UnregisterInCall = nullptr;
        QvUnregisterCallback(handle);
    }
}

TEST_F(CallbacksTest, NotifyCallsTheKeysRegistrationsInOrder)
{
    std::vector<int> order;
    Recorder first{{}, &order, 1}, second{{}, &order, 2}, other{{}, &order, 3};
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &first, &first.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kOtherKey, Record, &other, &other.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &second, &second.Handle), STATUS_SUCCESS);
    EXPECT_EQ(QvGetPoolHeader(first.Handle)->TagIndex, QV_TAG_CALLBACK_REGISTRATION);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 2);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 3);

    int data = 0;
    QvNotifyCallbacks(kKey, &data);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(first.Calls.size(), 1u);
    EXPECT_EQ(first.Calls[0], std::make_pair(kKey, static_cast<void *>(&data)));
    EXPECT_TRUE(other.Calls.empty());

    QvNotifyCallbacks(99, &data); // no registrations: nothing
    EXPECT_EQ(order.size(), 2u);

    for (Recorder *r : {&first, &second, &other}) {
        QvUnregisterCallback(r->Handle);
    }
    QvNotifyCallbacks(kKey, &data);
    EXPECT_EQ(order.size(), 2u);
}

TEST_F(CallbacksTest, KeyNodeLivesWhileItHasRegistrations)
{
    Recorder a, b;
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &a, &a.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &b, &b.Handle), STATUS_SUCCESS);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 1);
    QvUnregisterCallback(a.Handle);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 1);
    QvUnregisterCallback(b.Handle);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 0);

    ASSERT_EQ(QvRegisterCallback(kKey, Record, &a, &a.Handle), STATUS_SUCCESS);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 1);
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(a.Calls.size(), 1u);
    QvUnregisterCallback(a.Handle);
}

TEST_F(CallbacksTest, CallbackUnregistersItself)
{
    std::vector<int> order;
    Recorder self{{}, &order, 1}, after{{}, &order, 2};
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &self, &self.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &after, &after.Handle), STATUS_SUCCESS);
    self.UnregisterInCall = self.Handle;

    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Freed once the notification moved past it.
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 1);

    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
    QvUnregisterCallback(after.Handle);
}

TEST_F(CallbacksTest, OnlyRegistrationUnregistersItself)
{
    Recorder self;
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &self, &self.Handle), STATUS_SUCCESS);
    self.UnregisterInCall = self.Handle;
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(self.Calls.size(), 1u);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 0);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_KEY), 0);
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(self.Calls.size(), 1u);
}

TEST_F(CallbacksTest, CallbackUnregistersSiblings)
{
    std::vector<int> order;
    Recorder before{{}, &order, 1}, remover{{}, &order, 2}, later{{}, &order, 3};
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &before, &before.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &remover, &remover.Handle), STATUS_SUCCESS);
    ASSERT_EQ(QvRegisterCallback(kKey, Record, &later, &later.Handle), STATUS_SUCCESS);

    // A sibling that comes later is not called any more.
    remover.UnregisterInCall = later.Handle;
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 2);

    // One the notification has already passed is freed when it ends.
    remover.UnregisterInCall = before.Handle;
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 1);

    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 2}));
    QvUnregisterCallback(remover.Handle);
}

// A callback that notifies its own key again and unregisters itself in the
// inner call: the inner notification must neither wait on the outer call nor
// free the registration under it.
struct Reentrant {
    QV_CALLBACK_REGISTRATION *Handle = nullptr;
    int Depth = 0;
    int Calls = 0;
};

void ReenterAndUnregister(ULONG key, void *context, void *)
{
    auto *state = static_cast<Reentrant *>(context);
    state->Calls++;
    if (state->Depth++ == 0) {
        QvNotifyCallbacks(key, nullptr);
    } else {
        QvUnregisterCallback(state->Handle);
    }
}

TEST_F(CallbacksTest, ReentrantNotificationWithSelfUnregistration)
{
    Reentrant state;
    ASSERT_EQ(QvRegisterCallback(kKey, ReenterAndUnregister, &state, &state.Handle), STATUS_SUCCESS);
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(state.Calls, 2);
    EXPECT_EQ(Alive(QV_TAG_CALLBACK_REGISTRATION), 0);
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(state.Calls, 2);
}

// Callbacks may register and notify other keys.
struct Chain {
    QV_CALLBACK_REGISTRATION *Added = nullptr;
    Recorder Inner;
};

void RegisterAndNotifyOther(ULONG, void *context, void *)
{
    auto *chain = static_cast<Chain *>(context);
    if (chain->Added == nullptr) {
        EXPECT_EQ(QvRegisterCallback(kOtherKey, Record, &chain->Inner, &chain->Added), STATUS_SUCCESS);
    }
    QvNotifyCallbacks(kOtherKey, nullptr);
}

TEST_F(CallbacksTest, CallbackRegistersAndNotifies)
{
    Chain chain;
    QV_CALLBACK_REGISTRATION *handle = nullptr;
    ASSERT_EQ(QvRegisterCallback(kKey, RegisterAndNotifyOther, &chain, &handle), STATUS_SUCCESS);
    QvNotifyCallbacks(kKey, nullptr);
    QvNotifyCallbacks(kKey, nullptr);
    EXPECT_EQ(chain.Inner.Calls.size(), 2u);
    QvUnregisterCallback(handle);
    QvUnregisterCallback(chain.Added);
}

struct Blocking {
    QV_EVENT Entered;
    QV_EVENT Proceed;
    std::atomic<bool> InCall{false};
};

void BlockInCall(ULONG, void *context, void *)
{
    auto *blocking = static_cast<Blocking *>(context);
    blocking->InCall = true;
    QvSetEvent(&blocking->Entered);
    QvWaitForEvent(&blocking->Proceed, -1);
    blocking->InCall = false;
}

TEST_F(CallbacksTest, UnregisterFromAnotherThreadWaitsForTheRunningCall)
{
    Blocking blocking;
    ASSERT_EQ(QvInitializeEvent(&blocking.Entered, TRUE, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(QvInitializeEvent(&blocking.Proceed, TRUE, FALSE), STATUS_SUCCESS);
    QV_CALLBACK_REGISTRATION *handle = nullptr;
    ASSERT_EQ(QvRegisterCallback(kKey, BlockInCall, &blocking, &handle), STATUS_SUCCESS);

    std::thread notifier([] { QvNotifyCallbacks(kKey, nullptr); });
    ASSERT_EQ(QvWaitForEvent(&blocking.Entered, -1), STATUS_SUCCESS);

    std::atomic<bool> unregistered{false};
    bool callRunningAtReturn = true;
    std::thread unregisterer([&] {
        QvUnregisterCallback(handle);
        callRunningAtReturn = blocking.InCall.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered.load());
    // The list lock is free meanwhile: other keys work.
    Recorder other;
    ASSERT_EQ(QvRegisterCallback(kOtherKey, Record, &other, &other.Handle), STATUS_SUCCESS);
    QvNotifyCallbacks(kOtherKey, nullptr);
    EXPECT_EQ(other.Calls.size(), 1u);
    QvUnregisterCallback(other.Handle);

    QvSetEvent(&blocking.Proceed);
    unregisterer.join();
    notifier.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_FALSE(callRunningAtReturn);
    QvDestroyEvent(&blocking.Entered);
    QvDestroyEvent(&blocking.Proceed);
}

TEST(CallbacksLifeTest, NothingWorksBeforeInitialisation)
{
    Recorder recorder;
    EXPECT_EQ(QvRegisterCallback(kKey, Record, &recorder, &recorder.Handle), STATUS_LOCK_NOT_INITIALIZED);
    QvNotifyCallbacks(kKey, nullptr);
    QvUnregisterCallback(nullptr);
    QvDestroyCallbacks();
    EXPECT_TRUE(recorder.Calls.empty());
}

// A context that must never be called once its unregistration returned.
struct Guarded {
    std::atomic<bool> Live{true};
    std::atomic<int> *Violations = nullptr;
    std::atomic<int> *Calls = nullptr;
};

void CheckLive(ULONG, void *context, void *)
{
    auto *guarded = static_cast<Guarded *>(context);
    if (!guarded->Live.load()) {
        guarded->Violations->fetch_add(1);
    }
    guarded->Calls->fetch_add(1);
}

TEST_F(CallbacksTest, StressRegisterUnregisterAgainstNotifiers)
{
    constexpr int kNotifiers = 3;
    constexpr int kChurners = 3;
    constexpr int kRounds = 300;
    std::atomic<int> violations{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};

    Guarded anchor;
    anchor.Violations = &violations;
    anchor.Calls = &calls;
    QV_CALLBACK_REGISTRATION *anchorHandle = nullptr;
    ASSERT_EQ(QvRegisterCallback(kKey, CheckLive, &anchor, &anchorHandle), STATUS_SUCCESS);

    std::vector<std::thread> threads;
    for (int n = 0; n < kNotifiers; ++n) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                QvNotifyCallbacks(kKey, nullptr);
            }
        });
    }
    std::vector<std::thread> churners;
    for (int c = 0; c < kChurners; ++c) {
        churners.emplace_back([&, c] {
            for (int i = 0; i < kRounds; ++i) {
                Guarded guarded;
                guarded.Violations = &violations;
                guarded.Calls = &calls;
                QV_CALLBACK_REGISTRATION *handle = nullptr;
                // Alternate between the busy key and one of its own, whose
                // node comes and goes.
                const ULONG key = i % 2 ? kKey : 100 + c;
                if (QvRegisterCallback(key, CheckLive, &guarded, &handle) != STATUS_SUCCESS) {
                    violations++;
                    continue;
                }
                QvNotifyCallbacks(key, nullptr);
                QvUnregisterCallback(handle);
                guarded.Live = false;
                QvNotifyCallbacks(key, nullptr);
            }
        });
    }
    for (auto &churner : churners) {
        churner.join();
    }
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    QvUnregisterCallback(anchorHandle);
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(calls.load(), 0);
}

// Registrations that remove themselves on their first call while several
// threads notify the key.
struct SelfRemoving {
    QV_CALLBACK_REGISTRATION *Handle = nullptr;
    std::atomic<bool> Removed{false};
    std::atomic<bool> Registered{false};
};

void RemoveSelfOnce(ULONG, void *context, void *)
{
    auto *state = static_cast<SelfRemoving *>(context);
    if (state->Registered.load() && !state->Removed.exchange(true)) {
        QvUnregisterCallback(state->Handle);
    }
}

TEST_F(CallbacksTest, StressSelfUnregistrationUnderConcurrentNotifiers)
{
    constexpr int kNotifiers = 4;
    constexpr int kRegistrations = 200;
    std::vector<SelfRemoving> states(kRegistrations);
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int n = 0; n < kNotifiers; ++n) {
        notifiers.emplace_back([&] {
            while (!stop.load()) {
                QvNotifyCallbacks(kKey, nullptr);
            }
        });
    }
    for (auto &state : states) {
        ASSERT_EQ(QvRegisterCallback(kKey, RemoveSelfOnce, &state, &state.Handle), STATUS_SUCCESS);
        state.Registered = true;
    }
    // Every registration eventually removes itself.
    while (Alive(QV_TAG_CALLBACK_REGISTRATION) != 0) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto &notifier : notifiers) {
        notifier.join();
    }
    for (auto &state : states) {
        EXPECT_TRUE(state.Removed.load());
    }
}

// ---- Wait table ----

class WaitTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &entry : m_Entries) {
            InitializeWaitEntry(&entry, FALSE);
        }
    }
    void TearDown() override
    {
        for (auto &entry : m_Entries) {
            DestroyWaitEntryEvent(&entry);
        }
    }
    WAIT_ENTRY m_Entries[4];
};

TEST_F(WaitTableTest, RegistrationSequencesAndAFullTable)
{
    WAIT_TABLE_WITH_SLOTS<2> first, second;
    ASSERT_EQ(InitializeWaitTable(QV_WAIT_TABLE_EDGE, 2, &first.Table), STATUS_SUCCESS);
    ASSERT_EQ(InitializeWaitTable(QV_WAIT_TABLE_EDGE, 2, &second.Table), STATUS_SUCCESS);
    EXPECT_EQ(RegisterWaiter(&first.Table, &m_Entries[0]), 1u);
    EXPECT_EQ(RegisterWaiter(&second.Table, &m_Entries[0]), 2u);
    EXPECT_EQ(RegisterWaiter(&first.Table, &m_Entries[1]), 1u);
    EXPECT_EQ(RegisterWaiter(&first.Table, &m_Entries[2]), 0u); // full
    UnregisterWaiter(&first.Table, &m_Entries[1]);
    EXPECT_EQ(RegisterWaiter(&first.Table, &m_Entries[2]), 1u);

    // The entry learns which registration signalled it.
    SignalWaiters(&second.Table);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], -1), 2u);
    SignalWaiters(&first.Table);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 0), 1u);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 0), QV_WAIT_SIGNAL_TIMEOUT);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[2], 0), 1u);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[1], 0), QV_WAIT_SIGNAL_TIMEOUT);
    DestroyWaitTable(&first.Table);
    DestroyWaitTable(&second.Table);
}

TEST_F(WaitTableTest, LevelSignalStaysPendingUntilReset)
{
    WAIT_TABLE_WITH_SLOTS<4> table;
    ASSERT_EQ(InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 4, &table.Table), STATUS_SUCCESS);
    const ULONG64 sequence = RegisterWaiter(&table.Table, &m_Entries[0]);
    ASSERT_NE(sequence, 0u);
    SignalWaiters(&table.Table);
    SignalWaiters(&table.Table);
    EXPECT_EQ(m_Entries[0].SignalledCount.load(), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 0), sequence);
    }
    ResetWaiters(&table.Table);
    EXPECT_EQ(m_Entries[0].SignalledCount.load(), 0);
    // The event's own signal remains for one wait.
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 0), sequence);
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 0), QV_WAIT_SIGNAL_TIMEOUT);

    // Removal and destruction take back a pending signal.
    SignalWaiters(&table.Table);
    UnregisterWaiter(&table.Table, &m_Entries[0]);
    EXPECT_EQ(m_Entries[0].SignalledCount.load(), 0);
    RegisterWaiter(&table.Table, &m_Entries[1]);
    SignalWaiters(&table.Table);
    EXPECT_EQ(m_Entries[1].SignalledCount.load(), 1);
    DestroyWaitTable(&table.Table);
    EXPECT_EQ(m_Entries[1].SignalledCount.load(), 0);
}

TEST_F(WaitTableTest, TimedWaitTimesOut)
{
    EXPECT_EQ(WaitForWaiterSignal(&m_Entries[0], 10), QV_WAIT_SIGNAL_TIMEOUT);
    WAIT_ENTRY signalled;
    InitializeWaitEntry(&signalled, TRUE);
    EXPECT_EQ(WaitForWaiterSignal(&signalled, 0), 0u);
    DestroyWaitEntryEvent(&signalled);
}

TEST_F(WaitTableTest, ProducerReleasesEveryConsumerEachRound)
{
    constexpr int kConsumers = 4;
    constexpr int kRounds = 200;
    WAIT_TABLE_WITH_SLOTS<kConsumers> table;
    ASSERT_EQ(InitializeWaitTable(QV_WAIT_TABLE_EDGE, kConsumers, &table.Table), STATUS_SUCCESS);
    ULONG64 sequences[kConsumers];
    for (int c = 0; c < kConsumers; ++c) {
        sequences[c] = RegisterWaiter(&table.Table, &m_Entries[c]);
        ASSERT_NE(sequences[c], 0u);
    }
    QV_EVENT ack;
    ASSERT_EQ(QvInitializeEvent(&ack, FALSE, FALSE), STATUS_SUCCESS);
    std::atomic<int> acks{0};
    std::atomic<int> wrongValue{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                const ULONG64 value = WaitForWaiterSignal(&m_Entries[c], -1);
                if (stop.load()) {
                    return;
                }
                if (value != sequences[c]) {
                    wrongValue++;
                }
                if (acks.fetch_add(1) + 1 == kConsumers) {
                    QvSetEvent(&ack);
                }
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        SignalWaiters(&table.Table);
        ASSERT_EQ(QvWaitForEvent(&ack, -1), STATUS_SUCCESS);
        acks = 0;
    }
    stop = true;
    SignalWaiters(&table.Table);
    for (auto &consumer : consumers) {
        consumer.join();
    }
    EXPECT_EQ(wrongValue.load(), 0);
    for (auto &entry : m_Entries) {
        UnregisterWaiter(&table.Table, &entry);
    }
    DestroyWaitTable(&table.Table);
    QvDestroyEvent(&ack);
}

} // namespace
