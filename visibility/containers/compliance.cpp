// The compliance rule tables and their evaluation.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/compliance.h"

#include <cstring>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "visibility/containers/compliance_automata.h"
#include "visibility/containers/containerd_helper.h"

namespace {

constexpr ComplianceRule Match(const char *path, const char *automaton, ULONG bit, UCHAR byDefault = 0)
{
    return {path, automaton, 0, byDefault, COMPLIANCE_OP_MATCH, bit};
}

constexpr ComplianceRule Equals(const char *path, const char *text, ULONG bit)
{
    return {path, text, 0, 0, COMPLIANCE_OP_EQUALS, bit};
}

constexpr ComplianceRule Op(const char *path, ULONG operation, ULONG bit, UCHAR byDefault = 0, ULONG limit = 0)
{
    return {path, nullptr, limit, byDefault, operation, bit};
}

const ComplianceAutomaton *FindAutomaton(const char *name)
{
    for (ULONG i = 0; name != nullptr && i < ComplianceAutomatonCount; ++i) {
        if (strcmp(ComplianceAutomata[i].Name, name) == 0) {
            return &ComplianceAutomata[i];
        }
    }
    return nullptr;
}

// The run caches of the built-in automata, by their index in
// ComplianceAutomata: built at the first evaluation and kept for the
// process, as the automata never change. An entry without a cache (no
// memory, or a blob validation refuses) runs uncached.
const DfaRunCacheList &ComplianceCaches()
{
    static const DfaRunCacheList caches = [] {
        DfaRunCacheList list;
        if (list.Allocate(ComplianceAutomatonCount)) {
            for (ULONG i = 0; i < ComplianceAutomatonCount; ++i) {
                list.Set(i, DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(ComplianceAutomata[i].Blob),
                                             ComplianceAutomata[i].Size));
            }
        }
        return list;
    }();
    return caches;
}

