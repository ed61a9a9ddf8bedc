#pragma once
// Filter replies as the kernel writes them: a 20-byte tcmsg, then
// attributes (4-byte aligned), TCA_OPTIONS nesting TCA_BPF_ID.

#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace netcontain_testing {

inline std::vector<uint8_t> Attribute(uint16_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> a(4);
    uint16_t length = static_cast<uint16_t>(4 + payload.size());
    memcpy(a.data(), &length, 2);
    memcpy(a.data() + 2, &type, 2);
    a.insert(a.end(), payload.begin(), payload.end());
    a.resize((a.size() + 3) & ~size_t{3}, 0);
    return a;
}

inline std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

inline std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline std::vector<uint8_t> TcReply(uint32_t handle, const std::vector<uint8_t> &attributes)
{
    tcmsg t{};
    t.tcm_family = 0;
    t.tcm_ifindex = 2;
    t.tcm_handle = handle;
    t.tcm_parent = 0xFFFFFFF2;
    t.tcm_info = (1u << 16) | 0x0300; // priority 1, protocol ETH_P_ALL
    std::vector<uint8_t> out(sizeof(t));
    memcpy(out.data(), &t, sizeof(t));
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

// A BPF filter reply for program `id`: TCA_KIND "bpf", then TCA_OPTIONS
// (flagged nested) holding TCA_BPF_FD-less options and TCA_BPF_ID.
inline std::vector<uint8_t> BpfFilterReply(uint32_t handle, uint32_t id)
{
    return TcReply(handle, Join({Attribute(1, {'b', 'p', 'f', 0}),
                                 Attribute(0x8000 | 2, Join({Attribute(12, {'n', 'c', 0}), Attribute(11, U32(id)),
                                                             Attribute(8, U32(1))}))}));
}

} // namespace netcontain_testing
