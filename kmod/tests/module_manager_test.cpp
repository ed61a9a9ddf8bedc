// The kernel module manager with scripted module calls, a test module
// archive for a fixed release, the FUSE stand-in of the modules' procfs files
// and a temporary "/lib/modules": opting out, the restricted kernel with and
// without its override, the insertion order with its errno answers and the
// second signature, containment kept and restored, and the extension reload.

#include "kmod/module_manager.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cloud/lfo/tests/manifest_builder.h"
#include "core/tag_collection.h"
#include "core/uid_state.h"
#include "kmod/procfs_containment.h"
#include "kmod/testing/kmod_seams.h"
#include "kmod/tests/kmod_test_bus.h"
#include "network/containment/rule_store.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/blocklist/bpf_blocklist.h"
#include "sensor/blocklist/rule_file_writer.h"
#include "sensor/modules/tests/archive_builder.h"
#include "sensor/state/backend.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/settings_store.h"
#include "sim/kmod/fuse_procfs.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TraceCapture;

constexpr char kRelease[] = "5.14.0-427.13.1.el9_4.x86_64";
constexpr ULONG kImageSize = 300;

// The scripted module calls: one errno per insertion in turn (0 succeeds;
// past the list every call succeeds), the errno of a removal by module name
// (ENOENT, not loaded, for the others), and what each call was given.
struct ModuleScript {
    std::vector<int> InsertErrors;
    std::map<std::string, int> DeleteErrors;
    struct Insert {
        std::vector<UCHAR> Bytes;
        std::string Parameters;
    };
    std::vector<Insert> Inserts;
    std::vector<std::string> Removed;
};
ModuleScript *g_Script = nullptr;

int ScriptedInit(const void *image, unsigned long length, const char *parameters)
{
    const auto *bytes = static_cast<const UCHAR *>(image);
    const size_t call = g_Script->Inserts.size();
    g_Script->Inserts.push_back({std::vector<UCHAR>(bytes, bytes + length), parameters});
    if (call < g_Script->InsertErrors.size() && g_Script->InsertErrors[call] != 0) {
        errno = g_Script->InsertErrors[call];
        return -1;
    }
    return 0;
}
int ScriptedDelete(const char *name, unsigned int)
{
    g_Script->Removed.push_back(name);
    const auto found = g_Script->DeleteErrors.find(name);
    errno = found != g_Script->DeleteErrors.end() ? found->second : ENOENT;
    return -1;
}
int ScriptedUname(struct utsname *name)
{
    memset(name, 0, sizeof(*name));
    snprintf(name->sysname, sizeof(name->sysname), "Linux");
    snprintf(name->release, sizeof(name->release), "%s", kRelease);
    snprintf(name->version, sizeof(name->version), "#1 SMP");
    snprintf(name->machine, sizeof(name->machine), "x86_64");
    return 0;
}
const KernelModuleOps kScriptedOps = {ScriptedInit, ScriptedDelete, ScriptedUname};

// Which image an insertion carried: the images are filled from a seed per
// module kind (pinned 0x00, serviceable 0x10, network 0x20, kal 0x30).
UCHAR SeedOf(const ModuleScript::Insert &insert) { return insert.Bytes.empty() ? 0xFF : insert.Bytes[0]; }

class ModuleManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "the procfs stand-in needs root and /dev/fuse";
        }
        ASSERT_TRUE(m_Bus.Ok()) << m_Bus.Error();
        fs::create_directories(m_Root.Path() / "proc");
        fs::create_directories(m_Root.Path() / "host/proc");
        fs::create_directories(m_Root.Path() / "modules" / kRelease / "extra");
        if (!m_Procfs.Mount((m_Root.Path() / "proc").string())) {
            GTEST_SKIP() << "FUSE mount failed: " << m_Procfs.Error();
        }
        m_Procfs.Set("sarnel_nf_netcontain/networkcontained", "0");
        SetCommandLine("quiet");
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        ResetBackendStateForTest();
        g_Script = &m_Script;
        WriteArchive(0);
    }
    void TearDown() override
    {
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
        m_Procfs.Unmount();
        SimpleStoreClose();
        ResetBackendStateForTest();
        QvSetHostFactsRoot(nullptr);
        g_Script = nullptr;
    }

    void SetCommandLine(const std::string &line)
    {
        std::ofstream(m_Root.Path() / "host/proc/cmdline", std::ios::trunc) << line << "\n";
        QvSetHostFactsRoot((m_Root.Path() / "host").c_str());
    }
    void WriteArchive(USHORT flags)
    {
        qv::testing::ArchiveSpec spec;
        qv::testing::ArchiveRelease entry;
        entry.Release = kRelease;
        entry.Flags = flags;
        spec.Releases.push_back(entry);
        for (UCHAR i = 0; i < 4; ++i) {
            spec.Images.push_back(qv::testing::MakeImage(kImageSize, static_cast<UCHAR>(i * 16)));
        }
        spec.HasSignatures = true;
        spec.MaxSignatureSize = 32;
        for (UCHAR i = 0; i < 4; ++i) {
            spec.Signatures.push_back({std::vector<UCHAR>(10, static_cast<UCHAR>(0xA0 + i)),
                                       std::vector<UCHAR>(20, static_cast<UCHAR>(0xB0 + i))});
        }
        const std::vector<UCHAR> xz = qv::testing::CompressXz(qv::testing::LayOut(spec).Content);
        std::ofstream out(KernelModuleArchivePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(xz.data()), static_cast<std::streamsize>(xz.size()));
    }
    void WriteSetting(const UNICODE_STRING &key, ULONG value)
    {
        ASSERT_EQ(SimpleStoreWrite(&key, &value, sizeof(value)), STATUS_SUCCESS);
        ResetBackendStateForTest();
    }
    KernelModuleManager *Create()
    {
        IObject *object = nullptr;
        EXPECT_EQ(CreateKernelModuleManager(m_Bus.Context(), &object), STATUS_SUCCESS);
        m_Manager = dynamic_cast<KernelModuleManager *>(object);
        return m_Manager;
    }
    std::vector<UCHAR> Seeds() const
    {
        std::vector<UCHAR> seeds;
        for (const auto &insert : m_Script.Inserts) {
            seeds.push_back(SeedOf(insert));
        }
        return seeds;
    }

    qv::testing::TempRoot m_Root;
    kmod_test::KmodBusHarness m_Bus;
    qv::sim::FuseProcfs m_Procfs;
    qv::testing::ScopedKernelProcRoot m_Proc{(m_Root.Path() / "proc").string()};
    qv::testing::ScopedKernelModulesRoot m_Modules{(m_Root.Path() / "modules").string()};
    qv::testing::ScopedKernelModuleOps m_Ops{&kScriptedOps};
    ModuleScript m_Script;
    KernelModuleManager *m_Manager = nullptr;
};

// Pinned, kal, containment, serviceable.
const std::vector<UCHAR> kInsertOrder = {0x00, 0x30, 0x20, 0x10};

TEST_F(ModuleManagerTest, ALoadInsertsInOrderEnablesAndAnnounces)
{
    TraceCapture trace;
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u) << trace.Text();
    EXPECT_EQ(manager->Reason(), STATUS_SUCCESS);
    EXPECT_EQ(Seeds(), kInsertOrder);
    // The first tail behind each image; the serviceable module's version.
    ASSERT_EQ(m_Script.Inserts.size(), 4u);
    EXPECT_EQ(m_Script.Inserts[0].Bytes.size(), kImageSize + 10);
    EXPECT_EQ(m_Script.Inserts[0].Bytes.back(), 0xA0);
    EXPECT_EQ(m_Script.Inserts[3].Parameters, "configbuild=1007.8.0018909.15");
    EXPECT_EQ(m_Script.Inserts[0].Parameters, "");
    // Removed before the insertions: the host was not contained.
    EXPECT_EQ(m_Script.Removed,
              (std::vector<std::string>{"sarnel_nf_netcontain", "sarnel_lsm_serviceable", "sarnel_kal"}));
    EXPECT_EQ(m_Procfs.Writes("sarnel_lsm_serviceable/cpp"), std::vector<std::string>{std::string("1\0", 2)});
    EXPECT_EQ(m_Procfs.Get("sarnel_lsm_pinned_18909/enable"), "3");
    // The images went to their install paths without a signature.
    std::ifstream kal(m_Root.Path() / "modules" / kRelease / "extra/sarnel_kal.ko", std::ios::binary);
    const std::vector<UCHAR> written{std::istreambuf_iterator<char>(kal), {}};
    EXPECT_EQ(written, qv::testing::MakeImage(kImageSize, 0x30));
    EXPECT_FALSE(fs::exists(m_Root.Path() / "modules" / kRelease / "extra/sarnel_kal.ko.tmp"));

    // The start announces the modules and runs the kernel's modules down.
    m_Procfs.Set("modules", "sarnel_kal 16384 1 - Live 0xffffffffc0a00000\n"
                            "sarnel_lsm_serviceable 65536 0 sarnel_kal, Live 0xffffffffc0b00000\n");
    TraceCapture started;
    ASSERT_EQ(manager->StartManager(), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Bus()->Ids(), (std::vector<ULONG>{kmod_test::kModulesLoaded, kmod_test::kSyntheticLoadImage,
                                                      kmod_test::kSyntheticLoadImage, kmod_test::kRundownComplete}))
        << started.Text();
    EXPECT_FALSE(manager->SwitchRequested());
}

