// The hardware feature manager's lifetime, its factory and the property table.

#include <cstring>

#include <gtest/gtest.h>

#include "visibility/host/hw_feature_manager.h"

namespace {

TEST(HwFeatureManagerTest, FactoryServesTheSingletonOnlyWhileItExists)
{
    IObject *object = nullptr;
    EXPECT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);

    IHardwareProperty *manager = nullptr;
    ASSERT_EQ(CreateHwFeatureManager(&manager), STATUS_SUCCESS);
    IHardwareProperty *second = nullptr;
    EXPECT_EQ(CreateHwFeatureManager(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_SUCCESS);
    IHardwareProperty *view = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IHardwareProperty, reinterpret_cast<void **>(&view)), STATUS_SUCCESS);
    EXPECT_EQ(view, manager);
    void *other = nullptr;
    EXPECT_EQ(object->QueryInterface(4711, &other), STATUS_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    view->Release();
    object->Release();
    DestroyHwFeatureManager();
    EXPECT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_UNSUCCESSFUL);
}

TEST(HwFeatureManagerTest, PropertiesBySizeAndId)
{
    IHardwareProperty *manager = nullptr;
    ASSERT_EQ(CreateHwFeatureManager(&manager), STATUS_SUCCESS);

    // The system UUID: 16 bytes.
    const void *value = nullptr;
    ULONG64 size = 16;
    ASSERT_EQ(manager->GetProperty(HW_PROPERTY_SYSTEM_UUID, &value, &size), STATUS_SUCCESS);

    // A size other than the property's: the value is still handed out.
    size = 8;
    EXPECT_EQ(manager->GetProperty(HW_PROPERTY_SYSTEM_UUID, &value, &size), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(size, 16u);
    EXPECT_NE(value, nullptr);

    size = 8;
    EXPECT_EQ(manager->GetProperty(40, &value, &size), STATUS_HARDWARE_PROPERTY_NOT_FOUND);
    EXPECT_EQ(value, nullptr);

    // The feature mask read from CPUID, and a measured memory total.
    const void *mask = nullptr;
    const void *memory = nullptr;
    const void *missing = nullptr;
    HW_PROPERTY_REQUEST requests[] = {
        {20, &mask, 8, 0}, {HW_PROPERTY_TOTAL_MEMORY, &memory, 8, 0}, {77, &missing, 8, 0}};
    EXPECT_EQ(manager->GetProperties(3, requests), STATUS_HARDWARE_PROPERTY_NOT_FOUND);
    ASSERT_EQ(requests[0].Status, STATUS_SUCCESS);
    EXPECT_NE(*static_cast<const ULONG64 *>(mask), HW_FEATURE_MASK_NOT_READ);
    ASSERT_EQ(requests[1].Status, STATUS_SUCCESS);
    EXPECT_GT(*static_cast<const ULONG64 *>(memory), 0u);

    UCHAR changed = 1;
    EXPECT_EQ(manager->CheckVariableProperties(&changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 0);
    DestroyHwFeatureManager();
}

} // namespace

// ---- The property rows from fixture sources -----------------------------------

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/testing/temp_root.h"
#include "visibility/host/tests/smbios_builder.h"

namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs CPU directory: kernel_max and, per present CPU, its sibling masks.
struct CpuFixture {
    unsigned Index;
    const char *CoreSiblings;
    const char *ThreadSiblings;
};

void WriteCpus(const fs::path &root, const char *kernelMax, std::initializer_list<CpuFixture> cpus)
{
    WriteText(root / "kernel_max", kernelMax);
    for (const CpuFixture &cpu : cpus) {
        const fs::path topology = root / ("cpu" + std::to_string(cpu.Index)) / "topology";
        WriteText(topology / "core_siblings", std::string(cpu.CoreSiblings) + "\n");
        WriteText(topology / "thread_siblings", std::string(cpu.ThreadSiblings) + "\n");
    }
}

std::string Narrow(const UNICODE_STRING *s)
{
    std::string out;
    for (USHORT i = 0; i < s->Length / 2; ++i) {
        out.push_back(static_cast<char>(s->Buffer[i]));
    }
    return out;
}

TEST(HwFeatureTopologyTest, CountsFromSiblingMasks)
{
    struct Case {
        const char *Name;
        const char *KernelMax;
        std::initializer_list<CpuFixture> Cpus;
        ULONG64 Packages, Cores, Logical;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"4 logical, 1 package, 2 threads a core",
         "7\n",
         {{0, "0000000f", "00000003"},
          {1, "0000000f", "00000003"},
          {2, "0000000f", "0000000c"},
          {3, "0000000f", "0000000c"}},
         1,
         2,
         4,
         STATUS_SUCCESS},
        {"offline holes are skipped",
         "7\n",
         {{0, "00000005", "00000001"}, {2, "00000005", "00000004"}, {5, "00000020", "00000020"}},
         2,
         3,
         3,
         STATUS_SUCCESS},
        {"empty masks are not counted", "3\n", {{0, "", ""}, {1, "00000002", "00000002"}}, 1, 1, 2, STATUS_SUCCESS},
        {"kernel_max not a number", "x7\n", {{0, "1", "1"}}, 0, 0, 0, STATUS_UNSUCCESSFUL},
        {"kernel_max with trailing text", "7 cpus\n", {{0, "1", "1"}}, 0, 0, 0, STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TempRoot root;
        const fs::path cpu = root.Path() / "cpu";
        WriteCpus(cpu, c.KernelMax, c.Cpus);
        ULONG64 packages = 9, cores = 9, logical = 9;
        EXPECT_EQ(GetProcessorCounts(cpu.c_str(), &packages, &cores, &logical), c.Status);
        EXPECT_EQ(packages, c.Packages);
        EXPECT_EQ(cores, c.Cores);
        EXPECT_EQ(logical, c.Logical);
    }
}

TEST(HwFeatureTopologyTest, ThisHostsCountsMatchItsOnlineProcessors)
{
    ULONG64 packages = 0, cores = 0, logical = 0;
    ASSERT_EQ(GetProcessorCounts(nullptr, &packages, &cores, &logical), STATUS_SUCCESS);
    EXPECT_EQ(logical, static_cast<ULONG64>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(packages, 1u);
    EXPECT_LE(packages, cores);
    EXPECT_LE(cores, logical);
}

TEST(HwFeatureCpuidTest, DecodingByVendorAndLeaves)
{
    CPUID_LEAVES leaves{};
    leaves.MaxBasic = 13;
    leaves.Leaf1[0] = 0x000906EA;
    leaves.Leaf1[2] = (1u << 28) | (1u << 31) | (1u << 5); // AVX, hypervisor, VMX
    leaves.Leaf1[3] = (1u << 9) | (1u << 26);              // APIC, SSE2
    leaves.Leaf7[1] = (1u << 2) | (1u << 14);              // SGX, MPX
    leaves.MaxExtended = 0x80000008;
    leaves.Extended1[2] = (1u << 10) | (1u << 15) | (1u << 2); // IBS, LWP, SVM
    leaves.Extended1[3] = 1u << 26;                            // 1-GB pages

    struct Case {
        const char *Vendor;
        LONG Id;
        bool AmdBits;
    };
    for (const Case &c :
         {Case{"GenuineIntel", 0, false}, Case{"AuthenticAMD", 1, true}, Case{"HygonGenuine", -1, false}}) {
        SCOPED_TRACE(c.Vendor);
        memcpy(leaves.Vendor, c.Vendor, 12);
        CPU_DATA data{};
        DecodeCpuData(&leaves, &data);
        EXPECT_EQ(data.Vendor, c.Id);
        EXPECT_EQ(data.Signature, 0x000906EA);
        EXPECT_EQ(data.MicrocodeSignature, HW_MICROCODE_NOT_AVAILABLE);
        const ULONG64 m = data.FeatureMask;
        EXPECT_TRUE(m & (1ull << 32));
        EXPECT_TRUE(m & (1ull << 26));
        EXPECT_TRUE(m & (1ull << 20));
        EXPECT_EQ((m >> 45) & 1, c.AmdBits ? 1u : 0u);
        EXPECT_EQ((m >> 46) & 1, c.AmdBits ? 1u : 0u);
        EXPECT_EQ((m >> 50) & 1, c.AmdBits ? 1u : 0u);
        // AMD takes APIC from the extended leaf, where this processor lacks it.
        EXPECT_EQ((m >> 9) & 1, c.AmdBits ? 0u : 1u);
        EXPECT_EQ(m >> 54, 0u);
        const UCHAR flags[7] = {0, 1, 0, 1, 1, 1, 1};
        EXPECT_EQ(memcmp(data.Flags, flags, 7), 0);
    }
    // Without leaf 1 there is no signature and no mask.
    CPUID_LEAVES none{};
    memcpy(none.Vendor, "GenuineIntel", 12);
    none.Leaf1[3] = ~0u;
    CPU_DATA data{};
    DecodeCpuData(&none, &data);
    EXPECT_EQ(data.Signature, -1);
    EXPECT_EQ(data.FeatureMask, 0u);
}

// The processor of this host as the kernel describes it in /proc/cpuinfo.
TEST(HwFeatureCpuidTest, AgreesWithThisHostsCpuinfo)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, vendor;
    std::set<std::string> flags;
    int family = -1, model = -1, stepping = -1;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            if (!vendor.empty() && !flags.empty()) {
                break; // the first processor is enough
            }
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "vendor_id") {
            vendor = value;
        } else if (key == "cpu family") {
            family = std::stoi(value);
        } else if (key == "model") {
            model = std::stoi(value);
        } else if (key == "stepping") {
            stepping = std::stoi(value);
        } else if (key == "flags") {
            std::istringstream words(value);
            for (std::string w; words >> w;) {
                flags.insert(w);
            }
        }
    }
    if (vendor.empty() || flags.empty()) {
        GTEST_SKIP() << "/proc/cpuinfo has no x86 processor description here";
    }
    LONG id = 0;
    ULONG64 microcode = 0, mask = 0;
    LONG signature = 0;
    void *buffer = nullptr;
    UCHAR f[7];
    ASSERT_EQ(
        ExtractCpuData(&id, &microcode, &signature, &mask, &buffer, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]),
        STATUS_SUCCESS);
    EXPECT_EQ(id, vendor == "GenuineIntel" ? 0 : (vendor == "AuthenticAMD" ? 1 : -1));
    const ULONG baseFamily = (static_cast<ULONG>(signature) >> 8) & 0xF;
    const ULONG shownFamily = baseFamily == 0xF ? baseFamily + ((static_cast<ULONG>(signature) >> 20) & 0xFF)
                                                : baseFamily;
    ULONG shownModel = (static_cast<ULONG>(signature) >> 4) & 0xF;
    if (baseFamily == 6 || baseFamily == 0xF) {
        shownModel |= ((static_cast<ULONG>(signature) >> 16) & 0xF) << 4;
    }
    EXPECT_EQ(static_cast<int>(shownFamily), family);
    EXPECT_EQ(static_cast<int>(shownModel), model);
    EXPECT_EQ(static_cast<int>(signature & 0xF), stepping);
    // Basic features the kernel never hides from /proc/cpuinfo.
    const std::pair<const char *, int> basic[] = {{"mmx", 24}, {"sse", 25},  {"sse2", 26}, {"pae", 18},
                                                  {"pge", 19}, {"mtrr", 16}, {"pat", 17}};
    for (const auto &[name, bit] : basic) {
        EXPECT_EQ(flags.count(name) == 1, ((mask >> bit) & 1) == 1) << name;
    }
    // The kernel may clear more; what it shows the processor has.
    const std::pair<const char *, int> shown[] = {{"avx", 32},    {"aes", 38},        {"ssse3", 28}, {"sse4_1", 29},
                                                  {"sse4_2", 30}, {"hypervisor", 48}, {"avx2", 35},  {"bmi1", 33}};
    for (const auto &[name, bit] : shown) {
        if (flags.count(name) == 1) {
            EXPECT_EQ((mask >> bit) & 1, 1u) << name;
        }
    }
    EXPECT_EQ(f[1], (mask >> 32) & 1);
    EXPECT_EQ(f[5], (mask >> 48) & 1);
    FreeProcessorFeatureBuffer(buffer);
}

