// SkeletonCreate: the descriptor it builds, libbpf opening the object through
// it, and its failure paths.
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/program_table.h"
#include "bpf/skeleton/skeleton.h"

namespace {

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args) {
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

TEST(SkeletonCreate, DescribesTheEmbeddedObjectItsMapsAndPrograms) {
    sarnel_bpf record{};
    ASSERT_EQ(SkeletonCreate(&record), 0);
    bpf_object_skeleton* s = record.skeleton;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sz, sizeof(bpf_object_skeleton));
    EXPECT_STREQ(s->name, "sarnel_bpf");
    EXPECT_EQ(s->data, SarnelBpfObjectData());
    EXPECT_EQ(s->data_sz, SarnelBpfObjectSize());
    EXPECT_EQ(s->obj, &record.obj);
    ASSERT_EQ(s->map_cnt, 110);
    EXPECT_EQ(s->map_skel_sz, 24);
    for (int i = 0; i < s->map_cnt; ++i) {
        EXPECT_STREQ(s->maps[i].name, kSarnelBpfMaps[i].Name) << i;
        EXPECT_EQ(s->maps[i].map, &SarnelBpfMapAt(record, i)) << i;
        void** view = nullptr;
        if (i == 105) {
            view = reinterpret_cast<void**>(&record.rodata);
        } else if (i == 107) {
            view = reinterpret_cast<void**>(&record.bss);
        } else if (i == 109) {
            view = reinterpret_cast<void**>(&record.kconfig);
        }
        EXPECT_EQ(s->maps[i].mmaped, view) << i;
    }
    EXPECT_EQ(&SarnelBpfMapAt(record, 52), &record.maps.pid_to_upid);
    EXPECT_EQ(&SarnelBpfMapAt(record, 109), &record.maps.kconfig);
    ASSERT_EQ(s->prog_cnt, 765);
    EXPECT_EQ(s->prog_skel_sz, 24);
    for (int i = 0; i < s->prog_cnt; ++i) {
        EXPECT_STREQ(s->progs[i].name, kSarnelBpfPrograms[i].Name) << i;
        EXPECT_EQ(s->progs[i].prog, reinterpret_cast<bpf_program**>(&record.progs) + i) << i;
        EXPECT_EQ(s->progs[i].link, reinterpret_cast<bpf_link**>(&record.links) + i) << i;
    }
    EXPECT_EQ(s->progs[0].prog, &record.progs.container_escape_security_capset_kprobe_100);
    bpf_object__destroy_skeleton(record.skeleton);
}

TEST(SkeletonCreate, LibbpfOpensTheObjectThroughIt) {
    libbpf_set_print(QuietLibbpf);
    sarnel_bpf record{};
    ASSERT_EQ(SkeletonCreate(&record), 0);
    ASSERT_EQ(bpf_object__open_skeleton(record.skeleton, nullptr), 0) << "a skeleton name matches no map or program";
    EXPECT_NE(record.obj, nullptr);
    for (size_t i = 0; i < kSarnelBpfMapCount; ++i) {
        ASSERT_NE(SarnelBpfMapAt(record, i), nullptr) << i;
        EXPECT_STREQ(bpf_map__name(SarnelBpfMapAt(record, i)), kSarnelBpfMaps[i].Name);
    }
    EXPECT_STREQ(bpf_program__name(record.progs.def_sys_enter_raw_tp_9001), "def_sys_enter_raw_tp_9001");
    EXPECT_STREQ(bpf_program__name(record.progs.cf_notify_change_fentry_1195), "cf_notify_change_fentry_1195");
    EXPECT_EQ(record.links.def_sys_enter_raw_tp_9001, nullptr);
    // The .rodata view is writable until load: the loader's settings go there.
    ASSERT_NE(record.rodata, nullptr);
    record.rodata->g_const_config.ringbuf_count = 3;
    size_t size = 0;
    const auto* initial = static_cast<const unsigned char*>(bpf_map__initial_value(record.maps.rodata, &size));
    ASSERT_EQ(size, 29853u);
    __u32 ringbufCount;
    memcpy(&ringbufCount, initial + SARNEL_RODATA_OFF_CONST_CONFIG + offsetof(const_config, ringbuf_count),
           sizeof(ringbufCount));
    EXPECT_EQ(ringbufCount, 3u);
    ASSERT_NE(record.bss, nullptr);
    bpf_object__destroy_skeleton(record.skeleton);
}

// Fails the n-th allocation (1-based), passing the others to calloc.
thread_local int t_failAt;
thread_local int t_calls;
void* FailingCalloc(size_t count, size_t size) {
    return ++t_calls == t_failAt ? nullptr : calloc(count, size);
}

TEST(SkeletonCreate, OutOfMemoryAtAnyStepLeavesNoDescriptor) {
    for (int failAt = 1; failAt <= 3; ++failAt) {
        SCOPED_TRACE(failAt);
        t_failAt = failAt;
        t_calls = 0;
        sarnel_bpf record{};
        EXPECT_EQ(SkeletonCreateWith(&record, FailingCalloc), -ENOMEM);
        EXPECT_EQ(record.skeleton, nullptr);
        EXPECT_EQ(t_calls, failAt);  // nothing after the failure
    }
    t_failAt = 4;
    t_calls = 0;
    sarnel_bpf record{};
    ASSERT_EQ(SkeletonCreateWith(&record, FailingCalloc), 0);
    EXPECT_EQ(t_calls, 3);
    bpf_object__destroy_skeleton(record.skeleton);
}

}  // namespace
