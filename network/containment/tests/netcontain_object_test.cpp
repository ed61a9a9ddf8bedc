// The embedded containment object as libbpf opens it, without loading: its
// programs, maps and data sections, and the shared records' layouts in its
// BTF beside C++'s.
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "bpf/gpl/netcontain.h"
#include "network/containment/netcontain_skeleton.h"

namespace {

class NetContainObjectOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(NetcontainSkeletonCreate(&m_Skeleton), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Skeleton.skeleton, nullptr), 0);
    }
    void TearDown() override { bpf_object__destroy_skeleton(m_Skeleton.skeleton); }

    sarnel_netcontain_bpf m_Skeleton{};
};

TEST_F(NetContainObjectOpen, ProgramsAndMaps)
{
    // Opened as "sarnel_netcontain_bpf"; libbpf keeps 15 characters of it.
    EXPECT_STREQ(m_Skeleton.skeleton->name, "sarnel_netcontain_bpf");
    EXPECT_STREQ(bpf_object__name(m_Skeleton.obj), "sarnel_netconta");
    std::map<std::string, std::string> sections;
    bpf_program *program;
    bpf_object__for_each_program(program, m_Skeleton.obj)
    {
        sections[bpf_program__name(program)] = bpf_program__section_name(program);
    }
    EXPECT_EQ(sections, (std::map<std::string, std::string>{{"nc_egress_v1", "egress"},
                                                            {"nc_ingress_v1", "ingress"},
                                                            {"nc_egress_v2", "egress"},
                                                            {"nc_ingress_v2", "ingress"}}));
    struct Expected {
        unsigned Type, Key, Value, Entries, Flags;
    };
    const std::map<std::string, Expected> expected = {
        {"ipv4_map_0", {BPF_MAP_TYPE_ARRAY, 4, 104, 0, BPF_F_MMAPABLE}},
        {"ipv4_map_1", {BPF_MAP_TYPE_ARRAY, 4, 104, 0, BPF_F_MMAPABLE}},
        {"ipv6_map_0", {BPF_MAP_TYPE_ARRAY, 4, 104, 0, BPF_F_MMAPABLE}},
        {"ipv6_map_1", {BPF_MAP_TYPE_ARRAY, 4, 104, 0, BPF_F_MMAPABLE}},
        {"nc_control", {BPF_MAP_TYPE_HASH, 4, 8, 1, BPF_F_RDONLY_PROG}},
        {"nc_grace", {BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 1, 0}},
        {"sarnel_n.rodata", {BPF_MAP_TYPE_ARRAY, 4, 0, 1, BPF_F_RDONLY_PROG | BPF_F_MMAPABLE}},
        {"sarnel_n.bss", {BPF_MAP_TYPE_ARRAY, 4, sizeof(netcontain_telemetry), 1, BPF_F_MMAPABLE}},
    };
    std::map<std::string, bool> seen;
    bpf_map *map;
    bpf_object__for_each_map(map, m_Skeleton.obj)
    {
        const std::string name = bpf_map__name(map);
        SCOPED_TRACE(name);
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end());
        seen[name] = true;
        EXPECT_EQ(bpf_map__type(map), it->second.Type);
        EXPECT_EQ(bpf_map__key_size(map), it->second.Key);
        if (name != "sarnel_n.rodata") { // .rodata also holds the debug formats
            EXPECT_EQ(bpf_map__value_size(map), it->second.Value);
        }
        EXPECT_EQ(bpf_map__max_entries(map), it->second.Entries);
        EXPECT_EQ(bpf_map__map_flags(map) & (BPF_F_MMAPABLE | BPF_F_RDONLY_PROG), it->second.Flags);
    }
    EXPECT_EQ(seen.size(), expected.size());
    ASSERT_NE(m_Skeleton.rodata, nullptr);
    const netcontain_const_config zero{};
    EXPECT_EQ(memcmp(m_Skeleton.rodata, &zero, sizeof(zero)), 0) << "the debug prints stay silent";
}

// Offset in bytes of a member of a struct in the object's BTF, -1 when absent.
long MemberOffset(const btf *types, int id, const char *member)
{
    const btf_type *type = btf__type_by_id(types, id);
    const btf_member *members = btf_members(type);
    for (unsigned i = 0; i < btf_vlen(type); ++i) {
        if (strcmp(btf__name_by_offset(types, members[i].name_off), member) == 0) {
            return static_cast<long>(btf_member_bit_offset(type, i) / 8);
        }
    }
    return -1;
}

TEST_F(NetContainObjectOpen, SharedRecordsMatchTheirBtf)
{
    const btf *types = bpf_object__btf(m_Skeleton.obj);
    ASSERT_NE(types, nullptr);
    struct {
        const char *Struct;
        size_t Size;
        std::map<std::string, size_t> Offsets;
    } records[] = {
        {"control_value",
         sizeof(control_value),
         {{"netcontain_version", 0}, {"lookup_allowed", 4}, {"initialized", 5}, {"active_map_set", 6}}},
        {"pkt_info",
         sizeof(pkt_info),
         {{"family", offsetof(pkt_info, family)},
          {"ip_protocol", offsetof(pkt_info, ip_protocol)},
          {"eth_protocol", offsetof(pkt_info, eth_protocol)},
          {"direction", offsetof(pkt_info, direction)},
          {"action", offsetof(pkt_info, action)},
          {"ip_proto_udp_or_tcp", offsetof(pkt_info, ip_proto_udp_or_tcp)}}},
        {"pkt_info_rule", sizeof(pkt_info_rule), {{"info", 0}, {"controls", offsetof(pkt_info_rule, controls)}}},
        {"connection_tuple_v6", sizeof(connection_tuple_v6), {{"sport", 0}, {"dport", 2}, {"saddr", 8}, {"daddr", 24}}},
        {"netcontain_telemetry",
         sizeof(netcontain_telemetry),
         {{"drops", 0}, {"ratelimited", 480}, {"sent", 960}, {"errors", 1440}, {"stats", 2248}}},
    };
    for (const auto &record : records) {
        SCOPED_TRACE(record.Struct);
        int id = btf__find_by_name_kind(types, record.Struct, BTF_KIND_STRUCT);
        ASSERT_GT(id, 0);
        EXPECT_EQ(btf__resolve_size(types, id), static_cast<long>(record.Size));
        for (const auto &[member, offset] : record.Offsets) {
            EXPECT_EQ(MemberOffset(types, id, member.c_str()), static_cast<long>(offset)) << member;
        }
    }
}

} // namespace
