#define QV_TRACE_FACILITY 24
#include "kmod/procfs_containment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/class_table.h"
#include "kmod/kernel_port_ops.h"
#include "network/containment/network_rule.h"
#include "network/containment/rule_store.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

NTSTATUS LastErrorStatus() { return QvErrnoToStatus(errno); }

ssize_t ReadDescriptor(void *context, void *buffer, size_t size)
{
    return read(*static_cast<int *>(context), buffer, size);
}

NTSTATUS OpenRulesFile(int flags, int *descriptor)
{
    const std::string path = KernelProcPath(CONTAINMENT_RULES_FILE);
    *descriptor = open(path.c_str(), flags | O_CLOEXEC);
    return *descriptor < 0 ? LastErrorStatus() : STATUS_SUCCESS;
}

} // namespace

NTSTATUS GetNetworkContainmentState(BOOLEAN *contained)
{
    const std::string path = KernelProcPath(CONTAINMENT_STATE_FILE);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        const NTSTATUS status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open network containment enable procfs %!STATUS!", status);
        return status;
    }
    char state = 0;
    if (read(descriptor, &state, 1) < 0) {
        const NTSTATUS status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read network containment enable procfs %!STATUS!", status);
        close(descriptor);
        return status;
    }
    // A read of nothing leaves the zero byte, which counts as contained.
    *contained = state != '0';
    close(descriptor);
    return STATUS_SUCCESS;
}

NTSTATUS SetNetworkContainmentState(char state)
{
    const std::string path = KernelProcPath(CONTAINMENT_STATE_FILE);
    const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        const NTSTATUS status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open network contained path enable procfs %!STATUS!", status);
        return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    char current = 0;
    const ssize_t got = read(descriptor, &current, 1);
    if (got < 0) {
        status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from network contained pathenable procfs %!STATUS!", status);
    } else if (got != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Read failed bytesRead [%u] != sizeof(readBuffer) [%u]", static_cast<ULONG>(got),
                 1u);
        status = STATUS_UNSUCCESSFUL;
    } else {
        const bool enabling = state == '1';
        const char wanted = enabling ? '1' : '0';
        const bool unchanged = enabling ? current == '3' : current == '0';
        // The state is one character at the start of the file; writing at
        // offset 0 does not depend on where the read left the file.
        if (!unchanged && pwrite(descriptor, &wanted, 1, 0) != 1) {
            status = LastErrorStatus();
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to network contained path enable procfs %!STATUS!", status);
        }
    }
    close(descriptor);
    return status;
}

NTSTATUS EnableNetworkContainment() { return SetNetworkContainmentState('1'); }
NTSTATUS DisableNetworkContainment() { return SetNetworkContainmentState('0'); }

NTSTATUS WriteContainmentRulesImage(const void *image, ULONG length)
{
    int descriptor = -1;
    NTSTATUS status = OpenRulesFile(O_RDWR, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open network containment rules file %!STATUS!", status);
        return status;
    }
    const ssize_t written = write(descriptor, image, length);
    if (written < 0 || static_cast<ULONG>(written) != length) {
        status = written < 0 ? LastErrorStatus() : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write %u bytes to rules file %!STATUS!", length, status);
    }
    close(descriptor);
    return status;
}

NTSTATUS PushContainmentRulesToKernel(const NfreIpRule *rules, ULONG count)
{
    if (rules == nullptr && count != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    int descriptor = -1;
    NTSTATUS status = OpenRulesFile(O_RDWR, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open network containment rules file %!STATUS!", status);
        return status;
    }
    ULONG total = 0;
    ULONG ruleBytes = 0;
    status = CheckedRuleBufferSize(count, sizeof(NfreIpRule), CONTAINMENT_RULES_HEADER_SIZE, &total, &ruleBytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate buffer size needed to push rules %!STATUS!", status);
        close(descriptor);
        return status;
    }
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, total, QV_TAG_CONTAINMENT_RULES_FILE));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate network containment rules buffer of %u bytes", total);
        close(descriptor);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG header[2] = {CONTAINMENT_RULES_VERSION, count};
    memcpy(buffer, header, sizeof(header));
    if (count != 0) {
        memcpy(buffer + CONTAINMENT_RULES_HEADER_SIZE, rules, ruleBytes);
    }
    const ssize_t written = write(descriptor, buffer, total);
    if (written < 0 || static_cast<ULONG>(written) != total) {
        status = written < 0 ? LastErrorStatus() : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write %u bytes to rules file %!STATUS!", total, status);
    } else {
        const NTSTATUS saved = SaveNetworkContainmentRuleStore(buffer, total);
        if (!NT_SUCCESS(saved)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to save rules to network contain store %!STATUS!", saved);
        }
    }
    ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
    close(descriptor);
    return status;
}

