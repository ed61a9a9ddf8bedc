// Any bytes as a policy file: the header checks and section bounds on a copy
// (a file they accept names sections inside it), and the same bytes through a
// channel owner, whose image afterwards is either the previous one or the
// ruleset section of this file.

#include <cstdint>
#include <cstring>
#include <vector>

#include "inventory/actors/channel_scan_managers.h"
#include "inventory/collectors/entity_sync.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

using namespace VCI;

namespace {

class NoQueue final : public IWorkQueue {
public:
    NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE, WORK_ITEM_DELETE_ROUTINE, void *, WORK_ITEM_HANDLE *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE) override { return STATUS_NOT_IMPLEMENTED; }
    void DeleteWorkItem(WORK_ITEM_HANDLE) override {}
    NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE, WORK_ITEM_CLEANUP_ROUTINE, void *, void *, ULONG) override
    {
        return STATUS_SUCCESS; // never run
    }
    void ReleaseWorkItem(void *) override {}
    void GetStatistics(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *) override {}
    NTSTATUS SetWorkerLimits(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS NotImplemented() override { return STATUS_NOT_IMPLEMENTED; }
    LONG64 GetCurrentTime() override { return 0; }
    ULONG GetLength() override { return 0; }
};

// Every store refuses: the context step stops there.
class NoStores final : public IEntityStateStores {
public:
    NTSTATUS OpenStore(ULONG, IEntityStateStore **store) override
    {
        *store = nullptr;
        return STATUS_NOT_FOUND;
    }
    void CloseStore(IEntityStateStore *) override {}
};

std::vector<uint8_t> Image(VciChannelScanManagerBase &owner)
{
    RulesetData data;
    QV_FUZZ_CHECK(NT_SUCCESS(owner.GetRulesetData(data)));
    return data.Present ? std::vector<uint8_t>(data.Image.begin(), data.Image.end()) : std::vector<uint8_t>{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static NoQueue queue;
    static NoStores stores;
    static VciChannelScanManager905 *owner = [] {
        qv::fuzzing::QuietTrace();
        ScanServices services;
        services.Queue = &queue;
        services.Stores = &stores;
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) VciChannelScanManager905(nullptr, services);
        QV_FUZZ_CHECK(NT_SUCCESS(made->InitializeForTest()));
        return made;
    }();

    std::vector<uint8_t> copy(data, data + size);
    VciPolicyFile policy;
    const bool parsed = size >= VCI_POLICY_HEADER_SIZE && NT_SUCCESS(ParseVciPolicyFile(copy.data(), size, policy));
    if (parsed) {
        QV_FUZZ_CHECK(policy.VciOffset != 0 && policy.VciOffset <= size && policy.VciSize <= size - policy.VciOffset);
        QV_FUZZ_CHECK(policy.FormatVersion != 0 && policy.FormatVersion < VCI_POLICY_FORMAT_BOUND);
        if (NT_SUCCESS(CheckVciPolicyContext(size, policy))) {
            QV_FUZZ_CHECK(policy.ContextOffset <= size && policy.ContextSize <= size - policy.ContextOffset);
        }
    }

    const std::vector<uint8_t> before = Image(*owner);
    owner->OnChannelData(nullptr, 905, size == 0 ? nullptr : data, size);
    const std::vector<uint8_t> after = Image(*owner);
    if (size == 0) {
        QV_FUZZ_CHECK(after.empty());
    } else if (parsed) {
        QV_FUZZ_CHECK(after == std::vector<uint8_t>(data + policy.VciOffset, data + policy.VciOffset + policy.VciSize));
    } else {
        QV_FUZZ_CHECK(after == before);
    }
    return 0;
}
