#pragma once
// Test equipment of file-integrity monitoring: policies written and parsed,
// operations built from plain strings, and an owner that answers the
// identity lookups from fixed values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

} // namespace qv::testing
