// The embedded object against its contract, without root: libbpf opens it
// from memory (nothing is loaded), and its maps, data sections, BTF layouts,
// programs and declaration tags are compared with the tables user space
// relies on.
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/map_table.h"
#include "bpf/skeleton/program_table.h"
#include "bpf/skeleton/skeleton.h"

namespace {

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args) {
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

std::vector<std::string> SplitTags(const std::string& text) {
    std::vector<std::string> tags;
    std::string tag;
    std::istringstream in(text);
    while (std::getline(in, tag, ';')) {
        tags.push_back(tag);
    }
    return tags;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class ObjectContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        libbpf_set_print(QuietLibbpf);
        LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = kSarnelBpfObjectName);
        s_object = bpf_object__open_mem(SarnelBpfObjectData(), SarnelBpfObjectSize(), &opts);
        ASSERT_NE(s_object, nullptr) << "libbpf cannot open the embedded object";
        s_btf = bpf_object__btf(s_object);
        // Declaration tags by the function they sit on.
        for (unsigned id = 1; id < btf__type_cnt(s_btf); ++id) {
            const btf_type* t = btf__type_by_id(s_btf, id);
            if (btf_kind(t) != BTF_KIND_DECL_TAG) {
                continue;
            }
            const btf_type* target = btf__type_by_id(s_btf, t->type);
            ++s_tagCount;
            if (btf_kind(target) == BTF_KIND_FUNC && btf_decl_tag(t)->component_idx == -1) {
                s_tags[btf__name_by_offset(s_btf, target->name_off)].push_back(btf__name_by_offset(s_btf, t->name_off));
            }
        }
    }
    static void TearDownTestSuite() {
        bpf_object__close(s_object);
        s_object = nullptr;
        s_tags.clear();
    }

    static bpf_object* s_object;
    static const btf* s_btf;
    static std::map<std::string, std::vector<std::string>> s_tags;
    static size_t s_tagCount;
};
bpf_object* ObjectContract::s_object;
const btf* ObjectContract::s_btf;
std::map<std::string, std::vector<std::string>> ObjectContract::s_tags;
size_t ObjectContract::s_tagCount;

TEST(EmbeddedObject, IsARelocatableBpfElfFile) {
    ASSERT_GT(SarnelBpfObjectSize(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    memcpy(&header, SarnelBpfObjectData(), sizeof(header));
    EXPECT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(header.e_type, ET_REL);
    EXPECT_EQ(header.e_machine, 247);  // EM_BPF
    EXPECT_EQ(header.e_phnum, 0);
}

TEST_F(ObjectContract, MapsFollowTheTableInOrder) {
    std::vector<bpf_map*> maps;
    bpf_map* map;
    bpf_object__for_each_map(map, s_object) { maps.push_back(map); }
    ASSERT_EQ(maps.size(), kSarnelBpfMapCount);
    for (size_t i = 0; i < kSarnelBpfMapCount; ++i) {
        const SarnelBpfMapRow& row = kSarnelBpfMaps[i];
        SCOPED_TRACE(testing::Message() << "map " << i << " " << row.Name);
        EXPECT_STREQ(bpf_map__name(maps[i]), row.Name);
        EXPECT_EQ(static_cast<ULONG>(bpf_map__type(maps[i])), row.Type);
        EXPECT_EQ(bpf_map__key_size(maps[i]), row.KeySize);
        EXPECT_EQ(bpf_map__value_size(maps[i]), row.ValueSize);
        EXPECT_EQ(bpf_map__max_entries(maps[i]), row.MaxEntries);
        EXPECT_EQ(bpf_map__map_flags(maps[i]), row.Flags);
    }
}

TEST_F(ObjectContract, ExactlyFiveSectionMapsCloseTheTable) {
    std::vector<std::string> internal;
    bpf_map* map;
    bpf_object__for_each_map(map, s_object) {
        if (bpf_map__is_internal(map)) {
            internal.push_back(bpf_map__name(map));
        }
    }
    EXPECT_EQ(internal, (std::vector<std::string>{"sarnel_b.rodata", ".rodata.str1.1", "sarnel_b.bss", "sarnel_b.data",
                                                  "sarnel_.kconfig"}));
    EXPECT_STREQ(kSarnelBpfMaps[kSarnelBpfRodataMapIndex].Name, "sarnel_b.rodata");
    EXPECT_STREQ(kSarnelBpfMaps[kSarnelBpfKconfigMapIndex].Name, "sarnel_.kconfig");
}

TEST(SarnelBpfMapIds, AreEightTimesTheIndex) {
    struct Case {
        ULONG id;
        const char* name;
    };
    const Case cases[] = {{0, "alloc_per_cpu_queues"}, {416, "pid_to_upid"}, {392, "excluded_upids"},
                          {872, "sarnel_.kconfig"},    {840, "sarnel_b.rodata"}, {880, nullptr},
                          {4, nullptr},                {868, nullptr},     {0xfffffff8u, nullptr}};
    for (const Case& c : cases) {
        const SarnelBpfMapRow* row = FindSarnelBpfMapById(c.id);
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr) << c.id;
        } else {
            ASSERT_NE(row, nullptr) << c.id;
            EXPECT_STREQ(row->Name, c.name);
        }
    }
}

