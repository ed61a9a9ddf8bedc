#include "runtime/base/handle_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
