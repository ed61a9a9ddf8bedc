// StaticAnalysisActor with the real helper and stand-in layer (installed by
// links in a temporary product root, run without its sandbox) and a bus that
// records what the job threads throw: full answers, refusals and their error
// form, a digest mismatch, the rules package's load and use, the test sample
// and the run limit of a one-processor host; the FPM controller's start,
// timer states, package events and disabling tag; the helper's faults as the
// error manager receives them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "response/analysis/analysis_classes.h"
#include "response/analysis/analysis_helper.h"
#include "response/analysis/job_outputs.h"
#include "response/analysis/static_analysis_actor.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/temp_root.h"
#include "runtime/text/utf.h"
#include "tools/predict/standin/fpm_package.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kAnalysisActorTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_StaticAnalysisActor, CreateStaticAnalysisActor},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kAnalysisActorTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

namespace fs = std::filesystem;
using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000428 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sa 0x4000428
    field 4    Status                        type 3      wire 0
    field 44   RawProcessId                  type 1      wire 0
    field 46   Sha256Digest                  type 0x400F wire 2
    field 104  DirectoryPath                 type 0x2006 wire 2
    field 352  ChannelId                     type 3      wire 0
    field 2448 RawImageFileName              type 0x400F wire 2
    field 4135 ImageMountNamespace           type 1      wire 0
    field 5398 PackageIdentifier             type 0x2006 wire 2
    field 2211 StaticAnalysisFlags           type 3      wire 0
    field 2738 StaticAnalysisCarriedA        type 1      wire 0
    field 2795 StaticAnalysisCarriedB        type 1      wire 0
    field 738  PredictionFeatures            type 0x400F wire 2
    field 739  PredictionVerdict             type 12     wire 0
    field 733  PredictionModelVersion        type 3      wire 0
    field 749  PredictionDecision            type 1      wire 0
    field 1832 PredictionSizeAndStatus       type 1      wire 0
    field 2339 PredictionSecondClass         type 12     wire 0
    field 2340 PredictionSecondDecision      type 1      wire 0
    field 5579 FpmRulesVersion               type 3      wire 0
    field 5580 FpmProductionTags             type 0x8817 wire 1
    field 5581 FpmStagingTags                type 0x8817 wire 1
    field 5582 FpmProductionRuleIndex        type 3      wire 0
    field 5583 FpmStagingRuleIndex           type 3      wire 0
    field 5586 FpmProductionDisposition      type 12     wire 0
    field 4299 StaticIndicatorTags           type 0x8817 wire 1
    field 4301 StaticIndicatorVersion        type 11     wire 0
    field 6780 FpmTimerEnable                type 12     wire 0
    field 6781 FpmTimerInterval              type 1      wire 0
    field 7112 DownloadFailure               type 3      wire 0
    event 0x3080067F StaticAnalysisRequest {
        RawImageFileName optional StaticAnalysisFlags optional Sha256Digest optional RawProcessId optional
        ImageMountNamespace optional StaticAnalysisCarriedA optional StaticAnalysisCarriedB optional
    }
    event 0x34800680 StaticAnalysisResponse {
        Sha256Digest optional StaticAnalysisFlags StaticAnalysisCarriedA optional StaticAnalysisCarriedB optional
        PredictionVerdict optional PredictionSizeAndStatus optional PredictionFeatures optional
        PredictionModelVersion optional PredictionDecision optional PredictionSecondClass optional
        PredictionSecondDecision optional FpmRulesVersion optional FpmProductionDisposition optional
        FpmProductionRuleIndex optional FpmProductionTags optional FpmStagingRuleIndex optional
        FpmStagingTags optional StaticIndicatorTags optional StaticIndicatorVersion optional
    }
    event 0x30800C7F LoadRulesResponse { FpmRulesVersion }
    event 0x30800B94 PackageRequired { DirectoryPath PackageIdentifier }
    event 0x31000B95 PackageStatus { PackageIdentifier optional DirectoryPath optional Status DownloadFailure optional }
    event 0x30800C76 PackageManifestUpdated { ChannelId optional }
    event 0x30800F3E FpmTimer { }
    event 0x30800F3F FpmTimerRequest { FpmTimerEnable FpmTimerInterval }
    route StaticAnalysisRequest { node never { no { now sa } } }
)";

