// The BPF loader component: creation by class id as a process singleton, its
// interface table, the operations that need no loaded object, the load
// sequence's state rules, and (as root) the whole sequence on this kernel.

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/iterators/bpf_iterator.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/loader/loader_classes.h"
#include "bpf/loader/map_sizing.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/programs/libbpf_init.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/skeleton.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "health/telemetry.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/thread_groups.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/sfm_manager.h"

// This program's class table: core's own and the loader's rows.
constexpr auto kTestClassRows = JoinClassRows(CoreClassRows, LoaderClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::ProgramContext;
using qv::testing::TempRoot;

constexpr ULONG kPlainNewTag = 1662; // "Rnew"

// Counts the re-execution requests the loader makes.
class CountingSfmManager final : public SfmManager {
public:
    void RequestSfmForTrampolines() override { ++Trampolines; }
    void RequestSfmForLoaderState() override { ++LoaderState; }
    std::atomic<int> Trampolines{0};
    std::atomic<int> LoaderState{0};
};

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary product root, the component model with the passive queue and
// the loader enabled, and the re-execution requests counted.
class BpfLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_PreviousSfm = BpfLoader::SetSfmManagerOverride(&m_Sfm);
    }
    void TearDown() override
    {
        ReleaseLoader();
        BpfLoader::SetSfmManagerOverride(m_PreviousSfm);
    }

    NTSTATUS CreateLoader(IBpfLoader **loader)
    {
        return m_Program.Create(CLID_BpfLoader, IID_IBpfLoader, reinterpret_cast<void **>(loader));
    }
    // The loader of this test, made on first use.
    BpfLoader *Loader()
    {
        if (m_Loader == nullptr) {
            EXPECT_EQ(CreateLoader(&m_Loader), STATUS_SUCCESS);
        }
        return dynamic_cast<BpfLoader *>(m_Loader);
    }
    void ReleaseLoader() { ReleaseInterface(m_Loader); }

    // Live pool blocks per tag, to compare before creation and after release.
    std::vector<LONG64> LiveBlocks() const
    {
        std::vector<LONG64> live(QV_POOL_TAG_COUNT);
        for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
            live[tag] = m_Pool.Objects(tag);
        }
        return live;
    }

    qv::testing::PoolCounters m_Pool;
    TempRoot m_Root;
    qv::testing::InstalledService<ITelemetryServices> m_Telemetry{QvInstallTelemetryServices, GetTelemetryServices()};
    ProgramContext m_Program{{CLID_WorkQueuePassive, CLID_BpfLoader}};
    CountingSfmManager m_Sfm;
    SfmManager *m_PreviousSfm = nullptr;
    IBpfLoader *m_Loader = nullptr;
};

