// Any bytes as a channel-602 file through the ruleset owner: the file is
// kept or refused by its size, the manifest walk asks for a download only for
// records it accepts, and a walk that fails leaves no manifest behind.

#include <cstdint>
#include <vector>

#include "cloud/lfo/manifest.h"
#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"
#include "inventory/actors/ruleset_actor.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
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
        return STATUS_SUCCESS;
    }
    void ReleaseWorkItem(void *) override {}
    void GetStatistics(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *) override {}
    NTSTATUS SetWorkerLimits(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS NotImplemented() override { return STATUS_NOT_IMPLEMENTED; }
    LONG64 GetCurrentTime() override { return 0; }
    ULONG GetLength() override { return 0; }
};

int g_Requests = 0;

qv::testing::ManifestBus g_Bus(nullptr);

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    *object = &g_Bus;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static NoQueue queue;
    static GlintwardVCIActor *actor = [] {
        qv::fuzzing::QuietTrace();
        SetActiveEventBusRoutine(ActiveBus);
        const auto root = qv::fuzzing::ScratchDirectory();
        QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
        ScanServices services;
        services.Queue = &queue;
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) GlintwardVCIActor(nullptr, services);
        QV_FUZZ_CHECK(NT_SUCCESS(made->InitializeForTest([](IEventBus *, const ManifestRecord &record) {
            QV_FUZZ_CHECK((record.CompletionEvent() & 0xFFFF) == VCI_DOWNLOAD_COMPLETE_EVENT);
            ++g_Requests;
            return STATUS_SUCCESS;
        })));
        return made;
    }();

    const NTSTATUS kept = actor->OnChannelFile(nullptr, VCI_RULESET_CHANNEL, size == 0 ? nullptr : data, size);
    QV_FUZZ_CHECK(NT_SUCCESS(kept) == (size >= VCI_MANIFEST_MINIMUM));
    g_Requests = 0;
    const NTSTATUS walked = actor->DownloadVCIBinary();
    if (!NT_SUCCESS(kept)) {
        return 0;
    }
    // Only accepted records are asked for, and a failed walk forgets the
    // manifest.
    if (!NT_SUCCESS(walked)) {
        QV_FUZZ_CHECK(actor->DownloadVCIBinary() == STATUS_NOT_FOUND);
    }
    return 0;
}