struct DatasecVar {
    std::string name;
    unsigned offset;
    unsigned size;
};

std::vector<DatasecVar> Datasec(const btf* btf, const char* section, unsigned* size) {
    std::vector<DatasecVar> vars;
    int id = btf__find_by_name_kind(btf, section, BTF_KIND_DATASEC);
    if (id < 0) {
        return vars;
    }
    const btf_type* t = btf__type_by_id(btf, id);
    *size = t->size;
    const btf_var_secinfo* info = btf_var_secinfos(t);
    for (unsigned i = 0; i < btf_vlen(t); ++i) {
        const btf_type* var = btf__type_by_id(btf, info[i].type);
        vars.push_back({btf__name_by_offset(btf, var->name_off), info[i].offset, info[i].size});
    }
    return vars;
}

TEST_F(ObjectContract, GlobalsSitAtTheirSectionOffsets) {
    struct Expected {
        const char* section;
        const char* name;
        unsigned offset;
        unsigned size;
    };
    const Expected expected[] = {
        {".rodata", "g_cgroup_version", 36, 8},   {".rodata", "g_pod_cgroup_config", 14312, 16},
        {".rodata", "g_const_config", 14352, 24}, {".bss", "g_features", 808, 48},
        {".bss", "g_uprobe_state", 856, 56},      {".bss", "g_config", 928, 48},
        {".bss", "g_rundown_count", 976, 4},      {".bss", "g_rundown_active", 980, 4},
        {".bss", "g_telemetry", 1000, 2640},      {".kconfig", "LINUX_KERNEL_VERSION", 0, 4},
    };
    std::map<std::string, std::vector<DatasecVar>> sections;
    std::map<std::string, unsigned> sizes;
    for (const char* name : {".rodata", ".bss", ".kconfig", ".data"}) {
        sections[name] = Datasec(s_btf, name, &sizes[name]);
    }
    EXPECT_EQ(sizes[".rodata"], 29853u);
    EXPECT_EQ(sizes[".bss"], 3648u);
    EXPECT_EQ(sizes[".data"], 8u);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const auto& vars = sections[e.section];
        auto it = std::find_if(vars.begin(), vars.end(), [&](const DatasecVar& v) { return v.name == e.name; });
        ASSERT_NE(it, vars.end());
        EXPECT_EQ(it->offset, e.offset);
        EXPECT_EQ(it->size, e.size);
    }
    // Nothing overlaps and nothing lies past the section's end.
    for (const char* name : {".rodata", ".bss"}) {
        auto vars = sections[name];
        std::sort(vars.begin(), vars.end(), [](const DatasecVar& a, const DatasecVar& b) { return a.offset < b.offset; });
        for (size_t i = 1; i < vars.size(); ++i) {
            EXPECT_LE(vars[i - 1].offset + vars[i - 1].size, vars[i].offset) << name << " " << vars[i].name;
        }
        ASSERT_FALSE(vars.empty());
        EXPECT_LE(vars.back().offset + vars.back().size, sizes[name]) << name;
    }
}

// ---------------------------------------------------------------------------
// Shared layouts: every struct of sarnel_bpf_shared.h that the object's BTF
// carries has the size and the member offsets C++ sees.

struct Layout {
    const char* btfName;  // struct, union or typedef name in the object's BTF
    size_t size;
    std::vector<std::pair<const char*, size_t>> members;  // every named member
};

#define M(type, member) {#member, offsetof(type, member)}
#define L(name, type, ...) Layout{name, sizeof(type), {__VA_ARGS__}}

