// The hardware feature manager and its property table.

#define QV_TRACE_FACILITY 14

#include "visibility/host/hw_feature_manager.h"

#include <cpuid.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"
#include "runtime/tables/hash_table.h"
#include "runtime/text/strings.h"
#include "visibility/host/smbios.h"
#include "visibility/host/tpm.h"

namespace {

constexpr ULONG kTagSiblingEntry = 1053;
constexpr ULONG kSiblingSeed = 0xBEEDBEED;

// The one record of values every property points into.
struct HW_PROPERTIES {
    UCHAR SystemUuid[16];         // 1
    UNICODE_STRING Strings[8];    // 2..9
    UCHAR Flags[9];               // 10..18
    LONG Vendor;                  // 19
    ULONG64 FeatureMask;          // 20
    UCHAR ChassisType;            // 21
    UNICODE_STRING Serial;        // 22
    UNICODE_STRING Sku;           // 23
    LONG Signature;               // 24
    ULONG64 Microcode;            // 25
    void *FeatureBuffer;          // 26
    ULONG64 Record27;             // 27
    ULONG64 TotalMemory;          // 28
    ULONG TpmType;                // 29
    void *TpmStrings[4];          // 30..33
    ULONG64 Packages;             // 34
    ULONG64 Cores;                // 35
    ULONG64 Logical;              // 36
    ULONG64 Speed;                // 37
    UNICODE_STRING ProcessorName; // 38
    ULONG64 VendorExtended;       // 39
};

// Indexes into HW_PROPERTIES::Strings (property id - 2).
enum : ULONG {
    kChassisManufacturer,
    kBaseboardManufacturer,
    kBaseboardProduct,
    kSystemManufacturer,
    kSystemProduct,
    kBiosReleaseDate,
    kBiosVersion,
    kBiosVendor,
};

// Indexes into HW_PROPERTIES::Flags (property id - 10).
enum : ULONG {
    kFlagHypervisor = 0,
    kFlagVmx = 2,
    kFlagAvx = 3,
    kFlagBit60 = 4,
    kFlagBit54 = 5,
    kFlagSgx = 6,
    kFlagMpx = 7
};

struct PROPERTY_ROW {
    ULONG Id;
    void *Value;
    ULONG64 Size;
};

UCHAR g_DefaultFeatureBuffer[1];

// One bit of the feature mask: where CPUID keeps it.
enum CpuidRegister : UCHAR { kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx };

struct FEATURE_BIT {
    UCHAR MaskBit;
    CpuidRegister Register;
    UCHAR Bit;
};

constexpr FEATURE_BIT kFeatureBits[] = {
    {0, kLeaf7Ebx, 7},   {1, kLeaf7Ebx, 20},  {2, kLeaf7Ecx, 2},   {3, kLeaf7Ecx, 7},   {4, kLeaf7Ecx, 3},
    {5, kLeaf7Ebx, 2},   {6, kLeaf7Ebx, 14},  {7, kLeaf7Ecx, 30},  {8, kLeaf1Edx, 11},  {9, kLeaf1Edx, 9},
    {10, kLeaf1Ecx, 21}, {11, kLeaf1Ecx, 24}, {12, kLeaf7Ebx, 0},  {13, kLeaf7Ebx, 1},  {14, kLeaf7Ebx, 4},
    {15, kLeaf7Ebx, 11}, {16, kLeaf1Edx, 12}, {17, kLeaf1Edx, 16}, {18, kLeaf1Edx, 6},  {19, kLeaf1Edx, 13},
    {21, kLeaf1Edx, 17}, {22, kLeaf1Ecx, 18}, {23, kLeaf7Ecx, 16}, {24, kLeaf1Edx, 23}, {25, kLeaf1Edx, 25},
    {26, kLeaf1Edx, 26}, {27, kLeaf1Ecx, 0},  {28, kLeaf1Ecx, 9},  {29, kLeaf1Ecx, 19}, {30, kLeaf1Ecx, 20},
    {31, kLeaf1Ecx, 12}, {32, kLeaf1Ecx, 28}, {33, kLeaf7Ebx, 3},  {34, kLeaf7Ebx, 8},  {35, kLeaf7Ebx, 5},
    {36, kLeaf7Ebx, 16}, {37, kLeaf7Ebx, 29}, {38, kLeaf1Ecx, 25}, {39, kLeaf7Ebx, 19}, {40, kLeaf1Edx, 21},
    {41, kLeaf1Ecx, 2},  {42, kLeaf1Ecx, 4},  {43, kLeaf1Ecx, 15}, {44, kLeaf7Ebx, 25}, {47, kLeaf1Ecx, 11},
    {48, kLeaf1Ecx, 31}, {49, kLeaf1Ecx, 5},  {51, kLeaf1Ecx, 17}, {52, kLeaf7Ebx, 10}, {53, kLeaf1Ecx, 6},
};

void CopyBit(ULONG64 *mask, ULONG maskBit, ULONG reg, ULONG bit)
{
    if ((reg >> bit) & 1u) {
        *mask |= 1ull << maskBit;
    } else {
        *mask &= ~(1ull << maskBit);
    }
}

// ---- CpuSiblingSet: distinct sibling masks ---------------------------------------

struct SIBLING_ENTRY {
    HASH_ENTRY_LINKS Links;
    ULONG Length;
    char Text[1];
};

struct SIBLING_KEY {
    const char *Text;
    ULONG Length;
};

class CpuSiblingSet {
public:
    ~CpuSiblingSet() { Clear(); }