TEST_F(BpfLoaderTest, OneInstancePerProcessWithItsCountsAndLog)
{
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    const ULONG before = m_Loader->GetRefCount();
    IBpfLoader *second = nullptr;
    ASSERT_EQ(CreateLoader(&second), STATUS_SUCCESS);
    EXPECT_EQ(second, m_Loader);
    EXPECT_EQ(m_Loader->GetRefCount(), before + 1);
    second->Release();

    // An object whose skeleton is open refuses a second Initialize.
    EXPECT_EQ(loader->Initialize(), STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(loader->GetLoaderState(), BpfLoaderCreated);
    EXPECT_EQ(loader->GetPeriodicPeriodMs(), 5000u);
    EXPECT_EQ(loader->GetCpuCount(), ReadCpuPresentCount());
    EXPECT_EQ(loader->GetRingCount(), std::min<ULONG>(static_cast<ULONG>(ReadCpuPresentCount()), 24));
    EXPECT_GE(loader->GetRingSize(), 0x400000u);
    ASSERT_NE(loader->GetSkeleton(), nullptr);

    // The libbpf log under the product's log root, owner-only.
    const std::string log = (m_Root.Path() / "log" / "sarnel-libbpf.log").string();
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A log left by an earlier process is emptied and made owner-only again.
TEST_F(BpfLoaderTest, AnEarlierLibbpfLogIsTruncatedAndOwnerOnly)
{
    const std::string log = (m_Root.Path() / "log" / "sarnel-libbpf.log").string();
    std::ofstream(log) << "an earlier process's messages\n";
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    ASSERT_NE(Loader(), nullptr);
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(log).find("an earlier process"), std::string::npos);
}

TEST_F(BpfLoaderTest, AnswersItsInterfaceIds)
{
    ASSERT_NE(Loader(), nullptr);
    const struct {
        ULONG Id;
        NTSTATUS Status;
    } cases[] = {
        {IID_IObject, STATUS_SUCCESS},         {IID_ISingletonComponent, STATUS_SUCCESS},
        {IID_IBpfLoader, STATUS_SUCCESS},      {IID_IBpfMaps, STATUS_SUCCESS},
        {IID_ITelemetryController, STATUS_SUCCESS}, {1004, STATUS_NOINTERFACE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Id);
        void *view = reinterpret_cast<void *>(1);
        EXPECT_EQ(m_Loader->QueryInterface(c.Id, &view), c.Status);
        if (c.Id == IID_ITelemetryController) {
            ASSERT_NE(view, nullptr);
            static_cast<ITelemetryComponent *>(view)->Release();
        } else if (NT_SUCCESS(c.Status)) {
            ASSERT_NE(view, nullptr);
            static_cast<IObject *>(Loader())->Release();
        } else {
            EXPECT_EQ(view, nullptr);
        }
    }
}

// The telemetry view is the controller "BPF"; user-mode drops counted by
// kind are read back from its "UM Messages Dropped" array.
TEST_F(BpfLoaderTest, TelemetryViewCarriesTheUserModeDrops)
{
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    void *view = nullptr;
    ASSERT_EQ(m_Loader->QueryInterface(IID_ITelemetryController, &view), STATUS_SUCCESS);
    auto *controller = static_cast<TelemetryController *>(static_cast<ITelemetryComponent *>(view));
    EXPECT_EQ(controller, loader->GetTelemetry().Controller());

    m_Loader->CountUmMessageDropped(SARNEL_MSG_EXIT);
    m_Loader->CountUmMessageDropped(SARNEL_MSG_EXIT);
    m_Loader->CountUmMessageDropped(60); // no such kind: ignored
    LONG64 exits = -1;
    ULONG arrays = 0;
    CounterArrayList list;
    ASSERT_EQ(EnumerateCounterArrays(controller, &list), STATUS_SUCCESS);
    ITelemetryCounterArray *entry = nullptr;
    while (list.Next(&entry)) {
        ++arrays;
        const ReferencedUnicodeString *name = entry->GetName();
        if (std::u16string(name->m_String.Buffer, name->m_String.Length / 2) == u"UM Messages Dropped") {
            EXPECT_EQ(entry->GetCounterCount(), 60u);
            EXPECT_EQ(entry->GetCounter(SARNEL_MSG_EXIT, &exits, nullptr), STATUS_SUCCESS);
        }
    }
    if (entry != nullptr) {
        entry->Release();
    }
    EXPECT_EQ(arrays, 9u);
    EXPECT_EQ(exits, 2);
    controller->Release();
}

// Six g_config cells; an index past them is refused and nothing after the
// array changes.
TEST_F(BpfLoaderTest, SetBpfConfigValueKeepsToTheSixCells)
{
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    sarnel_bpf_bss *bss = loader->GetSkeleton()->bss;
    ASSERT_NE(bss, nullptr);
    bss->g_rundown_count = 0x5a5a5a5a;
    const struct {
        ULONG Index;
        NTSTATUS Status;
    } cases[] = {{0, STATUS_SUCCESS}, {2, STATUS_SUCCESS},          {5, STATUS_SUCCESS},
                 {6, STATUS_INVALID_PARAMETER}, {7, STATUS_INVALID_PARAMETER}, {0xFFFFFFFF, STATUS_INVALID_PARAMETER}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Index);
        EXPECT_EQ(m_Loader->SetBpfConfigValue(c.Index, 0x1000 + c.Index), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(bss->g_config.cells[c.Index], 0x1000u + c.Index);
        }
    }
    EXPECT_EQ(bss->g_rundown_count, 0x5a5a5a5au);
}

