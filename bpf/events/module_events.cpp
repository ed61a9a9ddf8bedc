// Kernel-module loads, the module rundown and bpf() program loads.

#define QV_TRACE_FACILITY 2
#include "bpf/events/module_events.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "bpf/events/container_ids.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/module_events_internal.h"
#include "bpf/events/procfs_readers.h"
#include "bpf/protocols/module_elf.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kHashChunk = 2048;
constexpr ULONG kModulesLine = 4096;

const char *g_ModulesPath = "/proc/modules";
std::atomic<ModuleFileOpener> g_FileOpener{nullptr};
// File loads' handler, made at the first file load and ended with the rings.
std::mutex g_HandlerLock;
MountNamespaceFileHandler *g_Handler = nullptr;

ULONG64 NowFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return UnixNsToFileTime(static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec));
}

// A UTF-16 string freed on scope exit.
struct OwnedText {
    UNICODE_STRING Text{};
    bool Present = false;
    ~OwnedText()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
    const void *Value() const { return Present ? &Text : nullptr; }
};

// The text of a TLV value up to its first NUL, as UTF-16 (hex for bytes
// that are not UTF-8).
NTSTATUS ConvertTlvText(const void *value, ULONG64 length, OwnedText *out)
{
    const auto *bytes = static_cast<const char *>(value);
    const ULONG count = static_cast<ULONG>(strnlen(bytes, length));
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(&out->Text, bytes, count);
    out->Present = NT_SUCCESS(status);
    return status;
}

} // namespace

// ---- The shared throw ----------------------------------------------------------------

