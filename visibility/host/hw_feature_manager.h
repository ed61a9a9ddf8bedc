#pragma once
// The hardware feature manager: a process-wide singleton holding the host's
// hardware facts, read once at start-up and served by property id. Values
// live in one record owned by the manager; a property hands out a pointer
// into it, never a copy.
//
// Not read yet: the SMBIOS table (its reader is not built, so the system UUID
// and the firmware strings stay zero and empty), CPUID and the TPM. The
// memory total and the processor counts are measured.

#include "core/hardware_property.h"
#include "core/object.h"

// The start chain's calls: create once (STATUS_UNSUCCESSFUL when one exists),
// destroy in the teardown.
NTSTATUS CreateHwFeatureManager(IHardwareProperty **manager);
void DestroyHwFeatureManager();

// The class-table factory of 0x41B: the singleton with one more reference;
// STATUS_UNSUCCESSFUL outside CreateHwFeatureManager..DestroyHwFeatureManager.
NTSTATUS CreateHwFeatureManagerInstance(ComponentContext *context, IObject **object);
