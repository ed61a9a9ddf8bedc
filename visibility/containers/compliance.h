#pragma once
// The container compliance evaluator: a table of rules over paths of a
// container's JSON description, each giving one bit of a result bitmap.

#include "runtime/base/ntstatus.h"
#include "runtime/formats/json_search.h"

enum : ULONG {
    COMPLIANCE_OP_MATCH = 0,       // the rule's automaton matches the value's text
    COMPLIANCE_OP_EQUALS = 1,      // the text equals the rule's text
    COMPLIANCE_OP_EMPTY = 2,       // the text is empty or white space
    COMPLIANCE_OP_NOT_EMPTY = 3,   // the text is not empty
    COMPLIANCE_OP_POSITIVE = 4,    // the number is above 0
    COMPLIANCE_OP_DEFAULT_CPU = 5, // the number is at most 0 or exactly 1024
    COMPLIANCE_OP_BELOW_LIMIT = 6, // 0 < number < the rule's limit
    COMPLIANCE_OP_BOOLEAN = 7,     // the boolean itself
};

struct ComplianceRule {
    const char *Path; // null ends a table
    const char *Text; // equality text, or the automaton's name for COMPLIANCE_OP_MATCH
    ULONG Limit;
    UCHAR Default;
    ULONG Operation;
    ULONG Bit;
};

inline constexpr ULONG DOCKER_COMPLIANCE_RULE_COUNT = 31;
inline constexpr ULONG CONTAINERD_COMPLIANCE_RULE_COUNT = 21;
extern const ComplianceRule DockerComplianceRules[DOCKER_COMPLIANCE_RULE_COUNT];
extern const ComplianceRule ContainerdComplianceRules[CONTAINERD_COMPLIANCE_RULE_COUNT];

// Bit 0 of the bitmap says the evaluation ran; nothing is stored on failure.
NTSTATUS EvaluateCompliance(const char *json, ULONG length, const ComplianceRule *rules, ULONG count, ULONG *bitmap,
                            ULONG maximumLength = QV_JSON_MAX_LENGTH);
NTSTATUS EvaluateDockerCompliance(const char *json, ULONG length, ULONG *bitmap);
NTSTATUS EvaluateContainerdCompliance(const char *json, ULONG length, ULONG *bitmap);
NTSTATUS EvaluateComplianceRule(const JsonSearch *search, const char *buffer, const ComplianceRule *rule,
                                UCHAR *result);
