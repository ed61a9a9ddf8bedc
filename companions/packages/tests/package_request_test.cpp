// Package requests through the real large-file download actor and the
// stand-in's download server over pinned TLS: a package of two files, a
// failed download, a file altered after its download, the requester's
// directory as a link, a replaced link and a link name that is too long, a
// package channel file during an outstanding built-in request, unknown ids,
// and the version and file-list requests. The test plays the bus: it hands
// download requests to the download actor and completions to the package
// manager, in the order they were thrown.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/lfo/tests/lfo_test_support.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/download_neighbours.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "companions/packages/tests/package_test_support.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::testing;
namespace fs = std::filesystem;

constexpr LfoTimings kTimings = kLfoTimings.Scaled(50);

class AlwaysNotPreemptible final : public TestObject<ISystemTagState> {
public:
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        AddRef();
        *object = static_cast<ISystemTagState *>(this);
        return interfaceId == IID_ISystemTagState || interfaceId == IID_IObject ? STATUS_SUCCESS : STATUS_NOINTERFACE;
    }
    bool ContainsTag(const ULONG64 *) override { return true; }
};

class PackageRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Settings.Set(u"DP", {1, 0, 0, 0});
        m_Settings.Set(u"LFOComp", {0, 0, 0, 0});
        m_Served = m_Root.Path() / "served";
        fs::create_directories(m_Served / "files");
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(m_Comms.Parse(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms.SetActiveConfig(1), STATUS_SUCCESS);
        m_Components = std::make_unique<NetComponents>(&m_Comms, nullptr, true);
        ASSERT_EQ(m_Components->Status(), STATUS_SUCCESS);
        m_Bus = std::make_unique<PackageBus>(&m_Config.Sub()->Manifest);
        m_Bus->SetContext(m_Components->Context());
        ActivePackageBus() = m_Bus.get();
        SetActiveEventBusRoutine(ActivePackageBusRoutine);
        m_Queue = new (QvNonPaged, QV_TAG_OBJECT) GlobalPassiveQueue(m_Components->Context());
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);

        m_Cloud = std::make_unique<StandInCloud>(
            std::vector<std::string>{"--listener", "name=a,chain=leaf1+ca1", "--files", (m_Served / "files").string(),
                                     "--channels", (m_Served / "channels").string()});
        ASSERT_TRUE(m_Cloud->Ready()) << m_Cloud->Reason();
        void *queue = nullptr;
        ASSERT_EQ(m_Queue->QueryInterface(IID_IWorkQueue, &queue), STATUS_SUCCESS);
        auto *neighbours = new FixedDownloadNeighbours(m_Components.get(), m_Bus.get(),
                                                       static_cast<IWorkQueueObject *>(queue), &m_Tags);
        static_cast<IWorkQueueObject *>(queue)->Release();
        m_Lfo = new (QvNonPaged, QV_TAG_OBJECT) LFODownloadActor(m_Components->Context(), kTimings, neighbours);
        ASSERT_EQ(m_Lfo->Initialize(), STATUS_SUCCESS);
        m_Packages = new (QvNonPaged, QV_TAG_OBJECT) PackageManagerActor(m_Components->Context());
        ASSERT_EQ(m_Packages->InitializeForTest(PACKAGE_SENSOR_BUILD_NUMBER, nullptr, 0), STATUS_SUCCESS);
        Throw(kAgentConnect, [&](IEvent *event) { m_Lfo->HandleEvent(nullptr, event, 0); });
        m_Requester = m_Root.Path() / "requester";
        fs::create_directories(m_Requester);
    }

    void TearDown() override
    {
        if (m_Packages != nullptr) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Packages))->Release();
        }
        if (m_Lfo != nullptr) {
            m_Lfo->Release();
        }
        if (m_Queue != nullptr) {
            m_Queue->Release();
        }
        m_Cloud.reset();
        SetActiveEventBusRoutine(nullptr);
        ActivePackageBus() = nullptr;
        m_Bus.reset();
        m_Components.reset();
    }

    template <typename Handler, typename... Fields>
    void Throw(ULONG eventId, Handler handle, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Components->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, m_Bus.get(), &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        handle(event);
        event->Release();
    }
    NTSTATUS ToPackages(ULONG eventId, std::initializer_list<std::pair<ULONG, const void *>> fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Components->Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        EXPECT_EQ(populate->InitializeEvent(eventId, m_Bus.get()), STATUS_SUCCESS);
        for (const auto &[field, value] : fields) {
            EXPECT_EQ(populate->SetFieldData(static_cast<USHORT>(field), value), STATUS_SUCCESS) << field;
        }
        IEvent *event = nullptr;
        EXPECT_EQ(populate->CompleteEvent(&event, 0), STATUS_SUCCESS);
        populate->Release();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (QvEventNumber(eventId)) {
        case 0x0B94:
            status = m_Packages->HandlePackageRequiredEvent(m_Bus.get(), event);
            break;
        case 0x0B98:
            status = m_Packages->HandleDownloadComplete(m_Bus.get(), event);
            break;
        case 0x0B9D:
            status = m_Packages->HandlePackageVersionRequestEvent(m_Bus.get(), event);
            break;
        case 0x0BCF:
            status = m_Packages->HandleDownloadedPackageFilesRequest(m_Bus.get(), event);
            break;
        default:
            EVENT_DISPATCH_INFO info{m_Bus.get(), 0, nullptr};
            m_Packages->HandleEvent(&info, event, 0);
            status = STATUS_SUCCESS;
        }
        event->Release();
        return status;
    }
    NTSTATUS Require(const std::string &id, const std::string &directory)
    {
        Wide packageId(id);
        Wide dir(directory);
        return ToPackages(kPackageRequired, {{104, &dir.String}, {5398, &packageId.String}});
    }

    // Plays the bus: download requests to the download actor, completions
    // to the package manager (before each, `before` may touch the disk),
    // until `completions` completions were handled.
    void Pump(size_t completions, const std::function<void(IEvent *)> &before = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        size_t handled = 0;
        while (handled < completions && std::chrono::steady_clock::now() < deadline) {
            std::vector<IEvent *> all = m_Bus->All();
            for (; m_Next < all.size(); ++m_Next) {
                IEvent *event = all[m_Next];
                if (event->GetEventId() == kPackageDone && handled == completions) {
                    break; // left for the next Pump
                }
                EVENT_DISPATCH_INFO info{m_Bus.get(), 0, nullptr};
                if (event->GetEventId() == kDownloadRequest) {
                    m_Lfo->HandleEvent(&info, event, 0);
                } else if (event->GetEventId() == kPackageDone) {
                    if (before) {
                        before(event);
                    }
                    m_Packages->HandleEvent(&info, event, 0);
                    ++handled;
                }
            }
            if (handled < completions) {
                m_Bus->WaitForMore(all.size(), 1s);
            }
        }
        ASSERT_EQ(handled, completions);
    }

    // A served file and its 1036 record line (server and port of the stand-in).
    std::string Serve(const std::string &name, const std::string &content, const std::string &extra = "")
    {
        const std::string hex = PackageHex(PackageSha256(content));
        WriteFile(m_Served / "files" / "package-manager" / hex, content);
        return "file " + name + " " + hex + " server=localhost port=" + std::to_string(m_Cloud->Port("a")) + " " +
               extra + "\n";
    }
    void Channel(const std::string &source)
    {
        const auto file = PackageChannelFile(source);
        m_Packages->OnChannelData(m_Bus.get(), PACKAGE_CHANNEL_ID, file.data(), file.size());
    }
    std::vector<IEvent *> Statuses() { return m_Bus->Of(kPackageStatus); }
    static ULONG U32(IEvent *event, USHORT field)
    {
        ULONG value = 0xDEADBEEF;
        EventU32(event, field, &value);
        return value;
    }
    std::string Dir() const { return m_Requester.string() + "/"; }

    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    TempRoot m_Root;
    fs::path m_Served;
    fs::path m_Requester;
    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    CompiledConfiguration m_Config{kPackagesSource};
    CommsRecordBuilder m_Builder;
    CommsConfigurations m_Comms;
    std::unique_ptr<NetComponents> m_Components;
    std::unique_ptr<PackageBus> m_Bus;
    GlobalPassiveQueue *m_Queue = nullptr;
    AlwaysNotPreemptible m_Tags;
    std::unique_ptr<StandInCloud> m_Cloud;
    LFODownloadActor *m_Lfo = nullptr;
    PackageManagerActor *m_Packages = nullptr;
    size_t m_Next = 0;
};

