// Kernel file records of any bytes handed to the file-integrity processor:
// the first byte picks the handler, the rest is the payload. An active
// integrity side matches each operation against a fixed policy.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/fim/fim_processor.h"
#include "files/fim/fuzz/fim_fuzz_policy.h"
#include "runtime/testing/fuzz_support.h"

namespace {

class MatchingFim final : public IFim {
public:
    MatchingFim()
    {
        std::vector<uint8_t> file = qv::fuzzing::FimFuzzPolicyFile();
        FimParseResult result;
        if (NT_SUCCESS(CheckFimChannelHeader(file.data(), file.size(), FIM_CHANNEL_ID)) &&
            NT_SUCCESS(ParseFimChannelFile(file.data(), file.data() + file.size(), &result))) {
            (void)FimPolicy::Create(&result, &m_Policy);
        }
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS ProcessOperation(FimOperationDetails *details, FimOperationCallback, void *) override
    {
        ULONG64 rule = 0;
        return m_Policy != nullptr ? m_Matcher.Match(details, m_Policy, &rule) : STATUS_SUCCESS;
    }
    bool IsFimActive() override { return true; }
    bool IsContentMonitoringEnabled() override { return true; }

private:
    FimPolicy *m_Policy = nullptr;
    qv::fuzzing::FuzzIdentityOwner m_Owner;
    FimRuleMatcher m_Matcher{&m_Owner};
};

using Handler = NTSTATUS (FimProcessor::*)(const UCHAR *, ULONG64);
constexpr Handler kHandlers[] = {
    &FimProcessor::ProcessAcl,    &FimProcessor::ProcessChattr, &FimProcessor::ProcessChmod,
    &FimProcessor::ProcessChown,  &FimProcessor::ProcessClose,  &FimProcessor::ProcessCreate,
    &FimProcessor::ProcessRename, &FimProcessor::ProcessDelete,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static MatchingFim fim;
    static FimProcessor processor(&fim);
    const Handler handler = kHandlers[data[0] % (sizeof(kHandlers) / sizeof(kHandlers[0]))];
    // An exact-size copy, so reads past the record are caught.
    std::vector<UCHAR> payload(data + 1, data + size);
    (void)(processor.*handler)(payload.empty() ? nullptr : payload.data(), payload.size());
    return 0;
}