// What answers before any load, and the slots whose subsystem is not built.
TEST_F(BpfLoaderTest, OperationsWithoutALoadedObject)
{
    ASSERT_NE(Loader(), nullptr);
    IBpfLoader *l = m_Loader;
    const struct {
        const char *Name;
        NTSTATUS Actual;
        NTSTATUS Expected;
    } cases[] = {
        {"StartRingBuffers", l->StartRingBuffers([](ULONG, void *, const void *, ULONG64) { return 0; }, nullptr),
         STATUS_INVALID_HANDLE},
        {"CheckRingbufSeqno", l->CheckRingbufSeqno(0, 1), STATUS_INVALID_HANDLE},
        {"RegisterDroppedExitHandler",
         l->RegisterDroppedExitHandler([](const DroppedExitRecord *, void *) { return STATUS_SUCCESS; }, this),
         STATUS_INVALID_HANDLE},
        {"TriggerRundown without a callback", l->TriggerRundown(nullptr, nullptr), STATUS_INVALID_PARAMETER},
        // Before attach is prepared an update changes the states only.
        {"UpdateFeatureState", l->UpdateFeatureState(1, "cf_containers_support", 1), STATUS_SUCCESS},
        {"SetUprobeCoreFeatureState", l->SetUprobeCoreFeatureState(true), STATUS_SUCCESS},
        {"LoadAndAttachAllBpfPrograms", l->LoadAndAttachAllBpfPrograms(), STATUS_SUCCESS},
        {"SyncBpfProgramsWithFeatures", l->SyncBpfProgramsWithFeatures(), STATUS_SUCCESS},
        {"RunConntrackRundown", l->RunConntrackRundown(), STATUS_INVALID_HANDLE},
        {"RunUprobeRundown", l->RunUprobeRundown(), STATUS_SUCCESS},
        {"RunSocketRundown", l->RunSocketRundown(), STATUS_SUCCESS},
        {"LoadProgram unknown", l->LoadProgram("no_such_program"), STATUS_INTERNAL_ERROR},
        {"UnloadProgram unknown", l->UnloadProgram("no_such_program"), STATUS_INTERNAL_ERROR},
        {"LoadProgram not dynamic", l->LoadProgram("def_sys_enter_raw_tp_9001"), STATUS_INTERNAL_ERROR},
        {"UnloadProgram not loaded", l->UnloadProgram("def_sys_enter_raw_tp_9001"), STATUS_ALREADY_COMMITTED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.Actual, c.Expected) << c.Name;
    }
    int fd = 0;
    EXPECT_EQ(l->GetProgramFd("no_such_program", &fd), STATUS_NOT_FOUND);
    EXPECT_EQ(l->GetProgramFd("def_sys_enter_raw_tp_9001", &fd), STATUS_SUCCESS);
    EXPECT_LT(fd, 0);
    EXPECT_FALSE(l->IsFeatureEnabled(0));
    EXPECT_TRUE(l->IsFeatureEnabled(1));
    EXPECT_TRUE(l->IsFeatureEnabled(BPF_FEATURE_UPROBE_CORE));
    EXPECT_FALSE(l->IsFeatureEnabled(48));
    int inodeInfo = 0;
    EXPECT_EQ(l->GetProgramFd("uprobe_core_inode_info", &inodeInfo), STATUS_SUCCESS);
    EXPECT_LT(inodeInfo, 0) << "no program follows the states before attach";

    // While keep-all is set an unload changes nothing and succeeds.
    EXPECT_FALSE(l->IsKeepAllProgramsLoaded());
    l->SetKeepAllProgramsLoaded();
    EXPECT_TRUE(l->IsKeepAllProgramsLoaded());
    EXPECT_EQ(l->UnloadProgram("no_such_program"), STATUS_SUCCESS);
    l->ClearKeepAllProgramsLoaded();
    EXPECT_FALSE(l->IsKeepAllProgramsLoaded());
}