TEST_F(PackageRequestTest, TwoFilesAreDownloadedCheckedAndLinked)
{
    const std::string a = Pattern(300000, 1);
    const std::string b = Pattern(5000, 2);
    Channel("package scanner\n" + Serve("libqvnmap.so", a) + Serve("openssl.cnf", b));
    // An outdated version waits for the clean-up after success.
    const fs::path outdated = m_Root.Path() / "opt" / "Packages" / "openssl.cnf" / std::string(64, '0');
    fs::create_directories(outdated);
    ASSERT_EQ(Require("Scanner", Dir()), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus->Of(kDownloadRequest).size(), 2u);
    Pump(1);
    EXPECT_TRUE(Statuses().empty()); // nothing after the first completion
    EXPECT_TRUE(fs::exists(outdated));
    Pump(1);
    const auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(U32(statuses[0], 4), 0u);
    EXPECT_EQ(statuses[0]->GetFieldData(7112), nullptr);
    EXPECT_EQ(EventText(statuses[0], 5398), u"SCANNER");
    const std::string dir = Dir();
    EXPECT_EQ(EventText(statuses[0], 104), std::u16string(dir.begin(), dir.end()));
    const std::string ha = PackageSha256(a);
    const std::string hb = PackageSha256(b);
    EXPECT_EQ(EventBytes(statuses[0], 5420), PackageSha256(ha < hb ? ha + hb : hb + ha));
    EXPECT_TRUE(m_Bus->Of(kPackageDownloadFailed).empty());
    EXPECT_EQ(ReadFile(m_Requester / "libqvnmap.so"), a);
    EXPECT_EQ(ReadFile(m_Requester / "openssl.cnf"), b);
    // A hard link of the downloaded file.
    struct stat linked;
    ASSERT_EQ(stat((m_Requester / "openssl.cnf").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_FALSE(fs::exists(outdated));
    RecursiveMutexGuard lock(m_Packages->LockForTest());
    EXPECT_EQ(m_Packages->RequestsForTest().Count(), 0u);
}

TEST_F(PackageRequestTest, FailedAndRefusedCompletionsReachTheRequester)
{
    struct Case {
        const char *Name;
        bool Served;                          // the server has the file
        std::function<void()> Prepare;        // before the request
        std::function<void(IEvent *)> Tamper; // before the completion is handled
        std::string Directory;
        ULONG Status;
        ULONG DownloadFailure;
        bool Linked;
    };
    const std::string content = Pattern(20000, 3);
    const std::string hex = PackageHex(PackageSha256(content));
    const fs::path downloaded = m_Root.Path() / "opt" / "Packages" / "f.bin" / hex / "f.bin";
    const fs::path outside = m_Root.Path() / "outside";
    fs::create_directories(outside);
    const std::string longDir = "/" + std::string(255, 'd') + "/";
    std::vector<Case> cases = {
        {"NotOnTheServer", false, {}, {}, Dir(), 0xC0000001 /* placeholder */, 1, false},
        {"AlteredAfterDownload",
         true,
         {},
         [&](IEvent *) { std::ofstream(downloaded, std::ios::app) << "x"; },
         Dir(),
         0xC0000001,
         0xFFFFFFFF,
         false},
        {"DirectoryIsALink",
         true,
         [&] {
             fs::remove_all(m_Root.Path() / "linkdir");
             fs::create_directory_symlink(outside, m_Root.Path() / "linkdir");
         },
         {},
         (m_Root.Path() / "linkdir").string() + "/",
         0xC0000001,
         0xFFFFFFFF,
         false},
        {"RelativeDirectory", true, {}, {}, "requester/", 0xC0000001, 0xFFFFFFFF, false},
        {"DirectoryWithoutTrailingSlash", true, {}, {}, m_Requester.string(), 0, 0, true},
        {"LinkNameTooLong", true, {}, {}, longDir, 0xC0000001, 0xFFFFFFFF, false},
        {"ExistingFileReplaced", true, [&] { WriteFile(m_Requester / "f.bin", "old"); }, {}, Dir(), 0, 0, true},
        {"ExistingDirectoryKept",
         true,
         [&] { fs::create_directories(m_Requester / "f.bin"); },
         {},
         Dir(),
         0xC0000001,
         0xFFFFFFFF,
         false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(m_Requester);
        fs::create_directories(m_Requester);
        fs::remove_all(m_Root.Path() / "opt" / "Packages");
        fs::remove_all(m_Served / "files");
        fs::create_directories(m_Served / "files");
        m_Bus->Clear();
        m_Next = 0;
        std::string line = Serve("f.bin", content);
        if (!c.Served) {
            fs::remove_all(m_Served / "files");
            fs::create_directories(m_Served / "files");
        }
        Channel("package P\n" + line);
        if (c.Prepare) {
            c.Prepare();
        }
        ASSERT_EQ(Require("p", c.Directory), STATUS_SUCCESS);
        Pump(1, c.Tamper);
        const auto statuses = Statuses();
        ASSERT_EQ(statuses.size(), 1u);
        if (!c.Served) {
            // The download service's own failure status, as it reported it.
            const auto done = m_Bus->Of(kPackageDone);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(U32(statuses[0], 4), U32(done[0], 4));
            EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(U32(statuses[0], 4))));
        } else {
            EXPECT_EQ(U32(statuses[0], 4), c.Status);
        }
        if (c.Status == 0) {
            EXPECT_EQ(statuses[0]->GetFieldData(7112), nullptr);
            EXPECT_TRUE(m_Bus->Of(kPackageDownloadFailed).empty());
        } else {
            EXPECT_EQ(U32(statuses[0], 7112), c.DownloadFailure);
            EXPECT_EQ(statuses[0]->GetFieldData(5420), nullptr);
            EXPECT_EQ(m_Bus->Of(kPackageDownloadFailed).size(), 1u);
        }
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(m_Requester / "f.bin")) &&
                      ReadFile(m_Requester / "f.bin") == content,
                  c.Linked);
        EXPECT_TRUE(fs::is_empty(outside));
        if (std::string(c.Name) == "AlteredAfterDownload") {
            EXPECT_FALSE(fs::exists(downloaded)); // removed, not kept
        }
    }
}

