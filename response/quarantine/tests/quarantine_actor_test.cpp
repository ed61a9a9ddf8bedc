// QuarantineActor over the real store in a temporary root and a recording
// bus: quarantine requests and their two reports, release of a digest held
// twice, refused and unknown actions, a refused read-only source reported at
// rundown, and the rundown's purge by age.

#include "runtime/testing/fake_hash_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/core_classes.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "response/quarantine/quarantine_actor.h"
#include "response/quarantine/quarantine_classes.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/services.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kQuarantineTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_QuarantineActor, CreateQuarantineActor},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kQuarantineTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

namespace fs = std::filesystem;
using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;
using qv::testing::Wide;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000427 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver quarantine 0x4000427
    field 1    ContextTimeStamp              type 1      wire 0
    field 2    ContextProcessId              type 1      wire 0
    field 3    ContextReserved               type 1      wire 0
    field 4    Status                        type 3      wire 0
    field 13   ImageFileName                 type 0x2006 wire 2
    field 46   Sha256Digest                  type 0x400F wire 2
    field 72   ProcessTreeId                 type 1      wire 0
    field 74   TagsEntryValue                type 3      wire 0
    field 80   QuarantineCarriedValue        type 1      wire 0
    field 600  RequestId                     type 0x400F wire 2
    field 721  QuarantinedFileAction         type 3      wire 0
    field 722  QuarantineFileState           type 3      wire 0
    field 723  QuarantineCopyPath            type 0x2006 wire 2
    field 769  QuarantineNormalizedFileName  type 0x2006 wire 2
    field 852  QuarantineResultCode          type 11     wire 0
    field 1123 QuarantineCarriedId           type 1      wire 0
    event 0x308002B8 QuarantineFileRequest {
        Sha256Digest optional QuarantineNormalizedFileName optional ContextTimeStamp optional
        ContextProcessId optional ContextReserved optional ProcessTreeId optional TagsEntryValue optional
        QuarantineCarriedValue optional RequestId optional QuarantineCarriedId optional
    }
    event 0x3080071C QuarantinedFileActionRequest { QuarantinedFileAction optional Sha256Digest optional RequestId optional }
    event 0x308002C1 QuarantineRundown { }
    event 0x34000330 QuarantinedFile {
        Sha256Digest ImageFileName QuarantineCarriedValue optional ContextTimeStamp optional ContextProcessId optional
        ContextReserved optional ProcessTreeId optional RequestId optional QuarantineCarriedId optional
        TagsEntryValue optional Status QuarantineResultCode
    }
    event 0x318002BB QuarantinedFileState {
        Sha256Digest ImageFileName QuarantineCopyPath QuarantineFileState Status ContextTimeStamp QuarantineResultCode
    }
    event 0x308002BC QuarantineActionResult { Sha256Digest optional QuarantineFileState Status RequestId optional }
    route QuarantineFileRequest { node never { no { now quarantine } } }
)";

std::string Sha256(const std::string &data)
{
    std::string digest(32, '\0');
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char *>(digest.data()), &size, EVP_sha256(),
               nullptr);
    return digest;
}

// A view of bytes that outlive it.
SIZED_BUFFER Buffer(const std::string &bytes)
{
    return SIZED_BUFFER{static_cast<ULONG>(bytes.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data()))};
}
SIZED_BUFFER Buffer(std::string &&) = delete;

struct StateReport {
    ULONG State;
    USHORT Code;
    std::string Path;
};

class QuarantineActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_OldHashes = QvInstallHashServices(&m_Hashes);
        m_SavedSeams = GetQuarantineSeams();
        GetQuarantineSeams().SysDevBlock = (m_Root.Path() / "sysdev").string();
        ASSERT_EQ(InitializeQuarantine(), STATUS_SUCCESS);
        m_Files = fs::canonical(m_Root.Path()) / "files";
        fs::create_directories(m_Files);
        IObject *object = nullptr;
        ASSERT_EQ(CreateQuarantineActor(m_Program.Context(), &object), STATUS_SUCCESS);
        ASSERT_EQ(object->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor)), STATUS_SUCCESS);
        object->Release();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        m_Bus.ReleaseThrown();
        UninitializeQuarantine();
        GetQuarantineSeams() = m_SavedSeams;
        QvInstallHashServices(m_OldHashes);
    }

    template <typename... Fields>
    void Deliver(ULONG eventId, ULONG cookie, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Actor->HandleEvent(&info, event, cookie);
        event->Release();
    }
    fs::path File(const std::string &name, const std::string &data)
    {
        const fs::path path = m_Files / name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    void RequestQuarantine(const fs::path &path, const std::string &digest)
    {
        Wide name(path.string());
        SIZED_BUFFER hash = Buffer(digest);
        const std::string id(16, 'R');
        SIZED_BUFFER request = Buffer(id);
        ULONG64 pid = 4242;
        ULONG64 carried = 77;
        Deliver(EVENT_QUARANTINE_FILE_REQUEST, 0, ULONG{46}, &hash, ULONG{769}, &name.String, ULONG{2}, &pid,
                ULONG{600}, &request, ULONG{80}, &carried);
    }
    void RequestAction(ULONG action, const std::string &digest)
    {
        SIZED_BUFFER hash = Buffer(digest);
        const std::string id(16, 'C');
        SIZED_BUFFER request = Buffer(id);
        Deliver(EVENT_QUARANTINED_FILE_ACTION_REQUEST, 0, ULONG{721}, &action, ULONG{46}, &hash, ULONG{600}, &request);
    }
    std::vector<IEvent *> Thrown(ULONG eventId)
    {
        std::vector<IEvent *> out;
        for (const auto &thrown : m_Bus.Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                out.push_back(thrown.Event);
            }
        }
        return out;
    }
    std::vector<StateReport> States()
    {
        std::vector<StateReport> out;
        for (IEvent *event : Thrown(EVENT_QUARANTINED_FILE_STATE)) {
            const auto *path = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_IMAGE_FILE_NAME));
            out.push_back({*static_cast<const ULONG *>(event->GetFieldData(FIELD_QUARANTINE_FILE_STATE)),
                           *static_cast<const USHORT *>(event->GetFieldData(FIELD_QUARANTINE_RESULT_CODE)),
                           qv::testing::Narrow(*path)});
        }
        return out;
    }
    std::pair<ULONG, ULONG> ActionResult()
    {
        const std::vector<IEvent *> results = Thrown(EVENT_QUARANTINE_ACTION_RESULT);
        EXPECT_EQ(results.size(), 1u);
        if (results.empty()) {
            return {99, 99};
        }
        return {*static_cast<const ULONG *>(results[0]->GetFieldData(FIELD_QUARANTINE_FILE_STATE)),
                *static_cast<const ULONG *>(results[0]->GetFieldData(FIELD_STATUS))};
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_QuarantineActor}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    qv::testing::FakeHashServices m_Hashes;
    IHashServices *m_OldHashes = nullptr;
    qv::testing::TempRoot m_Root;
    fs::path m_Files;
    QuarantineSeams m_SavedSeams;
    IEventReceiver *m_Actor = nullptr;
};

TEST_F(QuarantineActorTest, QuarantineRequestReportsTheFileAndItsState)
{
    const fs::path path = File("evil", "evil content");
    RequestQuarantine(path, Sha256("evil content"));
    EXPECT_FALSE(fs::exists(path));
    const std::vector<IEvent *> files = Thrown(EVENT_QUARANTINED_FILE);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*static_cast<const USHORT *>(files[0]->GetFieldData(FIELD_QUARANTINE_RESULT_CODE)), QR_QUARANTINED);
    EXPECT_EQ(*static_cast<const ULONG *>(files[0]->GetFieldData(FIELD_STATUS)), 0u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(files[0]->GetFieldData(FIELD_CONTEXT_PROCESS_ID)), 4242u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(files[0]->GetFieldData(FIELD_QUARANTINE_CARRIED_VALUE)), 77u);
    EXPECT_NE(files[0]->GetFieldData(FIELD_REQUEST_ID), nullptr);
    EXPECT_EQ(qv::testing::Narrow(*static_cast<const UNICODE_STRING *>(files[0]->GetFieldData(FIELD_IMAGE_FILE_NAME))),
              path.string());
    const std::vector<StateReport> states = States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].State, QUARANTINE_STATE_QUARANTINED);
    EXPECT_EQ(states[0].Code, QR_QUARANTINED);
}

