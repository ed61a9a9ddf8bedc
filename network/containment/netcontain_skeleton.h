#pragma once
// The skeleton of the containment object "sarnel_netcontain_bpf": its maps
// (the four rule arrays, the control record, the grace map and the two data
// sections), its four classifiers, and typed views of .rodata and .bss.

#include "bpf/gpl/netcontain.h"

struct bpf_object;
struct bpf_object_skeleton;
struct bpf_map;
struct bpf_program;
struct bpf_link;

struct sarnel_netcontain_bpf {
    bpf_object_skeleton *skeleton;
    bpf_object *obj;
    struct {
        bpf_map *ipv4_map_0;
        bpf_map *ipv4_map_1;
        bpf_map *ipv6_map_0;
        bpf_map *ipv6_map_1;
        bpf_map *nc_control;
        bpf_map *nc_grace;
        bpf_map *rodata;
        bpf_map *bss;
    } maps;
    struct {
        bpf_program *nc_egress_v1;
        bpf_program *nc_ingress_v1;
        bpf_program *nc_egress_v2;
        bpf_program *nc_ingress_v2;
    } progs;
    struct {
        bpf_link *nc_egress_v1;
        bpf_link *nc_ingress_v1;
        bpf_link *nc_egress_v2;
        bpf_link *nc_ingress_v2;
    } links;
    netcontain_const_config *rodata;
    netcontain_telemetry *bss;
};

inline constexpr unsigned kNetcontainMapCount = 8;
inline constexpr unsigned kNetcontainProgramCount = 4;

// Builds the object-skeleton descriptor in a zeroed record the caller owns
// (record->skeleton); opens and loads nothing. 0, or -ENOMEM with nothing
// left allocated.
int NetcontainSkeletonCreate(sarnel_netcontain_bpf *record);