NTSTATUS ReadContainmentRules(ContainmentRulesRead readRoutine, void *context, NfreIpRule **rules, ULONG *count,
                              ULONG tagIndex)
{
    *rules = nullptr;
    *count = 0;
    ULONG size = CONTAINMENT_RULES_FIRST_READ;
    for (ULONG attempt = 1;; ++attempt) {
        auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, size, QV_TAG_CONTAINMENT_RULES_FILE));
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const ssize_t got = readRoutine(context, buffer, size);
        if (got < 0) {
            const NTSTATUS status = LastErrorStatus();
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read rules from proc: %!STATUS!\n", status);
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return status;
        }
        if (got < static_cast<ssize_t>(CONTAINMENT_RULES_HEADER_SIZE)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid bytes returned by proc: %d\n", static_cast<int>(got));
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return STATUS_UNSUCCESSFUL;
        }
        ULONG header[2];
        memcpy(header, buffer, sizeof(header));
        const ULONG held = header[1];
        ULONG needed = 0;
        ULONG ruleBytes = 0;
        // More rules than the containment logic ever pushes is no table of
        // ours; the count must not size a read of gigabytes.
        const NTSTATUS sized =
            held > NETWORK_RULE_MAX_NFRE_RULES
                ? STATUS_INTEGER_OVERFLOW
                : CheckedRuleBufferSize(held, sizeof(NfreIpRule), CONTAINMENT_RULES_HEADER_SIZE, &needed, &ruleBytes);
        if (!NT_SUCCESS(sized)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid rule bytes returned by proc: %d\n", static_cast<int>(got));
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return STATUS_UNSUCCESSFUL;
        }
        if (held != 0 && got == static_cast<ssize_t>(CONTAINMENT_RULES_HEADER_SIZE)) {
            // The table did not fit: the module gave the header alone.
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            if (attempt == CONTAINMENT_RULES_MAX_READS) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Exceeded read retry count %d\n",
                         static_cast<int>(CONTAINMENT_RULES_MAX_READS));
                return STATUS_UNSUCCESSFUL;
            }
            size = needed;
            continue;
        }
        if (got < static_cast<ssize_t>(needed)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid rule bytes returned by proc: %d\n", static_cast<int>(got));
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return STATUS_UNSUCCESSFUL;
        }
        if (held == 0) {
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return STATUS_SUCCESS;
        }
        auto *copy = static_cast<NfreIpRule *>(ExAllocatePoolWithTag(1, ruleBytes, tagIndex));
        if (copy == nullptr) {
            ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(copy, buffer + CONTAINMENT_RULES_HEADER_SIZE, ruleBytes);
        ExFreePoolWithTag(buffer, QV_TAG_CONTAINMENT_RULES_FILE);
        *rules = copy;
        *count = held;
        return STATUS_SUCCESS;
    }
}

NTSTATUS ReadContainmentRulesFromKernel(NfreIpRule **rules, ULONG *count, ULONG tagIndex)
{
    if (rules == nullptr || count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    int descriptor = -1;
    NTSTATUS status = OpenRulesFile(O_RDONLY, &descriptor);
    if (!NT_SUCCESS(status)) {
        *rules = nullptr;
        *count = 0;
        return status;
    }
    status = ReadContainmentRules(ReadDescriptor, &descriptor, rules, count, tagIndex);
    close(descriptor);
    return status;
}

NTSTATUS ProcfsContainmentBackend::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<INetworkContainmentBackend *>(this)), object);
    case IID_INetworkContainmentBackend:
        return GiveInterface(static_cast<INetworkContainmentBackend *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS CreateProcfsContainmentBackend(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ProcfsContainmentBackend, CLID_ProcfsContainmentBackend>(context, object);
}