    NTSTATUS Initialize(ULONG buckets)
    {
        const NTSTATUS status = m_Table.Initialize(&m_Traits, buckets == 0 ? 1 : buckets, FALSE, FALSE);
        m_Initialized = NT_SUCCESS(status);
        return status;
    }

    // 0 inserted, STATUS_UNSUCCESSFUL already present, STATUS_INVALID_PARAMETER empty.
    NTSTATUS Insert(const char *text)
    {
        if (!m_Initialized) {
            return STATUS_APP_INIT_FAILURE;
        }
        const SIBLING_KEY key{text, static_cast<ULONG>(strlen(text))};
        if (key.Length == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        Locator locator;
        ULONG bucket = 0;
        m_Table.AcquireShared();
        m_Table.GetBucketIndex(&key, &bucket);
        m_Table.LockBucketExclusive(bucket);
        HASH_ENTRY_LINKS *found = nullptr;
        NTSTATUS status = m_Table.FindInBucket(bucket, &key, &locator, &found);
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            auto *entry = static_cast<SIBLING_ENTRY *>(
                ExAllocatePoolWithTag(0, sizeof(SIBLING_ENTRY) + key.Length, kTagSiblingEntry));
            if (entry == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory to CPU siblings entry");
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                entry->Length = key.Length;
                memcpy(entry->Text, text, key.Length + 1);
                status = m_Table.InsertInBucket(bucket, &locator, &entry->Links);
                if (!NT_SUCCESS(status)) {
                    ExFreePoolWithTag(entry, kTagSiblingEntry);
                }
            }
        }
        m_Table.UnlockBucket(bucket);
        m_Table.ReleaseShared();
        return status;
    }

    void Clear()
    {
        if (!m_Initialized) {
            return;
        }
        for (ULONG i = 0; i < m_Table.GetBucketCount(); ++i) {
            HASH_ENTRY_LINKS *head = m_Table.GetBucketHead(i);
            while (head->Flink != head) {
                HASH_ENTRY_LINKS *links = head->Flink;
                m_Table.RemoveFromBucket(i, links);
                ExFreePoolWithTag(CONTAINING_RECORD(links, SIBLING_ENTRY, Links), kTagSiblingEntry);
            }
        }
    }

private:
    static ULONG Hash(const char *text, ULONG length)
    {
        return MurmurHash3_x86_32(text, static_cast<int>(length), kSiblingSeed, nullptr);
    }

