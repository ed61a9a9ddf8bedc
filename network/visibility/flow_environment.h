#pragma once
// What the flow helper is started with: its five environment entries and
// the network allow list of the Kubernetes API server it may reach. Built
// from the sensor's own environment, the boot id and the fork-safe
// resolver; the helper's task itself is not built yet.

#include <netinet/in.h>

#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr size_t FLOW_ENV_ENTRY_BYTES = 2048;
inline constexpr ULONG FLOW_ENV_ENTRY_COUNT = 5;

enum FlowEnvEntry : ULONG {
    FLOW_ENV_KUBERNETES_SERVICE_HOST = 0,
    FLOW_ENV_KUBERNETES_SERVICE_PORT = 1,
    FLOW_ENV_NODE_BOOT_ID = 2,
    FLOW_ENV_CLUSTER_NAME = 3,
    FLOW_ENV_K8S_ORCHESTRATION = 4,
};

struct FlowEnvironment {
    char Entries[FLOW_ENV_ENTRY_COUNT][FLOW_ENV_ENTRY_BYTES] = {};
    // The environment vector: the five buffers and a terminating null.
    char *Vector[FLOW_ENV_ENTRY_COUNT + 1] = {};
};

// Fills every entry; one that cannot be filled (a variable not set, a value
// too long) is left empty and logged at warning level.
void BuildFlowEnvironment(FlowEnvironment *environment, bool k8sOrchestration);
// Rebuilds the K8S_ORCHESTRATION_ENABLED entry ("1" or "0").
NTSTATUS SetFlowOrchestrationEntry(FlowEnvironment *environment, bool k8sOrchestration);

struct FlowAllowList {
    std::vector<sockaddr_in> Ipv4;
    std::vector<sockaddr_in6> Ipv6;
};

// Resolves KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT (both must
// be set: STATUS_NOT_FOUND otherwise) and appends every address with the
// service port; the first one in numeric form replaces the host entry.
NTSTATUS BuildFlowAllowList(FlowEnvironment *environment, FlowAllowList *allowList);

// Whether a KUBERNETES_SERVICE_HOST value is an IPv4 or IPv6 literal (else
// a host name).
bool IsAddressLiteral(const char *host);
