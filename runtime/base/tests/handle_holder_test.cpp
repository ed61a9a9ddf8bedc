#include "runtime/base/handle_holder.h"
#include "runtime/base/holders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/testing/pool_counters.h"

namespace {

struct FakeSource {
    int Closed = 0;
    int Released = 0;
    void *LastClosed = nullptr;
    std::vector<std::string> Order;
    void CloseHandle(void *handle)
    {
        ++Closed;
        LastClosed = handle;
        Order.push_back("close");
    }
    void Release()
    {
        ++Released;
        Order.push_back("release");
    }
};

TEST(HandleHolderTest, ClosesHandleThenReleases)
{
    FakeSource source;
    int token = 0;
    {
        HandleHolder<FakeSource> holder;
        EXPECT_EQ(holder.m_Context, nullptr);
        EXPECT_EQ(holder.m_Interface, nullptr);
        EXPECT_EQ(holder.m_Handle, nullptr);
        holder.m_Interface = &source;
        holder.m_Handle = &token;
        holder.m_Context = &source;
    }
    EXPECT_EQ(source.Closed, 1);
    EXPECT_EQ(source.LastClosed, &token);
    EXPECT_EQ(source.Released, 1);
    EXPECT_EQ(source.Order, (std::vector<std::string>{"close", "release"}));

    // Without a handle only the reference is released.
    FakeSource other;
    {
        HandleHolder<FakeSource> holder;
        holder.m_Interface = &other;
    }
    EXPECT_EQ(other.Closed, 0);
    EXPECT_EQ(other.Released, 1);

    // An empty holder touches nothing.
    {
        HandleHolder<FakeSource> holder;
    }
}

} // namespace

// The reference and pool-block owners of holders.h.
namespace {

struct Counted {
    int Releases = 0;
    ULONG Release()
    {
        ++Releases;
        return 0;
    }
};

TEST(RefHolderTest, ReleasesOnceWhateverPathTheOwnerTakes)
{
    Counted a, b;
    {
        RefHolder<Counted> held(&a);
        RefHolder<Counted> moved(std::move(held));
        EXPECT_EQ(held.get(), nullptr);
        EXPECT_EQ(a.Releases, 0);
        RefHolder<Counted> other(&b);
        other = std::move(moved); // drops b's reference, takes a's
        EXPECT_EQ(b.Releases, 1);
        EXPECT_EQ(other.get(), &a);
    }
    EXPECT_EQ(a.Releases, 1);
    EXPECT_EQ(b.Releases, 1);

    // A reference given back is the caller's: the holder does not release it.
    Counted c;
    {
        RefHolder<Counted> held(&c);
        Counted *given = held.release();
        EXPECT_EQ(given, &c);
    }
    EXPECT_EQ(c.Releases, 0);
}

TEST(RefHolderTest, PutDropsTheOldReferenceBeforeTheCalleeFillsIt)
{
    Counted a, b;
    RefHolder<Counted> held(&a);
    *held.put() = &b;
    EXPECT_EQ(a.Releases, 1);
    EXPECT_EQ(held.get(), &b);
    *reinterpret_cast<Counted **>(held.put_void()) = nullptr;
    EXPECT_EQ(b.Releases, 1);
    EXPECT_FALSE(held);
}

TEST(PoolHolderTest, FreesUnderItsTagOnceAndNotWhenGivenBack)
{
    qv::testing::PoolCounters counters;
    constexpr ULONG kTag = 1999; // no other code of this program uses it
    {
        auto block = PoolHolder<char>::Allocate(64, kTag);
        ASSERT_TRUE(block);
        EXPECT_EQ(counters.Objects(kTag), 1);
        PoolHolder<char> moved(std::move(block));
        EXPECT_FALSE(block);
        PoolHolder<char> other = PoolHolder<char>::Allocate(8, kTag);
        other = std::move(moved); // the 8-byte block is freed
        EXPECT_EQ(counters.Objects(kTag), 1);
        EXPECT_EQ(counters.Bytes(kTag), 64);
    }
    EXPECT_EQ(counters.Objects(kTag), 0);

    auto block = PoolHolder<>::Allocate(16, kTag);
    void *given = block.release();
    EXPECT_EQ(counters.Objects(kTag), 1);
    ExFreePoolWithTag(given, kTag);
    EXPECT_EQ(counters.Objects(kTag), 0);
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

} // namespace