TEST_F(PackageRequestTest, AChannelFileFailsAnOutstandingBuiltinRequestWhoseDownloadsStillLand)
{
    const std::string content = Pattern(4000, 4);
    const std::string body = Serve("tool", content);
    const auto manifest = PackageManifest("package TOOLS\n" + body);
    m_Packages->LoadManifest(manifest.data(), static_cast<ULONG>(manifest.size()));
    ASSERT_EQ(Require("tools", Dir()), STATUS_SUCCESS);
    Channel("package OTHER\n" + Serve("other", Pattern(10, 5)));
    auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(U32(statuses[0], 4), 0xC0000001u);
    EXPECT_EQ(U32(statuses[0], 7112), 0xFFFFFFFFu);
    // The registration stays: the completion is still linked and reported.
    Pump(1);
    statuses = Statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(U32(statuses[1], 4), 0u);
    EXPECT_EQ(ReadFile(m_Requester / "tool"), content);
}

TEST_F(PackageRequestTest, UnknownIdsAndUnregisteredCompletions)
{
    EXPECT_EQ(Require("nothing_here", Dir()), STATUS_NO_SUCH_PACKAGE);
    auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(U32(statuses[0], 4), 0xC00000FEu);
    EXPECT_EQ(U32(statuses[0], 7112), 0xFFFFFFFFu);
    EXPECT_EQ(statuses[0]->GetFieldData(5420), nullptr);
    EXPECT_EQ(EventText(statuses[0], 5398), u"nothing_here"); // as sent
    ASSERT_EQ(m_Bus->Of(kPackageDownloadFailed).size(), 1u);
    m_Bus->Clear();

    // A completion nobody registered: nothing is thrown.
    const ULONG id = 12345;
    const ULONG ok = 0;
    Wide target("Packages/x/" + std::string(64, '0') + "/x");
    Wide empty("");
    const USHORT code = 0;
    const SIZED_BUFFER sha{0, nullptr};
    EXPECT_EQ(ToPackages(kPackageDone,
                         {{4, &ok}, {15, &target.String}, {46, &sha}, {63, &empty.String}, {66, &code}, {47, &id}}),
              STATUS_NOT_FOUND);
    // Events without the fields they need get no answer.
    EXPECT_EQ(ToPackages(kPackageDone, {{4, &ok}, {15, &target.String}, {46, &sha}, {63, &empty.String}, {66, &code}}),
              STATUS_FIELD_DATA_NOT_FOUND);
    EXPECT_EQ(ToPackages(kPackageRequired, {}), STATUS_FIELD_DATA_NOT_FOUND);
    EXPECT_EQ(ToPackages(kPackageVersionRequest, {}), STATUS_FIELD_DATA_NOT_FOUND);
    EXPECT_EQ(ToPackages(kFilesRequest, {}), STATUS_FIELD_DATA_NOT_FOUND);
    ToPackages(0x30800B00, {}); // another event number: refused by the dispatch
    EXPECT_TRUE(m_Bus->All().empty());
}