TEST_F(BpfLoaderTest, OneDroppedContainerStopHandler)
{
    ASSERT_NE(Loader(), nullptr);
    auto handler = [](const void *, void *) { return STATUS_SUCCESS; };
    int context = 0;
    EXPECT_EQ(m_Loader->RegisterDroppedContainerStopHandler(nullptr, &context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Loader->RegisterDroppedContainerStopHandler(handler, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Loader->RegisterDroppedContainerStopHandler(handler, &context), STATUS_SUCCESS);
    EXPECT_EQ(m_Loader->RegisterDroppedContainerStopHandler(handler, &context), STATUS_PROCESS_OBJECT_EXISTS);
    m_Loader->UnregisterDroppedContainerStopHandler();
    EXPECT_EQ(m_Loader->RegisterDroppedContainerStopHandler(handler, &context), STATUS_SUCCESS);
}

// PrepareForLoad sets the state before anything else, so even a failed
// first attempt makes the second one a refusal with one re-execute request.
TEST_F(BpfLoaderTest, SecondPrepareForLoadAsksForOneReexecution)
{
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    (void)m_Loader->PrepareForLoad();
    EXPECT_EQ(loader->GetLoaderState(), BpfLoaderPrepared);
    EXPECT_EQ(m_Sfm.LoaderState.load(), 0);
    EXPECT_EQ(m_Loader->PrepareForLoad(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(m_Sfm.LoaderState.load(), 1);
    EXPECT_EQ(m_Sfm.Trampolines.load(), 0);
    EXPECT_EQ(loader->GetLoaderState(), BpfLoaderPrepared);
}

// The maps the loader sizes get what the shared sizing table gives over this
// host's CPUs, memory and kernel BTF, the figures bench/bpf_map_memory prints.
TEST_F(BpfLoaderTest, PrepareForLoadSizesTheMapsByTheSizingTable)
{
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    // Without root only the template maps after the sizing fail.
    (void)m_Loader->PrepareForLoad();
    const sarnel_bpf *skeleton = loader->GetSkeleton();
    ASSERT_NE(skeleton, nullptr);

    const ULONG64 cpus = ReadCpuPresentCount();
    const ULONG64 memory = ReadTotalMemory();
    const ULONG ringSize = ComputeHostRingbufSize(RingCountForCpus(cpus), memory);
    btf *kernelBtf = btf__load_vmlinux_btf();
    const ObjectSizingInputs inputs = ComputeObjectSizingInputs(*skeleton, kernelBtf, cpus, memory, ringSize);
    btf__free(kernelBtf);
    EXPECT_EQ(inputs.RingCount, loader->GetRingCount());
    EXPECT_EQ(inputs.RingSize, loader->GetRingSize());

    ObjectMapSize sizes[OBJECT_SIZED_MAP_COUNT];
    ComputeObjectMapSizes(*skeleton, inputs, sizes);
    for (const ObjectMapSize &size : sizes) {
        ASSERT_NE(size.Map, nullptr);
        if (size.Entries != 0) {
            EXPECT_EQ(bpf_map__max_entries(size.Map), size.Entries) << bpf_map__name(size.Map);
        }
    }
}

TEST(BpfLoaderCreationTest, FailsWithoutTheWorkQueueClass)
{
    TempRoot root;
    qv::testing::InstalledService<ITelemetryServices> telemetry(QvInstallTelemetryServices, GetTelemetryServices());
    ProgramContext program({CLID_BpfLoader});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    void *object = nullptr;
    EXPECT_FALSE(NT_SUCCESS(program.Create(CLID_BpfLoader, IID_IBpfLoader, &object)));
    EXPECT_EQ(object, nullptr);
}

// ---- On this kernel, as root ------------------------------------------------

std::vector<__u32> ProgramIds(sarnel_bpf *skeleton)
{
    std::vector<__u32> ids;
    bpf_program *program = nullptr;
    bpf_object__for_each_program(program, skeleton->obj)
    {
        const int fd = bpf_program__fd(program);
        if (fd < 0) {
            continue;
        }
        bpf_prog_info info{};
        __u32 length = sizeof(info);
        if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
            ids.push_back(info.id);
        }
    }
    return ids;
}

size_t AttachedLinks(sarnel_bpf *skeleton)
{
    size_t count = 0;
    bpf_object_skeleton *s = skeleton->skeleton;
    for (int i = 0; i < s->prog_cnt; ++i) {
        if (s->progs[i].link != nullptr && *s->progs[i].link != nullptr) {
            ++count;
        }
    }
    return count;
}

// The kernel id of a loaded program by name (dynamic ones included), 0
// when it is not loaded.
__u32 ProgramId(IBpfLoader *loader, const char *name)
{
    int fd = -1;
    if (!NT_SUCCESS(loader->GetProgramFd(name, &fd)) || fd < 0) {
        return 0;
    }
    bpf_prog_info info{};
    __u32 length = sizeof(info);
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

// Puts one zeroed element into a map user space may write; false when the
// map refuses (read-only from user space).
bool PutOneElement(bpf_map *map)
{
    std::vector<unsigned char> key(bpf_map__key_size(map), 0x5a);
    std::vector<unsigned char> value(bpf_map__value_size(map) * 256, 0);
    return bpf_map_update_elem(bpf_map__fd(map), key.data(), value.data(), BPF_ANY) == 0;
}

// Whether the element PutOneElement made is still there. Other processes'
// syscalls fill these maps while the programs run, so a count would race.
bool HasPutElement(bpf_map *map)
{
    std::vector<unsigned char> key(bpf_map__key_size(map), 0x5a);
    std::vector<unsigned char> value(bpf_map__value_size(map) * 256, 0);
    return bpf_map_lookup_elem(bpf_map__fd(map), key.data(), value.data()) == 0;
}

// Whether program id left the kernel. The kernel frees a program after a
// grace period once its links and descriptors are gone, which a loaded host
// (a whole test suite beside it) stretched past 2 s.
bool ProgramGone(__u32 id)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const int left = bpf_prog_get_fd_by_id(id);
        if (left < 0) {
            return true;
        }
        close(left);
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(BpfLoaderTest, KernelWholeSequenceAndTeardown)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    // A first instance made and released: the class's instance slot and
    // other process-wide first-use state exist before the baseline.
    ASSERT_EQ(CreateLoader(&m_Loader), STATUS_SUCCESS);
    ReleaseLoader();
    const std::vector<LONG64> baseline = LiveBlocks();
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(m_Loader->PrepareForLoad(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->Load(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->PrepareForAttach(), STATUS_SUCCESS);
    EXPECT_TRUE(loader->IsAttachPrepared());
    ASSERT_EQ(m_Loader->Attach(), STATUS_SUCCESS);
    EXPECT_EQ(loader->GetLoaderState(), BpfLoaderAttached);
    EXPECT_EQ(m_Sfm.Trampolines.load(), 0);

    sarnel_bpf *skeleton = loader->GetSkeleton();
    const ULONG rings = std::min<ULONG>(static_cast<ULONG>(ReadCpuPresentCount()), 24);
    EXPECT_EQ(loader->GetRingCount(), rings);
    EXPECT_EQ(bpf_map__max_entries(skeleton->maps.ringbuf_array), rings);
    EXPECT_EQ(bpf_map__max_entries(skeleton->maps.lu_sorted_ringbuf), rings + 1);
    EXPECT_EQ(bpf_map__max_entries(skeleton->maps.alloc_per_cpu_queues), ReadCpuPresentCount());
    EXPECT_EQ(skeleton->rodata->g_const_config.ringbuf_count, rings);
    EXPECT_EQ(skeleton->rodata->g_const_config.tgid_excluded, getpid());
    EXPECT_GT(AttachedLinks(skeleton), 0u);

    // Attach switched "def" on and moved the states into the object.
    EXPECT_TRUE(m_Loader->IsFeatureEnabled(BPF_FEATURE_DEF));
    EXPECT_EQ(skeleton->bss->g_features.def_enabled, 1);
    EXPECT_EQ(skeleton->bss->g_features.net_enabled, 0);

    // The tries written before attach, looked up as the programs do.
    {
        ce_trie_key engine{};
        engine.prefixlen = 24 * 8;
        std::memcpy(engine.data, "cri-containerd-0123456789", 24);
        ce_trie_value engineValue{};
        ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton->maps.container_engine_prefix_trie), &engine, &engineValue),
                  0);
        EXPECT_EQ(engineValue.len, 15u);
        pod_trie_key pod{};
        pod.prefixlen = 24 * 8;
        std::memcpy(pod.data, "kubepods-pod12345", 17);
        pod_trie_value podValue{};
        ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton->maps.k8s_pod_prefix_trie), &pod, &podValue), 0);
        EXPECT_EQ(podValue.len, 12u);
        env_var_lpm_key env{};
        env.prefix_len_bits = 64 * 8;
        std::memcpy(env.data, "LD_PRELOAD=/tmp/x.so", 20);
        __u64 envValue = 0;
        ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(skeleton->maps.env_vars_critical), &env, &envValue), 0);
        EXPECT_EQ(envValue, 1036u);
    }

    // The iterators this kernel allows exist; the map-element ones do not
    // (their programs are declared only), and their rundowns say so.
    EXPECT_NE(loader->GetIterator(BpfLoader::IteratorVma), nullptr);
    EXPECT_NE(loader->GetIterator(BpfLoader::IteratorShlib), nullptr);
    EXPECT_NE(loader->GetIterator(BpfLoader::IteratorPi), nullptr);
    EXPECT_NE(loader->GetIterator(BpfLoader::IteratorUprobeRundown), nullptr);
    EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorUdp), nullptr);
    EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorConntrack), nullptr);
    EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorSocket), nullptr);
    EXPECT_EQ(m_Loader->RunConntrackRundown(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Loader->RunSocketRundown(), STATUS_SUCCESS);
    {
        const __u64 before = skeleton->bss->g_telemetry.sent[SARNEL_MSG_RUNDOWN_TGID] +
                             skeleton->bss->g_telemetry.drops[SARNEL_MSG_RUNDOWN_TGID];
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(m_Loader->RunUprobeRundown(), STATUS_SUCCESS);
        EXPECT_FALSE(trace.Contains("failed uprobe rundown iterator")) << trace.Text();
        EXPECT_GT(skeleton->bss->g_telemetry.sent[SARNEL_MSG_RUNDOWN_TGID] +
                      skeleton->bss->g_telemetry.drops[SARNEL_MSG_RUNDOWN_TGID],
                  before)
            << "one RUNDOWN_TGID per thread group";
    }

    // An on-demand program follows its feature: uprobe_core_inode_info is
    // loaded (not attached) with uprobe_core and unloaded without it.
    std::vector<__u32> dynamicIds;
    {
        EXPECT_EQ(ProgramId(m_Loader, "uprobe_core_inode_info"), 0u);
        ASSERT_EQ(m_Loader->SetUprobeCoreFeatureState(true), STATUS_SUCCESS);
        const __u32 id = ProgramId(m_Loader, "uprobe_core_inode_info");
        EXPECT_NE(id, 0u);
        EXPECT_EQ(skeleton->bss->g_features.uprobe_core_enabled, 1);
        ASSERT_EQ(m_Loader->SetUprobeCoreFeatureState(false), STATUS_SUCCESS);
        EXPECT_EQ(ProgramId(m_Loader, "uprobe_core_inode_info"), 0u);
        EXPECT_TRUE(ProgramGone(id));
        // Loaded again for the teardown to unload.
        ASSERT_EQ(m_Loader->SetUprobeCoreFeatureState(true), STATUS_SUCCESS);
        dynamicIds.push_back(ProgramId(m_Loader, "uprobe_core_inode_info"));
    }

    // mem_vma on, off and on: its programs come and go, the vma iterator
    // runs each time it comes on and not while it stays on.
    {
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_MEM_VMA, "mem_vma", 1), STATUS_SUCCESS) << trace.Text();
        EXPECT_NE(ProgramId(m_Loader, "mem_vma_task_iter_477"), 0u);
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_MEM_VMA, "mem_vma", 0), STATUS_SUCCESS);
        EXPECT_EQ(ProgramId(m_Loader, "mem_vma_task_iter_477"), 0u);
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_MEM_VMA, "mem_vma", 1), STATUS_SUCCESS);
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_MEM_VMA, "mem_vma", 1), STATUS_SUCCESS);
        dynamicIds.push_back(ProgramId(m_Loader, "mem_vma_task_iter_477"));
        EXPECT_NE(dynamicIds.back(), 0u);
        EXPECT_FALSE(trace.Contains("Failed")) << trace.Text();
        EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorVma)->Run(), STATUS_SUCCESS);
    }

    // Context maps emptied when their feature comes back: fs_open with all
    // file-system features off empties fs_args_map; fs_write empties the
    // write-tracking maps even with fs on.
    {
        ASSERT_TRUE(PutOneElement(skeleton->maps.fs_args_map));
        ASSERT_EQ(m_Loader->UpdateFeatureState(10, "fs_open", 1), STATUS_SUCCESS);
        EXPECT_FALSE(HasPutElement(skeleton->maps.fs_args_map));
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_FS, "fs", 1), STATUS_SUCCESS);
        ASSERT_TRUE(PutOneElement(skeleton->maps.file_written_context));
        ASSERT_TRUE(PutOneElement(skeleton->maps.handled_upid_write));
        ASSERT_TRUE(PutOneElement(skeleton->maps.fs_args_map));
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_FS_WRITE, "fs_write", 1), STATUS_SUCCESS);
        EXPECT_FALSE(trace.Contains("Failed to clear")) << trace.Text();
        EXPECT_FALSE(HasPutElement(skeleton->maps.file_written_context));
        EXPECT_FALSE(HasPutElement(skeleton->maps.handled_upid_write));
        EXPECT_TRUE(HasPutElement(skeleton->maps.fs_args_map)) << "fs is on: its arguments stay";
    }

    // Load all, then sync: with keep-all set nothing is unloaded, cleared
    // the programs no feature wants go.
    {
        m_Loader->SetKeepAllProgramsLoaded();
        ASSERT_EQ(m_Loader->LoadAndAttachAllBpfPrograms(), STATUS_SUCCESS);
        EXPECT_NE(ProgramId(m_Loader, "mem_shlib_task_iter_772"), 0u);
        EXPECT_EQ(ProgramId(m_Loader, "php_visibility_php_execute_script_uprobe"), 0u)
            << "a program without a feature stays out";
        ASSERT_EQ(m_Loader->SyncBpfProgramsWithFeatures(), STATUS_SUCCESS);
        EXPECT_NE(ProgramId(m_Loader, "mem_shlib_task_iter_772"), 0u);
        m_Loader->ClearKeepAllProgramsLoaded();
        ASSERT_EQ(m_Loader->SyncBpfProgramsWithFeatures(), STATUS_SUCCESS);
        EXPECT_EQ(ProgramId(m_Loader, "mem_shlib_task_iter_772"), 0u);
        EXPECT_NE(ProgramId(m_Loader, "mem_vma_task_iter_477"), 0u) << "mem_vma is still on";
    }

    // The periodic work: counters and the clock offset.
    {
        loader->PeriodicWork();
        struct timespec real {}, boot {};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_BOOTTIME, &boot);
        const double offset = static_cast<double>((real.tv_sec - boot.tv_sec) * 1000000000LL +
                                                  (real.tv_nsec - boot.tv_nsec));
        EXPECT_NEAR(static_cast<double>(__atomic_load_n(&skeleton->bss->g_config.cells[0], __ATOMIC_RELAXED)),
                    offset, 5e6);
    }

    // The process rundown counts about as many thread groups as /proc lists
    // (the task iterator does not visit pid 1; others come and go).
    struct Rundown {
        std::atomic<int> Calls{0};
        std::atomic<ULONG> Count{0};
    } rundown;
    qv::testing::ThreadGroupWindow window;
    ASSERT_EQ(m_Loader->TriggerRundown(&rundown,
                                       [](void *context, ULONG count) {
                                           auto *r = static_cast<Rundown *>(context);
                                           r->Count.store(count);
                                           r->Calls.fetch_add(1);
                                       }),
              STATUS_SUCCESS);
    for (int i = 0; i < 500 && rundown.Calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rundown.Calls.load(), 1);
    window.Close();
    EXPECT_TRUE(window.Holds(rundown.Count.load())) << window.Describe(rundown.Count.load());

    std::atomic<ULONG64> records{0};
    auto handler = [](ULONG, void *context, const void *, ULONG64) {
        static_cast<std::atomic<ULONG64> *>(context)->fetch_add(1);
        return 0;
    };
    ASSERT_EQ(m_Loader->StartRingBuffers(handler, &records), STATUS_SUCCESS);
    // One poll thread per ring plus the error ring's.
    EXPECT_EQ(loader->GetPollerCount(), rings + 1);
    EXPECT_EQ(m_Loader->StartRingBuffers(handler, &records), STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(m_Loader->CheckRingbufSeqno(0, 5), STATUS_SUCCESS);
    EXPECT_EQ(m_Loader->CheckRingbufSeqno(rings, 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Loader->RegisterDroppedExitHandler(
                  [](const DroppedExitRecord *, void *) { return STATUS_SUCCESS; }, this),
              STATUS_SUCCESS);

    // The counter refresh copies what the programs counted so far: after it
    // the arrays hold at least the values read before and at most those
    // read after (the programs keep counting meanwhile).
    {
        // The periodic work reads the cells meanwhile: an atomic store.
        __atomic_store_n(&skeleton->bss->g_telemetry.errors[40], 12345ull, __ATOMIC_RELAXED);
        const struct telemetry before = skeleton->bss->g_telemetry;
        loader->RefreshCounters();
        const struct telemetry after = skeleton->bss->g_telemetry;
        const BpfLoaderTelemetry &t = loader->GetTelemetry();
        for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
            SCOPED_TRACE(kind);
            EXPECT_GE(t.Get(BPF_COUNTER_MESSAGES_SENT, kind), static_cast<LONG64>(before.sent[kind]));
            EXPECT_LE(t.Get(BPF_COUNTER_MESSAGES_SENT, kind), static_cast<LONG64>(after.sent[kind]));
            EXPECT_GE(t.Get(BPF_COUNTER_MESSAGES_DROPPED, kind), static_cast<LONG64>(before.drops[kind]));
            EXPECT_LE(t.Get(BPF_COUNTER_MESSAGES_DROPPED, kind), static_cast<LONG64>(after.drops[kind]));
            EXPECT_GE(t.Get(BPF_COUNTER_MESSAGES_RATELIMITED, kind), static_cast<LONG64>(before.ratelimited[kind]));
            EXPECT_LE(t.Get(BPF_COUNTER_MESSAGES_RATELIMITED, kind), static_cast<LONG64>(after.ratelimited[kind]));
        }
        for (ULONG code = 0; code < BPF_ERR_MAX; ++code) {
            EXPECT_GE(t.Get(BPF_COUNTER_ERRORS, code), static_cast<LONG64>(before.errors[code]));
            EXPECT_LE(t.Get(BPF_COUNTER_ERRORS, code), static_cast<LONG64>(after.errors[code]));
        }
        for (ULONG counter = 0; counter < BPF_STATS_COUNTER_MAX; ++counter) {
            EXPECT_GE(t.Get(BPF_COUNTER_STATS, counter), static_cast<LONG64>(before.stats[counter]));
            EXPECT_LE(t.Get(BPF_COUNTER_STATS, counter), static_cast<LONG64>(after.stats[counter]));
        }
        // Error code 40 has no name and no program counts it.
        EXPECT_EQ(t.Get(BPF_COUNTER_ERRORS, 40), 12345);
    }

    // A loaded program, found by name.
    int fd = -1;
    EXPECT_EQ(m_Loader->GetProgramFd("def_sys_enter_raw_tp_9001", &fd), STATUS_SUCCESS);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(m_Loader->LoadProgram("def_sys_enter_raw_tp_9001"), STATUS_ALREADY_COMMITTED);

    // A dynamic uprobe program: loaded alone, attached to the C library's
    // setenv, detached and unloaded; keep-all holds it loaded.
    {
        const char *uprobe = "php_visibility_php_execute_script_uprobe";
        Dl_info libc{};
        ASSERT_NE(dladdr(reinterpret_cast<void *>(&setenv), &libc), 0);
        ASSERT_EQ(m_Loader->GetProgramFd(uprobe, &fd), STATUS_SUCCESS);
        EXPECT_LT(fd, 0);
        bpf_link *link = reinterpret_cast<bpf_link *>(1);
        {
            // Not loaded: EINVAL, reported.
            qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
            EXPECT_EQ(m_Loader->AttachUprobe(libc.dli_fname, "setenv", 0, uprobe, false, &link),
                      STATUS_INVALID_PARAMETER);
            EXPECT_EQ(link, nullptr);
            EXPECT_TRUE(trace.Contains("Failed to attach prog = php_visibility_php_execute_script_uprobe"))
                << trace.Text();
        }
        ASSERT_EQ(m_Loader->LoadProgram(uprobe), STATUS_SUCCESS);
        EXPECT_EQ(m_Loader->LoadProgram(uprobe), STATUS_ALREADY_COMMITTED);
        ASSERT_EQ(m_Loader->GetProgramFd(uprobe, &fd), STATUS_SUCCESS);
        EXPECT_GE(fd, 0);
        {
            // A missing binary: not found, and nothing logged.
            qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
            EXPECT_EQ(m_Loader->AttachUprobe("/nonexistent/sarnel-test-binary", "setenv", 0, uprobe, false, &link),
                      STATUS_NOT_FOUND);
            EXPECT_FALSE(trace.Contains("Failed to attach prog")) << trace.Text();
        }
        ASSERT_EQ(m_Loader->AttachUprobe(libc.dli_fname, "setenv", 0, uprobe, false, &link), STATUS_SUCCESS);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(setenv("SARNEL_LOADER_TEST", "1", 1), 0);
        EXPECT_EQ(m_Loader->DetachUprobe(link), 0);

        m_Loader->SetKeepAllProgramsLoaded();
        EXPECT_EQ(m_Loader->UnloadProgram(uprobe), STATUS_SUCCESS);
        ASSERT_EQ(m_Loader->GetProgramFd(uprobe, &fd), STATUS_SUCCESS);
        EXPECT_GE(fd, 0) << "unloaded while keep-all was set";
        m_Loader->ClearKeepAllProgramsLoaded();
        EXPECT_EQ(m_Loader->UnloadProgram(uprobe), STATUS_SUCCESS);
        ASSERT_EQ(m_Loader->GetProgramFd(uprobe, &fd), STATUS_SUCCESS);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(m_Loader->UnloadProgram(uprobe), STATUS_ALREADY_COMMITTED);
    }

    // After Attach a PrepareForLoad is refused too.
    EXPECT_EQ(m_Loader->PrepareForLoad(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(m_Sfm.LoaderState.load(), 1);

    // libbpf wrote its messages with the thread prefix (the text is gone
    // again before the pool blocks are compared).
    {
        const std::string log = (m_Root.Path() / "log" / "sarnel-libbpf.log").string();
        const std::string text = ReadText(log);
        EXPECT_EQ(text.rfind("[T", 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("] libbpf: "), std::string::npos);
        struct stat info {};
        ASSERT_EQ(stat(log.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    m_Loader->StopRingBuffers();
    EXPECT_EQ(loader->GetPollerCount(), 0u);

    {
        std::vector<__u32> ids = ProgramIds(skeleton);
        ASSERT_FALSE(ids.empty());
        // The on-demand programs loaded apart from the object go too.
        for (__u32 id : dynamicIds) {
            if (id != 0) {
                ids.push_back(id);
            }
        }
        ReleaseLoader();
        // Every program leaves the kernel once its links and descriptors are gone.
        for (__u32 id : ids) {
            EXPECT_TRUE(ProgramGone(id)) << "program " << id << " is still in the kernel";
        }
    }
    EXPECT_EQ(LibbpfLogFd(), -1);
    const std::vector<LONG64> after = LiveBlocks();
    for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
        // Plain new ("Rnew") is shared with libstdc++ and the test itself.
        if (tag == kPlainNewTag) {
            continue;
        }
        EXPECT_EQ(after[tag], baseline[tag]) << "pool tag index " << tag;
    }
}

// The map-element iterators (UDP connections, conntrack) exist only where
// the kernel loads iter/bpf_map_elem programs; elsewhere Attach goes on
// without them and their runs do nothing.
TEST_F(BpfLoaderTest, KernelMapElementIteratorsWhereTheKernelAllowsThem)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    BpfLoader *loader = Loader();
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(m_Loader->PrepareForLoad(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->Load(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->PrepareForAttach(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->Attach(), STATUS_SUCCESS);
    ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_NET_UDP, "net_udp", 1), STATUS_SUCCESS);
    if (loader->GetIterator(BpfLoader::IteratorUdp) == nullptr) {
        EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorConntrack), nullptr);
        EXPECT_EQ(loader->GetIterator(BpfLoader::IteratorSocket), nullptr);
        EXPECT_EQ(m_Loader->RunConntrackRundown(), STATUS_INVALID_HANDLE);
        EXPECT_EQ(m_Loader->RunSocketRundown(), STATUS_SUCCESS);
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        loader->PeriodicWork();
        EXPECT_FALSE(trace.Contains("UDP connections iterator")) << trace.Text();
        GTEST_SKIP() << "this kernel refuses iter/bpf_map_elem programs (EPERM), so the object declares the UDP "
                        "and conntrack iterators only: nothing to run";
    }
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    loader->PeriodicWork();
    EXPECT_FALSE(trace.Contains("Failed to run UDP connections iterator")) << trace.Text();
    EXPECT_EQ(m_Loader->RunConntrackRundown(), loader->GetIterator(BpfLoader::IteratorConntrack) != nullptr
                                                   ? STATUS_SUCCESS
                                                   : STATUS_INVALID_HANDLE);
}

} // namespace
