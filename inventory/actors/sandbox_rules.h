#pragma once
// The sandbox rules of an inventory use case: the sandbox provider's record
// for the name, which must hold both a path list and a seccomp program, the
// program no longer than the record's 32775 bytes and accepted by the task
// runner's own program check; copied into SandboxRules for the executor.

#include "inventory/collectors/cmdline_executor.h"

class ISandboxProvider;

namespace VCI {

inline constexpr ULONG kMaxSandboxProgramBytes = 32775;

// The rules of the use case from the given provider. On failure the rules
// are left empty.
NTSTATUS CopySandboxRulesForUseCase(ISandboxProvider *provider, const char *useCase, SandboxRules &rules);

// The same from the process's one provider, reached through the current
// event bus's context.
NTSTATUS GetSandboxRulesForUseCase(const char *useCase, SandboxRules &rules);

// What the probes hand their executor: the current provider's rules.
class UseCaseSandboxRules final : public ISandboxRulesSource {
public:
    NTSTATUS GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules) override
    {
        return VCI::GetSandboxRulesForUseCase(useCase.c_str(), rules);
    }
};

} // namespace VCI