std::vector<Layout> SharedLayouts() {
    return {
        L("sarnel_msg_header_t", sarnel_msg_header_t, M(sarnel_msg_header_t, kind), M(sarnel_msg_header_t, reserved)),
        L("tlv_t", tlv_t, M(tlv_t, type), M(tlv_t, length)),
        L("sarnel_timespec64_t", sarnel_timespec64_t, M(sarnel_timespec64_t, tv_sec), M(sarnel_timespec64_t, tv_nsec)),
        L("sarnel_cred_pair_t", sarnel_cred_pair_t, M(sarnel_cred_pair_t, uid), M(sarnel_cred_pair_t, gid)),
        L("sarnel_fs_metadata_t", sarnel_fs_metadata_t, M(sarnel_fs_metadata_t, ctime), M(sarnel_fs_metadata_t, mtime),
          M(sarnel_fs_metadata_t, inode), M(sarnel_fs_metadata_t, dev_id), M(sarnel_fs_metadata_t, dev_mnt_ctr),
          M(sarnel_fs_metadata_t, mnt_ns_id), M(sarnel_fs_metadata_t, fs_magic)),
        L("connection_tuple_anon_t", connection_tuple_anon_t, M(connection_tuple_anon_t, sport),
          M(connection_tuple_anon_t, dport)),
        L("connection_tuple_v4_t", connection_tuple_v4_t, M(connection_tuple_v4_t, sport),
          M(connection_tuple_v4_t, dport), M(connection_tuple_v4_t, saddr), M(connection_tuple_v4_t, daddr)),
        L("connection_tuple_v6_t", connection_tuple_v6_t, M(connection_tuple_v6_t, sport),
          M(connection_tuple_v6_t, dport), M(connection_tuple_v6_t, pad0), M(connection_tuple_v6_t, saddr),
          M(connection_tuple_v6_t, daddr)),
        L("pid_redirect_info_t", pid_redirect_info_t, M(pid_redirect_info_t, pid), M(pid_redirect_info_t, cmd_index),
          M(pid_redirect_info_t, flags), M(pid_redirect_info_t, stdin_mode), M(pid_redirect_info_t, stdout_mode),
          M(pid_redirect_info_t, stderr_mode), M(pid_redirect_info_t, upid)),
        L("fs_acl_t", fs_acl_t, M(fs_acl_t, count), M(fs_acl_t, is_uncached_acl), M(fs_acl_t, pad0)),
        L("fs_acl_entry_t", fs_acl_entry_t, M(fs_acl_entry_t, tag), M(fs_acl_entry_t, perm), M(fs_acl_entry_t, id)),
        L("sarnel_msg_error_t", sarnel_msg_error_t, M(sarnel_msg_error_t, kind), M(sarnel_msg_error_t, line),
          M(sarnel_msg_error_t, param1), M(sarnel_msg_error_t, param2), M(sarnel_msg_error_t, param3)),
        L("upid_entry", upid_entry, M(upid_entry, upid), M(upid_entry, leader), M(upid_entry, info)),
        L("dropped_exit_entry", dropped_exit_entry, M(dropped_exit_entry, pid), M(dropped_exit_entry, flags),
          M(dropped_exit_entry, leader), M(dropped_exit_entry, info), M(dropped_exit_entry, end_time_real_ns)),
        L("dropped_container_stop_entry", dropped_container_stop_entry, M(dropped_container_stop_entry, upid),
          M(dropped_container_stop_entry, info), M(dropped_container_stop_entry, stop_time_real_ns),
          M(dropped_container_stop_entry, container_id), M(dropped_container_stop_entry, pad0),
          M(dropped_container_stop_entry, cgroup_path)),
        L("mnt_ns_entry", mnt_ns_entry, M(mnt_ns_entry, tgids), M(mnt_ns_entry, inum)),
        L("alloc_slab", alloc_slab, M(alloc_slab, queue_index), M(alloc_slab, slab_index), M(alloc_slab, buf)),
        L("ce_trie_key", ce_trie_key, M(ce_trie_key, prefixlen), M(ce_trie_key, data)),
        L("ce_trie_value", ce_trie_value, M(ce_trie_value, len)),
        L("pod_trie_key", pod_trie_key, M(pod_trie_key, prefixlen), M(pod_trie_key, data)),
        L("pod_trie_value", pod_trie_value, M(pod_trie_value, len)),
        L("env_var_lpm_key", env_var_lpm_key, M(env_var_lpm_key, prefix_len_bits), M(env_var_lpm_key, data)),
        L("mnt_dev_trie_key", mnt_dev_trie_key, M(mnt_dev_trie_key, prefixlen), M(mnt_dev_trie_key, data)),
        L("mnt_dev_trie_value", mnt_dev_trie_value, M(mnt_dev_trie_value, filter_out)),
        L("devino", devino, M(devino, device), M(devino, pad0), M(devino, inode_nr)),
        L("cf_path_trie_key", cf_path_trie_key, M(cf_path_trie_key, prefixlen), M(cf_path_trie_key, data)),
        L("cf_file_name_trie_key", cf_file_name_trie_key, M(cf_file_name_trie_key, prefixlen),
          M(cf_file_name_trie_key, data), M(cf_file_name_trie_key, pad0)),
        L("cf_file_info", cf_file_info, M(cf_file_info, cfid), M(cf_file_info, accessed_mask),
          M(cf_file_info, modified_mask), M(cf_file_info, mnt_count), M(cf_file_info, file_flags),
          M(cf_file_info, pad0)),
        L("cf_file_name", cf_file_name, M(cf_file_name, is_critical)),
        L("cf_active_files", cf_active_files, M(cf_active_files, devino), M(cf_active_files, cfid)),
        L("uprobe_inode", uprobe_inode, M(uprobe_inode, inode), M(uprobe_inode, real_dev_id), M(uprobe_inode, pad0)),
        L("surface_context_t", surface_context_t, M(surface_context_t, num_requests_processed),
          M(surface_context_t, max_requests_processed), M(surface_context_t, extraction_flags),
          M(surface_context_t, monitored_ports)),
        L("pod_context_t", pod_context_t, M(pod_context_t, pod_id), M(pod_context_t, is_rundown),
          M(pod_context_t, rmdir_deferred), M(pod_context_t, pad0), M(pod_context_t, rb_index)),
        L("hbfw_addr_t", hbfw_addr_t, M(hbfw_addr_t, v6), M(hbfw_addr_t, v4), M(hbfw_addr_t, val)),
        L("hbfw_rule_t", hbfw_rule_t, M(hbfw_rule_t, laddr_prefix), M(hbfw_rule_t, laddr_mask),
          M(hbfw_rule_t, raddr_prefix), M(hbfw_rule_t, raddr_mask), M(hbfw_rule_t, proto), M(hbfw_rule_t, protocol),
          M(hbfw_rule_t, direction), M(hbfw_rule_t, family), M(hbfw_rule_t, flags), M(hbfw_rule_t, priority),
          M(hbfw_rule_t, action), M(hbfw_rule_t, policy_id), M(hbfw_rule_t, id), M(hbfw_rule_t, hash),
          M(hbfw_rule_t, rb_bits), M(hbfw_rule_t, ratelimit_upid)),
        L("hbfw_l4_ports_t", hbfw_l4_ports_t, M(hbfw_l4_ports_t, lport_min), M(hbfw_l4_ports_t, lport_max),
          M(hbfw_l4_ports_t, rport_min), M(hbfw_l4_ports_t, rport_max)),
        L("net_tuple_t", net_tuple_t, M(net_tuple_t, laddr), M(net_tuple_t, raddr), M(net_tuple_t, proto),
          M(net_tuple_t, protocol), M(net_tuple_t, family), M(net_tuple_t, pad0)),
        L("net_tuple_icmp_t", net_tuple_icmp_t, M(net_tuple_icmp_t, type), M(net_tuple_icmp_t, pad0),
          M(net_tuple_icmp_t, code), M(net_tuple_icmp_t, pad1), M(net_tuple_icmp_t, id), M(net_tuple_icmp_t, pad2)),
        L("ct_entry_t", ct_entry_t, M(ct_entry_t, state), M(ct_entry_t, flows), M(ct_entry_t, dir),
          M(ct_entry_t, tcp_bits), M(ct_entry_t, last_seen), M(ct_entry_t, first_seen), M(ct_entry_t, map_index),
          M(ct_entry_t, pad0)),
        L("tm_table_t", tm_table_t, M(tm_table_t, bitmask), M(tm_table_t, tid), M(tm_table_t, rndseed)),
        L("tm_table_hash_t", tm_table_hash_t, M(tm_table_hash_t, tid), M(tm_table_hash_t, hash)),
        L("frag_key_t", frag_key_t, M(frag_key_t, saddr), M(frag_key_t, daddr), M(frag_key_t, id),
          M(frag_key_t, protocol), M(frag_key_t, family), M(frag_key_t, pad0)),
        L("frag_value_t", frag_value_t, M(frag_value_t, map_index), M(frag_value_t, proto), M(frag_value_t, protocol),
          M(frag_value_t, pad0), M(frag_value_t, first_seen)),
        L("sk_entry_t", sk_entry_t, M(sk_entry_t, tgid), M(sk_entry_t, pad0)),
        L("cgroup_version", cgroup_version, M(cgroup_version, version), M(cgroup_version, hid)),
        L("pod_cgroup_config", pod_cgroup_config, M(pod_cgroup_config, depth), M(pod_cgroup_config, subtree_root_ino)),
        L("const_config", const_config, M(const_config, log_level), M(const_config, ringbuf_count),
          M(const_config, host_mnt_ns_inum), M(const_config, tgid_excluded), M(const_config, diag_tid)),
        L("uprobe_real_inode_state", uprobe_real_inode_state, M(uprobe_real_inode_state, in)),
        L("uprobe_real_inode_request", uprobe_real_inode_request, M(uprobe_real_inode_request, pid),
          M(uprobe_real_inode_request, req_type), M(uprobe_real_inode_request, pad0)),
        L("uprobe_rundown_info", uprobe_rundown_info, M(uprobe_rundown_info, inode), M(uprobe_rundown_info, ctime),
          M(uprobe_rundown_info, timestamp), M(uprobe_rundown_info, real_dev_id), M(uprobe_rundown_info, mnt_ctr),
          M(uprobe_rundown_info, do_attach), M(uprobe_rundown_info, pad0)),
        L("uprobe_inode_info", uprobe_inode_info, M(uprobe_inode_info, inode), M(uprobe_inode_info, real_dev_id),
          M(uprobe_inode_info, pad0), M(uprobe_inode_info, ctime)),
        L("features", features),
        L("bpf_config", bpf_config, M(bpf_config, cells)),
        L("telemetry", telemetry, M(telemetry, drops), M(telemetry, ratelimited), M(telemetry, sent),
          M(telemetry, errors), M(telemetry, stats)),
    };
}

