// Channel-801 files of any bytes: the header check, the parse and, for a
// policy that is accepted, matches of fixed operations against it, so every
// automaton the parser let through is run.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/fim/fim_policy.h"
#include "files/fim/fim_rule_matcher.h"
#include "files/fim/fuzz/fim_fuzz_policy.h"
#include "runtime/testing/fuzz_support.h"

namespace {

void SetName(ReferencedUnicodeString **slot, const char16_t *text)
{
    const std::u16string value(text);
    UNICODE_STRING view{static_cast<USHORT>(value.size() * 2), static_cast<USHORT>(value.size() * 2),
                        const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(value.data()))};
    if (!NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&view, PagedPool, QV_TAG_FIM_OPERATION, slot))) {
        *slot = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    if (!NT_SUCCESS(CheckFimChannelHeader(copy.empty() ? nullptr : copy.data(), copy.size(), FIM_CHANNEL_ID))) {
        return 0;
    }
    FimParseResult result;
    if (!NT_SUCCESS(ParseFimChannelFile(copy.data(), copy.data() + copy.size(), &result))) {
        return 0;
    }
    FimPolicy *policy = nullptr;
    if (!NT_SUCCESS(FimPolicy::Create(&result, &policy))) {
        return 0;
    }
    // The file may go once parsed: the policy holds copies.
    std::memset(copy.data(), 0xA5, copy.size());
    qv::fuzzing::FuzzIdentityOwner owner;
    FimRuleMatcher matcher(&owner);
    const struct {
        const char16_t *Name;
        const char16_t *NewName;
        USHORT Operation;
        USHORT Kind;
    } operations[] = {
        {u"/etc/passwd", nullptr, FIM_OP_CONTENT_WRITTEN, FIM_KIND_FILE},
        {u"/var/a/log", nullptr, FIM_OP_DELETE, FIM_KIND_DIRECTORY},
        {u"/srv/x", u"/etc/y.conf", FIM_OP_RENAME, FIM_KIND_FILE},
        {u"/tmp/z", nullptr, 8, 3},
    };
    for (const auto &operation : operations) {
        FimOperationDetails details;
        SetName(&details.Name, operation.Name);
        if (operation.NewName != nullptr) {
            SetName(&details.NewName, operation.NewName);
        }
        details.Operation = operation.Operation;
        details.ObjectKind = operation.Kind;
        ULONG64 rule = 0;
        if (matcher.Match(&details, policy, &rule) == STATUS_SUCCESS && rule >= policy->RuleCount()) {
            __builtin_trap();
        }
    }
    policy->Release();
    return 0;
}
