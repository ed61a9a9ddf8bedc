// The hardware feature manager and its property table.

#include "visibility/host/hw_feature_manager.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// The one record of values every property points into.
struct HW_PROPERTIES {
    UCHAR SystemUuid[16];
    UNICODE_STRING Strings[8]; // properties 2..9, empty until SMBIOS is read
    UCHAR Flags[9];            // properties 10..18
    LONG Vendor;               // 19
    ULONG64 FeatureMask;       // 20
    UCHAR ChassisType;         // 21
    UNICODE_STRING Serial;     // 22
    UNICODE_STRING Sku;        // 23
    LONG Signature;            // 24
    ULONG64 Microcode;         // 25
    void *FeatureBuffer;       // 26
    ULONG64 Record27;          // 27
    ULONG64 TotalMemory;       // 28
    ULONG TpmType;             // 29
    void *TpmStrings[4];       // 30..33
    ULONG64 Packages;          // 34
    ULONG64 Cores;             // 35
    ULONG64 Logical;           // 36
    ULONG64 Speed;             // 37
    UNICODE_STRING ProcessorName; // 38
    ULONG64 VendorExtended;    // 39
};

struct PROPERTY_ROW {
    ULONG Id;
    void *Value;
    ULONG64 Size;
};

UCHAR g_DefaultFeatureBuffer[64];

void ReadMemory(HW_PROPERTIES *p)
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain system memory: %!STATUS!", STATUS_NOT_SUPPORTED);
        p->TotalMemory = 0;
        return;
    }
    p->TotalMemory = static_cast<ULONG64>(info.totalram) * info.mem_unit;
}

void ReadTopology(ULONG64 *packages, ULONG64 *cores, ULONG64 *logical)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to obtain processor count data: %!STATUS!", STATUS_UNSUCCESSFUL);
        *packages = *cores = *logical = 0;
        return;
    }
    // Without the SMBIOS processor structures the counts are the kernel's
    // online processors in one package.
    *packages = 1;
    *cores = static_cast<ULONG64>(online);
    *logical = static_cast<ULONG64>(online);
}

class HwFeatureManager final : public SharedObjectBase, public IHardwareProperty {
public:
    HwFeatureManager() : SharedObjectBase(nullptr)
    {
        memset(&m_Values, 0, sizeof(m_Values));
        m_Values.Vendor = -1;
        m_Values.Signature = -1;
        m_Values.FeatureMask = 0xCAFEBABEDEADBEEFull;
        m_Values.Microcode = 0xDEADBEEFBAADCAFEull;
        m_Values.FeatureBuffer = g_DefaultFeatureBuffer;
        m_Values.Record27 = ~0ull;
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

    NTSTATUS Initialize()
    {
        ReadMemory(&m_Values);
        ReadTopology(&m_Values.Packages, &m_Values.Cores, &m_Values.Logical);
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
        HW_PROPERTIES fresh{};
        ReadMemory(&fresh);
        ReadTopology(&fresh.Packages, &fresh.Cores, &fresh.Logical);
        std::lock_guard lock(m_Mutex);
        if (fresh.TotalMemory != m_Values.TotalMemory || fresh.Packages != m_Values.Packages ||
            fresh.Cores != m_Values.Cores || fresh.Logical != m_Values.Logical) {
            m_Values.TotalMemory = fresh.TotalMemory;
            m_Values.Packages = fresh.Packages;
            m_Values.Cores = fresh.Cores;
            m_Values.Logical = fresh.Logical;
            *changed = 1;
        }
        return STATUS_SUCCESS;
    }

private:
    HW_PROPERTIES m_Values;
    PROPERTY_ROW m_Rows[HW_PROPERTY_COUNT];
    std::mutex m_Mutex;
};

std::mutex g_SingletonLock;
HwFeatureManager *g_Singleton = nullptr;

} // namespace

NTSTATUS CreateHwFeatureManager(IHardwareProperty **manager)
{
    std::lock_guard lock(g_SingletonLock);
    *manager = nullptr;
    if (g_Singleton != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *created = new (QvNonPaged, QV_TAG_OBJECT) HwFeatureManager();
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
