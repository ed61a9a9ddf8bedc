// The system telemetry controllers. The runtime finds them by path and
// publishes its own arrays under them; only this file holds them.

#include "health/system_controllers.h"

#include "runtime/base/pool_tag_publishing.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<SYSTEM_CONTROLLER_HOLDER *> g_System{nullptr};
std::atomic<SYSTEM_CONTROLLER_HOLDER *> g_Queue{nullptr};
std::atomic<SYSTEM_CONTROLLER_HOLDER *> g_WorkQueue{nullptr};
std::atomic<SYSTEM_CONTROLLER_HOLDER *> g_Extensibility{nullptr};
std::atomic<SYSTEM_CONTROLLER_HOLDER *> g_Extensions{nullptr};

std::atomic<SystemControllerMaker> g_Maker{nullptr};

NTSTATUS MakeSystemController(PCUNICODE_STRING name, TelemetryController **slot)
{
    SystemControllerMaker maker = g_Maker.load(std::memory_order_acquire);
    return maker != nullptr ? maker(name, slot) : MakeSystemTelemetryController(name, slot);
}

SYSTEM_CONTROLLER_HOLDER *AllocateHolder()
{
    auto *holder = static_cast<SYSTEM_CONTROLLER_HOLDER *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SYSTEM_CONTROLLER_HOLDER), QV_TAG_TELEMETRY_CONTEXT));
    if (holder != nullptr) {
        holder->Controller = nullptr;
    }
    return holder;
}

// Deactivates the holder's controller (unpublishing its arrays and detaching
// it from its parent), releases it, frees the holder, clears the pointer.
void TakeDown(std::atomic<SYSTEM_CONTROLLER_HOLDER *> &global)
{
    SYSTEM_CONTROLLER_HOLDER *holder = global.exchange(nullptr, std::memory_order_acq_rel);
    if (holder == nullptr) {
        return;
    }
    if (holder->Controller != nullptr) {
        holder->Controller->Deactivate();
        holder->Controller->Release();
    }
    ExFreePoolWithTag(holder, QV_TAG_TELEMETRY_CONTEXT);
}

void FreeUnpublishedHolder(SYSTEM_CONTROLLER_HOLDER *holder)
{
    if (holder->Controller != nullptr) {
        holder->Controller->Deactivate();
        holder->Controller->Release();
    }
    ExFreePoolWithTag(holder, QV_TAG_TELEMETRY_CONTEXT);
}

void TakeDownAll()
{
    TakeDown(g_Queue);
    TakeDown(g_WorkQueue);
    TakeDown(g_Extensions);
    TakeDown(g_Extensibility);
    TakeDown(g_System);
}

// Makes one controller under the parent into a new holder; the messages are
// the caller's. Null when any step failed (logged, nothing left behind).
SYSTEM_CONTROLLER_HOLDER *MakeChild(TelemetryController *parent, const char16_t *name, const char *allocFailure,
                                    const char *makeFailure, const char *attachFailure)
{
    SYSTEM_CONTROLLER_HOLDER *holder = AllocateHolder();
    if (holder == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", allocFailure);
        return nullptr;
    }
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    NTSTATUS status = MakeSystemController(&text, &holder->Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, makeFailure, status);
        FreeUnpublishedHolder(holder);
        return nullptr;
    }
    status = parent->AttachChild(holder->Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, attachFailure, status);
        FreeUnpublishedHolder(holder);
        return nullptr;
    }
    return holder;
}

} // namespace

NTSTATUS InitializeSystemCounterArrays(TelemetryController *system)
{
    NTSTATUS status = PublishPoolTagCounters(system);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 10, nullptr, nullptr, 0, "Failed to get initialize tag tracking");
    }
    return status;
}