    class Traits : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *links) override
        {
            const auto *entry = CONTAINING_RECORD(const_cast<HASH_ENTRY_LINKS *>(links), SIBLING_ENTRY, Links);
            return Hash(entry->Text, entry->Length);
        }
        ULONG64 HashKey(const void *key) override
        {
            const auto *k = static_cast<const SIBLING_KEY *>(key);
            return Hash(k->Text, k->Length);
        }
    };

    class Locator final : public HashTableLocator {
    protected:
        ULONG CompareEntry(HASH_ENTRY_LINKS *links, const void *key) override
        {
            const auto *entry = CONTAINING_RECORD(links, SIBLING_ENTRY, Links);
            const auto *k = static_cast<const SIBLING_KEY *>(key);
            const ULONG common = entry->Length < k->Length ? entry->Length : k->Length;
            int order = memcmp(k->Text, entry->Text, common);
            if (order == 0) {
                order = k->Length == entry->Length ? 0 : (k->Length < entry->Length ? -1 : 1);
            }
            return order == 0 ? HASH_LOCATE_EQUAL : (order < 0 ? HASH_LOCATE_BEFORE : HASH_LOCATE_CONTINUE);
        }
    };

    Traits m_Traits;
    HashTable m_Table;
    bool m_Initialized = false;
};

NTSTATUS ParseWholeDecimal(const char *text, ULONG64 *value)
{
    if (text[0] < '0' || text[0] > '9') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is empty or contains non-numeric chars");
        return STATUS_UNSUCCESSFUL;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "strtoul failed with errno %d", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (*end != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is empty or contains non-numeric chars");
        return STATUS_UNSUCCESSFUL;
    }
    *value = parsed;
    return STATUS_SUCCESS;
}

NTSTATUS ReadTotalMemory(ULONG64 *total)
{
    *total = 0;
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return STATUS_INTERNAL_ERROR;
    }
    *total = static_cast<ULONG64>(info.totalram) * info.mem_unit;
    return STATUS_SUCCESS;
}

void MoveString(UNICODE_STRING *target, UNICODE_STRING *source)
{
    *target = *source;
    *source = {};
}

class HwFeatureManager final : public SharedObjectBase, public IHardwareProperty {
public:
    explicit HwFeatureManager(const HW_FEATURE_SOURCES &sources) : SharedObjectBase(nullptr), m_Sources(sources)
    {
        memset(&m_Values, 0, sizeof(m_Values));
        m_Values.Vendor = -1;
        m_Values.Signature = -1;
        m_Values.FeatureMask = HW_FEATURE_MASK_NOT_READ;
        m_Values.Microcode = HW_MICROCODE_NOT_AVAILABLE;
        m_Values.FeatureBuffer = g_DefaultFeatureBuffer;
        ULONG n = 0;
        m_Rows[n++] = {0, nullptr, 0};
        m_Rows[n++] = {1, m_Values.SystemUuid, 16};
        for (ULONG i = 0; i < 8; ++i) {
            m_Rows[n++] = {2 + i, &m_Values.Strings[i], sizeof(UNICODE_STRING)};
        }
        for (ULONG i = 0; i < 9; ++i) {
            m_Rows[n++] = {10 + i, &m_Values.Flags[i], 1};
        }
        m_Rows[n++] = {19, &m_Values.Vendor, 4};
        m_Rows[n++] = {20, &m_Values.FeatureMask, 8};
        m_Rows[n++] = {21, &m_Values.ChassisType, 1};
        m_Rows[n++] = {22, &m_Values.Serial, sizeof(UNICODE_STRING)};
        m_Rows[n++] = {23, &m_Values.Sku, sizeof(UNICODE_STRING)};
        m_Rows[n++] = {24, &m_Values.Signature, 4};
        m_Rows[n++] = {25, &m_Values.Microcode, 8};
        m_Rows[n++] = {26, &m_Values.FeatureBuffer, 8};
        m_Rows[n++] = {27, &m_Values.Record27, 8};
        m_Rows[n++] = {28, &m_Values.TotalMemory, 8};
        m_Rows[n++] = {29, &m_Values.TpmType, 4};
        for (ULONG i = 0; i < 4; ++i) {
            m_Rows[n++] = {30 + i, &m_Values.TpmStrings[i], 8};
        }
        m_Rows[n++] = {34, &m_Values.Packages, 8};
        m_Rows[n++] = {35, &m_Values.Cores, 8};
        m_Rows[n++] = {36, &m_Values.Logical, 8};
        m_Rows[n++] = {37, &m_Values.Speed, 8};
        m_Rows[n++] = {38, &m_Values.ProcessorName, sizeof(UNICODE_STRING)};
        m_Rows[n++] = {39, &m_Values.VendorExtended, 8};
    }