TEST(HwFeatureManagerTest, RowsFilledFromFixtureSources)
{
    qv::testing::TempRoot root;
    const fs::path tables = root.Path() / "dmi";
    const qv::testing::Bytes table = qv::testing::TypicalTable();
    qv::testing::WriteSmbiosTables(tables, qv::testing::EntryPoint3(static_cast<uint32_t>(table.size())), table);
    const fs::path cpu = root.Path() / "cpu";
    WriteCpus(cpu, "3\n", {{0, "3", "1"}, {1, "3", "2"}});
    const std::string tablesText = tables.string();
    const std::string cpuText = cpu.string();
    const HW_FEATURE_SOURCES sources{tablesText.c_str(), cpuText.c_str()};
    IHardwareProperty *manager = nullptr;
    ASSERT_EQ(CreateHwFeatureManagerForTest(&sources, &manager), STATUS_SUCCESS);

    struct StringRow {
        ULONG Id;
        const char *Text;
    };
    const StringRow strings[] = {
        {2, "Case Ltd"},           {3, "Board Inc"}, {4, "BRD-1"},     {5, "Maker"},  {6, "Model X"},
        {7, "01/02/2024"},         {8, "1.2.3"},     {9, "Vendor Co"}, {22, "SN-42"}, {23, "SKU-7"},
        {38, "Test CPU @ 3.00GHz"}};
    for (const StringRow &row : strings) {
        SCOPED_TRACE(row.Id);
        const void *value = nullptr;
        ULONG64 size = sizeof(UNICODE_STRING);
        ASSERT_EQ(manager->GetProperty(row.Id, &value, &size), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(static_cast<const UNICODE_STRING *>(value)), row.Text);
    }
    const void *uuid = nullptr;
    const void *chassis = nullptr;
    const void *speed = nullptr;
    const void *packages = nullptr;
    const void *cores = nullptr;
    const void *logical = nullptr;
    const void *tpmType = nullptr;
    const void *tpmVendor = nullptr;
    const void *record27 = nullptr;
    const void *missing = reinterpret_cast<const void *>(1);
    HW_PROPERTY_REQUEST requests[] = {{1, &uuid, 16, 0},      {21, &chassis, 1, 0},   {37, &speed, 8, 0},
                                      {34, &packages, 8, 0},  {35, &cores, 8, 0},     {36, &logical, 8, 0},
                                      {29, &tpmType, 4, 0},   {33, &tpmVendor, 8, 0}, {27, &record27, 8, 0},
                                      {4711, &missing, 8, 0}, {20, &speed, 4, 0}};
    EXPECT_EQ(manager->GetProperties(std::size(requests), requests), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(static_cast<const UCHAR *>(uuid)[0], 0x10);
    EXPECT_EQ(*static_cast<const UCHAR *>(chassis), 0x83);
    EXPECT_EQ(*static_cast<const ULONG64 *>(packages), 1u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(cores), 2u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(logical), 2u);
    EXPECT_EQ(*static_cast<const ULONG *>(tpmType), 0u);
    EXPECT_EQ(*static_cast<void *const *>(tpmVendor), nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(record27), ~0ull);
    EXPECT_EQ(requests[9].Status, STATUS_HARDWARE_PROPERTY_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(requests[10].Status, STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(requests[10].Size, 8u);
    EXPECT_NE(speed, nullptr);

    // CPU hot-plug shows as a change once, then nothing moves.
    UCHAR changed = 0;
    WriteCpus(cpu, "3\n", {{2, "4", "4"}});
    EXPECT_EQ(manager->CheckVariableProperties(&changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(*static_cast<const ULONG64 *>(logical), 3u);
    EXPECT_EQ(manager->CheckVariableProperties(&changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 0);
    // The manager is the singleton's, borrowed: only its destruction frees it.
    DestroyHwFeatureManager();
}

} // namespace