constexpr ULONG kRequest = 0x3080067F;
constexpr ULONG kPackageStatus = 0x31000B95;
constexpr ULONG kManifestUpdated = 0x30800C76;
constexpr ULONG kFpmTimer = 0x30800F3E;

std::string Sha256(const std::string &data)
{
    std::string digest(32, '\0');
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char *>(digest.data()), &size, EVP_sha256(),
               nullptr);
    return digest;
}

SIZED_BUFFER Buffer(const std::string &bytes)
{
    return SIZED_BUFFER{static_cast<ULONG>(bytes.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data()))};
}
SIZED_BUFFER Buffer(std::string &&) = delete;

// A recording bus the job threads may throw on while the test waits.
class WaitingBus : public qv::testing::RecordingBus {
public:
    using RecordingBus::RecordingBus;
    void ThrowEvent(IEvent *event) override { Record(event, false); }
    void ThrowEventNow(IEvent *event) override { Record(event, true); }

    // The events of an id, once count of them have been thrown (10 s).
    std::vector<std::pair<IEvent *, bool>> WaitFor(ULONG eventId, size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        std::vector<std::pair<IEvent *, bool>> found;
        m_Changed.wait_for(lock, std::chrono::seconds(10), [&] {
            found.clear();
            for (const auto &entry : m_Events) {
                if (entry.first->GetEventId() == eventId) {
                    found.push_back(entry);
                }
            }
            return found.size() >= count;
        });
        return found;
    }
    ~WaitingBus()
    {
        for (const auto &entry : m_Events) {
            entry.first->Release();
        }
    }

private:
    void Record(IEvent *event, bool now)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Events.emplace_back(event, now);
        m_Changed.notify_all();
    }
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<std::pair<IEvent *, bool>> m_Events;
};

// The bus the actor finds as the active one.
IEventBus *g_ActiveBus = nullptr;
NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG, void **object)
{
    if (g_ActiveBus == nullptr) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    g_ActiveBus->AddRef();
    *object = g_ActiveBus;
    return STATUS_SUCCESS;
}

template <typename T>
T Field(IEvent *event, USHORT field)
{
    const void *value = event->GetFieldData(field);
    EXPECT_NE(value, nullptr) << "field " << field;
    return value != nullptr ? *static_cast<const T *>(value) : T{};
}

class StaticAnalysisActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        const fs::path opt = m_Root.Path() / "opt";
        fs::create_directories(opt);
        fs::create_symlink(fs::path(QV_FQPREDICT_DIR) / "sarnel-fqpredict", opt / "sarnel-fqpredict");
        fs::create_directories(m_Root.Path() / "files");
        QvSetProductRoots(opt.string(), (m_Root.Path() / "log").string(), (m_Root.Path() / "run").string());
        m_SavedSeams = GetStaticAnalysisSeams();
        GetStaticAnalysisSeams().Sandbox = false;
        g_ActiveBus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBusRoutine);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
        GetStaticAnalysisSeams() = m_SavedSeams;
        QvResetProductRoots();
    }
    void CreateActor(ULONG processors = 0)
    {
        GetStaticAnalysisSeams().ProcessorCount = processors;
        IObject *object = nullptr;
        ASSERT_EQ(CreateStaticAnalysisActor(m_Program.Context(), &object), STATUS_SUCCESS);
        m_Actor = dynamic_cast<StaticAnalysisActor *>(object);
        ASSERT_NE(m_Actor, nullptr);
    }
    std::string File(const std::string &name, const std::string &data)
    {
        const fs::path path = m_Root.Path() / "files" / name;
        std::ofstream(path, std::ios::binary) << data;
        return path.string();
    }
    void Deliver(IEvent *event)
    {
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        static_cast<IEventReceiver *>(m_Actor)->HandleEvent(&info, event, 0);
        event->Release();
    }
    template <typename... Fields>
    void DeliverFields(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        Deliver(event);
    }
    // A request for path with its digest (or another) and flags.
    void Request(const std::string &path, const std::string &digest, ULONG flags)
    {
        const std::string name = path + std::string(1, '\0');
        SIZED_BUFFER file = Buffer(name);
        SIZED_BUFFER hash = Buffer(digest);
        ULONG64 carried = 0x55;
        DeliverFields(kRequest, ULONG{2448}, &file, ULONG{46}, &hash, ULONG{2211}, &flags, ULONG{2738}, &carried);
    }
    size_t Thrown(ULONG eventId) { return m_Bus.WaitFor(eventId, 0).size(); }
    void LoadRules(ULONG version, const std::vector<FpmRule> &rules)
    {
        const std::vector<uint8_t> package = BuildFpmPackage(version, rules);
        const std::string path = File("rules.pkg", std::string(package.begin(), package.end()));
        const size_t before = Thrown(EVENT_SA_LOAD_RULES_RESPONSE);
        ASSERT_EQ(m_Actor->OpenRulesPackage(&m_Bus, path.c_str()), STATUS_SUCCESS);
        const auto loaded = m_Bus.WaitFor(EVENT_SA_LOAD_RULES_RESPONSE, before + 1);
        ASSERT_EQ(loaded.size(), before + 1);
        EXPECT_EQ(Field<ULONG>(loaded.back().first, 5579), version);
        ULONG known = 0;
        EXPECT_TRUE(m_Actor->LoadedRulesVersion(&known));
        EXPECT_EQ(known, version);
    }
    // A PackageStatus for a package name (none: no identifier), a status and
    // optionally the delivery-failure field.
    void PackageStatus(const char *name, ULONG status, const ULONG *failure = nullptr)
    {
        UNICODE_STRING identifier{};
        if (name != nullptr) {
            ASSERT_EQ(Utf8ToUnicodeStringBuffer(&identifier, name, static_cast<ULONG>(strlen(name))), STATUS_SUCCESS);
        }
        if (name == nullptr && failure == nullptr) {
            DeliverFields(kPackageStatus, ULONG{4}, &status);
        } else if (name == nullptr) {
            DeliverFields(kPackageStatus, ULONG{4}, &status, ULONG{7112}, failure);
        } else if (failure == nullptr) {
            DeliverFields(kPackageStatus, ULONG{5398}, &identifier, ULONG{4}, &status);
        } else {
            DeliverFields(kPackageStatus, ULONG{5398}, &identifier, ULONG{4}, &status, ULONG{7112}, failure);
        }
        RtlFreeUnicodeString(&identifier);
    }
    // The intervals of the timer requests thrown so far.
    std::vector<ULONG64> TimerIntervals()
    {
        std::vector<ULONG64> intervals;
        for (const auto &[event, now] : m_Bus.WaitFor(EVENT_SA_FPM_TIMER_REQUEST, 0)) {
            EXPECT_EQ(Field<UCHAR>(event, 6780), 1u);
            intervals.push_back(Field<ULONG64>(event, 6781));
        }
        return intervals;
    }
    ULONG LastLoadedVersion()
    {
        const auto loaded = m_Bus.WaitFor(EVENT_SA_LOAD_RULES_RESPONSE, 0);
        return loaded.empty() ? ~0u : Field<ULONG>(loaded.back().first, 5579);
    }
    // Installs a shell script as the helper.
    void ScriptHelper(const std::string &body)
    {
        const fs::path helper = m_Root.Path() / "opt" / "sarnel-fqpredict";
        fs::remove(helper);
        std::ofstream(helper) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(helper, fs::perms::owner_all);
    }
    IEvent *OneResponse(size_t index = 0)
    {
        const auto responses = m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, index + 1);
        EXPECT_GT(responses.size(), index);
        return responses.size() > index ? responses[index].first : nullptr;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_StaticAnalysisActor}};
    WaitingBus m_Bus{&m_Config.Sub()->Manifest};
    qv::testing::TempRoot m_Root;
    StaticAnalysisSeams m_SavedSeams;
    StaticAnalysisActor *m_Actor = nullptr;
};

