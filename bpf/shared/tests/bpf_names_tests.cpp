#include "bpf/shared/bpf_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

std::string Narrow(PCWSTR text) {
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

TEST(BpfMessageKinds, TableRowsMatchTheirNumbersAndSizes) {
    struct Case {
        ULONG kind;
        std::string_view name;
        ULONG minSize;
        ULONG upidAt;
    };
    const Case cases[] = {
        {0, "SARNEL_MSG_EXEC", 248, SARNEL_MSG_NO_UPID},
        {4, "SARNEL_MSG_ERROR", 40, SARNEL_MSG_NO_UPID},
        {24, "SARNEL_MSG_ENV_EMPTY", 24, 8},
        {25, "SARNEL_MSG_ENV_CRITICAL", 32, 16},
        {33, "SARNEL_MSG_FS_MOUNT", 160, 120},
        {40, "SARNEL_MSG_SHELL_FORK_ONLY", 48, SARNEL_MSG_NO_UPID},
        {42, "SARNEL_MSG_PROG_LOAD", 80, 0},
        {44, "SARNEL_MSG_KERN_MOD_LOAD", 72, 8},
        {55, "SARNEL_MSG_FLOW_DATA", 56, 16},
        {58, "SARNEL_MSG_HBFW_MATCH", 104, SARNEL_MSG_NO_UPID},
        {59, "SARNEL_MSG_POD", 56, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const BpfMessageKindInfo* info = GetBpfMessageKindInfo(c.kind);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Kind, c.kind);
        EXPECT_EQ(info->Name, c.name);
        EXPECT_EQ(Narrow(info->WideName), c.name);
        EXPECT_EQ(info->MinimumSize, c.minSize);
        EXPECT_EQ(info->UpidOffset, c.upidAt);
    }
}

TEST(BpfMessageKinds, EveryKindButFortyOneHasARowWithRoomForItsUpid) {
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        const BpfMessageKindInfo* info = GetBpfMessageKindInfo(kind);
        if (kind == 41) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr) << kind;
        EXPECT_GT(info->MinimumSize, sizeof(sarnel_msg_header_t)) << kind;
        if (info->UpidOffset != SARNEL_MSG_NO_UPID) {
            EXPECT_LE(sizeof(sarnel_msg_header_t) + info->UpidOffset + sizeof(upid_t), info->MinimumSize) << kind;
        }
    }
}

TEST(BpfMessageKinds, UnknownKindsHaveEmptyNames) {
    for (ULONG kind : {41u, 60u, 61u, 0xffffffffu}) {
        EXPECT_EQ(GetBpfMessageKindInfo(kind), nullptr);
        EXPECT_STREQ(GetBpfMessageKindName(kind), "");
        EXPECT_EQ(GetBpfMessageKindNameW(kind)[0], 0);
    }
    EXPECT_STREQ(GetBpfMessageKindName(0), "SARNEL_MSG_EXEC");
    EXPECT_EQ(Narrow(GetBpfMessageKindNameW(59)), "SARNEL_MSG_POD");
}

TEST(BpfErrorNames, NumberedInOrderWithTwoGaps) {
    EXPECT_STREQ(GetBpfErrorName(0), "BPF_ERR_GENERIC");
    EXPECT_STREQ(GetBpfErrorName(1), "BPF_ERR_PATH_NOMEM");
    EXPECT_STREQ(GetBpfErrorName(39), "BPF_ERR_RECENT_CLOSED_SOCKETS_MAP_UPDATE");
    EXPECT_STREQ(GetBpfErrorName(40), "");
    EXPECT_STREQ(GetBpfErrorName(41), "");
    EXPECT_STREQ(GetBpfErrorName(42), "BPF_ERR_ALLOC_NEW");
    EXPECT_STREQ(GetBpfErrorName(99), "BPF_ERR_POD_CGROUP_DEPTH_INVALID");
    EXPECT_STREQ(GetBpfErrorName(100), "BPF_ERR_ENOEXEC_NOMEM");
    EXPECT_STREQ(GetBpfErrorName(101), "");
    EXPECT_EQ(Narrow(GetBpfErrorNameW(100)), "BPF_ERR_ENOEXEC_NOMEM");
    EXPECT_EQ(GetBpfErrorNameW(101)[0], 0);
    std::set<std::string> names;
    for (ULONG code = 0; code < BPF_ERR_MAX; ++code) {
        if (code != 40 && code != 41) {
            EXPECT_TRUE(names.insert(GetBpfErrorName(code)).second) << code;
            EXPECT_EQ(Narrow(GetBpfErrorNameW(code)), GetBpfErrorName(code));
        }
    }
    EXPECT_EQ(names.size(), 99u);
}

TEST(BpfStatsCounterNames, FortyNineCountersThenEmpty) {
    EXPECT_STREQ(GetBpfStatsCounterName(0), "BPF_STATS_COUNTER_GENERIC");
    EXPECT_STREQ(GetBpfStatsCounterName(1), "BPF_STATS_NET_COPY_FROM_ITER_FAILED");
    EXPECT_STREQ(GetBpfStatsCounterName(48), "BPF_STATS_FLOW_FD_BIO_GUESS_SUCCEEDED");
    EXPECT_STREQ(GetBpfStatsCounterName(49), "");
    EXPECT_EQ(Narrow(GetBpfStatsCounterNameW(48)), "BPF_STATS_FLOW_FD_BIO_GUESS_SUCCEEDED");
    EXPECT_EQ(GetBpfStatsCounterNameW(49)[0], 0);
    std::set<std::string> names;
    for (ULONG counter = 0; counter < BPF_STATS_COUNTER_MAX; ++counter) {
        EXPECT_TRUE(names.insert(GetBpfStatsCounterName(counter)).second) << counter;
        EXPECT_EQ(Narrow(GetBpfStatsCounterNameW(counter)), GetBpfStatsCounterName(counter));
    }
}

}  // namespace
