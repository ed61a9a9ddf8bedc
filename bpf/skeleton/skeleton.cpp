#include "bpf/skeleton/skeleton.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdlib>

#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/program_table.h"

static_assert(sizeof(bpf_map_skeleton) == 24);
static_assert(sizeof(bpf_prog_skeleton) == 24);

int SkeletonCreateWith(sarnel_bpf* record, void* (*allocate)(size_t count, size_t size)) {
    auto* s = static_cast<bpf_object_skeleton*>(allocate(1, sizeof(bpf_object_skeleton)));
    if (s == nullptr) {
        return -ENOMEM;
    }
    s->sz = sizeof(*s);
    s->name = kSarnelBpfObjectName;
    s->obj = &record->obj;

    s->map_cnt = static_cast<int>(kSarnelBpfMapCount);
    s->map_skel_sz = sizeof(bpf_map_skeleton);
    s->maps = static_cast<bpf_map_skeleton*>(allocate(kSarnelBpfMapCount, sizeof(bpf_map_skeleton)));
    if (s->maps == nullptr) {
        bpf_object__destroy_skeleton(s);
        return -ENOMEM;
    }
    for (size_t i = 0; i < kSarnelBpfMapCount; ++i) {
        s->maps[i].name = kSarnelBpfMaps[i].Name;
        s->maps[i].map = &SarnelBpfMapAt(*record, i);
    }
    s->maps[kSarnelBpfRodataMapIndex].mmaped = reinterpret_cast<void**>(&record->rodata);
    s->maps[kSarnelBpfBssMapIndex].mmaped = reinterpret_cast<void**>(&record->bss);
    s->maps[kSarnelBpfKconfigMapIndex].mmaped = reinterpret_cast<void**>(&record->kconfig);

    s->prog_cnt = static_cast<int>(kSarnelBpfProgramCount);
    s->prog_skel_sz = sizeof(bpf_prog_skeleton);
    s->progs = static_cast<bpf_prog_skeleton*>(allocate(kSarnelBpfProgramCount, sizeof(bpf_prog_skeleton)));
    if (s->progs == nullptr) {
        bpf_object__destroy_skeleton(s);
        return -ENOMEM;
    }
    auto** progs = reinterpret_cast<bpf_program**>(&record->progs);
    auto** links = reinterpret_cast<bpf_link**>(&record->links);
    for (size_t i = 0; i < kSarnelBpfProgramCount; ++i) {
        s->progs[i].name = kSarnelBpfPrograms[i].Name;
        s->progs[i].prog = &progs[i];
        s->progs[i].link = &links[i];
    }

    s->data_sz = SarnelBpfObjectSize();
    s->data = const_cast<void*>(SarnelBpfObjectData());
    record->skeleton = s;
    return 0;
}

int SkeletonCreate(sarnel_bpf* record) { return SkeletonCreateWith(record, calloc); }
