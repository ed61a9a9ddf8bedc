// The built-in filters uploaded into the object's DFA maps, read back through
// mappings, and walked by an eBPF program under BPF_PROG_TEST_RUN beside the
// same walk in C++.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/dfa/dfa_table_compiler.h"
#include "bpf/dfa/testing/dfa_blob_builder.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/maps/testing/bpf_test_skeleton.h"

namespace {

using qv::testing::BpfTestSkeleton;
using qv::testing::TestBpfMaps;

constexpr ULONG kMaxInput = 4096;

struct WalkRequest {
    ULONG Filter;
    ULONG Length;
    ULONG State;
    LONG Accepted;
    char Input[kMaxInput];
};

// The program's filter numbers.
const char *const kFilterNames[] = {"fs_open_path_filter",   "fs_delete_path_filter", "fs_mkdir_path_filter",
                                    "fs_setattr_path_filter", "fs_statfs_path_filter", "fim_basepath_prefilter"};

class DfaWalkKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to load eBPF programs";
        }
        ASSERT_EQ(m_Skeleton.Open(), 0) << QV_DFA_WALK_TEST_OBJECT;
        // Maps of maps need the loader's inner-map templates; this test has no
        // use for them.
        bpf_map *map = nullptr;
        bpf_object__for_each_map(map, m_Skeleton.Object())
        {
            const bpf_map_type type = bpf_map__type(map);
            if (type == BPF_MAP_TYPE_ARRAY_OF_MAPS || type == BPF_MAP_TYPE_HASH_OF_MAPS) {
                bpf_map__set_autocreate(map, false);
            }
        }
        const int err = m_Skeleton.Load();
        if (err == -EPERM) {
            GTEST_SKIP() << "the kernel refuses to load the walk program here (EPERM)";
        }
        ASSERT_EQ(err, 0);
        m_Maps.SetSkeleton(m_Skeleton.Skeleton());
        m_Program = bpf_object__find_program_by_name(m_Skeleton.Object(), "dfa_walk_test");
        ASSERT_NE(m_Program, nullptr);
        m_Requests = bpf_map__fd(m_Skeleton.Map("dfa_walk_requests"));
    }
    void TearDown() override { m_Maps.SetSkeleton(nullptr); }

    // Every built-in filter, uploaded the way event decoding does at its start.
    void UploadDefaults()
    {
        for (const DefaultDfaFilter *f = GetDefaultDfaFilterA(); f != GetDefaultDfaFilterB(); ++f) {
            ASSERT_EQ(m_Maps.UploadDfa(f->Name, f->Blob, static_cast<LONG>(f->BlobSize), f->StateCapacity),
                      STATUS_SUCCESS)
                << f->Name;
        }
    }

    // The program's walk: final state and answer.
    void Walk(ULONG filter, const std::string &input, ULONG *state, LONG *accepted)
    {
        static WalkRequest request;
        memset(&request, 0, sizeof(request));
        request.Filter = filter;
        request.Length = static_cast<ULONG>(input.size());
        memcpy(request.Input, input.data(), input.size());
        ULONG zero = 0;
        ASSERT_EQ(bpf_map_update_elem(m_Requests, &zero, &request, BPF_ANY), 0);
        LIBBPF_OPTS(bpf_test_run_opts, run);
        ASSERT_EQ(bpf_prog_test_run_opts(bpf_program__fd(m_Program), &run), 0);
        ASSERT_EQ(bpf_map_lookup_elem(m_Requests, &zero, &request), 0);
        *state = request.State;
        *accepted = request.Accepted;
    }

    BpfTestSkeleton m_Skeleton{QV_DFA_WALK_TEST_OBJECT, "sarnel_bpf"};
    TestBpfMaps m_Maps;
    bpf_program *m_Program = nullptr;
    int m_Requests = -1;
};

struct Mapped {
    BpfMapMapping Mapping{};
    ~Mapped()
    {
        if (Mapping.Address != nullptr) {
            munmap(Mapping.Address, Mapping.Length);
        }
    }
};

std::vector<std::string> Inputs(std::mt19937 *random)
{
    std::vector<std::string> inputs = {"",
                                       "/",
                                       "/etc/shadow",
                                       "/etc/shadow-",
                                       "/home/u/.ssh/authorized_keys",
                                       "/home/u/.cache",
                                       "/home/u/.cache/x",
                                       "/TMP/payload",
                                       "/var/spool/mail/root",
                                       "/proc/42/mem",
                                       "/a/./b",
                                       std::string(kMaxInput, 'a'),
                                       "/" + std::string(kMaxInput - 1, '.')};
    const std::string alphabet = "/.etcshadowTMPvrlkim1\xff";
    for (int i = 0; i < 150; ++i) {
        std::string s = "/";
        const size_t length = (*random)() % 40;
        for (size_t k = 0; k < length; ++k) {
            s += alphabet[(*random)() % alphabet.size()];
        }
        inputs.push_back(s);
    }
    return inputs;
}

