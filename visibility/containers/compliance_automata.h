#pragma once
// The compiled automata of the compliance rules, built from
// compliance_patterns.txt into the program.

#include "runtime/base/ntstatus.h"

struct ComplianceAutomaton {
    const char *Name;
    const unsigned char *Blob;
    ULONG Size;
};

extern const ComplianceAutomaton ComplianceAutomata[];
extern const ULONG ComplianceAutomatonCount;