TEST_F(QuarantineActorTest, RequestsWithoutDigestOrNameThrowNothing)
{
    const fs::path path = File("kept", "kept");
    Wide name(path.string());
    const std::string digest = Sha256("kept");
    SIZED_BUFFER hash = Buffer(digest);
    const std::string twenty(20, 'x');
    SIZED_BUFFER shortHash = Buffer(twenty);
    Deliver(EVENT_QUARANTINE_FILE_REQUEST, 0, ULONG{769}, &name.String);
    Deliver(EVENT_QUARANTINE_FILE_REQUEST, 0, ULONG{46}, &hash);
    Deliver(EVENT_QUARANTINE_FILE_REQUEST, 0, ULONG{46}, &shortHash, ULONG{769}, &name.String);
    EXPECT_TRUE(m_Bus.Throws().empty());
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(QuarantineActorTest, ReleaseOfADigestHeldTwiceRestoresBoth)
{
    const std::string digest = Sha256("twin");
    const fs::path a = File("a", "twin");
    const fs::path b = File("b", "twin");
    RequestQuarantine(a, digest);
    RequestQuarantine(b, digest);
    m_Bus.ReleaseThrown();
    RequestAction(QUARANTINE_ACTION_RELEASE, digest);
    const std::vector<StateReport> states = States();
    ASSERT_EQ(states.size(), 2u);
    for (const StateReport &state : states) {
        EXPECT_EQ(state.State, QUARANTINE_STATE_RELEASED);
        EXPECT_EQ(state.Code, QR_TRANSFORMED);
    }
    EXPECT_EQ(ActionResult(), std::make_pair(ULONG{QUARANTINE_STATE_RELEASED}, ULONG{0}));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
}

TEST_F(QuarantineActorTest, RefusedAndUnknownActionsAnswerInvalidParameter)
{
    const std::string digest = Sha256("nothing quarantined");
    // The folder exists, holding another digest.
    RequestQuarantine(File("other", "other"), Sha256("other"));
    struct Case {
        const char *Name;
        std::function<void()> Send;
        ULONG Target;
    };
    const Case cases[] = {
        {"no action",
         [&] {
             SIZED_BUFFER hash = Buffer(digest);
             Deliver(EVENT_QUARANTINED_FILE_ACTION_REQUEST, 0, ULONG{46}, &hash);
         },
         0},
        {"no digest",
         [&] {
             ULONG action = 1;
             Deliver(EVENT_QUARANTINED_FILE_ACTION_REQUEST, 0, ULONG{721}, &action);
         },
         0},
        {"action 4", [&] { RequestAction(4, digest); }, 0},
        {"unknown digest", [&] { RequestAction(QUARANTINE_ACTION_DELETE, digest); }, QUARANTINE_STATE_DELETED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.ReleaseThrown();
        c.Send();
        EXPECT_EQ(ActionResult(), std::make_pair(c.Target, static_cast<ULONG>(STATUS_INVALID_PARAMETER)));
        EXPECT_TRUE(States().empty());
    }
}

// A refused read-only source throws no QuarantinedFile; its failed record is
// in the next rundown. Entries older than 30 days are purged there (365 days
// with a non-zero cookie) and missing from the full report.
TEST_F(QuarantineActorTest, RundownReportsFailuresAndPurgesByAge)
{
    const fs::path mounts = m_Root.Path() / "mounts";
    std::ofstream(mounts) << "x " << m_Files.string() << " tmpfs ro 0 0\n";
    GetQuarantineSeams().Mounts = mounts.string();
    const fs::path readOnly = File("ro", "read only");
    RequestQuarantine(readOnly, Sha256("read only"));
    EXPECT_TRUE(Thrown(EVENT_QUARANTINED_FILE).empty());
    EXPECT_TRUE(fs::exists(readOnly));
    GetQuarantineSeams().Mounts = m_SavedSeams.Mounts;

    const std::string oldDigest = Sha256("old");
    RequestQuarantine(File("old", "old"), oldDigest);
    // Make it 40 days old.
    QuarantinedFileRecord *list = nullptr;
    ASSERT_EQ(GetQuarantinedFiles(reinterpret_cast<const UCHAR *>(oldDigest.data()), nullptr, &list), STATUS_SUCCESS);
    ASSERT_NE(list, nullptr);
    list->QuarantineTime -= 40ULL * 864000000000ULL;
    ASSERT_EQ(WriteQuarantineMetadata(list), STATUS_SUCCESS);
    FreeQuarantinedFileList(list);

    m_Bus.ReleaseThrown();
    Deliver(EVENT_QUARANTINE_RUNDOWN, 1);
    std::vector<StateReport> states = States();
    ASSERT_EQ(states.size(), 2u); // 365 days: nothing purged
    m_Bus.ReleaseThrown();
    Deliver(EVENT_QUARANTINE_RUNDOWN, 0);
    states = States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].State, QUARANTINE_STATE_PURGED);
    EXPECT_EQ(states[0].Code, QR_PURGED);
    EXPECT_EQ(states[0].Path, (m_Files / "old").string());
    EXPECT_EQ(states[1].State, QUARANTINE_STATE_FAILED);
    EXPECT_EQ(states[1].Code, QR_READ_ONLY);
    EXPECT_EQ(states[1].Path, readOnly.string());
}

} // namespace
