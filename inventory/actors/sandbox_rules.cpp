#define QV_TRACE_FACILITY 3
#include "inventory/actors/sandbox_rules.h"

#include <cstdlib>
#include <cstring>

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr NTSTATUS STATUS_VCI_RULES_INCOMPLETE = QV_NTSTATUS(0xC000090B);

void EmptyRules(SandboxRules &rules)
{
    rules.MountPaths = VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR));
    rules.SeccompProgram = VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR));
}

// The first failing check's message, or null.
const char *CheckRecord(const SandboxInfo &info)
{
    if (!info.HasPaths) {
        return "MountNSPaths not found";
    }
    if (info.Paths.Paths == nullptr) {
        return "MountNSPaths Paths is null";
    }
    if (!info.HasSeccompProgram) {
        return "Seccomp rules not found";
    }
    if (info.SeccompProgramLength > kMaxSandboxProgramBytes) {
        return "Seccomp rules bad";
    }
    // Whatever the record says, the copy below holds whole instructions of
    // the record's buffer, and the task runner must accept them.
    const ULONG instructions = info.SeccompProgramLength / 8 > SANDBOX_SECCOMP_MAX_BYTES / 8
                                   ? SANDBOX_SECCOMP_MAX_BYTES / 8
                                   : info.SeccompProgramLength / 8;
    if (instructions != 0 && !NT_SUCCESS(CheckSeccompProgram(info.SeccompProgram, instructions * 8))) {
        return "Seccomp rules bad";
    }
    return nullptr;
}

} // namespace

NTSTATUS CopySandboxRulesForUseCase(ISandboxProvider *provider, const char *useCase, SandboxRules &rules)
{
    EmptyRules(rules);
    auto *info = static_cast<SandboxInfo *>(calloc(1, sizeof(SandboxInfo)));
    if (info == nullptr) {
        throw std::bad_alloc();
    }
    NTSTATUS status = provider->GetSandboxInfo(info, useCase);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get sandbox info for UseCase: %s: %!STATUS!", useCase, status);
        free(info); // the provider released what it had filled
        return status;
    }
    EmptyRules(rules);
    if (const char *refusal = CheckRecord(*info)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", refusal);
        provider->FreeSandboxInfo(info);
        free(info);
        return STATUS_VCI_RULES_INCOMPLETE;
    }
    try {
        VciVector<VciString> paths{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
        paths.reserve(info->Paths.EntryCount);
        for (USHORT i = 0; i < info->Paths.EntryCount; ++i) {
            if (info->Paths.Paths[i] != nullptr) {
                paths.emplace_back(info->Paths.Paths[i], PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
            }
        }
        size_t count = info->SeccompProgramLength / 8;
        if (count > SANDBOX_SECCOMP_MAX_BYTES / 8) {
            count = SANDBOX_SECCOMP_MAX_BYTES / 8; // 32769 to 32775 bytes: 4096 instructions
        }
        VciVector<ULONG64> program(count, 0, PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR));
        if (count != 0) {
            memcpy(program.data(), info->SeccompProgram, count * 8);
        }
        rules.MountPaths = std::move(paths);
        rules.SeccompProgram = std::move(program);
    } catch (...) {
        provider->FreeSandboxInfo(info);
        free(info);
        EmptyRules(rules);
        throw;
    }
    provider->FreeSandboxInfo(info);
    free(info);
    return STATUS_SUCCESS;
}

NTSTATUS GetSandboxRulesForUseCase(const char *useCase, SandboxRules &rules)
{
    EmptyRules(rules);
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get active event bus: %!STATUS!", status);
        return status;
    }
    ISandboxProvider *provider = nullptr;
    status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_SandboxProvider, IID_ISandboxProvider,
                                                reinterpret_cast<void **>(&provider));
    if (!NT_SUCCESS(status) || provider == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get handle to Sandbox provider component: %!STATUS!", status);
        bus->Release();
        return status;
    }
    try {
        status = CopySandboxRulesForUseCase(provider, useCase, rules);
    } catch (...) {
        provider->Release();
        bus->Release();
        throw;
    }
    provider->Release();
    bus->Release();
    return status;
}

} // namespace VCI