// A link planted at an install path or at its temporary name is replaced,
// never written through.
TEST_F(ModuleManagerTest, ModuleFilesAreNeverWrittenThroughAPlantedLink)
{
    const fs::path extra = m_Root.Path() / "modules" / kRelease / "extra";
    const fs::path outside = m_Root.Path() / "outside";
    std::ofstream(outside) << "kept";
    fs::create_symlink(outside, extra / "sarnel_kal.ko");
    fs::create_symlink(outside, extra / "sarnel_lsm_serviceable.ko.tmp");
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u);
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    for (const char *name : {"sarnel_kal.ko", "sarnel_lsm_serviceable.ko"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(extra / name))) << name;
        EXPECT_EQ(fs::file_size(extra / name), kImageSize) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(extra / "sarnel_lsm_serviceable.ko.tmp")));
}

TEST_F(ModuleManagerTest, TheManagersInterfacesAndTheOneInterfaceItIsOffered)
{
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    const struct {
        ULONG Id;
        bool Answered;
    } cases[] = {
        {IID_IObject, true},
        {IID_IEventReceiver, true},
        {IID_IEventSource, true},
        {IID_IInterfaceReceiver, true},
        {IID_ISingletonComponent, true},
        {IID_IChannelNotificationSink, true},
        {IID_IEventFilter, false},
        {IID_IUidState, false},
    };
    for (const auto &row : cases) {
        void *object = nullptr;
        const NTSTATUS status = manager->QueryInterface(row.Id, &object);
        EXPECT_EQ(status, row.Answered ? STATUS_SUCCESS : STATUS_NOINTERFACE) << row.Id;
        EXPECT_EQ(object != nullptr, row.Answered) << row.Id;
        if (object != nullptr) {
            manager->Release();
        }
    }
    // The identity state is taken without a reference kept; another pair is
    // refused.
    IObject *offered = m_Bus.Bus();
    const ULONG references = offered->GetRefCount();
    EXPECT_EQ(manager->PushInterface(CLID_UidState, IID_IUidState, offered), STATUS_SUCCESS);
    EXPECT_EQ(offered->GetRefCount(), references);
    TraceCapture trace;
    EXPECT_EQ(manager->PushInterface(CLID_UidState, IID_IEventBus, offered), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Bad class / interface ID in ReceiveInterface: 000003fd 000003ea"));
}

TEST_F(ModuleManagerTest, OptingOutTouchesNoModuleAndAsksForTheEbpfBuild)
{
    const struct {
        bool Disabled;
        ULONG Backend;
        NTSTATUS Reason;
    } cases[] = {
        {true, SENSOR_BACKEND_AUTO, STATUS_DRIVER_BLOCKED},
        {true, SENSOR_BACKEND_BPF, STATUS_KMOD_BPF_SELECTED},
        {false, SENSOR_BACKEND_BPF, STATUS_KMOD_BPF_SELECTED},
    };
    for (const auto &row : cases) {
        SetCommandLine(row.Disabled ? "quiet sarnel_disable ro" : "quiet");
        WriteSetting(SettingsKey::SensorBackend, row.Backend);
        TraceCapture trace;
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        EXPECT_TRUE(manager->OptedOut());
        EXPECT_EQ(manager->InRfm(), 1u);
        EXPECT_EQ(manager->Reason(), row.Reason);
        EXPECT_TRUE(m_Script.Inserts.empty());
        ULONG inRfm = 0;
        ULONG reason = 0;
        ULONG valid = 0;
        ASSERT_EQ(GetLatestRfmHistoryEntry(&inRfm, &reason, &valid), STATUS_SUCCESS);
        EXPECT_EQ(inRfm, 1u);
        EXPECT_EQ(reason, static_cast<ULONG>(row.Reason));
        ASSERT_EQ(manager->StartManager(), STATUS_SUCCESS);
        EXPECT_TRUE(manager->SwitchRequested());
        // The eBPF build was asked for (no main thread takes the restart
        // signal in a test, so the process stays).
        EXPECT_EQ(GetPendingSensorBuild(), SENSOR_BUILD_BPF);
        EXPECT_EQ(trace.Contains("User disabled kernel module load"), row.Disabled);
        m_Manager->Release();
        m_Manager = nullptr;
        m_Script.Removed.clear();
    }
}

TEST_F(ModuleManagerTest, ARestrictedKernelLoadsOnlyWithItsOverride)
{
    WriteArchive(KMA_RELEASE_RESTRICTED);
    WriteSetting(SettingsKey::SensorBackend, SENSOR_BACKEND_KERNEL);
    {
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        EXPECT_TRUE(manager->Restricted());
        EXPECT_EQ(manager->Reason(), STATUS_KERNEL_MODE_RESTRICTED);
        EXPECT_TRUE(m_Script.Inserts.empty());
        ASSERT_EQ(manager->StartManager(), STATUS_SUCCESS);
        EXPECT_TRUE(manager->SwitchRequested());
        // Outside namespaced mode the configured back end became auto.
        EXPECT_EQ(LoadSensorBackendSetting(), SENSOR_BACKEND_AUTO);
        m_Manager->Release();
        m_Manager = nullptr;
    }
    m_Script.Removed.clear();
    WriteSetting(SettingsKey::RestrictedKmOverride, 1);
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->Restricted());
    EXPECT_EQ(manager->InRfm(), 0u);
    EXPECT_EQ(Seeds(), kInsertOrder);
}