TEST_F(DfaWalkKernelTest, DefaultsReadBackAndWalkLikeTheCxxWalk)
{
    UploadDefaults();
    std::mt19937 random(4147);
    const std::vector<std::string> inputs = Inputs(&random);
    for (ULONG filter = 0; filter < 5; ++filter) {
        const DefaultDfaFilter *f = GetDefaultDfaFilterA() + filter;
        ASSERT_STREQ(f->Name, kFilterNames[filter]);
        DfaTableCompiler compiler;
        ASSERT_EQ(compiler.Compile(f->Blob, f->BlobSize, f->StateCapacity), STATUS_SUCCESS);
        // What the maps hold, through mappings of the whole maps.
        Mapped meta;
        Mapped graph;
        ASSERT_EQ(MmapWholeMap(FindMapByNameFormat(m_Skeleton.Object(), "%s_dfa_meta", f->Name), PROT_READ,
                               &meta.Mapping),
                  STATUS_SUCCESS);
        ASSERT_EQ(MmapWholeMap(FindMapByNameFormat(m_Skeleton.Object(), "%s_dfa_graph", f->Name), PROT_READ,
                               &graph.Mapping),
                  STATUS_SUCCESS);
        ASSERT_GE(graph.Mapping.Length, f->StateCapacity * 512);
        const auto *accept = static_cast<const UCHAR *>(meta.Mapping.Address);
        const auto *next = static_cast<const USHORT *>(graph.Mapping.Address);
        EXPECT_EQ(memcmp(accept, compiler.Accept(), f->StateCapacity), 0) << f->Name;
        EXPECT_EQ(memcmp(next, compiler.Next(), f->StateCapacity * 512), 0) << f->Name;
        for (const std::string &input : inputs) {
            bool expected = false;
            const ULONG expectedState = qv::testing::WalkDfaTables(accept, next, f->StateCapacity, input, &expected);
            ULONG state = 99;
            LONG accepted = -9;
            Walk(filter, input, &state, &accepted);
            ASSERT_EQ(state, expectedState) << f->Name << " \"" << input.substr(0, 60) << "\"";
            ASSERT_EQ(accepted, expected ? 1 : 0) << f->Name << " \"" << input.substr(0, 60) << "\"";
        }
    }
}

// A graph whose entries name states at or beyond the capacity, as a table
// read in the middle of a rewrite might: the walk ends in the dead state and
// rejects, and reads nothing outside the map.
TEST_F(DfaWalkKernelTest, StatesBeyondTheCapacityBecomeTheDeadState)
{
    std::vector<UCHAR> accept(4096, 1);
    accept[0] = 0; // the dead state never accepts, in an old table or a new one
    std::vector<USHORT> next(4096 * 256, 0xFFFF);
    for (ULONG b = 0; b < 256; ++b) {
        next[256 + b] = 2;             // state 1 goes to 2 on every byte
        next[2 * 256 + b] = 4096 + 7;  // and state 2 beyond the table
    }
    bpf_object *object = m_Skeleton.Object();
    ASSERT_EQ(CopyIntoMmapableMap(FindMapByNameFormat(object, "fs_mkdir_path_filter_dfa_meta"), accept.data(),
                                  accept.size()),
              STATUS_SUCCESS);
    ASSERT_EQ(CopyIntoMmapableMap(FindMapByNameFormat(object, "fs_mkdir_path_filter_dfa_graph"), next.data(),
                                  next.size() * 2),
              STATUS_SUCCESS);
    ULONG state = 99;
    LONG accepted = -9;
    Walk(2, "x", &state, &accepted);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(accepted, 1);
    Walk(2, "xy", &state, &accepted);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(accepted, 0);
    bool expected = true;
    EXPECT_EQ(qv::testing::WalkDfaTables(accept.data(), next.data(), 4096, "xy", &expected), 0u);
    EXPECT_FALSE(expected);
}

// Before any upload the tables are zero: every walk rejects.
TEST_F(DfaWalkKernelTest, EmptyTablesRejectEverything)
{
    ULONG state = 99;
    LONG accepted = -9;
    Walk(5, "/anything", &state, &accepted);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(accepted, 0);
}

} // namespace