TEST_F(StaticAnalysisActorTest, FullRunAnswersWithVerdictFeaturesAndIndicatorTags)
{
    CreateActor();
    const std::string bytes = "#!/bin/sh\necho analysed\n";
    const std::string path = File("script", bytes);
    Request(path, Sha256(bytes), SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS);
    IEvent *response = OneResponse();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(Field<ULONG>(response, 2211), SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS);
    EXPECT_EQ(Field<ULONG64>(response, 2738), 0x55u);
    ULONG sum = 0;
    for (unsigned char c : bytes) {
        sum += c;
    }
    EXPECT_EQ(Field<UCHAR>(response, 739), ResponseValueOfClass(static_cast<LONG>(sum % 7)));
    EXPECT_EQ(Field<ULONG64>(response, 1832) & 0xFFFFFFFF, bytes.size());
    const auto features = Field<SIZED_BUFFER>(response, 738);
    EXPECT_GT(features.Size, 0u);
    ITagCollection *tags = Field<ITagCollection *>(response, 4299);
    ASSERT_NE(tags, nullptr);
    ULONG count = 0;
    ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_GE(count, 1u);
    EXPECT_NE(response->GetFieldData(4301), nullptr);
    EXPECT_EQ(response->GetFieldData(5579), nullptr);
    EXPECT_TRUE(m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 1)[0].second) << "thrown at once";
}

TEST_F(StaticAnalysisActorTest, RefusedRequestsGetTheErrorForm)
{
    CreateActor();
    const std::string path = File("plain", "plain bytes");
    const std::string digest = Sha256("plain bytes");
    Request(path, digest, SA_FLAG_FPM);      // no rules loaded: nothing left to do
    Request(path, digest, 0);                // no flags
    Request("", digest, SA_FLAG_PREDICTION); // empty name
    SIZED_BUFFER hash = Buffer(digest);
    ULONG flags = SA_FLAG_PREDICTION;
    DeliverFields(kRequest, ULONG{46}, &hash, ULONG{2211}, &flags); // no name
    const auto responses = m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 4);
    ASSERT_EQ(responses.size(), 4u);
    for (const auto &[event, now] : responses) {
        EXPECT_EQ(Field<ULONG>(event, 2211), 0u);
        EXPECT_EQ(event->GetFieldData(739), nullptr);
        EXPECT_FALSE(now);
    }
}

TEST_F(StaticAnalysisActorTest, DigestMismatchAndMissingFileGetTheErrorForm)
{
    CreateActor();
    const std::string path = File("mismatch", "some bytes");
    Request(path, Sha256("other bytes"), SA_FLAG_PREDICTION);
    Request((m_Root.Path() / "files" / "absent").string(), Sha256("x"), SA_FLAG_PREDICTION);
    const auto responses = m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 2);
    ASSERT_EQ(responses.size(), 2u);
    for (const auto &[event, now] : responses) {
        EXPECT_EQ(Field<ULONG>(event, 2211), 0u);
    }
}