NTSTATUS IsMatch(const ComplianceAutomaton *automaton, const SIZED_BUFFER *input, UCHAR *matched)
{
    const DfaRunCache *cache = ComplianceCaches().At(static_cast<ULONG>(automaton - ComplianceAutomata));
    return cache != nullptr ? DfaIsMatchUtf8Cached(cache, input, matched)
                            : DfaIsMatchUtf8(reinterpret_cast<const DfaHeader *>(automaton->Blob), input, matched);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

const ComplianceRule DockerComplianceRules[DOCKER_COMPLIANCE_RULE_COUNT] = {
    Equals("/AppArmorProfile", "unconfined", 1),
    Match("/HostConfig/SecurityOpt", "docker_selinux_options", 2),
    Match("/HostConfig/CapAdd", "docker_cap_add", 3),
    Match("/HostConfig/CapDrop", "docker_cap_drop_all", 4),
    Op("/HostConfig/Privileged", COMPLIANCE_OP_BOOLEAN, 5),
    Match("/Mounts", "docker_sensitive_mount", 6),
    Match("/HostConfig/PortBindings", "docker_privileged_port", 7),
    Equals("/HostConfig/NetworkMode", "host", 8),
    Op("/HostConfig/Memory", COMPLIANCE_OP_POSITIVE, 9),
    Op("/HostConfig/CpuShares", COMPLIANCE_OP_DEFAULT_CPU, 10, 1),
    Op("/HostConfig/ReadonlyRootfs", COMPLIANCE_OP_BOOLEAN, 11),
    Match("/HostConfig/PortBindings", "docker_port_all_interfaces", 12),
    Match("/HostConfig/RestartPolicy/Name", "docker_restart_unbounded", 13),
    Equals("/HostConfig/RestartPolicy/Name", "on-failure", 14),
    Op("/HostConfig/RestartPolicy/MaximumRetryCount", COMPLIANCE_OP_BELOW_LIMIT, 15, 0, 6),
    Equals("/HostConfig/PidMode", "host", 16),
    Equals("/HostConfig/IpcMode", "host", 17),
    Match("/HostConfig/Devices", "docker_host_device", 18),
    Match("/Mounts", "docker_engine_socket_mount", 19),
    Equals("/HostConfig/UTSMode", "host", 20),
    Match("/HostConfig/SecurityOpt", "docker_no_new_privileges", 21),
    Match("/HostConfig/CgroupParent", "docker_default_cgroup", 22, 1),
    Match("/HostConfig/SecurityOpt", "docker_seccomp_unconfined", 23),
    Op("/State/Health/Status", COMPLIANCE_OP_NOT_EMPTY, 24),
    Op("/HostConfig/PidsLimit", COMPLIANCE_OP_POSITIVE, 25),
    Equals("/HostConfig/UsernsMode", "host", 26),
    Match("/Mounts", "docker_shared_propagation", 27),
    Op("/MountLabel", COMPLIANCE_OP_NOT_EMPTY, 28),
    Op("/ProcessLabel", COMPLIANCE_OP_NOT_EMPTY, 29),
    Op("/AppArmorProfile", COMPLIANCE_OP_EMPTY, 30),
    Match("/HostConfig/SecurityOpt", "docker_apparmor_unconfined", 31),
};

const ComplianceRule ContainerdComplianceRules[CONTAINERD_COMPLIANCE_RULE_COUNT] = {
    Op("/Spec/process/apparmorProfile", COMPLIANCE_OP_NOT_EMPTY, 1),
    Op("/Spec/process/selinuxLabel", COMPLIANCE_OP_NOT_EMPTY, 2),
    Match("/Spec/process/capabilities", "ctr_powerful_capability", 3),
    Match("/Spec/mounts", "ctr_sensitive_mount", 4),
    Match("/Spec/linux/namespaces", "ctr_network_namespace", 5),
    Op("/Spec/linux/resources/memory/limit", COMPLIANCE_OP_POSITIVE, 6),
    Op("/Spec/linux/resources/cpu/shares", COMPLIANCE_OP_DEFAULT_CPU, 7, 1),
    Op("/Spec/root/readonly", COMPLIANCE_OP_BOOLEAN, 8),
    Match("/Spec/linux/namespaces", "ctr_pid_namespace", 9),
    Match("/Spec/linux/namespaces", "ctr_ipc_namespace", 10),
    Match("/Spec/mounts", "ctr_engine_socket_mount", 11),
    Match("/Spec/linux/rootfsPropagation", "ctr_shared_rootfs", 12),
    Match("/Spec/linux/namespaces", "ctr_uts_namespace", 13),
    Op("/Spec/linux/seccomp/defaultAction", COMPLIANCE_OP_NOT_EMPTY, 14),
    Op("/Spec/process/noNewPrivileges", COMPLIANCE_OP_BOOLEAN, 15),
    Op("/Spec/linux/resources/pids/limit", COMPLIANCE_OP_POSITIVE, 16),
    Match("/Spec/linux/namespaces", "ctr_user_namespace", 17),
    Match("/Spec/mounts", "ctr_shared_mount", 18),
    Match("/Spec/process/capabilities/permitted", "ctr_powerful_permitted", 19),
    Match("/Spec/mounts", "ctr_bind_mount", 20),
    Match("/Spec/mounts", "ctr_host_log_mount", 21),
};

NTSTATUS EvaluateComplianceRule(const JsonSearch *search, const char *buffer, const ComplianceRule *rule, UCHAR *result)
{
    if (rule->Default != 0) {
        *result = 1;
    }
    const ULONG pathLength = static_cast<ULONG>(strlen(rule->Path));
    const JSON_SEARCH_NODE *node = search->FindPath(rule->Path, pathLength);
    if (node == nullptr || node->MatchedType == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG64 bufferLength = search->BufferLength();
    ULONG type = 0;
    ULONG64 start = 0;
    ULONG64 end = 0;
    LONG64 number = 0;
    const char *text = nullptr;
    if (node->MatchedType == JSON_TOKEN_ARRAY_START) {
        type = JSON_TOKEN_ARRAY_START;
        if (node->ValueCount == 0 || node->Values == nullptr) {
            text = "[]";
            end = 2;
        } else {
            const JSON_VALUE *first = node->Values;
            const JSON_VALUE *last = node->LastValue;
            const bool firstIsText = first->Type == JSON_TOKEN_STRING;
            const bool lastIsText = last->Type == JSON_TOKEN_STRING;
            const bool located =
                (firstIsText || first->Type == JSON_TOKEN_OBJECT_START || first->Type == JSON_TOKEN_ARRAY_START) &&
                (lastIsText || last->Type == JSON_TOKEN_OBJECT_START || last->Type == JSON_TOKEN_ARRAY_START);
            const ULONG64 back = firstIsText ? 2 : 1;
            start = first->First >= back ? first->First - back : 0;
            end = last->Second + (lastIsText ? 2 : 1);
            if (!located || first->First < back || start > end || end > bufferLength) {
                QV_TRACE(2, "Incorrect start and/or end offset %d, %d", static_cast<int>(start), static_cast<int>(end));
                return STATUS_UNSUCCESSFUL;
            }
        }
    } else if (node->Values != nullptr) {
        const JSON_VALUE *value = node->Values;
        type = value->Type;
        start = value->First;
        end = value->Second;
        number = static_cast<LONG64>(value->First);
    }

    switch (type) {
    case JSON_TOKEN_NULL:
        return STATUS_SUCCESS;
    case JSON_TOKEN_STRING:
    case JSON_TOKEN_ARRAY_START:
    case JSON_TOKEN_OBJECT_START: {
        if (text == nullptr) {
            if (start > end || end > bufferLength) {
                QV_TRACE(2, "Could not trim json buffer from %d to %d", static_cast<int>(start), static_cast<int>(end));
                QV_TRACE(2, "Could not build buffer from Json value with status %!STATUS!", STATUS_INVALID_BUFFER_SIZE);
                return STATUS_INVALID_BUFFER_SIZE;
            }
            text = buffer + start;
            end -= start;
        }
        const ULONG length = static_cast<ULONG>(end);
        switch (rule->Operation) {
        case COMPLIANCE_OP_MATCH: {
            const ComplianceAutomaton *automaton = FindAutomaton(rule->Text);
            if (automaton == nullptr) {
                QV_TRACE(2, "Invalid operation %d at path %s.", static_cast<int>(rule->Operation), rule->Path);
                return STATUS_UNSUCCESSFUL;
            }
            SIZED_BUFFER input = {length, reinterpret_cast<UCHAR *>(const_cast<char *>(text))};
            UCHAR matched = 0;
            const NTSTATUS status = IsMatch(automaton, &input, &matched);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            *result = matched != 0 ? 1 : 0;
            return STATUS_SUCCESS;
        }
        case COMPLIANCE_OP_EQUALS:
            *result = (rule->Text != nullptr && strlen(rule->Text) == length && memcmp(rule->Text, text, length) == 0)
                          ? 1
                          : 0;
            return STATUS_SUCCESS;
        case COMPLIANCE_OP_EMPTY: {
            UCHAR blank = 1;
            for (ULONG i = 0; i < length; ++i) {
                if (!IsBlank(text[i])) {
                    blank = 0;
                    break;
                }
            }
            *result = blank;
            return STATUS_SUCCESS;
        }
        case COMPLIANCE_OP_NOT_EMPTY:
            *result = length != 0 ? 1 : 0;
            return STATUS_SUCCESS;
        default:
            QV_TRACE(2, "Invalid operation %d at path %s.", static_cast<int>(rule->Operation), rule->Path);
            return STATUS_UNSUCCESSFUL;
        }
    }
    case JSON_TOKEN_BOOLEAN:
        if (rule->Operation != COMPLIANCE_OP_BOOLEAN) {
            QV_TRACE(2, "Invalid boolean operation %d at path %s.", static_cast<int>(rule->Operation), rule->Path);
            return STATUS_UNSUCCESSFUL;
        }
        *result = number != 0 ? 1 : 0;
        return STATUS_SUCCESS;
    case JSON_TOKEN_INTEGER:
    case JSON_TOKEN_FRACTION:
        switch (rule->Operation) {
        case COMPLIANCE_OP_POSITIVE:
            *result = number > 0 ? 1 : 0;
            return STATUS_SUCCESS;
        case COMPLIANCE_OP_DEFAULT_CPU:
            *result = (number <= 0 || number == 1024) ? 1 : 0;
            return STATUS_SUCCESS;
        case COMPLIANCE_OP_BELOW_LIMIT:
            *result = (number > 0 && number < static_cast<LONG64>(rule->Limit)) ? 1 : 0;
            return STATUS_SUCCESS;
        default:
            QV_TRACE(2, "Invalid number operation %d at path %s.", static_cast<int>(rule->Operation), rule->Path);
            return STATUS_UNSUCCESSFUL;
        }
    default:
        QV_TRACE(2, "Unknown json type %d at path %s", static_cast<int>(type), rule->Path);
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS EvaluateCompliance(const char *json, ULONG length, const ComplianceRule *rules, ULONG count, ULONG *bitmap,
                            ULONG maximumLength)
{
    JsonSearch search;
    search.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    for (ULONG i = 0; i < count && rules[i].Path != nullptr; ++i) {
        const NTSTATUS status = search.AddPath(rules[i].Path, static_cast<ULONG>(strlen(rules[i].Path)));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to add search path: %s with status %!STATUS!", rules[i].Path, status);
            return status;
        }
    }
    NTSTATUS status = search.Parse(json, length, maximumLength);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "JSON search failed. Status %!STATUS!", status);
        return status;
    }
    ULONG result = 1;
    for (ULONG i = 0; i < count && rules[i].Path != nullptr; ++i) {
        UCHAR bit = 0;
        status = EvaluateComplianceRule(&search, json, &rules[i], &bit);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Compliance result collection failed %!STATUS!", status);
            return status;
        }
        const ULONG mask = 1u << rules[i].Bit;
        result = bit != 0 ? (result | mask) : (result & ~mask);
    }
    *bitmap = result;
    search.Reset();
    return STATUS_SUCCESS;
}

NTSTATUS EvaluateDockerCompliance(const char *json, ULONG length, ULONG *bitmap)
{
    return EvaluateCompliance(json, length, DockerComplianceRules, DOCKER_COMPLIANCE_RULE_COUNT, bitmap);
}

NTSTATUS EvaluateContainerdCompliance(const char *json, ULONG length, ULONG *bitmap)
{
    // A containerd description is read up to the ctr output's 10 MiB.
    return EvaluateCompliance(json, length, ContainerdComplianceRules, CONTAINERD_COMPLIANCE_RULE_COUNT, bitmap,
                              CTR_MAX_OUTPUT_SIZE);
}