#undef L
#undef M

// The struct or union behind a name (typedefs followed).
int FindComposite(const btf* btf, const char* name) {
    for (int kind : {BTF_KIND_STRUCT, BTF_KIND_UNION, BTF_KIND_TYPEDEF}) {
        int id = btf__find_by_name_kind(btf, name, kind);
        if (id > 0) {
            const btf_type* t = btf__type_by_id(btf, id);
            while (btf_kind(t) == BTF_KIND_TYPEDEF) {
                id = static_cast<int>(t->type);
                t = btf__type_by_id(btf, id);
            }
            return btf_is_composite(t) ? id : -1;
        }
    }
    return -1;
}

TEST_F(ObjectContract, SharedLayoutsMatchTheObjectsBtf) {
    for (const Layout& layout : SharedLayouts()) {
        SCOPED_TRACE(layout.btfName);
        int id = FindComposite(s_btf, layout.btfName);
        ASSERT_GT(id, 0) << "not in the object's BTF";
        EXPECT_EQ(btf__resolve_size(s_btf, id), static_cast<long long>(layout.size));
        const btf_type* t = btf__type_by_id(s_btf, id);
        std::map<std::string, size_t> btfMembers;
        const btf_member* m = btf_members(t);
        for (unsigned i = 0; i < btf_vlen(t); ++i) {
            const char* name = btf__name_by_offset(s_btf, m[i].name_off);
            if (name != nullptr && name[0] != 0) {
                btfMembers[name] = btf_member_bit_offset(t, i) / 8;
            }
        }
        std::map<std::string, size_t> cppMembers(layout.members.begin(), layout.members.end());
        EXPECT_EQ(btfMembers, cppMembers);
    }
}