TEST_F(StaticAnalysisActorTest, LoadedRulesAddPredictionToAnFpmOnlyRequest)
{
    CreateActor();
    LoadRules(0x2A, {{FPM_STAGE_PRODUCTION, FPM_RULE_ALWAYS, 0, 0, 9}, {FPM_STAGE_STAGING, FPM_RULE_ALWAYS, 0, 0, 2}});
    // A target whose byte sum is 6 modulo 7: class 6, eligible for the rules.
    std::string bytes(6, '\x01');
    const std::string path = File("eligible", bytes);
    Request(path, Sha256(bytes), SA_FLAG_FPM);
    IEvent *response = OneResponse();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(Field<ULONG>(response, 2211), SA_FLAG_PREDICTION | SA_FLAG_FPM);
    EXPECT_EQ(Field<ULONG>(response, 5579), 0x2Au);
    EXPECT_EQ(Field<ULONG>(response, 5582), 0u);
    EXPECT_EQ(Field<UCHAR>(response, 5586), 9u);
    EXPECT_EQ(Field<ULONG>(response, 5583), 1u);
    // Disposition 9 is unknown: the tag of disposition 0.
    ITagCollection *production = Field<ITagCollection *>(response, 5580);
    ASSERT_NE(production, nullptr);
    const ULONG64 zeroTag = 0x00000A0000000590;
    EXPECT_TRUE(production->ContainsTag(&zeroTag));
    ITagCollection *staging = Field<ITagCollection *>(response, 5581);
    ASSERT_NE(staging, nullptr);
    const ULONG64 twoTag = 0x00000A0000000580;
    EXPECT_TRUE(staging->ContainsTag(&twoTag));
}