NTSTATUS ThrowModuleFamilyEvent(IBpfDecoderContext *sensor, LONG mode, ULONG eventId, const DecoderField *fields,
                                ULONG count)
{
    RefHolder<IEventBus> bus;
    NTSTATUS status = sensor != nullptr ? sensor->GetActiveBus(bus.put()) : STATUS_EVENT_BUS_NOT_ACTIVE;
    if (NT_SUCCESS(status) && !bus) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = bus->IsEventNeeded(eventId);
    if (status == STATUS_EVENT_NEEDED) {
        IEvent *event = nullptr;
        status = BuildDecoderEvent(bus.get(), eventId, fields, count, &event);
        if (NT_SUCCESS(status)) {
            if (IThrowEvent *thrower = sensor->ThrowEventService()) {
                thrower->ThrowEvent(mode, bus.get(), event);
            } else if (mode == THROW_EVENT_NOW) {
                bus->ThrowEventNow(event);
            } else {
                bus->ThrowEvent(event);
            }
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

// ---- Kernel-module loads -------------------------------------------------------------

ModuleFileOpener InstallModuleFileOpener(ModuleFileOpener opener) { return g_FileOpener.exchange(opener); }

void ReleaseModuleFileHandler()
{
    std::lock_guard lock(g_HandlerLock);
    delete g_Handler;
    g_Handler = nullptr;
}
void SetModulesListPathForTest(const char *path) { g_ModulesPath = path != nullptr ? path : "/proc/modules"; }

NTSTATUS ComputeImageSha256(KernelModuleElf *elf, SIZED_BUFFER **digest)
{
    *digest = nullptr;
    IHashServices *services = QvHashServices();
    HashContext context{};
    NTSTATUS status = services != nullptr ? services->InitHashContext(&context, HASH_ALGORITHM_SHA256)
                                          : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize SHA256 hasher: %!STATUS!", status);
        return status;
    }
    auto chunk = PoolHolder<UCHAR>::Allocate(kHashChunk, QV_TAG_MODULE_EVENTS, 1);
    if (!chunk) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to acquire memory: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ModuleImageSource *source = elf->Source();
    const ULONG64 size = source->Size();
    for (ULONG64 at = 0; at < size && NT_SUCCESS(status);) {
        const ULONG64 piece = size - at < kHashChunk ? size - at : kHashChunk;
        status = source->Read(at, piece, chunk.get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed reading data for SHA256: %!STATUS!", status);
            break;
        }
        const SIZED_BUFFER input{static_cast<ULONG>(piece), chunk.get()};
        status = services->UpdateHashContext(&context, &input);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update hash for SHA256: %!STATUS!", status);
        }
        at += piece;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = services->FinalizeHashContext(&context, digest);
    if (NT_SUCCESS(status) && *digest == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        // No digest is no success: the event then goes without field 46.
        QV_TRACE(TRACE_LEVEL_ERROR, "Finalize failed: %!STATUS!", status);
        *digest = nullptr;
    }
    return status;
}

namespace {

struct ModuleLoadFacts {
    ULONG64 Timestamp;
    LONG Ret;
    LONG Flags;
    const void *Parameters;
    ULONG64 ParametersLength;
    ULONG64 Upid;
    ULONG64 SessionLeader;
    const void *Path;
    ULONG64 PathLength;
    const SIZED_BUFFER *Digest;
};

NTSTATUS ThrowKernelModuleLoadEvent(IBpfDecoderContext *sensor, const ModuleLoadFacts &facts, KernelModuleElf *elf)
{
    OwnedText parameters;
    OwnedText path;
    if (facts.Parameters != nullptr) {
        const NTSTATUS status = ConvertTlvText(facts.Parameters, facts.ParametersLength, &parameters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Converting ANSI string '%s': %!STATUS!", "parameters", status);
            return status;
        }
    }
    if (facts.Path != nullptr) {
        const NTSTATUS status = ConvertTlvText(facts.Path, facts.PathLength, &path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Converting ANSI string '%s': %!STATUS!", "path", status);
            return status;
        }
    }
    OwnedText name;
    NTSTATUS status = elf->GetName(&name.Text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get module Name from ELF: %!STATUS!", status);
        return status;
    }
    name.Present = true;
    OwnedText author;
    OwnedText description;
    OwnedText license;
    OwnedText version;
    if (NT_SUCCESS(status = elf->GetAuthor(&author.Text))) {
        author.Present = true;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get module Author from ELF: %!STATUS!", status);
    }
    if (NT_SUCCESS(status = elf->GetDescription(&description.Text))) {
        description.Present = true;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get module Description from ELF: %!STATUS!", status);
    }
    if (NT_SUCCESS(status = elf->GetLicense(&license.Text))) {
        license.Present = true;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get module License from ELF: %!STATUS!", status);
    }
    if (NT_SUCCESS(status = elf->GetVersion(&version.Text))) {
        version.Present = true;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get module Version from ELF: %!STATUS!", status);
    }
    const ULONG64 time = UnixNsToFileTime(facts.Timestamp);
    const ULONG64 zero = 0;
    const DecoderField fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &facts.Upid},
        {FIELD_CONTEXT_RESERVED, &zero},
        {FIELD_PROCESS_UPID, &facts.Upid},
        {FIELD_SESSION_UPID, &facts.SessionLeader},
        {FIELD_MODULE_PARAMETERS, parameters.Value()},
        {FIELD_MODULE_LOAD_FLAGS, &facts.Flags},
        {FIELD_SHA256_DIGEST, facts.Digest},
        {FIELD_SYSCALL_RESULT, &facts.Ret},
        {FIELD_IMAGE_FILE_NAME, path.Value()},
        {FIELD_MODULE_NAME, name.Value()},
        {FIELD_MODULE_AUTHOR, author.Value()},
        {FIELD_MODULE_DESCRIPTION, description.Value()},
        {FIELD_MODULE_LICENSE, license.Value()},
        {FIELD_MODULE_VERSION, version.Value()},
    };
    status = ThrowModuleFamilyEvent(sensor, THROW_EVENT_QUEUED, EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE, fields,
                                    sizeof(fields) / sizeof(fields[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not throw LocalKernelModeLoadImage event: %!STATUS! ", status);
    }
    return status;
}

// The credentials and mount namespace of the loader, from procfs.
bool LoaderIdentity(LONG pid, ULONG *uid, ULONG *gid, ULONG64 *namespaceId)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    bool haveUid = false;
    bool haveGid = false;
    while (fgets(line, sizeof(line), status) != nullptr) {
        unsigned real = 0;
        if (sscanf(line, "Uid: %u", &real) == 1) {
            *uid = real;
            haveUid = true;
        } else if (sscanf(line, "Gid: %u", &real) == 1) {
            *gid = real;
            haveGid = true;
        }
    }
    fclose(status);
    struct stat theirs {};
    struct stat ours {};
    snprintf(path, sizeof(path), "/proc/%d/ns/mnt", static_cast<int>(pid));
    if (!haveUid || !haveGid || stat(path, &theirs) != 0 || stat("/proc/self/ns/mnt", &ours) != 0) {
        return false;
    }
    // 0 asks the handler for the sensor's own namespace.
    *namespaceId = theirs.st_ino == ours.st_ino ? 0 : static_cast<ULONG64>(theirs.st_ino);
    return true;
}

// The path comes from an unprivileged loader: it is opened as that process
// sees it (its mount namespace, its uid and gid for the forked helper),
// non-blocking and only when it is a regular file, so a FIFO cannot hold
// the poll thread.
int OpenModuleFile(IBpfDecoderContext *sensor, const char *path, LONG pid)
{
    if (ModuleFileOpener opener = g_FileOpener.load()) {
        return opener(path, pid);
    }
    ULONG uid = 0;
    ULONG gid = 0;
    ULONG64 namespaceId = 0;
    if (sensor == nullptr || !LoaderIdentity(pid, &uid, &gid, &namespaceId)) {
        errno = ESRCH;
        return -1;
    }
    std::lock_guard lock(g_HandlerLock);
    if (g_Handler == nullptr) {
        auto *handler = new MountNamespaceFileHandler();
        if (!NT_SUCCESS(handler->Initialize(sensor->Loader(), sensor->Maps()))) {
            delete handler;
            errno = ENODEV;
            return -1;
        }
        g_Handler = handler;
    }
    return g_Handler->OpenFile(path, namespaceId, static_cast<int>(pid), uid, gid, S_IFREG, nullptr, nullptr,
                               nullptr);
}

} // namespace

NTSTATUS HandleKernModLoad(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    constexpr ULONG64 fixedSize = sizeof(sarnel_msg_kern_mod_load_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < fixedSize) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_kern_mod_load_t message{};
    memcpy(reinterpret_cast<UCHAR *>(&message) + sizeof(message.header), payload, fixedSize);
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + fixedSize;
    ULONG64 remaining = message.tlv_size < payloadSize - fixedSize ? message.tlv_size : payloadSize - fixedSize;

    ModuleLoadFacts facts{};
    facts.Timestamp = message.timestamp;
    facts.Ret = message.ret;
    facts.Upid = message.upid;
    facts.SessionLeader = message.session_leader;
    NTSTATUS status = ReadExpectedTlv(TLV_KERN_MOD_LOAD_UARGS, &cursor, &facts.ParametersLength, &facts.Parameters,
                                      &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Retrieving operation parameters: %!STATUS!", status);
        facts.Parameters = nullptr;
        facts.ParametersLength = 0;
    }
    if (message.action != KML_ACTION_MEMORY && message.action != KML_ACTION_FILE) {
        return STATUS_NOT_SUPPORTED;
    }
    PoolHolder<SIZED_BUFFER> digest;
    if (message.action == KML_ACTION_MEMORY) {
        ModuleMemorySource source(message.pid, message.umod, message.len);
        KernelModuleElf elf(&source);
        status = elf.Open();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        bool same = false;
        if (!NT_SUCCESS(IsUpidOfPid(message.pid, message.upid, sensor != nullptr ? sensor->Maps() : nullptr, &same)) ||
            !same) {
            return STATUS_UNSUCCESSFUL;
        }
        SIZED_BUFFER *computed = nullptr;
        status = ComputeImageSha256(&elf, &computed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute hash for provided buffer: %!STATUS!", status);
        }
        digest = PoolHolder<SIZED_BUFFER>(computed, QV_TAG_INLINE_SIZED);
        facts.Flags = 0;
        facts.Digest = digest.get();
        return ThrowKernelModuleLoadEvent(sensor, facts, &elf);
    }
    status = ReadExpectedTlv(TLV_KERN_MOD_LOAD_FILE, &cursor, &facts.PathLength, &facts.Path, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Retrieving operation filename: %!STATUS!", status);
        return status;
    }
    const auto *pathText = static_cast<const char *>(facts.Path);
    const ULONG pathLength = static_cast<ULONG>(strnlen(pathText, facts.PathLength < MODULE_ELF_MAX_PATH
                                                                      ? facts.PathLength
                                                                      : MODULE_ELF_MAX_PATH));
    char path[MODULE_ELF_MAX_PATH + 1];
    memcpy(path, pathText, pathLength);
    path[pathLength] = '\0';
    const int fd = OpenModuleFile(sensor, path, message.pid);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open input file '%s' for read: %!STATUS!", path,
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ModuleFileSource source(fd, path, pathLength);
    KernelModuleElf elf(&source);
    status = elf.Open();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SIZED_BUFFER *computed = nullptr;
    status = ComputeImageSha256(&elf, &computed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute hash for %s: %!STATUS!", path, status);
    }
    digest = PoolHolder<SIZED_BUFFER>(computed, QV_TAG_INLINE_SIZED);
    facts.Flags = message.flags;
    facts.Digest = digest.get();
    return ThrowKernelModuleLoadEvent(sensor, facts, &elf);
}

// ---- The module rundown --------------------------------------------------------------

namespace {

NTSTATUS ThrowSyntheticLoadImage(IBpfDecoderContext *sensor, const UNICODE_STRING *name, ULONG64 size, ULONG64 useCount,
                                 ULONG64 address, const UNICODE_STRING *dependencies)
{
    const ULONG64 now = NowFileTime();
    UNICODE_STRING empty{0, 0, const_cast<PWSTR>(u"")};
    const DecoderField fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &now},
        {FIELD_MODULE_NAME, name},
        {FIELD_MODULE_SIZE, &size},
        {FIELD_MODULE_USE_COUNT, &useCount},
        {FIELD_MODULE_LOAD_ADDRESS, &address},
        {FIELD_MODULE_DEPENDENCIES, dependencies},
        {FIELD_IMAGE_FILE_NAME, &empty},
    };
    const NTSTATUS status = ThrowModuleFamilyEvent(sensor, THROW_EVENT_NOW, EVENT_SYNTHETIC_LOAD_IMAGE, fields, 7);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to populate event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ThrowKernelImageRundownComplete(IBpfDecoderContext *sensor, ULONG result)
{
    const ULONG64 now = NowFileTime();
    const DecoderField fields[] = {{FIELD_CONTEXT_TIME_STAMP, &now}, {FIELD_MODULE_RUNDOWN_RESULT, &result}};
    const NTSTATUS status =
        ThrowModuleFamilyEvent(sensor, THROW_EVENT_NOW, EVENT_KERNEL_IMAGE_RUNDOWN_COMPLETE, fields, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to populate event: %!STATUS!", status);
    }
    return status;
}

} // namespace