TEST_F(ObjectContract, FeatureBytesAreNamedByFeature) {
    int id = FindComposite(s_btf, "features");
    ASSERT_GT(id, 0);
    // features holds one anonymous union: a struct of named bytes and the array.
    const btf_type* t = btf__type_by_id(s_btf, id);
    ASSERT_EQ(btf_vlen(t), 1u);
    const btf_type* u = btf__type_by_id(s_btf, btf_members(t)[0].type);
    ASSERT_TRUE(btf_is_union(u));
    std::map<std::string, size_t> named;
    for (unsigned i = 0; i < btf_vlen(u); ++i) {
        const btf_type* inner = btf__type_by_id(s_btf, btf_members(u)[i].type);
        if (!btf_is_struct(inner)) {
            continue;
        }
        for (unsigned j = 0; j < btf_vlen(inner); ++j) {
            named[btf__name_by_offset(s_btf, btf_members(inner)[j].name_off)] = btf_member_bit_offset(inner, j) / 8;
        }
    }
    const std::pair<const char*, size_t> expected[] = {{"cf_enabled", 0},     {"def_enabled", 4},
                                                      {"fs_write_enabled", 14}, {"net_enabled", 22},
                                                      {"surface_enabled", 41},  {"uprobe_core_enabled", 47}};
    for (const auto& [name, offset] : expected) {
        ASSERT_EQ(named.count(name), 1u) << name;
        EXPECT_EQ(named[name], offset) << name;
    }
    EXPECT_EQ(named.size(), 44u);  // 43 features and the reserved bytes
}