TEST_F(StaticAnalysisActorTest, TestSampleForcesVerdictAndDisposition)
{
    CreateActor();
    LoadRules(7, {});
    std::string bytes(reinterpret_cast<const char *>(AnalysisTestSample), ANALYSIS_TEST_SAMPLE_LENGTH);
    bytes.resize(ANALYSIS_TEST_TARGET_LENGTH, '\0');
    bytes[330] = 'B';
    bytes[333] = 'Y';
    const std::string path = File("sample", bytes);
    Request(path, Sha256(bytes), SA_FLAG_PREDICTION | SA_FLAG_FPM);
    IEvent *response = OneResponse();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(Field<UCHAR>(response, 739), 2u);
    EXPECT_EQ(Field<ULONG>(response, 5582), 0u);
    EXPECT_EQ(Field<UCHAR>(response, 5586), 1u);
    ITagCollection *production = Field<ITagCollection *>(response, 5580);
    ASSERT_NE(production, nullptr);
    ULONG count = 99;
    ASSERT_EQ(production->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(StaticAnalysisActorTest, AFailedRulesLoadLeavesFpmUnready)
{
    CreateActor();
    EXPECT_NE(m_Actor->OpenRulesPackage(&m_Bus, (m_Root.Path() / "files" / "none.pkg").c_str()), STATUS_SUCCESS);
    const auto loaded = m_Bus.WaitFor(EVENT_SA_LOAD_RULES_RESPONSE, 1);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(Field<ULONG>(loaded[0].first, 5579), 0u);
    ULONG version = 0;
    EXPECT_FALSE(m_Actor->LoadedRulesVersion(&version));
}

TEST_F(StaticAnalysisActorTest, OneProcessorRunsOneHelperAndAdmitsAHundredAndOne)
{
    CreateActor(1);
    EXPECT_EQ(m_Actor->MaxRunning(), 1u);
    EXPECT_EQ(m_Actor->AdmissionLimit(), 101u);
    const std::string bytes = "queued";
    const std::string path = File("queued", bytes);
    for (int i = 0; i < 3; ++i) {
        Request(path, Sha256(bytes), SA_FLAG_PREDICTION);
    }
    const auto responses = m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 3);
    ASSERT_EQ(responses.size(), 3u);
    for (const auto &[event, now] : responses) {
        EXPECT_EQ(Field<ULONG>(event, 2211), SA_FLAG_PREDICTION);
    }
}

TEST_F(StaticAnalysisActorTest, PastTheAdmissionLimitRequestsAreRefusedAtOnce)
{
    // A helper that waits for a line on a FIFO and writes nothing: one runs,
    // a hundred wait behind it, the 102nd request is refused on the spot.
    const fs::path fifo = m_Root.Path() / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int gate = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    const fs::path helper = m_Root.Path() / "opt" / "sarnel-fqpredict";
    fs::remove(helper);
    std::ofstream(helper) << "#!/bin/sh\nread line < " << fifo.string() << "\n";
    fs::permissions(helper, fs::perms::owner_all);
    CreateActor(1);
    const std::string bytes = "held";
    const std::string path = File("held", bytes);
    for (int i = 0; i < 102; ++i) {
        Request(path, Sha256(bytes), SA_FLAG_PREDICTION);
    }
    const auto refused = m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 1);
    ASSERT_EQ(refused.size(), 1u) << "only the refusal is answered while the first helper waits";
    EXPECT_EQ(Field<ULONG>(refused[0].first, 2211), 0u);
    const std::string lines(101, '\n');
    ASSERT_EQ(write(gate, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Each run ends without output: the error form, once per admitted job.
    EXPECT_EQ(m_Bus.WaitFor(EVENT_SA_RESPONSE_1663, 102).size(), 102u);
    close(gate);
}

TEST_F(StaticAnalysisActorTest, KernelSandboxedRunUnderTheFilterAnswersInFull)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the helper's sandbox needs root";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitized helper's exit checks need calls its filter forbids (the actor's runs have no environment "
           "to switch them off)";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP()
        << "a sanitized helper's exit checks need calls its filter forbids (the actor's runs have no environment "
           "to switch them off)";
#endif
#endif
    // The helper and the layer it loads from beside itself, as installed.
    fs::create_symlink(fs::path(QV_FQPREDICT_DIR) / "libsarnelfqp.so.3", m_Root.Path() / "opt" / "libsarnelfqp.so.3");
    GetStaticAnalysisSeams().Sandbox = true;
    CreateActor();
    const std::string path = "/usr/bin/true";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Request(path, Sha256(bytes), SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS);
    IEvent *response = OneResponse();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(Field<ULONG>(response, 2211), SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS);
    EXPECT_NE(response->GetFieldData(4299), nullptr);
}

TEST_F(StaticAnalysisActorTest, FpmControllerStartsOnceAndArmsItsTimerByState)
{
    CreateActor();
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_NONE);
    ASSERT_EQ(static_cast<EventSource *>(m_Actor)->Start(), STATUS_SUCCESS);
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_NORMAL);
    EXPECT_EQ(TimerIntervals(), std::vector<ULONG64>{3600000});
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), 1u);
    EXPECT_EQ(LastLoadedVersion(), 0u);
    const auto requests = m_Bus.WaitFor(EVENT_SA_PACKAGE_REQUEST, 1);
    ASSERT_EQ(requests.size(), 1u);
    const auto *name = static_cast<const UNICODE_STRING *>(requests[0].first->GetFieldData(5398));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name->Buffer), name->Length / 2), u"FP_MITIGATION");
    // A second start announces and asks nothing more.
    ASSERT_EQ(m_Actor->OnStart(), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), 1u);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 1u);

    // The package is not available (any case of its name): version 0, the
    // short timer.
    PackageStatus("fp_mitigation", 0xC00000FE);
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_PACKAGE_MISSING);
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), 2u);
    // Its folder is missing: made again, the package asked again, the long
    // timer.
    PackageStatus("FP_MITIGATION", 0xC000003A);
    EXPECT_TRUE(fs::is_directory(m_Root.Path() / "opt" / "StaticRules"));
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 2u);
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_NORMAL);
    // In place but not loadable: version 0, the report, the short timer.
    qv::testing::RecordingErrorManager errors;
    PackageStatus("FP_MITIGATION", 0);
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_LOAD_FAILED);
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), 3u);
    EXPECT_EQ(LastLoadedVersion(), 0u);
    EXPECT_EQ(errors.Count(SA_REPORT_PACKAGE), 1u);
    EXPECT_EQ(TimerIntervals(), (std::vector<ULONG64>{3600000, 900000, 3600000, 900000}));
    // A package that loads returns the controller to its normal state.
    LoadRules(5, {});
    EXPECT_EQ(m_Actor->FpmTimerState(), SA_FPM_TIMER_NORMAL);
}