ULONG KernelModuleRundown(IBpfDecoderContext *sensor, const char *modulesPath)
{
    ULONG result = MODULE_RUNDOWN_NOTHING;
    FILE *file = fopen(modulesPath != nullptr ? modulesPath : g_ModulesPath, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open /proc/modules");
    } else {
        const auto lineBlock = PoolHolder<char>::Allocate(kModulesLine, QV_TAG_MODULE_EVENTS, 1);
        const auto nameBlock = PoolHolder<char>::Allocate(3 * 1025, QV_TAG_MODULE_EVENTS, 1);
        char *line = lineBlock.get();
        char *name = nameBlock.get();
        bool ended = line == nullptr || name == nullptr;
        int number = 0;
        while (!ended && fgets(line, kModulesLine, file) != nullptr) {
            ++number;
            char *dependencies = name + 1025;
            char *state = name + 2050;
            long size = 0;
            long useCount = 0;
            unsigned long address = 0;
            if (sscanf(line, " %1024s %ld %ld %1024s %1024s %lx\n", name, &size, &useCount, dependencies, state,
                       &address) < 6) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Insufficient module arguments, line %d", number);
                continue;
            }
            if (strcmp(state, "Live") != 0 && strcmp(state, "Loading") != 0 && strcmp(state, "Unloading") != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Invalid load state '%s', line %d", state, number);
                continue;
            }
            OwnedText nameText;
            OwnedText dependenciesText;
            NTSTATUS status = Utf8ToUnicodeStringOrHex(&nameText.Text, name, static_cast<ULONG>(strlen(name)));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to convert module filename %s to unicode: %!STATUS!", name,
                         status);
                ended = true;
                break;
            }
            status = Utf8ToUnicodeStringOrHex(&dependenciesText.Text, dependencies,
                                              static_cast<ULONG>(strlen(dependencies)));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to convert module dependencies %s to unicode: %!STATUS!",
                         dependencies, status);
                ended = true;
                break;
            }
            status = ThrowSyntheticLoadImage(sensor, &nameText.Text, static_cast<ULONG64>(size),
                                             static_cast<ULONG64>(useCount), address, &dependenciesText.Text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed Throw SyntheticLoadImage: %!STATUS!", status);
                ended = true;
                break;
            }
            result = MODULE_RUNDOWN_STOPPED;
        }
        if (!ended && feof(file)) {
            result = MODULE_RUNDOWN_COMPLETE;
        }
        fclose(file);
    }
    const NTSTATUS status = ThrowKernelImageRundownComplete(sensor, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed Throw KernelImageRundownComplete: %!STATUS!", status);
    }
    return result;
}
