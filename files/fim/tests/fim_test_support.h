#pragma once
// Test equipment of file-integrity monitoring: policies written and parsed,
// operations built from plain strings, and an owner that answers the
// identity lookups from fixed values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "files/fim/fim_policy.h"
#include "files/fim/fim_rule_matcher.h"
#include "sim/content/fim_policy_writer.h"

namespace qv::testing {

inline qvsim::FimId FimIdOf(uint8_t first)
{
    qvsim::FimId id{};
    id[0] = first;
    return id;
}

// A parsed policy of the file; null (with a failure) when it does not parse.
inline FimPolicy *ParseFimPolicy(std::vector<uint8_t> file)
{
    if (!NT_SUCCESS(CheckFimChannelHeader(file.data(), file.size(), FIM_CHANNEL_ID))) {
        ADD_FAILURE() << "header refused";
        return nullptr;
    }
    FimParseResult result;
    const NTSTATUS status = ParseFimChannelFile(file.data(), file.data() + file.size(), &result);
    FimPolicy *policy = nullptr;
    if (!NT_SUCCESS(status) || !NT_SUCCESS(FimPolicy::Create(&result, &policy))) {
        ADD_FAILURE() << "policy refused: " << std::hex << status;
        return nullptr;
    }
    return policy;
}

inline FimPolicy *MakeFimPolicy(const qvsim::FimPolicySpec &spec)
{
    std::vector<uint8_t> file;
    std::string error;
    if (!qvsim::WriteFimPolicy(spec, &file, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return ParseFimPolicy(std::move(file));
}

inline qvsim::FimRuleSpec FimRuleOf(uint8_t id, const std::string &basePath)
{
    qvsim::FimRuleSpec rule;
    rule.Id = FimIdOf(id);
    rule.BasePath = basePath;
    return rule;
}

inline ReferencedUnicodeString *MakeReferenced(const std::u16string &text)
{
    UNICODE_STRING view{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
    ReferencedUnicodeString *block = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&view, PagedPool, QV_TAG_FIM_OPERATION, &block), STATUS_SUCCESS);
    return block;
}

inline std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

inline std::string Narrow(PCUNICODE_STRING text)
{
    std::string out;
    for (USHORT i = 0; text != nullptr && i < text->Length / 2; ++i) {
        out += static_cast<char>(text->Buffer[i]);
    }
    return out;
}

inline void SetName(ReferencedUnicodeString **slot, const std::string &name)
{
    if (*slot != nullptr) {
        ReferencedUnicodeString::Release(*slot);
    }
    *slot = MakeReferenced(Wide(name));
}

// Answers the identity lookups; an empty value stays absent.
class FixedIdentityOwner : public IFimMatcherOwner {
public:
    std::string ProcessName;
    std::string UserName;
    bool WithUserId = true;
    bool ContentMonitoring = false;
    int Lookups = 0;

    void LookupIdentity(const FimOperationDetails *details, FimOperationIdentity *identity) override
    {
        ++Lookups;
        if (identity->ProcessName == nullptr && !ProcessName.empty()) {
            identity->ProcessName = MakeReferenced(Wide(ProcessName));
        }
        if (identity->UserName == nullptr && !UserName.empty()) {
            identity->UserName = MakeReferenced(Wide(UserName));
        }
        if (identity->UserIdString == nullptr && WithUserId) {
            identity->UserIdString = MakeReferenced(Wide(std::to_string(details->Uid)));
        }
    }
    bool IsContentMonitoringEnabled() override { return ContentMonitoring; }
};

// A file-system record payload (the record less its 8-byte header), byte
// exact: fs_msg_common_t, UPID, the kind's fixed part, then TLVs.
class FimRecord {
public:
    // tlvsAt: where the kind's TLVs start (136 or 144); tlv_size 4 before.
    explicit FimRecord(ULONG tlvsAt) : m_TlvsAt(tlvsAt), m_Bytes(tlvsAt, 0) {}
    static FimRecord Of(ULONG kind)
    {
        const bool shortKind = kind == SARNEL_MSG_FS_LINK || kind == SARNEL_MSG_FS_MKDIR ||
                               kind == SARNEL_MSG_FS_RMDIR || kind == SARNEL_MSG_FS_UNLINK;
        return FimRecord(shortKind ? 136 : 144);
    }
    template <typename T>
    FimRecord &Set(ULONG offset, T value)
    {
        memcpy(m_Bytes.data() + offset, &value, sizeof(value));
        return *this;
    }
    FimRecord &User(ULONG uid, ULONG euid) { return Set<ULONG>(8, uid).Set<ULONG>(16, euid); }
    FimRecord &Time(ULONG64 ns) { return Set<ULONG64>(24, ns); }
    FimRecord &MountNamespace(ULONG64 id) { return Set<ULONG64>(32, id); }
    FimRecord &Device(ULONG dev) { return Set<ULONG>(52, dev); }
    FimRecord &Inode(ULONG mode, ULONG uid, ULONG gid, ULONG64 ino)
    {
        return Set<ULONG>(56, mode).Set<ULONG>(60, uid).Set<ULONG>(64, gid).Set<ULONG64>(72, ino);
    }
    FimRecord &Upid(ULONG64 upid) { return Set<ULONG64>(120, upid); }
    FimRecord &Tlv(USHORT type, const void *value, USHORT length)
    {
        const size_t at = m_Bytes.size();
        m_Bytes.resize(at + 4 + length);
        memcpy(m_Bytes.data() + at, &type, 2);
        memcpy(m_Bytes.data() + at + 2, &length, 2);
        if (length != 0) {
            memcpy(m_Bytes.data() + at + 4, value, length);
        }
        return *this;
    }
    FimRecord &Path(const std::string &path)
    {
        return Tlv(TLV_FS_PATH, path.c_str(), static_cast<USHORT>(path.size() + 1));
    }
    FimRecord &Acl(USHORT type, const std::vector<fs_acl_entry_t> &entries, bool uncached = false)
    {
        fs_acl_t head{};
        head.count = static_cast<__u32>(entries.size());
        head.is_uncached_acl = uncached ? 1 : 0;
        std::vector<UCHAR> value(sizeof(head) + entries.size() * sizeof(fs_acl_entry_t));
        memcpy(value.data(), &head, sizeof(head));
        if (!entries.empty()) {
            memcpy(value.data() + sizeof(head), entries.data(), entries.size() * sizeof(fs_acl_entry_t));
        }
        return Tlv(type, value.data(), static_cast<USHORT>(value.size()));
    }
    std::vector<UCHAR> Build() const
    {
        std::vector<UCHAR> payload = m_Bytes;
        const ULONG size = static_cast<ULONG>(payload.size() - m_TlvsAt);
        memcpy(payload.data() + m_TlvsAt - 4, &size, 4);
        return payload;
    }

private:
    ULONG m_TlvsAt;
    std::vector<UCHAR> m_Bytes;
};

} // namespace qv::testing
