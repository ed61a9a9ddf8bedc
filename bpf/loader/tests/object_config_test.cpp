// The tries written before attach and the pod cgroup depth, without the
// kernel: the trie writes are recorded.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf/loader/object_config.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/testing/trace_capture.h"

namespace {

struct TrieWrite {
    ULONG PrefixBits;
    std::string Data; // the key's data bytes up to the first zero
    std::vector<UCHAR> RawKey;
    ULONG64 Value;
};

struct Recorder {
    std::vector<TrieWrite> Writes;
    size_t FailAt = SIZE_MAX;

    static NTSTATUS Update(void *context, const void *key, ULONG keySize, const void *value, ULONG valueSize)
    {
        auto *r = static_cast<Recorder *>(context);
        if (r->Writes.size() == r->FailAt) {
            return STATUS_INTERNAL_ERROR;
        }
        TrieWrite write{};
        std::memcpy(&write.PrefixBits, key, 4);
        const auto *bytes = static_cast<const UCHAR *>(key);
        write.RawKey.assign(bytes, bytes + keySize);
        write.Data = std::string(reinterpret_cast<const char *>(bytes + 4), strnlen(reinterpret_cast<const char *>(bytes + 4), keySize - 4));
        EXPECT_EQ(valueSize, 8u);
        std::memcpy(&write.Value, value, 8);
        r->Writes.push_back(write);
        return STATUS_SUCCESS;
    }
};

TEST(ObjectConfigTest, ContainerEnginePrefixes)
{
    Recorder recorder;
    ASSERT_EQ(FillContainerEnginePrefixes(Recorder::Update, &recorder), STATUS_SUCCESS);
    ASSERT_EQ(recorder.Writes.size(), 8u);
    EXPECT_EQ(recorder.Writes[0].Data, "docker-");
    EXPECT_EQ(recorder.Writes[0].PrefixBits, 7u * 8);
    EXPECT_EQ(recorder.Writes[0].Value, 7u);
    EXPECT_EQ(recorder.Writes[3].Data, "cri-containerd-");
    EXPECT_EQ(recorder.Writes[7].Data, "runc-");
    EXPECT_EQ(recorder.Writes[0].RawKey.size(), sizeof(ce_trie_key));
    for (size_t i = 4 + 7; i < recorder.Writes[0].RawKey.size(); ++i) {
        EXPECT_EQ(recorder.Writes[0].RawKey[i], 0) << "zero padding at " << i;
    }

    // A prefix longer than the key keeps its first 24 characters.
    const char *const longOne[] = {"abcdefghijklmnopqrstuvwxyz0123"};
    Recorder truncated;
    ASSERT_EQ(FillContainerEnginePrefixes(Recorder::Update, &truncated, longOne, 1), STATUS_SUCCESS);
    EXPECT_EQ(truncated.Writes[0].PrefixBits, 24u * 8);
    EXPECT_EQ(truncated.Writes[0].Value, 24u);

    // The first failure stops and is reported with its prefix.
    Recorder failing;
    failing.FailAt = 2;
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(FillContainerEnginePrefixes(Recorder::Update, &failing), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(failing.Writes.size(), 2u);
    EXPECT_TRUE(trace.Contains("CE Prefixes trie update failed for crio-")) << trace.Text();
}

TEST(ObjectConfigTest, PodPrefixesRefuseOneLongerThan23)
{
    Recorder recorder;
    ASSERT_EQ(FillPodPrefixes(Recorder::Update, &recorder), STATUS_SUCCESS);
    ASSERT_EQ(recorder.Writes.size(), 5u);
    EXPECT_EQ(recorder.Writes[0].Data, "kubepods-besteffort-pod"); // 23 characters: the longest allowed
    EXPECT_EQ(recorder.Writes[0].Value, 23u);
    EXPECT_EQ(recorder.Writes[4].Data, "pod");
    EXPECT_EQ(recorder.Writes[4].PrefixBits, 24u);

    const char *const prefixes[] = {"pod", "kubepods-besteffort-pod-", "kubepods-pod"};
    Recorder refused;
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(FillPodPrefixes(Recorder::Update, &refused, prefixes, 3), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(refused.Writes.size(), 1u) << "nothing after the refused prefix";
    EXPECT_TRUE(trace.Contains("Pod cgroup prefix kubepods-besteffort-pod- (len: 24) is larger than available key "
                               "size (24)"))
        << trace.Text();
}

TEST(ObjectConfigTest, CriticalEnvironmentVariables)
{
    Recorder recorder;
    ASSERT_EQ(FillEnvVarsCritical(Recorder::Update, &recorder), STATUS_SUCCESS);
    ASSERT_EQ(recorder.Writes.size(), 14u);
    EXPECT_EQ(recorder.Writes[0].Data, "LD_PRELOAD=");
    EXPECT_EQ(recorder.Writes[0].PrefixBits, 11u * 8);
    EXPECT_EQ(recorder.Writes[0].Value, 1036u);
    EXPECT_EQ(recorder.Writes[3].Data, "HISTFILESIZE=");
    EXPECT_EQ(recorder.Writes[3].Value, 13u + 20 + 1);
    EXPECT_EQ(recorder.Writes[13].Data, "DISPLAY=");
    EXPECT_EQ(recorder.Writes[13].Value, 8u + 269 + 1);
    EXPECT_EQ(recorder.Writes[0].RawKey.size(), sizeof(env_var_lpm_key));
}

TEST(ObjectConfigTest, PodCgroupDepth)
{
    const struct {
        const char *Path;
        LONG64 Depth;
    } cases[] = {
        {"./kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1.slice", 3},
        {"./kubepods-burstable-pod2/ctr", 1},
        {"./kubepods/pod1234/abcdef", 2},
        {"/kubepods/podabc", 2},
        {"./system.slice/sarnel.service", -1},
        {"./", -1},
        {"", -1},
        {nullptr, -1},
        {"./a/b/c/kubepods-guaranteed-pod9", 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ComputePodCgroupDepth(c.Path), c.Depth) << (c.Path != nullptr ? c.Path : "(null)");
    }
}

} // namespace
