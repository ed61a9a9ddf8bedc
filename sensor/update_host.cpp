#define QV_TRACE_FACILITY 3
#include "sensor/update_host.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "cloud/lfo/manifest.h"
#include "response/tasks/task.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "sensor/state/backend.h"

namespace {

struct HeldManifest {
    PUCHAR Buffer = nullptr;
    ULONG Size = 0;
    std::vector<ManifestRecord> Records;
};

struct WalkContext {
    HeldManifest *Held;
    void *Context;
    NTSTATUS (*Callback)(void *context, const UpdateManifestRecord &record, ULONG index);
};

std::u16string Text(PCUNICODE_STRING text)
{
    return text == nullptr || text->Buffer == nullptr ? std::u16string()
                                                      : std::u16string(text->Buffer, text->Length / 2);
}

NTSTATUS OnRecord(void *context, ManifestRecord &record)
{
    auto *walk = static_cast<WalkContext *>(context);
    UpdateManifestRecord view;
    view.CompletionEvent = record.CompletionEvent();
    view.ModuleConfigData = Text(record.ModuleConfigData());
    view.PackageId = Text(record.PackageId());
    const SIZED_BUFFER &digest = record.PlaintextSha256();
    if (digest.Data != nullptr) {
        view.Sha256.assign(digest.Data, digest.Data + digest.Size);
    }
    const ULONG index = static_cast<ULONG>(walk->Held->Records.size());
    walk->Held->Records.push_back(std::move(record));
    return walk->Callback(walk->Context, view, index);
}

NTSTATUS ReadManifest(PCUNICODE_STRING name, void *context,
                      NTSTATUS (*callback)(void *context, const UpdateManifestRecord &record, ULONG index),
                      void **manifest)
{
    auto *held = new (std::nothrow) HeldManifest();
    *manifest = held;
    if (held == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ReadManifestFile(name, MANIFEST_TYPE_CURRENT, &held->Buffer, &held->Size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WalkContext walk{held, context, callback};
    return ParseManifest(held->Buffer, held->Size, &walk, OnRecord, MANIFEST_TYPE_DOWNLOAD);
}

NTSTATUS RequestDownload(IEventBus *bus, void *manifest, ULONG index, ULONG downloadId)
{
    auto *held = static_cast<HeldManifest *>(manifest);
    if (held == nullptr || index >= held->Records.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    return PopulateEventFromManifestRecord(bus, held->Records[index], downloadId);
}

void FreeManifest(void *manifest)
{
    auto *held = static_cast<HeldManifest *>(manifest);
    if (held == nullptr) {
        return;
    }
    held->Records.clear(); // they point into the buffer
    if (held->Buffer != nullptr) {
        FreeManifestBuffer(held->Buffer);
    }
    delete held;
}

std::string ReadAll(Task &task, bool stdErr)
{
    std::string text;
    char buffer[4096];
    ULONG length = 0;
    const NTSTATUS status = stdErr ? task.ReadStderr(buffer, sizeof(buffer) - 1, &length)
                                   : task.ReadStdout(buffer, sizeof(buffer) - 1, &length);
    if (NT_SUCCESS(status)) {
        text.assign(buffer, length);
    }
    return text;
}

NTSTATUS RunTask(const char *name, const char *const *argv, const std::vector<UCHAR> *digest, ULONG limitMs,
                 const char *expectedStdout, std::string *stdErr, std::string *stdOut, int *error)
{
    if (error != nullptr) {
        *error = 0;
    }
    Task task;
    task.Initialize(const_cast<char *const *>(argv), QvInstallRoot().c_str());
    task.ResetIsolation();
    if (digest != nullptr) {
        const SIZED_BUFFER expected{static_cast<ULONG>(digest->size()), const_cast<PUCHAR>(digest->data())};
        NTSTATUS status = task.SetExpectedDigest(&expected);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    errno = 0;
    NTSTATUS status = task.Start();
    if (!NT_SUCCESS(status)) {
        if (error != nullptr) {
            *error = errno;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start %s: %!STATUS!", name, status);
        return status;
    }
    const auto start = std::chrono::steady_clock::now();
    status = task.WaitForStdout(-1, static_cast<LONG>(limitMs));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete %s: %!STATUS!", name, status);
        return status;
    }
    for (;;) {
        task.UpdateStatus();
        if (task.HasExited()) {
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Timed out waiting for %s to complete: %d ms", name, static_cast<int>(limitMs));
            return STATUS_IO_TIMEOUT;
        }
        sched_yield();
    }
    if (task.GetExitCode() == 0 && expectedStdout == nullptr && stdOut == nullptr) {
        return STATUS_SUCCESS;
    }
    const std::string out = ReadAll(task, false);
    if (stdOut != nullptr) {
        *stdOut = out;
    }
    if (task.GetExitCode() != 0) {
        const std::string err = ReadAll(task, true);
        if (stdErr != nullptr) {
            *stdErr = err;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed %s: %!STATUS!, Exit=%d: %s, %s", name, task.GetStatus(), task.GetExitCode(),
                 err.c_str(), out.c_str());
        return STATUS_PREDICTION_MODEL_FAILURE;
    }
    if (expectedStdout != nullptr && out != expectedStdout) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed %s with unexpected output: %s", name, out.c_str());
        return STATUS_NAMESPACE_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RunCommand(const char *name, const char *const *argv, const std::vector<UCHAR> *digest, ULONG limitMs,
                    const char *expectedStdout, std::string *stdErr, int *error)
{
    return RunTask(name, argv, digest, limitMs, expectedStdout, stdErr, nullptr, error);
}

NTSTATUS RpmRelease(std::string *release)
{
    const char *argv[] = {"/bin/rpm", "-q", "--qf", "%{RELEASE}", "sarnel-sensor", nullptr};
    return RunTask("check if sensor rpm package is installed", argv, nullptr, 5000, nullptr, nullptr, release, nullptr);
}

void SleepSeconds(ULONG seconds) { sleep(seconds); }

const SensorUpdateHost kProgramHost = {ReadManifest,          RequestDownload, FreeManifest, RunCommand,
                                       RestartForCloudUpdate, nullptr,         RpmRelease,   SleepSeconds};

} // namespace

const SensorUpdateHost *GetSensorUpdateProgramHost() { return &kProgramHost; }
