#pragma once
// SSH_CONN records for the tests: the fixed part and the data the probes
// deliver (identification texts without their first 8 bytes, the KEXINIT
// packet, the user-name record and key-allowed request bodies).

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/types.h"

namespace qv::testing {

inline void PutBe32(std::vector<UCHAR> &out, uint32_t value)
{
    const uint32_t be = htonl(value);
    const auto *bytes = reinterpret_cast<const UCHAR *>(&be);
    out.insert(out.end(), bytes, bytes + 4);
}
inline void PutBytes(std::vector<UCHAR> &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }
inline void PutBytes(std::vector<UCHAR> &out, const std::vector<UCHAR> &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A key blob: type name and material, each with its u32 length.
inline std::vector<UCHAR> SshKeyBlobOf(const std::string &type, size_t materialSize)
{
    std::vector<UCHAR> blob;
    PutBe32(blob, static_cast<uint32_t>(type.size()));
    PutBytes(blob, type);
    PutBe32(blob, static_cast<uint32_t>(materialSize));
    for (size_t i = 0; i < materialSize; ++i) {
        blob.push_back(static_cast<UCHAR>(i * 7 + 1));
    }
    return blob;
}

// A KEXINIT packet from its ten name-lists (the seven the HASSH reads first).
inline std::vector<UCHAR> SshKexinitOf(const std::vector<std::string> &lists)
{
    std::vector<UCHAR> body = {4, 20};
    body.insert(body.end(), 16, 0xAB);
    for (const std::string &list : lists) {
        PutBe32(body, static_cast<uint32_t>(list.size()));
        PutBytes(body, list);
    }
    body.push_back(0);
    PutBe32(body, 0);
    body.insert(body.end(), 4, 0);
    std::vector<UCHAR> packet;
    PutBe32(packet, static_cast<uint32_t>(body.size()));
    PutBytes(packet, body);
    return packet;
}

struct SshRecordSpec {
    std::string Server = "SarnelCapture_1.0";
    std::string Client = "OpenSSH_9.2p1";
    std::vector<UCHAR> Kexinit = SshKexinitOf({"a", "b", "c", "d", "e", "f", "g", "h", "", ""});
    std::string User = "root";
    std::vector<std::vector<UCHAR>> Keys;
    int KeyCount = -1; // -1: the number of Keys
    UCHAR Flags = 0;
    UCHAR KeysOffered = 0;
    UCHAR Family = 2;
    UCHAR Saddr[16] = {10, 0, 0, 1};
    UCHAR Daddr[16] = {192, 168, 1, 2};
    uint16_t Sport = 22;
    uint16_t Dport = 50000;
    int UserRecordLength = -1; // offset 92; -1: the record's real length
    int ExtraDataLength = 0;   // added to data_len (past the record when positive)
};

// The whole record, header included.
inline std::vector<UCHAR> BuildSshRecord(const SshRecordSpec &spec)
{
    std::vector<UCHAR> data;
    PutBytes(data, spec.Server);
    PutBytes(data, spec.Client);
    PutBytes(data, spec.Kexinit);
    const size_t userAt = data.size();
    PutBe32(data, static_cast<uint32_t>(spec.User.size()));
    PutBytes(data, spec.User);
    const size_t userLength = data.size() - userAt;
    for (const auto &blob : spec.Keys) {
        PutBe32(data, 0x19);
        PutBe32(data, 4);
        PutBytes(data, std::string("user"));
        PutBe32(data, 9);
        PutBytes(data, std::string("localhost"));
        PutBe32(data, static_cast<uint32_t>(blob.size()));
        PutBytes(data, blob);
        PutBe32(data, 1);
    }
    sarnel_msg_ssh_conn_t fixed{};
    fixed.header.kind = SARNEL_MSG_SSH_CONN;
    fixed.upid = 0x5555000000000001ull;
    fixed.session_upid = 0x5555000000000002ull;
    fixed.timestamp = 1700000000123456789ull;
    fixed.ssh_session_id = 77;
    fixed.tuple.sport = htons(spec.Sport);
    fixed.tuple.dport = htons(spec.Dport);
    if (spec.Family == 2) {
        memcpy(fixed.tuple.addrs, spec.Saddr, 4);
        memcpy(fixed.tuple.addrs + 4, spec.Daddr, 4);
    } else {
        memcpy(fixed.tuple.addrs + 4, spec.Saddr, 16);
        memcpy(fixed.tuple.addrs + 20, spec.Daddr, 16);
    }
    fixed.key_count = static_cast<UCHAR>(spec.KeyCount >= 0 ? spec.KeyCount : static_cast<int>(spec.Keys.size()));
    fixed.keys_offered = spec.KeysOffered;
    fixed.family = spec.Family;
    fixed.flags = spec.Flags;
    fixed.server_ver_len = static_cast<uint16_t>(spec.Server.size());
    fixed.client_ver_len = static_cast<uint16_t>(spec.Client.size());
    fixed.kexinit_len = static_cast<uint16_t>(spec.Kexinit.size());
    fixed.username_len = static_cast<uint16_t>(spec.UserRecordLength >= 0 ? spec.UserRecordLength : userLength);
    fixed.data_len = static_cast<uint16_t>(static_cast<int>(data.size()) + spec.ExtraDataLength);
    std::vector<UCHAR> record(sizeof(fixed));
    memcpy(record.data(), &fixed, sizeof(fixed));
    PutBytes(record, data);
    return record;
}

} // namespace qv::testing