TEST_F(StaticAnalysisActorTest, PackageEventsThatAskNothingOrAreReported)
{
    CreateActor();
    qv::testing::RecordingErrorManager errors;
    // Before the start a manifest update asks nothing.
    ULONG channel = 1036;
    DeliverFields(kManifestUpdated, ULONG{352}, &channel);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 0u);
    ASSERT_EQ(static_cast<EventSource *>(m_Actor)->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 1u);
    // While a request is outstanding nothing more is asked.
    DeliverFields(kFpmTimer);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 1u);

    struct Case {
        const char *Name;
        ULONG Status;
        bool WithFailure;
        ULONG Failure;
        size_t Reports;   // of SA_REPORT_PACKAGE, in all so far
        ULONG64 Reported; // the last report's value
    };
    const Case cases[] = {
        {"OTHER_PACKAGE", 0, false, 0, 1, 0xC000000D},
        {nullptr, 0, false, 0, 1, 0xC000000D},
        {"FP_MITIGATION", 0xC0000001, false, 0, 1, 0xC000000D},
        {"FP_MITIGATION", 0xC0000001, true, 1, 1, 0xC000000D},
        {"FP_MITIGATION", 0xC0000001, true, 0xFFFFFFFF, 2, 0xC0000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name != nullptr ? c.Name : "(no name)");
        PackageStatus(c.Name, c.Status, c.WithFailure ? &c.Failure : nullptr);
        const auto reports = errors.Snapshot();
        EXPECT_EQ(errors.Count(SA_REPORT_PACKAGE), c.Reports);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().Facility, CLID_StaticAnalysisActor);
        EXPECT_EQ(reports.back().Parameters[0], c.Reported);
    }
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), 1u) << "only the start's";

    // Each answer frees the next request: manifest updates of channels 1036
    // and 0 ask, another channel or none does not, and the timer event asks.
    const struct {
        ULONG Channel;
        bool WithChannel;
        size_t Requests;
    } updates[] = {{5, true, 1}, {0, false, 1}, {1036, true, 2}, {0, true, 3}};
    for (const auto &u : updates) {
        SCOPED_TRACE(u.Channel);
        PackageStatus("FP_MITIGATION", 0xC0000001);
        if (u.WithChannel) {
            ULONG value = u.Channel;
            DeliverFields(kManifestUpdated, ULONG{352}, &value);
        } else {
            DeliverFields(kManifestUpdated);
        }
        EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), u.Requests);
    }
    PackageStatus("FP_MITIGATION", 0xC0000001);
    DeliverFields(kFpmTimer);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 4u);
}

TEST_F(StaticAnalysisActorTest, TheDisablingTagSwitchesFpmOffAndOn)
{
    CreateActor();
    ASSERT_EQ(static_cast<EventSource *>(m_Actor)->Start(), STATUS_SUCCESS);
    LoadRules(3, {});
    PackageStatus("FP_MITIGATION", 0xC0000001); // the start's request answered
    const ULONG64 tag = SA_FPM_DISABLING_TAG;
    ITagCollection *set = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, 1, &set), STATUS_SUCCESS);
    ITagCollection *clear = nullptr;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, nullptr, 0, &clear), STATUS_SUCCESS);

    const size_t loads = Thrown(EVENT_SA_LOAD_RULES_RESPONSE);
    m_Actor->OnSystemTagsChanged(set);
    EXPECT_TRUE(m_Actor->FpmDisabled());
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), loads + 1);
    EXPECT_EQ(LastLoadedVersion(), 0u);
    m_Actor->OnSystemTagsChanged(set); // no change: nothing
    EXPECT_EQ(Thrown(EVENT_SA_LOAD_RULES_RESPONSE), loads + 1);
    // Disabled: the rules stay loaded but are not used, and nothing is asked.
    const std::string bytes = "plain";
    const std::string path = File("plain", bytes);
    Request(path, Sha256(bytes), SA_FLAG_FPM);
    IEvent *refused = OneResponse();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(Field<ULONG>(refused, 2211), 0u);
    ULONG channel = 1036;
    DeliverFields(kManifestUpdated, ULONG{352}, &channel);
    DeliverFields(kFpmTimer);
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 1u);

    m_Actor->OnSystemTagsChanged(clear);
    EXPECT_FALSE(m_Actor->FpmDisabled());
    EXPECT_EQ(Thrown(EVENT_SA_PACKAGE_REQUEST), 2u);
    Request(path, Sha256(bytes), SA_FLAG_FPM);
    IEvent *answered = OneResponse(1);
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(Field<ULONG>(answered, 2211) & SA_FLAG_PREDICTION, SA_FLAG_PREDICTION);
    set->Release();
    clear->Release();
}

