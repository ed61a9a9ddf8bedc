#pragma once
// The hardware feature manager: a process-wide singleton holding the host's
// hardware facts, read once at start-up and served by property id. Values
// live in one record owned by the manager; a property hands out a pointer
// into it, never a copy. Sources: the SMBIOS table, CPUID, sysinfo, the
// processor topology in sysfs and the TPM (absent on this platform).

#include "core/hardware_property.h"
#include "core/object.h"

// Where the manager reads: the SMBIOS tables directory and the sysfs CPU
// directory (null: the host's).
struct HW_FEATURE_SOURCES {
    const char *SmbiosTables;
    const char *CpuDirectory;
};

inline constexpr const char *HW_CPU_SYSFS_DIRECTORY = "/sys/devices/system/cpu";
inline constexpr ULONG64 HW_FEATURE_MASK_NOT_READ = 0xCAFEBABEDEADBEEFull;
inline constexpr ULONG64 HW_MICROCODE_NOT_AVAILABLE = 0xDEADBEEFBAADCAFEull;

// The start chain's calls: create once (STATUS_UNSUCCESSFUL when one exists),
// destroy in the teardown.
NTSTATUS CreateHwFeatureManager(IHardwareProperty **manager);
void DestroyHwFeatureManager();
// CreateHwFeatureManager reading from the given sources.
NTSTATUS CreateHwFeatureManagerForTest(const HW_FEATURE_SOURCES *sources, IHardwareProperty **manager);

// The class-table factory of 0x41B: the singleton with one more reference;
// STATUS_UNSUCCESSFUL outside CreateHwFeatureManager..DestroyHwFeatureManager.
NTSTATUS CreateHwFeatureManagerInstance(ComponentContext *context, IObject **object);

// ---- CPUID -------------------------------------------------------------------

// The CPUID registers the feature mask is made of.
struct CPUID_LEAVES {
    ULONG MaxBasic;     // leaf 0 EAX
    char Vendor[12];    // leaf 0 EBX, EDX, ECX
    ULONG Leaf1[4];     // EAX, EBX, ECX, EDX
    ULONG Leaf7[4];     // sub-leaf 0
    ULONG MaxExtended;  // 0x80000000 EAX
    ULONG Extended1[4]; // 0x80000001
};

struct CPU_DATA {
    LONG Vendor; // 0 Intel, 1 AMD, -1 other
    ULONG64 MicrocodeSignature;
    LONG Signature; // leaf 1 EAX, -1 without leaf 1
    ULONG64 FeatureMask;
    void *FeatureBuffer;
    UCHAR Flags[7]; // mask bits 60, 32, 54, 5, 6, 48, 49
};

void ReadCpuidLeaves(CPUID_LEAVES *leaves);
void DecodeCpuData(const CPUID_LEAVES *leaves, CPU_DATA *data);
// The running processor's data; always STATUS_SUCCESS.
NTSTATUS ExtractCpuData(LONG *vendor, ULONG64 *microcodeSignature, LONG *signature, ULONG64 *featureMask,
                        void **featureBuffer, UCHAR *bit60, UCHAR *avx, UCHAR *bit54, UCHAR *sgx, UCHAR *mpx,
                        UCHAR *hypervisor, UCHAR *vmx);
// Frees a buffer of ExtractCpuData unless it is null or the shared default.
void FreeProcessorFeatureBuffer(void *buffer);

// ---- Topology ----------------------------------------------------------------

// Packages (distinct core-sibling masks), cores (distinct thread-sibling
// masks) and logical processors (CPUs with a topology directory) below the
// sysfs CPU directory (null: the host's); all 0 on failure.
NTSTATUS GetProcessorCounts(const char *cpuDirectory, ULONG64 *packages, ULONG64 *cores, ULONG64 *logical);
// The first line of a file, its newline removed, into Buffer (Size bytes);
// a line that fills the buffer before the end of the file is refused.
NTSTATUS ReadFirstLine(const char *path, char *buffer, ULONG size);