TEST_F(ObjectContract, EnumerationsOfTheListsAreInTheBtf) {
    struct Case {
        const char* name;
        unsigned values;
    };
    for (const Case& c : {Case{"sarnel_msg_kind", 60}, Case{"bpf_err_kind", 100}, Case{"bpf_stats_kind", 50},
                          Case{"tlv_type", 39}}) {
        int id = btf__find_by_name_kind(s_btf, c.name, BTF_KIND_ENUM);
        ASSERT_GT(id, 0) << c.name;
        EXPECT_EQ(btf_vlen(btf__type_by_id(s_btf, id)), c.values) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Programs and declaration tags.

std::string KindOfSection(const std::string& section) {
    std::string s = section[0] == '?' ? section.substr(1) : section;
    size_t slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
}

TEST_F(ObjectContract, ProgramsAreTheInventoryWithTheirKinds) {
    std::map<std::string, bpf_program*> programs;
    bpf_program* prog;
    bpf_object__for_each_program(prog, s_object) { programs[bpf_program__name(prog)] = prog; }
    ASSERT_EQ(programs.size(), 765u);
    ASSERT_EQ(kSarnelBpfProgramCount, 765u);

    const std::map<std::string, bpf_prog_type> types = {
        {"kprobe", BPF_PROG_TYPE_KPROBE},     {"kretprobe", BPF_PROG_TYPE_KPROBE},
        {"uprobe", BPF_PROG_TYPE_KPROBE},     {"uretprobe", BPF_PROG_TYPE_KPROBE},
        {"fentry", BPF_PROG_TYPE_TRACING},    {"fexit", BPF_PROG_TYPE_TRACING},
        {"fmod_ret", BPF_PROG_TYPE_TRACING},  {"iter", BPF_PROG_TYPE_TRACING},
        {"raw_tp", BPF_PROG_TYPE_RAW_TRACEPOINT}, {"cgroup_skb", BPF_PROG_TYPE_CGROUP_SKB},
        {"classifier", BPF_PROG_TYPE_SCHED_CLS}};
    std::map<std::string, int> perKind;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        SCOPED_TRACE(row.Name);
        auto it = programs.find(row.Name);
        ASSERT_NE(it, programs.end());
        std::string section = row.Section;
        std::string kind = KindOfSection(section);
        EXPECT_EQ(kind, row.Kind);
        // libbpf reports the section without the "?" that keeps it from loading.
        EXPECT_EQ(bpf_program__section_name(it->second), section[0] == '?' ? section.substr(1) : section);
        EXPECT_EQ(bpf_program__autoload(it->second), row.Real);
        EXPECT_EQ(section[0] == '?', !row.Real);
        if (types.count(kind) != 0) {
            EXPECT_EQ(bpf_program__type(it->second), types.at(kind));
        }
        ++perKind[kind];
    }
    const std::map<std::string, int> expected = {
        {"kprobe", 242}, {"kretprobe", 131}, {"fentry", 201}, {"fexit", 145},    {"raw_tp", 10},   {"iter", 10},
        {"uprobe", 12},  {"uretprobe", 5},   {"cgroup", 5},   {"cgroup_skb", 2}, {"classifier", 2}};
    EXPECT_EQ(perKind, expected);
}

TEST_F(ObjectContract, DeclaredOnlyProgramsCarryTheHookedPrototype) {
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        SCOPED_TRACE(row.Name);
        int id = btf__find_by_name_kind(s_btf, row.Name, BTF_KIND_FUNC);
        ASSERT_GT(id, 0);
        const btf_type* proto = btf__type_by_id(s_btf, btf__type_by_id(s_btf, id)->type);
        ASSERT_TRUE(btf_is_func_proto(proto));
        const std::string kind = row.Kind;
        const bool kernelFunction =
            kind == "kprobe" || kind == "kretprobe" || kind == "fentry" || kind == "fexit" || kind == "fmod_ret";
        EXPECT_EQ(row.Real, !kernelFunction && !StartsWith(row.Section, "?"));
        if (!kernelFunction) {
            EXPECT_EQ(btf_vlen(proto), 1u);
            continue;
        }
        ASSERT_EQ(btf_vlen(proto), 2u);
        const btf_type* second = btf__type_by_id(s_btf, btf_params(proto)[1].type);
        ASSERT_TRUE(btf_is_ptr(second));
        const btf_type* hooked = btf__type_by_id(s_btf, second->type);
        EXPECT_TRUE(btf_is_func_proto(hooked));
    }
}

TEST_F(ObjectContract, DeclarationTagsAreTheInventorysTags) {
    std::map<std::string, std::vector<std::string>> expected;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        expected[row.Name] = SplitTags(row.Tags);
    }
    for (size_t i = 0; i < kSarnelBpfForwardFunctionCount; ++i) {
        expected[kSarnelBpfForwardFunctions[i].Name] = SplitTags(kSarnelBpfForwardFunctions[i].Tags);
    }
    std::map<std::string, std::vector<std::string>> actual = s_tags;
    for (auto* tags : {&expected, &actual}) {
        for (auto& [name, list] : *tags) {
            std::sort(list.begin(), list.end());
        }
        for (auto it = tags->begin(); it != tags->end();) {
            it = it->second.empty() ? tags->erase(it) : std::next(it);
        }
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(s_tagCount, 2134u); // every tag on a whole function
}