TEST_F(StaticAnalysisActorTest, HelperFaultsAreReportedToTheErrorManager)
{
    qv::testing::RecordingErrorManager errors;
    CreateActor(2);
    // The real helper: a record whose digest is not the request's.
    const std::string bytes = "digest bytes";
    const std::string path = File("digest", bytes);
    Request(path, Sha256("something else"), SA_FLAG_PREDICTION);
    ASSERT_NE(OneResponse(), nullptr);
    std::vector<qv::testing::RecordingErrorManager::Report> reports = errors.Snapshot();
    ASSERT_EQ(errors.Count(SA_REPORT_DIGEST_MISMATCH), 1u);
    for (const auto &report : reports) {
        if (report.Status == SA_REPORT_DIGEST_MISMATCH) {
            EXPECT_EQ(report.Facility, CLID_StaticAnalysisActor);
            EXPECT_EQ(report.Detail, path + Sha256(bytes)) << "the path, then the digest the helper reported";
        }
    }

    // A helper that writes to stderr and is then ended by a signal it was
    // not sent. (A sanitized build's real helper above ends by SIGSYS in its
    // own filter at exit, so only what the scripts add is counted.)
    const size_t errorsBefore = errors.Count(SA_REPORT_HELPER_ERROR);
    const size_t signalledBefore = errors.Count(SA_REPORT_HELPER_SIGNALLED);
    const size_t seen = errors.Snapshot().size();
    ScriptHelper("echo 'layer failed' >&2\nkill -SEGV $$");
    Request(path, Sha256(bytes), SA_FLAG_PREDICTION);
    IEvent *response = OneResponse(1);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(Field<ULONG>(response, 2211), 0u);
    reports = errors.Snapshot();
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(seen));
    ASSERT_EQ(errors.Count(SA_REPORT_HELPER_ERROR), errorsBefore + 1);
    ASSERT_EQ(errors.Count(SA_REPORT_HELPER_SIGNALLED), signalledBefore + 1);
    for (const auto &report : reports) {
        if (report.Status == SA_REPORT_HELPER_ERROR) {
            EXPECT_EQ(report.Detail, "layer failed\n");
        } else if (report.Status == SA_REPORT_HELPER_SIGNALLED) {
            EXPECT_EQ(report.Parameters[0], static_cast<ULONG64>(SIGSEGV));
            EXPECT_EQ(report.Detail, path);
        }
    }
    // Exit code 2 is the layer's internal error.
    ScriptHelper("echo 'internal' >&2\nexit 2");
    Request(path, Sha256(bytes), SA_FLAG_PREDICTION);
    ASSERT_NE(OneResponse(2), nullptr);
    EXPECT_EQ(errors.Count(SA_REPORT_HELPER_ERROR), errorsBefore + 3) << "the stderr text, then the exit code";
    EXPECT_EQ(errors.Count(SA_REPORT_HELPER_SIGNALLED), signalledBefore + 1);
}

} // namespace