TEST_F(PackageRequestTest, RecordsWithoutAServerUseTheConfiguredOneAndEmptyPackagesAskNothing)
{
    const std::string hex = PackageHex(PackageSha256("x"));
    Channel("package P\nfile x " + hex + "\n");
    ASSERT_EQ(Require("p", Dir()), STATUS_SUCCESS);
    const auto requests = m_Bus->Of(kDownloadRequestNoServer);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->GetFieldData(57), nullptr);
    EXPECT_EQ(EventText(requests[0], 59), u"/package-manager/" + std::u16string(hex.begin(), hex.end()));
    EXPECT_EQ(EventText(requests[0], 15), u"Packages/x/" + std::u16string(hex.begin(), hex.end()) + u"/x");
    EXPECT_EQ(EventBytes(requests[0], 71), PackageSha256("x"));
    EXPECT_EQ(EventBytes(requests[0], 70), PackageSha256("x"));
    EXPECT_EQ(U32(requests[0], 64), 0x30800B98u);
    EXPECT_TRUE(m_Bus->Of(kDownloadRequest).empty());

    // A known package without files.
    m_Bus->Clear();
    Wide id("EMPTY");
    ReferencedUnicodeString *key = nullptr;
    ASSERT_EQ(NormalizePackageId(&id.String, &key), STATUS_SUCCESS);
    PackageData *data = PackageData::Create(169);
    {
        RecursiveMutexGuard lock(m_Packages->LockForTest());
        ASSERT_EQ(m_Packages->KnownPackagesForTest().Add({key, 0}, data), STATUS_SUCCESS);
    }
    data->Release();
    ReferencedUnicodeString::Release(key);
    EXPECT_EQ(Require("empty", Dir()), STATUS_SUCCESS);
    EXPECT_TRUE(m_Bus->All().empty());
}