TEST_F(ModuleManagerTest, InsertionAnswersMapToTheirStatuses)
{
    const struct {
        const char *Name;
        std::vector<int> Errors;
        NTSTATUS Reason;
        std::vector<UCHAR> Seeds;
    } cases[] = {
        {"pinned already loaded", {EEXIST}, STATUS_SUCCESS, kInsertOrder},
        {"kal already loaded", {0, EEXIST}, STATUS_OBJECT_NAME_EXISTS, {0x00, 0x30}},
        {"containment already loaded", {0, 0, EEXIST}, STATUS_OBJECT_NAME_EXISTS, {0x00, 0x30, 0x20}},
        {"no key after both tails", {ENOKEY, ENOKEY}, STATUS_KEY_DELETED, {0x00, 0x00}},
        {"refused after both tails", {EPERM, EPERM}, STATUS_PRIVILEGE_NOT_HELD, {0x00, 0x00}},
        {"rejected after both tails", {EKEYREJECTED, EKEYREJECTED}, STATUS_INVALID_SIGNATURE, {0x00, 0x00}},
        {"refused, then no key", {EPERM, ENOKEY}, STATUS_KEY_DELETED, {0x00, 0x00}},
        {"serviceable fails", {0, 0, 0, EINVAL}, STATUS_DRIVER_UNABLE_TO_LOAD, kInsertOrder},
    };
    for (const auto &row : cases) {
        m_Script = ModuleScript{row.Errors};
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->Reason(), row.Reason) << row.Name;
        EXPECT_EQ(manager->InRfm(), NT_SUCCESS(row.Reason) ? 0u : 1u) << row.Name;
        EXPECT_EQ(Seeds(), row.Seeds) << row.Name;
        m_Manager->Release();
        m_Manager = nullptr;
    }
}