// The forms and where they sit: (form, on programs, on forwarding functions).
TEST_F(ObjectContract, TagFormsHaveTheirCounts) {
    const char* forms[] = {"loader_settings:any_feature:", "loader_settings:no_feature:", "group:", "alias:",
                           "forward_tags:", "optional:yes", "optional_without_config:", "btf_optional:",
                           "enable_with_ipv6:", "autoload:yes", "enable_with_hbfw:", "disable_attach:yes",
                           "tracepoint_fallback:yes"};
    std::set<std::string> programNames;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        programNames.insert(row.Name);
    }
    std::map<std::string, std::pair<int, int>> counts;
    std::map<std::string, int> configs;
    std::set<std::string> groups, groupFiles;
    for (const auto& [function, tags] : s_tags) {
        bool isProgram = programNames.count(function) != 0;
        for (const std::string& tag : tags) {
            const char* form = nullptr;
            for (const char* f : forms) {
                if (StartsWith(tag, f)) {
                    form = f;
                    break;
                }
            }
            ASSERT_NE(form, nullptr) << function << ": " << tag;
            (isProgram ? counts[form].first : counts[form].second)++;
            if (StartsWith(tag, "optional_without_config:")) {
                configs[tag.substr(strlen("optional_without_config:"))]++;
            }
            if (StartsWith(tag, "group:")) {
                // group:<file>.bpf.c|<hook>|<level 1..4>
                size_t bar1 = tag.find('|'), bar2 = tag.rfind('|');
                ASSERT_NE(bar1, bar2) << tag;
                std::string file = tag.substr(6, bar1 - 6), level = tag.substr(bar2 + 1);
                EXPECT_TRUE(file.size() > 6 && file.compare(file.size() - 6, 6, ".bpf.c") == 0) << tag;
                EXPECT_TRUE(level.size() == 1 && level[0] >= '1' && level[0] <= '4') << tag;
                groups.insert(tag.substr(0, bar2));
                groupFiles.insert(file);
            }
            if (StartsWith(tag, "forward_tags:")) {
                EXPECT_FALSE(isProgram) << function;
                EXPECT_EQ(programNames.count(tag.substr(strlen("forward_tags:"))), 1u) << tag;
            }
        }
    }
    const std::map<std::string, std::pair<int, int>> expected = {{"loader_settings:any_feature:", {737, 0}},
                                                                 {"loader_settings:no_feature:", {17, 0}},
                                                                 {"group:", {187, 85}},
                                                                 {"alias:", {206, 276}},
                                                                 {"forward_tags:", {0, 416}},
                                                                 {"optional:yes", {37, 7}},
                                                                 {"optional_without_config:", {60, 15}},
                                                                 {"btf_optional:", {16, 16}},
                                                                 {"enable_with_ipv6:", {28, 1}},
                                                                 {"autoload:yes", {22, 0}},
                                                                 {"enable_with_hbfw:", {4, 0}},
                                                                 {"disable_attach:yes", {1, 0}},
                                                                 {"tracepoint_fallback:yes", {3, 0}}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(configs, (std::map<std::string, int>{
                           {"CONFIG_IA32_EMULATION=y", 33}, {"CONFIG_IPV6=y", 29}, {"CONFIG_IO_URING=y", 13}}));
    EXPECT_EQ(groups.size(), 123u);
    const std::set<std::string> files = {
        "capability.bpf.c", "chattr.bpf.c",   "chroot.bpf.c",  "critical_files.bpf.c", "fallocate.bpf.c",
        "flow_tcp.bpf.c",   "inode_mapping.bpf.c", "io_uring.bpf.c", "ioctl.bpf.c", "link.bpf.c",
        "memory.bpf.c",     "mkdir.bpf.c",    "mmap.bpf.c",    "mount.bpf.c",  "net_hooks.bpf.c",
        "rename.bpf.c",     "rmdir.bpf.c",    "setattr.bpf.c", "setxattr.bpf.c", "splice.bpf.c",
        "ssh.bpf.c",        "statfs.bpf.c",   "surface_hooks.bpf.c", "truncate.bpf.c", "unlink.bpf.c",
        "write.bpf.c",      "writev.bpf.c"};
    EXPECT_EQ(groupFiles, files);
}

TEST_F(ObjectContract, LoaderSettingsOnAllButElevenProgramsAndThreeFallbacks) {
    std::set<std::string> without, fallbacks;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        int settings = 0;
        auto it = s_tags.find(row.Name);
        if (it != s_tags.end()) {
            for (const std::string& tag : it->second) {
                settings += StartsWith(tag, "loader_settings:") ? 1 : 0;
                if (tag == "tracepoint_fallback:yes") {
                    fallbacks.insert(row.Name);
                }
            }
        }
        EXPECT_LE(settings, 1) << row.Name;
        if (settings == 0) {
            without.insert(row.Name);
        }
    }
    EXPECT_EQ(without, (std::set<std::string>{"def_enumerate_tgids_iter", "def_ct_iter_expired",
                                              "def_cgroup_sandbox_ingress", "def_cgroup_sandbox_egress",
                                              "def_cgroup_sandbox_connect", "def_cgroup_sandbox_connect6",
                                              "def_cgroup_sandbox_sendmsg", "def_cgroup_sandbox_sendmsg6",
                                              "hbfw_ingress", "hbfw_egress", "def_sock_create"}));
    EXPECT_EQ(fallbacks, (std::set<std::string>{"def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002",
                                                "def_sched_process_exit_raw_tp_9003"}));
    for (const std::string& name : fallbacks) {
        const auto& tags = s_tags.at(name);
        EXPECT_TRUE(std::any_of(tags.begin(), tags.end(),
                                [](const std::string& t) { return StartsWith(t, "loader_settings:any_feature:"); }))
            << name;
    }
}

