// Channel-161 files from outside: the validator and its fix-up walk on a
// private copy, then, for a file that passes, the processor's version
// selection and record builder. Every record the builder hands out must
// carry the size its tail needs and a known kind.
#include <cstdint>
#include <cstring>
#include <memory>

#include "network/firewall/hbfw_processor.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // A block of the input's own size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(copy.get(), data, size);
    }
    HbfwChannelProcessor processor;
    const NTSTATUS status = processor.Initialize(copy.get(), size);
    // The received content is never changed, whatever the outcome.
    QV_FUZZ_CHECK(size == 0 || memcmp(copy.get(), data, size) == 0);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(processor.HasNoHbfwRules());
        return 0;
    }
    UCHAR policyId[16];
    NetworkRuleList rules{};
    HbfwProfileList profiles{};
    HbfwCommonData common{};
    if (NT_SUCCESS(processor.ProcessHbfwPolicy(policyId, &rules, &profiles, &common))) {
        QV_FUZZ_CHECK(rules.Count <= rules.Capacity);
        for (ULONG64 i = 0; i < rules.Count; ++i) {
            const NetworkRule *rule = rules.Rules[i];
            QV_FUZZ_CHECK(rule->Size >= NETWORK_RULE_SIZE && rule->Kind == NPM_RULE_KIND_LOCAL_FIREWALL);
            QV_FUZZ_CHECK(rule->Action <= NPM_ACTION_DENY && rule->Direction <= NPM_DIRECTION_BOTH);
        }
        ULONG widened = 0;
        ScreenHbfwRules(&rules, policyId, nullptr, nullptr, &widened);
        for (ULONG64 i = 0; i < rules.Count; ++i) {
            QV_FUZZ_CHECK(rules.Rules[i]->Action == NPM_ACTION_DENY ||
                          !HbfwRuleHasUnevaluableCondition(rules.Rules[i]));
        }
    }
    FreeHbfwRuleList(&rules);
    FreeHbfwProfileList(&profiles);
    FreeHbfwCommonData(&common);
    return 0;
}