NTSTATUS CreateQueueTelemetryController(SYSTEM_CONTROLLER_HOLDER *system)
{
    SYSTEM_CONTROLLER_HOLDER *holder =
        MakeChild(system->Controller, u"Queue", "Failed to allocate queue telemetry context",
                  "Failed to create queue controller: %!STATUS!", "Failed to attach to system controller: %!STATUS!");
    if (holder != nullptr) {
        g_Queue.store(holder, std::memory_order_release);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateWorkQueueTelemetryController(SYSTEM_CONTROLLER_HOLDER *system)
{
    SYSTEM_CONTROLLER_HOLDER *holder = MakeChild(
        system->Controller, u"WorkQueue", "Failed to allocate WorkQueue telemetry context",
        "Failed to create WorkQueue controller: %!STATUS!", "Failed to attach to system controller: %!STATUS!");
    if (holder != nullptr) {
        g_WorkQueue.store(holder, std::memory_order_release);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateExtensionsTelemetryControllers(SYSTEM_CONTROLLER_HOLDER *system)
{
    static const char kAttachFailure[] = "Failed to attach Extensions controller to system controller: %!STATUS!";
    SYSTEM_CONTROLLER_HOLDER *extensibility =
        MakeChild(system->Controller, u"Extensibility", "Failed to allocate Extensibility telemetry context",
                  "Failed to create Extensibility controller: %!STATUS!", kAttachFailure);
    if (extensibility == nullptr) {
        return STATUS_SUCCESS;
    }
    SYSTEM_CONTROLLER_HOLDER *extensions =
        MakeChild(extensibility->Controller, u"Extensions", "Failed to allocate Extensions telemetry context",
                  "Failed to create Extensions controller: %!STATUS!", kAttachFailure);
    if (extensions == nullptr) {
        FreeUnpublishedHolder(extensibility);
        return STATUS_SUCCESS;
    }
    g_Extensibility.store(extensibility, std::memory_order_release);
    g_Extensions.store(extensions, std::memory_order_release);
    return STATUS_SUCCESS;
}

NTSTATUS InitializeSystemTelemetryControllers()
{
    SYSTEM_CONTROLLER_HOLDER *system = AllocateHolder();
    if (system == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate system telemetry context");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_System.store(system, std::memory_order_release);

    TelemetryNamespace *root = nullptr;
    NTSTATUS status = GetTelemetryRootNamespace(&root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the root namespace");
        TakeDownAll();
        return status;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"System");
    status = MakeSystemController(&name, &system->Controller);
    if (!NT_SUCCESS(status)) {
        root->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the root system controller: %!STATUS!", status);
        TakeDownAll();
        return status;
    }
    status = root->GetRoot()->AttachChild(system->Controller);
    root->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach to telemetry root: %!STATUS!", status);
        TakeDownAll();
        return status;
    }
    status = InitializeSystemCounterArrays(system->Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize system counter arrays: %!STATUS!", status);
        TakeDownAll();
        return status;
    }
    (void)CreateQueueTelemetryController(system);
    (void)CreateWorkQueueTelemetryController(system);
    (void)CreateExtensionsTelemetryControllers(system);
    return STATUS_SUCCESS;
}

void ShutdownSystemTelemetryControllers()
{
    TakeDown(g_Queue);
    TakeDown(g_WorkQueue);
    TakeDown(g_Extensions);
    TakeDown(g_Extensibility);
    // The counters stop before the System controller's deactivation
    // releases their arrays.
    DestroyPoolTagCounters();
    TakeDown(g_System);
}

TelemetryController *GetSystemTelemetryController(SystemController which)
{
    std::atomic<SYSTEM_CONTROLLER_HOLDER *> *global = nullptr;
    switch (which) {
    case SystemController::System:
        global = &g_System;
        break;
    case SystemController::Queue:
        global = &g_Queue;
        break;
    case SystemController::WorkQueue:
        global = &g_WorkQueue;
        break;
    case SystemController::Extensibility:
        global = &g_Extensibility;
        break;
    case SystemController::Extensions:
        global = &g_Extensions;
        break;
    }
    SYSTEM_CONTROLLER_HOLDER *holder = global->load(std::memory_order_acquire);
    return holder != nullptr ? holder->Controller : nullptr;
}

SystemControllerMaker InstallSystemControllerMaker(SystemControllerMaker maker)
{
    return g_Maker.exchange(maker, std::memory_order_acq_rel);
}