TEST_F(ModuleManagerTest, ARejectedFirstSignatureIsRetriedWithTheSecond)
{
    m_Script.InsertErrors = {EKEYREJECTED};
    TraceCapture trace;
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u);
    ASSERT_EQ(m_Script.Inserts.size(), 5u);
    EXPECT_EQ(m_Script.Inserts[1].Bytes.size(), kImageSize + 20);
    EXPECT_EQ(m_Script.Inserts[1].Bytes.back(), 0xB0);
    const std::string text = trace.Text();
    const size_t first = text.find("Couldn't insert module");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Couldn't insert module", first + 1), std::string::npos);
}

TEST_F(ModuleManagerTest, ContainmentIsKeptWhileContainedAndRestoredOtherwise)
{
    // Contained: the containment module stays and its EEXIST is fine.
    m_Procfs.Set("sarnel_nf_netcontain/networkcontained", "1");
    m_Script.InsertErrors = {0, 0, EEXIST};
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u);
    EXPECT_EQ(Seeds(), kInsertOrder);
    EXPECT_EQ(m_Script.Removed, (std::vector<std::string>{"sarnel_lsm_serviceable", "sarnel_kal"}));
    EXPECT_TRUE(m_Procfs.Writes("sarnel_nf_netcontain/rules").empty());
    m_Manager->Release();
    m_Manager = nullptr;

    // Not contained with saved rules: the saved image goes back and the host
    // is contained again.
    NfreIpRule rule{};
    rule.Family = 2;
    std::vector<UCHAR> image(8 + sizeof(rule));
    const ULONG header[2] = {1, 1};
    memcpy(image.data(), header, sizeof(header));
    memcpy(image.data() + 8, &rule, sizeof(rule));
    ASSERT_EQ(SaveNetworkContainmentRuleStore(image.data(), static_cast<ULONG>(image.size())), STATUS_SUCCESS);
    m_Procfs.Set("sarnel_nf_netcontain/networkcontained", "0");
    m_Script = ModuleScript{};
    manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u);
    EXPECT_EQ(m_Procfs.Writes("sarnel_nf_netcontain/rules"),
              std::vector<std::string>{std::string(image.begin(), image.end())});
    EXPECT_EQ(m_Procfs.Get("sarnel_nf_netcontain/networkcontained"), "1");
}

TEST_F(ModuleManagerTest, EveryBuildsPinnedModuleRunsDownBeforeTheLoad)
{
    // This build's module enabled by an earlier run, another build's enabled
    // and a third one's disabled already.
    m_Procfs.Set(KMOD_PINNED_ENABLE_FILE, "3");
    m_Procfs.AddPinnedModule("sarnel_lsm_pinned_18800", "3");
    m_Procfs.AddPinnedModule("sarnel_lsm_pinned_18700", "0");
    TraceCapture trace;
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 0u) << trace.Text();
    const std::string down("0\0", 2);
    const std::string up("1\0", 2);
    EXPECT_EQ(m_Procfs.Writes("sarnel_lsm_pinned_18800/enable"), std::vector<std::string>{down});
    EXPECT_TRUE(m_Procfs.Writes("sarnel_lsm_pinned_18700/enable").empty());
    // Run down first, enabled again after the insertions.
    EXPECT_EQ(m_Procfs.Writes(KMOD_PINNED_ENABLE_FILE), (std::vector<std::string>{down, up}));
    EXPECT_EQ(m_Procfs.Get(KMOD_PINNED_ENABLE_FILE), "3");
    EXPECT_TRUE(trace.Contains("Waiting for pinned module rundown"));
    EXPECT_TRUE(trace.Contains("Pinned module already disabled"));
    EXPECT_EQ(Seeds(), kInsertOrder);
}

TEST_F(ModuleManagerTest, TheStopRunsThisBuildsPinnedModuleDownAndKeepsAContainedHostsModule)
{
    const struct {
        const char *State;
        std::vector<std::string> Removed;
    } cases[] = {
        {"0", {KMOD_NETCONTAIN_MODULE, KMOD_SERVICEABLE_MODULE, KMOD_KAL_MODULE}},
        {"1", {KMOD_SERVICEABLE_MODULE, KMOD_KAL_MODULE}},
    };
    for (const auto &row : cases) {
        m_Procfs.Set("sarnel_nf_netcontain/networkcontained", row.State);
        m_Procfs.AddPinnedModule("sarnel_lsm_pinned_18800", "3");
        m_Script = ModuleScript{{0, 0, EEXIST}};
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(manager->InRfm(), 0u) << row.State;
        const size_t otherWrites = m_Procfs.Writes("sarnel_lsm_pinned_18800/enable").size();
        m_Script.Removed.clear();
        m_Manager->Release();
        m_Manager = nullptr;
        EXPECT_EQ(m_Script.Removed, row.Removed) << row.State;
        EXPECT_EQ(m_Procfs.Get(KMOD_PINNED_ENABLE_FILE), "0") << row.State;
        EXPECT_EQ(m_Procfs.Writes(KMOD_PINNED_ENABLE_FILE).back(), std::string("0\0", 2));
        // Another build's pinned module is left to that build at the stop.
        EXPECT_EQ(m_Procfs.Writes("sarnel_lsm_pinned_18800/enable").size(), otherWrites) << row.State;
    }
}

