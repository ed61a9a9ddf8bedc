#include "network/containment/netcontain_skeleton.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdlib>

#include "bpf/skeleton/embedded_object.h"

namespace {

// Internal maps are found by their section names; the kernel knows them as
// "sarnel_n.rodata" and "sarnel_n.bss".
constexpr const char *kMapNames[kNetcontainMapCount] = {"ipv4_map_0", "ipv4_map_1", "ipv6_map_0", "ipv6_map_1",
                                                        "nc_control", "nc_grace",   ".rodata",    ".bss"};
constexpr const char *kProgramNames[kNetcontainProgramCount] = {"nc_egress_v1", "nc_ingress_v1", "nc_egress_v2",
                                                                "nc_ingress_v2"};

} // namespace

int NetcontainSkeletonCreate(sarnel_netcontain_bpf *record)
{
    auto *s = static_cast<bpf_object_skeleton *>(calloc(1, sizeof(bpf_object_skeleton)));
    if (s == nullptr) {
        return -ENOMEM;
    }
    s->sz = sizeof(*s);
    s->name = kSarnelNetcontainBpfObjectName;
    s->obj = &record->obj;

    s->map_cnt = kNetcontainMapCount;
    s->map_skel_sz = sizeof(bpf_map_skeleton);
    s->maps = static_cast<bpf_map_skeleton *>(calloc(kNetcontainMapCount, sizeof(bpf_map_skeleton)));
    s->prog_cnt = kNetcontainProgramCount;
    s->prog_skel_sz = sizeof(bpf_prog_skeleton);
    s->progs = static_cast<bpf_prog_skeleton *>(calloc(kNetcontainProgramCount, sizeof(bpf_prog_skeleton)));
    if (s->maps == nullptr || s->progs == nullptr) {
        bpf_object__destroy_skeleton(s);
        return -ENOMEM;
    }
    auto **maps = reinterpret_cast<bpf_map **>(&record->maps);
    for (unsigned i = 0; i < kNetcontainMapCount; ++i) {
        s->maps[i].name = kMapNames[i];
        s->maps[i].map = &maps[i];
    }
    s->maps[6].mmaped = reinterpret_cast<void **>(&record->rodata);
    s->maps[7].mmaped = reinterpret_cast<void **>(&record->bss);
    auto **progs = reinterpret_cast<bpf_program **>(&record->progs);
    auto **links = reinterpret_cast<bpf_link **>(&record->links);
    for (unsigned i = 0; i < kNetcontainProgramCount; ++i) {
        s->progs[i].name = kProgramNames[i];
        s->progs[i].prog = &progs[i];
        s->progs[i].link = &links[i];
    }
    s->data_sz = SarnelNetcontainBpfObjectSize();
    s->data = const_cast<void *>(SarnelNetcontainBpfObjectData());
    record->skeleton = s;
    return 0;
}