    ~HwFeatureManager() override
    {
        for (UNICODE_STRING &s : m_Values.Strings) {
            RtlFreeUnicodeString(&s);
        }
        RtlFreeUnicodeString(&m_Values.Serial);
        RtlFreeUnicodeString(&m_Values.Sku);
        RtlFreeUnicodeString(&m_Values.ProcessorName);
        FreeProcessorFeatureBuffer(m_Values.FeatureBuffer);
    }

    NTSTATUS Initialize()
    {
        ReadSmbios();
        // The transport of this platform has no TPM: 29-33 stay 0 and null.
        TPM_CONTEXT *tpm = nullptr;
        if (NT_SUCCESS(TpmInitialize()) && NT_SUCCESS(TpmOpen(&tpm))) {
            TpmClose(tpm);
        }
        UCHAR flags[7];
        ExtractCpuData(&m_Values.Vendor, &m_Values.Microcode, &m_Values.Signature, &m_Values.FeatureMask,
                       &m_Values.FeatureBuffer, &flags[0], &flags[1], &flags[2], &flags[3], &flags[4], &flags[5],
                       &flags[6]);
        m_Values.Flags[kFlagBit60] = flags[0];
        m_Values.Flags[kFlagAvx] = flags[1];
        m_Values.Flags[kFlagBit54] = flags[2];
        m_Values.Flags[kFlagSgx] = flags[3];
        m_Values.Flags[kFlagMpx] = flags[4];
        m_Values.Flags[kFlagHypervisor] = flags[5];
        m_Values.Flags[kFlagVmx] = flags[6];
        // Its provider is not supported here: all bits set marks it absent.
        m_Values.Record27 = ~0ull;
        NTSTATUS status = ReadTotalMemory(&m_Values.TotalMemory);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain system memory: %!STATUS!", status);
        }
        status = GetProcessorCounts(m_Sources.CpuDirectory, &m_Values.Packages, &m_Values.Cores, &m_Values.Logical);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain processor count data: %!STATUS!", status);
        }
        status = GetProcessorInfoFromSmbios(m_Sources.SmbiosTables, &m_Values.ProcessorName, &m_Values.Speed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain processor info data: %!STATUS!", status);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(this), object);
        }
        if (interfaceId == IID_IHardwareProperty) {
            return GiveInterface(static_cast<IHardwareProperty *>(this), object);
        }
        return RefuseInterface(object);
    }

    NTSTATUS GetProperty(ULONG propertyId, const void **value, ULONG64 *size) override
    {
        *value = nullptr;
        for (const PROPERTY_ROW &row : m_Rows) {
            if (row.Id != propertyId) {
                continue;
            }
            *value = row.Value;
            if (*size == row.Size) {
                return STATUS_SUCCESS;
            }
            *size = row.Size;
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        return STATUS_HARDWARE_PROPERTY_NOT_FOUND;
    }

    NTSTATUS GetProperties(ULONG64 count, HW_PROPERTY_REQUEST *requests) override
    {
        NTSTATUS result = STATUS_SUCCESS;
        for (ULONG64 i = 0; i < count; ++i) {
            requests[i].Status = GetProperty(requests[i].PropertyId, requests[i].Value, &requests[i].Size);
            if (!NT_SUCCESS(requests[i].Status)) {
                result = requests[i].Status;
            }
        }
        return result;
    }

    NTSTATUS CheckVariableProperties(UCHAR *changed) override
    {
        *changed = 0;
        ULONG64 memory = 0;
        NTSTATUS status = ReadTotalMemory(&memory);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain system memory: %!STATUS!", status);
        }
        ULONG64 packages = 0;
        ULONG64 cores = 0;
        ULONG64 logical = 0;
        status = GetProcessorCounts(m_Sources.CpuDirectory, &packages, &cores, &logical);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain processor count data: %!STATUS!", status);
        }
        // Readers hold pointers into the record: whole words are stored.
        std::lock_guard lock(m_Mutex);
        if (memory != m_Values.TotalMemory || packages != m_Values.Packages || cores != m_Values.Cores ||
            logical != m_Values.Logical) {
            m_Values.TotalMemory = memory;
            m_Values.Packages = packages;
            m_Values.Cores = cores;
            m_Values.Logical = logical;
            *changed = 1;
        }
        return STATUS_SUCCESS;
    }