TEST_F(ModuleManagerTest, AModuleThatCannotBeRemovedEndsTheLoadBeforeAnyInsertion)
{
    m_Script.DeleteErrors[KMOD_SERVICEABLE_MODULE] = EBUSY;
    TraceCapture trace;
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 1u);
    EXPECT_EQ(manager->Reason(), STATUS_DRIVER_FAILED_PRIOR_UNLOAD);
    EXPECT_TRUE(m_Script.Inserts.empty());
    // The kal module is not tried after the serviceable one failed.
    EXPECT_EQ(m_Script.Removed, (std::vector<std::string>{KMOD_NETCONTAIN_MODULE, KMOD_SERVICEABLE_MODULE}));
    EXPECT_TRUE(trace.Contains("to remove module sarnel_lsm_serviceable"));
    EXPECT_TRUE(trace.Contains("Failed to remove serviceable module"));
    EXPECT_TRUE(trace.Contains("Couldn't load kernel modules"));
}

// A new blocklist (channel 1039) asks for the eBPF build again only when the
// manager asked for it before; a refused switch is reported once more.
TEST_F(ModuleManagerTest, ANewBlocklistRetriesTheSwitchOnlyAfterOneWasAsked)
{
    ASSERT_EQ(BpfBlocklistInitialize(), STATUS_SUCCESS);
    const std::vector<UCHAR> &rules = BpfBlocklistBuiltInRules();
    auto count = [](const std::string &text, const std::string &what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++found;
        }
        return found;
    };
    {
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(manager->InRfm(), 0u);
        TraceCapture trace;
        manager->OnChannelData(nullptr, KMOD_BLOCKLIST_CHANNEL, rules.data(), rules.size());
        EXPECT_FALSE(manager->SwitchRequested());
        EXPECT_EQ(count(trace.Text(), "backend"), 0u) << trace.Text();
        m_Manager->Release();
        m_Manager = nullptr;
    }
    // Opted out while the back end is sticky: the start's switch is refused,
    // and the one after the new blocklist as well.
    SetCommandLine("quiet sarnel_disable");
    struct RunningBuild {
        SENSOR_BUILD Before = GetRunningSensorBuild();
        ~RunningBuild() { SetRunningSensorBuild(Before); }
    } restore;
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    ClearStickyBackend();
    TraceCapture trace;
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->StartManager(), STATUS_SUCCESS);
    EXPECT_TRUE(manager->SwitchRequested());
    EXPECT_EQ(count(trace.Text(), "Cannot switch to bpf backend because of --sticky"), 1u) << trace.Text();
    manager->OnChannelData(nullptr, KMOD_BLOCKLIST_CHANNEL, rules.data(), rules.size());
    EXPECT_EQ(count(trace.Text(), "Cannot switch to bpf backend because of --sticky"), 2u) << trace.Text();
    // A blocklist that does not validate moves nothing.
    const std::vector<UCHAR> shortFile(8, 0);
    manager->OnChannelData(nullptr, KMOD_BLOCKLIST_CHANNEL, shortFile.data(), shortFile.size());
    EXPECT_EQ(count(trace.Text(), "Cannot switch to bpf backend because of --sticky"), 2u) << trace.Text();
    BpfBlocklistUninitialize();
}

TEST_F(ModuleManagerTest, AfterAFailedLoadTheStartAnnouncesNothingAndAsksForTheEbpfBuild)
{
    m_Script.InsertErrors = {EINVAL};
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 1u);
    ASSERT_EQ(manager->StartManager(), STATUS_SUCCESS);
    EXPECT_TRUE(manager->SwitchRequested());
    EXPECT_EQ(GetPendingSensorBuild(), SENSOR_BUILD_BPF);
    EXPECT_EQ(m_Bus.Bus()->Count(), 0u);
}

