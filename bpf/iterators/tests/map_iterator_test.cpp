// A map iterator over a map of the fixture object: the link information
// names the map, and one run visits each of its elements once.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "bpf/iterators/bpf_iterator.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::TraceCapture;

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

struct FixtureBss {
    ULONG64 ElemsSeen;
    ULONG64 ValuesSum;
};

class MapIteratorKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        libbpf_set_print(QuietLibbpf);
        m_Object = bpf_object__open_file(QV_ITERATOR_FIXTURE_OBJECT, nullptr);
        ASSERT_NE(m_Object, nullptr) << QV_ITERATOR_FIXTURE_OBJECT;
        const int err = bpf_object__load(m_Object);
        if (err == -EPERM || err == -EACCES) {
            // Seen here: even an empty bpf_map_elem iterator gets EPERM.
            GTEST_SKIP() << "this kernel refuses bpf_map_elem iterator programs: " << err;
        }
        ASSERT_EQ(err, 0);
        m_Program = bpf_object__find_program_by_name(m_Object, "fixture_map_elem_iter");
        m_MapFd = bpf_object__find_map_fd_by_name(m_Object, "fixture_elems");
        bpf_map *bss = bpf_object__find_map_by_name(m_Object, ".bss");
        ASSERT_NE(m_Program, nullptr);
        ASSERT_GE(m_MapFd, 0);
        ASSERT_NE(bss, nullptr);
        m_BssFd = bpf_map__fd(bss);
    }
    void TearDown() override
    {
        if (m_Object != nullptr) {
            bpf_object__close(m_Object);
        }
    }

    FixtureBss ReadBss() const
    {
        FixtureBss value{};
        const ULONG zero = 0;
        EXPECT_EQ(bpf_map_lookup_elem(m_BssFd, &zero, &value), 0);
        return value;
    }

    bpf_object *m_Object = nullptr;
    bpf_program *m_Program = nullptr;
    int m_MapFd = -1;
    int m_BssFd = -1;
};

TEST_F(MapIteratorKernelTest, RunVisitsEveryElementOfTheNamedMap)
{
    ULONG64 sum = 0;
    for (ULONG key = 1; key <= 100; ++key) {
        const ULONG64 value = key * 3;
        ASSERT_EQ(bpf_map_update_elem(m_MapFd, &key, &value, BPF_ANY), 0);
        sum += value;
    }
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    ASSERT_EQ(iterator->AttachToMap(m_Program, m_MapFd), STATUS_SUCCESS);
    ASSERT_EQ(iterator->Run(), STATUS_SUCCESS);
    FixtureBss seen = ReadBss();
    EXPECT_EQ(seen.ElemsSeen, 100u);
    EXPECT_EQ(seen.ValuesSum, sum);
    ASSERT_EQ(iterator->Run(), STATUS_SUCCESS);
    EXPECT_EQ(ReadBss().ElemsSeen, 200u);
    iterator->Release();
    EXPECT_LT(bpf_program__fd(m_Program), 0);
}

// A map iterator needs its map: without link information the kernel
// refuses the link.
TEST_F(MapIteratorKernelTest, MapIteratorWithoutItsMapIsRefused)
{
    TraceCapture trace;
    BpfIterator *iterator = nullptr;
    ASSERT_EQ(BpfIterator::Create(&iterator), STATUS_SUCCESS);
    EXPECT_EQ(iterator->Attach(m_Program), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Failed to attach iterator program 'fixture_map_elem_iter'"));
    EXPECT_EQ(iterator->Link(), nullptr);
    EXPECT_EQ(iterator->AttachToMap(m_Program, m_MapFd), STATUS_SUCCESS);
    iterator->Release();
}

} // namespace