private:
    void ReadSmbios()
    {
        SMBIOS_STRINGS smbios{};
        const NTSTATUS status = ReadSmbiosStrings(m_Sources.SmbiosTables, &smbios);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query SMBIOS data: %!STATUS!", status);
            FreeSmbiosStrings(&smbios);
            return;
        }
        memcpy(m_Values.SystemUuid, smbios.Uuid, sizeof(m_Values.SystemUuid));
        MoveString(&m_Values.Strings[kChassisManufacturer], &smbios.ChassisManufacturer);
        MoveString(&m_Values.Strings[kBaseboardManufacturer], &smbios.BaseboardManufacturer);
        MoveString(&m_Values.Strings[kBaseboardProduct], &smbios.BaseboardProduct);
        MoveString(&m_Values.Strings[kSystemManufacturer], &smbios.SystemManufacturer);
        MoveString(&m_Values.Strings[kSystemProduct], &smbios.SystemProductName);
        MoveString(&m_Values.Strings[kBiosReleaseDate], &smbios.BiosReleaseDate);
        MoveString(&m_Values.Strings[kBiosVersion], &smbios.BiosVersion);
        MoveString(&m_Values.Strings[kBiosVendor], &smbios.BiosVendor);
        MoveString(&m_Values.Serial, &smbios.SystemSerialNumber);
        MoveString(&m_Values.Sku, &smbios.SystemSku);
        m_Values.ChassisType = smbios.ChassisType;
        FreeSmbiosStrings(&smbios);
    }

    HW_FEATURE_SOURCES m_Sources;
    HW_PROPERTIES m_Values;
    PROPERTY_ROW m_Rows[HW_PROPERTY_COUNT];
    std::mutex m_Mutex;
};

std::mutex g_SingletonLock;
HwFeatureManager *g_Singleton = nullptr;