TEST_F(PackageRequestTest, VersionAndFileListRequests)
{
    const std::string d1 = PackageHex(PackageSha256("one"));
    const std::string d2 = PackageHex(PackageSha256("two"));
    const std::string d3 = PackageHex(PackageSha256("three"));
    Channel("package P\nfile a|b " + d1 + "\nfile gone " + d2 + "\nfile dir " + d3 + "\n");
    const fs::path packages = m_Root.Path() / "opt" / "Packages";
    WriteFile(packages / "a|b" / d1 / "a|b", "one");
    fs::create_directories(packages / "dir" / d3 / "dir"); // a directory, not a file

    Wide id("p");
    ASSERT_EQ(ToPackages(kPackageVersionRequest, {{5398, &id.String}}), STATUS_SUCCESS);
    auto responses = m_Bus->Of(kPackageVersionResponse);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(EventText(responses[0], 5398), u"p");
    std::vector<std::string> digests = {PackageSha256("one"), PackageSha256("two"), PackageSha256("three")};
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(EventBytes(responses[0], 5420), PackageSha256(digests[0] + digests[1] + digests[2]));
    Wide unknown("q");
    EXPECT_EQ(ToPackages(kPackageVersionRequest, {{5398, &unknown.String}}), STATUS_NO_SUCH_PACKAGE);
    responses = m_Bus->Of(kPackageVersionResponse);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1]->GetFieldData(5420), nullptr);

    UCHAR cloudId[16];
    memset(cloudId, 0x5A, sizeof(cloudId));
    const SIZED_BUFFER requestId{16, cloudId};
    ASSERT_EQ(ToPackages(kFilesRequest, {{600, &requestId}, {5398, &id.String}}), STATUS_SUCCESS);
    auto files = m_Bus->Of(kFilesResponse);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(EventText(files[0], 5500), u"Packages/a%7cb/" + std::u16string(d1.begin(), d1.end()) + u"/a%7cb");
    EXPECT_EQ(U32(files[0], 4), 0u);
    EXPECT_EQ(EventBytes(files[0], 600), std::string(16, 'Z'));
    EXPECT_EQ(ToPackages(kFilesRequest, {{600, &requestId}, {5398, &unknown.String}}), STATUS_NO_SUCH_PACKAGE);
    files = m_Bus->Of(kFilesResponse);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(EventText(files[1], 5500), u"");
    EXPECT_EQ(U32(files[1], 4), 0xC00000FEu);
}

} // namespace