TEST_F(ObjectContract, ForwardingFunctionsAreNotPrograms) {
    ASSERT_EQ(kSarnelBpfForwardFunctionCount, 208u);
    for (size_t i = 0; i < kSarnelBpfForwardFunctionCount; ++i) {
        const char* name = kSarnelBpfForwardFunctions[i].Name;
        EXPECT_EQ(bpf_object__find_program_by_name(s_object, name), nullptr) << name;
        EXPECT_GT(btf__find_by_name_kind(s_btf, name, BTF_KIND_FUNC), 0) << name;
        EXPECT_NE(std::string(name).find("_fwd_"), std::string::npos) << name;
    }
}

// This kernel refuses iter/bpf_map_elem programs at load (EPERM before the
// verifier runs), so those two iterators are declared-only; so are the
// programs with nothing to report yet (the task_vma and task_file
// iterators). Every other program of a loadable kind is real.
TEST_F(ObjectContract, DeclaredOnlyBeyondKernelFunctionsAreTheMapElementIterators) {
    std::set<std::string> declared;
    int real = 0;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        const std::string kind = row.Kind;
        if (kind == "kprobe" || kind == "kretprobe" || kind == "fentry" || kind == "fexit" || kind == "fmod_ret") {
            EXPECT_FALSE(row.Real) << row.Name;
        } else if (row.Real) {
            ++real;
        } else {
            declared.insert(row.Name);
        }
    }
    EXPECT_EQ(declared, (std::set<std::string>{"def_ct_iter_expired", "net_udp_bpf_map_elem_iter_1067",
                                               "mem_vma_task_vma_iter_425", "mem_shlib_task_vma_iter_753",
                                               "def_task_file_iter_1030"}));
    EXPECT_EQ(real, 41);
}

// A real probe is loaded and attached: one whose body only returns (two
// instructions, "r0 = 0; exit") costs a trap per event for no record. The
// programs whose return is a verdict (cgroup, cgroup_skb, classifier) may
// be a constant.
TEST_F(ObjectContract, RealProbesHaveBodies) {
    const std::set<std::string> verdicts = {"cgroup", "cgroup_skb", "classifier"};
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        if (!row.Real || verdicts.count(row.Kind) != 0) {
            continue;
        }
        bpf_program* program = bpf_object__find_program_by_name(s_object, row.Name);
        ASSERT_NE(program, nullptr) << row.Name;
        EXPECT_GT(bpf_program__insn_cnt(program), 2u) << row.Name << " only returns";
    }
}

TEST_F(ObjectContract, TwinsAreDeclaredOnlyOrRealTogether) {
    std::map<std::string, bool> real;
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        real[row.Name] = row.Real;
    }
    std::map<std::string, std::set<std::string>> classes;
    for (const auto& [function, tags] : s_tags) {
        std::vector<std::string> members;
        if (real.count(function) != 0) {
            members.push_back(function);
        }
        for (const std::string& tag : tags) {
            if (StartsWith(tag, "forward_tags:")) {
                members.push_back(tag.substr(strlen("forward_tags:")));
            }
        }
        for (const std::string& tag : tags) {
            if (StartsWith(tag, "alias:")) {
                classes[tag].insert(members.begin(), members.end());
            }
        }
    }
    ASSERT_FALSE(classes.empty());
    for (const auto& [alias, members] : classes) {
        EXPECT_GE(members.size(), 2u) << alias;
        std::set<bool> loads;
        for (const std::string& name : members) {
            loads.insert(real.at(name));
        }
        EXPECT_EQ(loads.size(), 1u) << alias;
    }
}

TEST_F(ObjectContract, UserSpaceProbesHaveNoAttachTarget) {
    for (const SarnelBpfInventoryRow& row : kSarnelBpfPrograms) {
        std::string kind = row.Kind;
        if (kind == "uprobe" || kind == "uretprobe") {
            EXPECT_EQ(std::string(row.Section), (row.Real ? "" : "?") + kind + "/") << row.Name;
            const auto& tags = s_tags.at(row.Name);
            EXPECT_NE(std::find(tags.begin(), tags.end(), "loader_settings:no_feature:"), tags.end()) << row.Name;
        }
    }
    const auto& tags = s_tags.at("uprobe_core_inode_info");
    EXPECT_NE(std::find(tags.begin(), tags.end(), "disable_attach:yes"), tags.end());
}

}  // namespace
