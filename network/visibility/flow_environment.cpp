// The flow helper's environment entries and allow list.

#define QV_TRACE_FACILITY 12

#include "network/visibility/flow_environment.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespaces.h"
#include "runtime/text/text.h"

namespace {

const char *const kNames[FLOW_ENV_ENTRY_COUNT] = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "NODE_BOOT_ID",
                                                  "SARNEL_CLUSTER_NAME", "K8S_ORCHESTRATION_ENABLED"};

NTSTATUS FillEntry(char *buffer, const char *name, const char *value)
{
    const int written = snprintf(buffer, FLOW_ENV_ENTRY_BYTES, "%s=%s", name, value);
    if (written < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill env '%s': snprintf error '%d'", name, written);
        buffer[0] = '\0';
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<size_t>(written) >= FLOW_ENV_ENTRY_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fill env '%s': %d (max: %zd)", name, written,
                 static_cast<ssize_t>(FLOW_ENV_ENTRY_BYTES - 1));
        buffer[0] = '\0';
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FillFromEnvironment(char *buffer, const char *name)
{
    const char *value = getenv(name);
    if (value == nullptr) {
        buffer[0] = '\0';
        return STATUS_NOT_FOUND;
    }
    return FillEntry(buffer, name, value);
}

NTSTATUS FillBootId(char *buffer)
{
    (void)GetBootId();
    GUID bootId{};
    QvGetBootId(&bootId);
    WCHAR wide[40] = {};
    UNICODE_STRING text{0, sizeof(wide), wide};
    NTSTATUS status = RtlStringFromGUIDEx(&bootId, &text, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed converting boot id to unicode string: %!STATUS!", status);
        buffer[0] = '\0';
        return status;
    }
    char narrow[40] = {};
    const size_t count = text.Length / sizeof(WCHAR);
    for (size_t i = 0; i < count && i + 1 < sizeof(narrow); ++i) {
        narrow[i] = static_cast<char>(wide[i]);
    }
    return FillEntry(buffer, kNames[FLOW_ENV_NODE_BOOT_ID], narrow);
}

} // namespace

NTSTATUS SetFlowOrchestrationEntry(FlowEnvironment *environment, bool k8sOrchestration)
{
    return FillEntry(environment->Entries[FLOW_ENV_K8S_ORCHESTRATION], kNames[FLOW_ENV_K8S_ORCHESTRATION],
                     k8sOrchestration ? "1" : "0");
}

void BuildFlowEnvironment(FlowEnvironment *environment, bool k8sOrchestration)
{
    for (ULONG i = 0; i < FLOW_ENV_ENTRY_COUNT; ++i) {
        NTSTATUS status;
        switch (i) {
        case FLOW_ENV_NODE_BOOT_ID:
            status = FillBootId(environment->Entries[i]);
            break;
        case FLOW_ENV_K8S_ORCHESTRATION:
            status = SetFlowOrchestrationEntry(environment, k8sOrchestration);
            break;
        default:
            status = FillFromEnvironment(environment->Entries[i], kNames[i]);
            break;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to generate environment variable with function %zu: %!STATUS!",
                     static_cast<size_t>(i), status);
        }
        environment->Vector[i] = environment->Entries[i];
    }
    environment->Vector[FLOW_ENV_ENTRY_COUNT] = nullptr;
}

bool IsAddressLiteral(const char *host)
{
    if (host == nullptr) {
        return false;
    }
    in6_addr address;
    return inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
}

NTSTATUS BuildFlowAllowList(FlowEnvironment *environment, FlowAllowList *allowList)
{
    const char *host = getenv(kNames[FLOW_ENV_KUBERNETES_SERVICE_HOST]);
    const char *port = getenv(kNames[FLOW_ENV_KUBERNETES_SERVICE_PORT]);
    if (host == nullptr || port == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required KUBERNETES_SERVICE_HOST/PORT env variables");
        return STATUS_NOT_FOUND;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *results = nullptr;
    const int error = SafeGetAddrInfo(host, port, &hints, &results);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error getaddrinfo: %d (%s)", error, gai_strerror(error));
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS status = STATUS_SUCCESS;
    bool first = true;
    for (const addrinfo *result = results; result != nullptr; result = result->ai_next) {
        if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in entry;
            memcpy(&entry, result->ai_addr, sizeof(entry));
            allowList->Ipv4.push_back(entry);
        } else if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 entry;
            memcpy(&entry, result->ai_addr, sizeof(entry));
            allowList->Ipv6.push_back(entry);
        } else {
            continue;
        }
        if (!first) {
            continue;
        }
        first = false;
        char text[INET6_ADDRSTRLEN];
        const void *address =
            result->ai_family == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(result->ai_addr)->sin6_addr);
        if (inet_ntop(result->ai_family, address, text, sizeof(text)) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert binary IP back into a string: %d (%s)", errno,
                     strerror(errno));
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        char *entry = environment->Entries[FLOW_ENV_KUBERNETES_SERVICE_HOST];
        if (!NT_SUCCESS(FillEntry(entry, kNames[FLOW_ENV_KUBERNETES_SERVICE_HOST], text))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update %s env with IP %s", kNames[FLOW_ENV_KUBERNETES_SERVICE_HOST],
                     text);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    freeaddrinfo(results);
    return status;
}