NTSTATUS CreateManager(const HW_FEATURE_SOURCES &sources, IHardwareProperty **manager)
{
    std::lock_guard lock(g_SingletonLock);
    *manager = nullptr;
    if (g_Singleton != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *created = new (QvNonPaged, QV_TAG_OBJECT) HwFeatureManager(sources);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Singleton = created;
    const NTSTATUS status = created->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HW Feature Manager Initialization failed.");
        g_Singleton = nullptr;
        created->Release();
        return status;
    }
    *manager = created;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreateHwFeatureManager(IHardwareProperty **manager)
{
    return CreateManager(HW_FEATURE_SOURCES{nullptr, nullptr}, manager);
}

NTSTATUS CreateHwFeatureManagerForTest(const HW_FEATURE_SOURCES *sources, IHardwareProperty **manager)
{
    return CreateManager(*sources, manager);
}

void DestroyHwFeatureManager()
{
    std::lock_guard lock(g_SingletonLock);
    if (g_Singleton != nullptr) {
        g_Singleton->Release();
        g_Singleton = nullptr;
    }
}

NTSTATUS CreateHwFeatureManagerInstance(ComponentContext *, IObject **object)
{
    std::lock_guard lock(g_SingletonLock);
    *object = nullptr;
    if (g_Singleton == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    g_Singleton->AddRef();
    *object = &static_cast<IHardwareProperty &>(*g_Singleton);
    return STATUS_SUCCESS;
}

// ---- CPUID -------------------------------------------------------------------

void ReadCpuidLeaves(CPUID_LEAVES *leaves)
{
    memset(leaves, 0, sizeof(*leaves));
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    leaves->MaxBasic = a;
    memcpy(leaves->Vendor, &b, 4);
    memcpy(leaves->Vendor + 4, &d, 4);
    memcpy(leaves->Vendor + 8, &c, 4);
    if (leaves->MaxBasic >= 1) {
        __cpuid(1, leaves->Leaf1[0], leaves->Leaf1[1], leaves->Leaf1[2], leaves->Leaf1[3]);
    }
    if (leaves->MaxBasic > 6) {
        __cpuid_count(7, 0, leaves->Leaf7[0], leaves->Leaf7[1], leaves->Leaf7[2], leaves->Leaf7[3]);
    }
    __cpuid(0x80000000, a, b, c, d);
    leaves->MaxExtended = a;
    if (leaves->MaxExtended > 0x80000000u) {
        __cpuid(0x80000001, leaves->Extended1[0], leaves->Extended1[1], leaves->Extended1[2], leaves->Extended1[3]);
    }
}

void DecodeCpuData(const CPUID_LEAVES *leaves, CPU_DATA *data)
{
    data->Vendor = -1;
    if (memcmp(leaves->Vendor, "GenuineIntel", 12) == 0) {
        data->Vendor = 0;
    } else if (memcmp(leaves->Vendor, "AuthenticAMD", 12) == 0) {
        data->Vendor = 1;
    }
    data->MicrocodeSignature = HW_MICROCODE_NOT_AVAILABLE;
    data->FeatureBuffer = g_DefaultFeatureBuffer;
    data->Signature = -1;
    ULONG64 mask = 0;
    if (leaves->MaxBasic != 0) {
        data->Signature = static_cast<LONG>(leaves->Leaf1[0]);
        for (const FEATURE_BIT &f : kFeatureBits) {
            if (f.Register == kLeaf1Ecx) {
                CopyBit(&mask, f.MaskBit, leaves->Leaf1[2], f.Bit);
            } else if (f.Register == kLeaf1Edx) {
                CopyBit(&mask, f.MaskBit, leaves->Leaf1[3], f.Bit);
            }
        }
        if (leaves->MaxBasic > 6) {
            for (const FEATURE_BIT &f : kFeatureBits) {
                if (f.Register == kLeaf7Ebx) {
                    CopyBit(&mask, f.MaskBit, leaves->Leaf7[1], f.Bit);
                } else if (f.Register == kLeaf7Ecx) {
                    CopyBit(&mask, f.MaskBit, leaves->Leaf7[2], f.Bit);
                }
            }
        }
        if (leaves->MaxExtended > 0x80000000u) {
            const ULONG ecx = leaves->Extended1[2];
            const ULONG edx = leaves->Extended1[3];
            if (data->Vendor == 1) {
                CopyBit(&mask, 9, edx, 9);
                CopyBit(&mask, 45, ecx, 10);
                CopyBit(&mask, 46, ecx, 15);
                CopyBit(&mask, 50, ecx, 2);
            }
            CopyBit(&mask, 20, edx, 26);
        }
    }
    data->FeatureMask = mask;
    const UCHAR bits[7] = {60, 32, 54, 5, 6, 48, 49};
    for (ULONG i = 0; i < 7; ++i) {
        data->Flags[i] = static_cast<UCHAR>((mask >> bits[i]) & 1u);
    }
}

NTSTATUS ExtractCpuData(LONG *vendor, ULONG64 *microcodeSignature, LONG *signature, ULONG64 *featureMask,
                        void **featureBuffer, UCHAR *bit60, UCHAR *avx, UCHAR *bit54, UCHAR *sgx, UCHAR *mpx,
                        UCHAR *hypervisor, UCHAR *vmx)
{
    CPUID_LEAVES leaves;
    ReadCpuidLeaves(&leaves);
    CPU_DATA data{};
    DecodeCpuData(&leaves, &data);
    *vendor = data.Vendor;
    *microcodeSignature = data.MicrocodeSignature;
    *signature = data.Signature;
    *featureMask = data.FeatureMask;
    *featureBuffer = data.FeatureBuffer;
    UCHAR *flags[7] = {bit60, avx, bit54, sgx, mpx, hypervisor, vmx};
    for (ULONG i = 0; i < 7; ++i) {
        *flags[i] = data.Flags[i];
    }
    return STATUS_SUCCESS;
}

void FreeProcessorFeatureBuffer(void *buffer)
{
    if (buffer != nullptr && buffer != g_DefaultFeatureBuffer) {
        ExFreePoolWithTag(buffer, QV_TAG_HW_FEATURES);
    }
}

// ---- Topology ----------------------------------------------------------------

NTSTATUS ReadFirstLine(const char *path, char *buffer, ULONG size)
{
    memset(buffer, 0, size);
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open file %s", path);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (fgets(buffer, static_cast<int>(size), file) == nullptr) {
        if (ferror(file)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read from file %s, errno %d", path, errno);
            status = STATUS_UNSUCCESSFUL;
        }
        buffer[0] = 0;
    } else {
        const size_t length = strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') {
            buffer[length - 1] = 0;
        } else if (length + 1 == size && fgetc(file) != EOF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Output buffer too small");
            memset(buffer, 0, size);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    fclose(file);
    return status;
}

NTSTATUS GetProcessorCounts(const char *cpuDirectory, ULONG64 *packages, ULONG64 *cores, ULONG64 *logical)
{
    *packages = *cores = *logical = 0;
    const char *root = cpuDirectory != nullptr ? cpuDirectory : HW_CPU_SYSFS_DIRECTORY;
    char path[4096];
    snprintf(path, sizeof(path), "%s/kernel_max", root);
    char line[50];
    ULONG64 kernelMax = 0;
    NTSTATUS status = ReadFirstLine(path, line, sizeof(line));
    if (NT_SUCCESS(status)) {
        status = ParseWholeDecimal(line, &kernelMax);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read Max-CPUs-Allowed value from %s %!STATUS!", path, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in reading Max allowed Cpus %!STATUS!", status);
        return status;
    }
    const ULONG64 maximum = kernelMax >= 0xFFFFFFFFull ? 0xFFFFFFFFull : kernelMax + 1;
    if (maximum > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Size to allocate output buffer going beyond maximum limit of ANSI string");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = static_cast<ULONG>(maximum);
    CpuSiblingSet coreSet;
    CpuSiblingSet threadSet;
    status = coreSet.Initialize(count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in initialising core siblings table %!STATUS!", status);
        return status;
    }
    status = threadSet.Initialize(count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in initialising thread siblings table %!STATUS!", status);
        return status;
    }
    // A mask is a hexadecimal word per 32 CPUs with commas: at most 9 bytes
    // a word, which "count" bytes hold for any count of 9 and more.
    const ULONG lineSize = count < 64 ? 64 : count + 1;
    char *mask = static_cast<char *>(ExAllocatePoolWithTag(0, lineSize, QV_TAG_HW_FEATURES));
    if (mask == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 p = 0, c = 0, l = 0;
    for (ULONG cpu = 0; cpu < count && NT_SUCCESS(status); ++cpu) {
        snprintf(path, sizeof(path), "%s/cpu%u/topology", root, cpu);
        struct stat info {};
        if (stat(path, &info) != 0) {
            continue; // an offline or absent CPU
        }
        snprintf(path, sizeof(path), "%s/cpu%u/topology/core_siblings", root, cpu);
        status = ReadFirstLine(path, mask, lineSize);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot read Core Siblings for cpu %d %!STATUS!", cpu, status);
            break;
        }
        NTSTATUS inserted = coreSet.Insert(mask);
        if (inserted == STATUS_SUCCESS) {
            ++p;
        } else if (inserted == STATUS_INSUFFICIENT_RESOURCES) {
            status = inserted;
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Error in memory allocation while adding core sibling entry to hashtable for cpu %d %!STATUS!",
                     cpu, status);
            break;
        }
        snprintf(path, sizeof(path), "%s/cpu%u/topology/thread_siblings", root, cpu);
        status = ReadFirstLine(path, mask, lineSize);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot read Thread Siblings for cpu %d %!STATUS!", cpu, status);
            break;
        }
        inserted = threadSet.Insert(mask);
        if (inserted == STATUS_SUCCESS) {
            ++c;
        } else if (inserted == STATUS_INSUFFICIENT_RESOURCES) {
            status = inserted;
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Error in memory allocation while adding thread sibling entry to hashtable for cpu %d %!STATUS!",
                     cpu, status);
            break;
        }
        ++l;
    }
    ExFreePoolWithTag(mask, QV_TAG_HW_FEATURES);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *packages = p;
    *cores = c;
    *logical = l;
    return STATUS_SUCCESS;
}
