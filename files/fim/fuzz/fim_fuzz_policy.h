#pragma once
// The policy both file-integrity fuzzers match against: three rules over
// /etc, /var and /srv with exclusion, identity and content filters.

#include <string>
#include <vector>

#include "files/fim/fim_policy.h"
#include "files/fim/fim_rule_matcher.h"
#include "sim/content/fim_policy_writer.h"

namespace qv::fuzzing {

inline std::vector<uint8_t> FimFuzzPolicyFile()
{
    qvsim::FimPolicySpec spec;
    qvsim::FimRuleSpec etc;
    etc.BasePath = "/etc/**";
    etc.Exclude = {"\\.swp$"};
    etc.Content = {"\\.conf$"};
    qvsim::FimRuleSpec var;
    var.BasePath = "/var/*/log";
    var.UserExclude = {"^root$"};
    var.ProcessExclude = {"^sshd$"};
    qvsim::FimRuleSpec srv;
    srv.BasePath = "/srv/**";
    srv.UserInclude = {"^1000$"};
    spec.Rules = {etc, var, srv};
    spec.Prefilter = {"/etc/**", "/var/**", "/srv/**"};
    std::vector<uint8_t> file;
    std::string error;
    (void)qvsim::WriteFimPolicy(spec, &file, &error);
    return file;
}

// Answers every lookup with fixed names.
class FuzzIdentityOwner final : public IFimMatcherOwner {
public:
    void LookupIdentity(const FimOperationDetails *, FimOperationIdentity *identity) override
    {
        Fill(&identity->ProcessName, u"bash");
        Fill(&identity->UserName, u"root");
        Fill(&identity->UserIdString, u"0");
    }
    bool IsContentMonitoringEnabled() override { return true; }

private:
    static void Fill(ReferencedUnicodeString **slot, const char16_t *text)
    {
        if (*slot != nullptr) {
            return;
        }
        const std::u16string value(text);
        UNICODE_STRING view{static_cast<USHORT>(value.size() * 2), static_cast<USHORT>(value.size() * 2),
                            const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(value.data()))};
        if (!NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&view, PagedPool, QV_TAG_FIM_OPERATION, slot))) {
            *slot = nullptr;
        }
    }
};

} // namespace qv::fuzzing