TEST_F(ModuleManagerTest, AnExtensionDownloadReloadsOnlyInRfm)
{
    m_Script.InsertErrors = {0, EINVAL};
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->InRfm(), 1u);
    EXPECT_EQ(manager->Reason(), STATUS_DRIVER_UNABLE_TO_LOAD);

    m_Script = ModuleScript{};
    manager->OnKmaExtDownloadComplete(STATUS_SUCCESS);
    EXPECT_EQ(manager->InRfm(), 0u);
    EXPECT_EQ(Seeds(), kInsertOrder);
    EXPECT_EQ(m_Bus.Bus()->Ids(), std::vector<ULONG>{kmod_test::kModulesLoaded});

    TraceCapture trace;
    m_Script = ModuleScript{};
    manager->OnKmaExtDownloadComplete(STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("KernelModuleArchiveExtension downloaded when not in RFM"));
    EXPECT_TRUE(m_Script.Inserts.empty());
    EXPECT_EQ(m_Bus.Bus()->Count(), 1u);
}

// The zero-touch channel is followed only in RFM and ignored with a warning
// when the administrator opted out; the tags event sets the override and the
// module set.
TEST_F(ModuleManagerTest, TheZeroTouchChannelAndTheTagsFollowTheManagersState)
{
    qv::testing::ManifestEntry record;
    record.Module = KMOD_BUILD_NUMBER;
    record.CompletionEvent = 0x308005DF;
    record.TypeFlags = 8;
    record.Target = std::string("KernelModuleArchiveExt") + KMOD_BUILD_NUMBER;
    const std::vector<UCHAR> manifest = qv::testing::ManifestBuilder::Build({record});
    std::vector<UCHAR> content(20, 0);
    content.insert(content.end(), manifest.begin(), manifest.end());

    SetCommandLine("quiet sarnel_disable");
    {
        TraceCapture trace;
        KernelModuleManager *manager = Create();
        ASSERT_NE(manager, nullptr);
        manager->OnChannelData(nullptr, KMOD_ZTL_CHANNEL, content.data(), content.size());
        EXPECT_TRUE(trace.Contains("User disabled zero-touch update by disabling kernel module load or selecting "
                                   "the BPF backend"));
        EXPECT_FALSE(ZtlModuleFiles::HasDownloadData(manager->Ztl()->Archive()));
        m_Manager->Release();
        m_Manager = nullptr;
    }

    // A failed load: RFM, and the extension's description is kept.
    SetCommandLine("quiet");
    m_Script = ModuleScript{{EINVAL}};
    KernelModuleManager *manager = Create();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->InRfm(), 1u);
    manager->OnChannelData(nullptr, KMOD_ZTL_CHANNEL, content.data(), content.size());
    const LfoDownloadData archive = manager->Ztl()->Archive();
    ASSERT_TRUE(ZtlModuleFiles::HasDownloadData(archive));
    EXPECT_EQ(archive.CompletionEvent, 0x308005DFu);

    // The override follows tag 0x8F5 (and the setting, unset here).
    void *object = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(m_Bus.Context(), CLID_TagSet, IID_ITagSet, &object), STATUS_SUCCESS);
    auto *set = static_cast<ITagSet *>(object);
    for (const bool tagged : {true, false}) {
        ASSERT_EQ(set->Clear(), STATUS_SUCCESS);
        const ULONG64 *tags[] = {MakeTagRef(&KMOD_TAG_OVERRIDE), MakeTagRef(&KMOD_TAG_MODULE_SET_B)};
        ASSERT_EQ(set->PopulateByArray(tags, tagged ? 2 : 0), STATUS_SUCCESS);
        ITagCollection *collection = nullptr;
        ASSERT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        manager->OnTagsEvent(nullptr, collection);
        EXPECT_EQ(manager->Override(), tagged);
        // The module set changed with the tags: asked again, nothing changes.
        EXPECT_FALSE(manager->Ztl()->SetModuleFlag(tagged));
        collection->Release();
    }
    set->Release();
}

} // namespace
