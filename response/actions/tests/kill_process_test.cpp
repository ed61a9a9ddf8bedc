// Kill requests against real processes: the replies and their statuses, the
// protected set, a reused pid, the pidfd fallbacks, and the same inside a
// PID namespace of its own.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "response/actions/kill_process_actor.h"
#include "response/actions/process_signal.h"
#include "response/actions/tests/fake_maps.h"
#include "runtime/base/pool.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;
using qv::testing::UpidMaps;
using qv::testing::UpidState;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000414 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver kill 0x4000414
    field 1    ContextTimeStamp              type 1      wire 0
    field 4    Status                        type 3      wire 0
    field 6    ProcessUpid                   type 1      wire 0
    field 74   TagsEntryValue                type 3      wire 0
    field 5474 KillProcessNoKill             type 12     wire 0
    field 6525 EventUuid                     type 0x400F wire 2
    field 737  DetectionWord                 type 3      wire 0
    field 744  TemplateInstanceId            type 3      wire 0
    field 4372 TemplateId                    type 3      wire 0
    field 1401 SessionUpid                   type 1      wire 0
    event 0x308009D9 KillProcessRequest { ProcessUpid optional KillProcessNoKill optional }
    event 0x308009DA KillProcessReply { ProcessUpid Status KillProcessNoKill optional ContextTimeStamp }
    event 0x34000209 LocalKillProcessRequest { ProcessUpid TagsEntryValue optional KillProcessNoKill optional
        EventUuid optional DetectionWord optional TemplateInstanceId optional TemplateId optional
        SessionUpid optional }
    event 0x3400020A LocalKillProcessReply { ProcessUpid Status TagsEntryValue ContextTimeStamp EventUuid optional
        DetectionWord optional TemplateInstanceId optional TemplateId optional SessionUpid optional }
    route KillProcessRequest { node never { no { now kill } } }
)";

// A process that is not the test's descendant: its parent exits at once.
pid_t SpawnOrphan()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(fds[0]);
            close(fds[1]);
            for (;;) {
                pause();
            }
        }
        (void)!write(fds[1], &grandchild, sizeof(grandchild));
        _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    if (read(fds[0], &pid, sizeof(pid)) != sizeof(pid)) {
        pid = -1;
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return pid;
}

// Gone or a zombie waiting for its reaper.
bool IsGone(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return true;
    }
    char line[512] = {};
    const bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    const char *close = read ? strrchr(line, ')') : nullptr;
    return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

bool WaitGone(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        if (IsGone(pid)) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// ConfigZero's manifest (its field, common and event lines) with the actor
// as the one receiver: the local events as the product declares them.
std::string ConfigZeroManifestSource()
{
    std::string text = R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000414 class 0x472 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver kill 0x4000414
    )";
    text += qv::testing::ManifestLinesOf(QV_CONFIGZERO_SOURCE);
    return text + "route LocalKillProcessRequest { node never { no { now kill } } }\n";
}

class KillActorBench : public ::testing::Test {
protected:
    explicit KillActorBench(std::string_view source) : m_Config(source) {}

    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) KillProcessActor(m_Program.Context(), &m_Maps);
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&m_State)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
        }
    }

    // Hands the actor a request; the reply's status, or ~0 without a reply.
    ULONG Request(ULONG eventId, const ULONG64 *upid, const UCHAR *noKill, const ULONG *pattern = nullptr)
    {
        m_Bus.ReleaseThrown();
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        if (upid != nullptr) {
            EXPECT_EQ(populate->SetFieldData(FIELD_PROCESS_UPID, upid), STATUS_SUCCESS);
        }
        if (noKill != nullptr) {
            EXPECT_EQ(populate->SetFieldData(FIELD_KILL_PROCESS_NO_KILL, noKill), STATUS_SUCCESS);
        }
        if (pattern != nullptr && eventId == EVENT_LOCAL_KILL_PROCESS_REQUEST) {
            EXPECT_EQ(populate->SetFieldData(FIELD_TAGS_ENTRY_VALUE, pattern), STATUS_SUCCESS);
        }
        EXPECT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        if (event == nullptr) {
            return ~2u;
        }
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
        if (m_Bus.Throws().size() != 1) {
            return ~0u;
        }
        IEvent *reply = m_Bus.Throws()[0].Event;
        const ULONG expected = eventId == EVENT_KILL_PROCESS_REQUEST ? EVENT_KILL_PROCESS_REPLY
                                                                     : EVENT_LOCAL_KILL_PROCESS_REPLY;
        EXPECT_EQ(reply->GetEventId(), expected);
        const auto *replyUpid = static_cast<const ULONG64 *>(reply->GetFieldData(FIELD_PROCESS_UPID));
        EXPECT_TRUE(replyUpid != nullptr && upid != nullptr && *replyUpid == *upid);
        EXPECT_NE(reply->GetFieldData(FIELD_CONTEXT_TIME_STAMP), nullptr);
        if (eventId == EVENT_KILL_PROCESS_REQUEST) {
            const auto *flag = static_cast<const UCHAR *>(reply->GetFieldData(FIELD_KILL_PROCESS_NO_KILL));
            EXPECT_TRUE(flag != nullptr && *flag == (noKill != nullptr ? *noKill : 0));
        }
        const auto *status = static_cast<const ULONG *>(reply->GetFieldData(FIELD_STATUS));
        return status != nullptr ? *status : ~1u;
    }

    // A local request for an unknown UPID, with and without the detection's
    // fields (and `extra`, a u32 field of the manifest, among them when not
    // 0): the reply carries back exactly those its request has.
    void ExpectLocalReplyCopies(USHORT extra)
    {
        UCHAR uuid[16];
        for (UCHAR i = 0; i < sizeof(uuid); ++i) {
            uuid[i] = static_cast<UCHAR>(0xA0 + i);
        }
        const SIZED_BUFFER uuidBuffer{sizeof(uuid), uuid};
        const ULONG64 upid = 999;
        const ULONG pattern = 41;
        const ULONG word = 0x737;
        const ULONG instance = 0x744;
        const ULONG templateId = 0x4372;
        const ULONG64 session = 0x1401'0000'0001;
        struct Copy {
            USHORT Field;
            const void *Value;
            size_t Size; // 0: a buffer field
        };
        std::vector<Copy> copies = {{FIELD_EVENT_UUID, &uuidBuffer, 0},
                                    {FIELD_TEMPLATE_INSTANCE_ID, &instance, sizeof(instance)},
                                    {FIELD_TEMPLATE_ID, &templateId, sizeof(templateId)},
                                    {FIELD_SESSION_UPID, &session, sizeof(session)}};
        if (extra != 0) {
            copies.push_back({extra, &word, sizeof(word)});
        }
        for (const bool withCopies : {true, false}) {
            SCOPED_TRACE(withCopies ? "request with the detection's fields" : "request without them");
            m_Bus.ReleaseThrown();
            IPopulateEvent *populate = nullptr;
            ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                      STATUS_SUCCESS);
            ASSERT_EQ(populate->InitializeEvent(EVENT_LOCAL_KILL_PROCESS_REQUEST, &m_Bus), STATUS_SUCCESS);
            EXPECT_EQ(populate->SetFieldData(FIELD_PROCESS_UPID, &upid), STATUS_SUCCESS);
            EXPECT_EQ(populate->SetFieldData(FIELD_TAGS_ENTRY_VALUE, &pattern), STATUS_SUCCESS);
            if (withCopies) {
                for (const Copy &c : copies) {
                    EXPECT_EQ(populate->SetFieldData(c.Field, c.Value), STATUS_SUCCESS) << c.Field;
                }
            }
            IEvent *event = nullptr;
            ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT), STATUS_SUCCESS);
            populate->Release();
            EVENT_DISPATCH_INFO info{};
            info.Bus = &m_Bus;
            m_Actor->HandleEvent(&info, event, 0);
            event->Release();
            ASSERT_EQ(m_Bus.Throws().size(), 1u);
            IEvent *reply = m_Bus.Throws()[0].Event;
            ASSERT_EQ(reply->GetEventId(), EVENT_LOCAL_KILL_PROCESS_REPLY);
            const auto *status = static_cast<const ULONG *>(reply->GetFieldData(FIELD_STATUS));
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(*status, 0xC0000225u);
            const auto *replyPattern = static_cast<const ULONG *>(reply->GetFieldData(FIELD_TAGS_ENTRY_VALUE));
            ASSERT_NE(replyPattern, nullptr);
            EXPECT_EQ(*replyPattern, pattern);
            for (const Copy &c : copies) {
                const void *value = reply->GetFieldData(c.Field);
                if (!withCopies) {
                    EXPECT_EQ(value, nullptr) << c.Field;
                    continue;
                }
                ASSERT_NE(value, nullptr) << c.Field;
                if (c.Size != 0) {
                    EXPECT_EQ(memcmp(value, c.Value, c.Size), 0) << c.Field;
                    continue;
                }
                const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
                ASSERT_EQ(buffer->Size, sizeof(uuid));
                EXPECT_EQ(memcmp(buffer->Data, uuid, sizeof(uuid)), 0);
            }
        }
    }

    CompiledConfiguration m_Config;
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    UpidMaps m_Maps;
    UpidState m_State;
    KillProcessActor *m_Actor = nullptr;
};

class KillProcessActorTest : public KillActorBench {
protected:
    KillProcessActorTest() : KillActorBench(kSource) {}
};

class KillProcessConfigZeroTest : public KillActorBench {
protected:
    KillProcessConfigZeroTest() : KillActorBench(m_Source) {}
    // Outlives the compiled configuration, which was built from it.
    static inline const std::string m_Source = ConfigZeroManifestSource();
};

// A local reply carries back the detection's fields that its request has,
// and only those: a field of the manifest's own, and the ones ConfigZero
// declares on both local events.
TEST_F(KillProcessActorTest, LocalReplyCarriesTheDetectionFields) { ExpectLocalReplyCopies(737); }
TEST_F(KillProcessConfigZeroTest, LocalReplyCarriesTheDetectionFields) { ExpectLocalReplyCopies(0); }

TEST_F(KillProcessActorTest, RequestsAreAnsweredAndOnlyTheCheckedProcessDies)
{
    const pid_t victim = SpawnOrphan();
    const pid_t reused = SpawnOrphan();
    const pid_t kept = SpawnOrphan();
    ASSERT_GT(victim, 0);
    ASSERT_GT(reused, 0);
    ASSERT_GT(kept, 0);
    m_State.Map(100, victim);
    m_Maps.SetUpid(victim, 100);
    // The pid now belongs to another process: the map has a new UPID for it.
    m_State.Map(200, reused);
    m_Maps.SetUpid(reused, 201);
    m_State.Map(300, kept);
    m_Maps.SetUpid(kept, 300);
    m_State.Map(1, 1);
    m_State.Map(2, static_cast<LONG>(getpid()));
    m_State.Map(3, static_cast<LONG>(getppid()));

    const UCHAR set = 1;
    const ULONG pattern = 7;
    struct Case {
        const char *name;
        ULONG eventId;
        ULONG64 upid;
        const UCHAR *noKill;
        ULONG status;
    };
    const Case cases[] = {
        {"init", EVENT_KILL_PROCESS_REQUEST, 1, nullptr, 0xE00E0028},
        {"the sensor", EVENT_KILL_PROCESS_REQUEST, 2, nullptr, 0xE00E0028},
        {"the sensor's parent", EVENT_KILL_PROCESS_REQUEST, 3, nullptr, 0xE00E0028},
        {"reused pid", EVENT_KILL_PROCESS_REQUEST, 200, nullptr, 0x122},
        {"no-kill flag", EVENT_KILL_PROCESS_REQUEST, 300, &set, 0},
        {"unknown UPID", EVENT_KILL_PROCESS_REQUEST, 999, nullptr, 0xC0000225},
        {"local request", EVENT_LOCAL_KILL_PROCESS_REQUEST, 100, nullptr, 0},
    };
    for (const Case &c : cases) {
        const ULONG64 upid = c.upid;
        EXPECT_EQ(Request(c.eventId, &upid, c.noKill, &pattern), c.status) << c.name;
    }
    EXPECT_TRUE(WaitGone(victim));
    EXPECT_FALSE(IsGone(reused));
    EXPECT_FALSE(IsGone(kept));
    // Its exit took it out of pid_to_upid: a second request finds no process.
    m_Maps.Forget(victim);
    const ULONG64 again = 100;
    EXPECT_EQ(Request(EVENT_KILL_PROCESS_REQUEST, &again, nullptr), 0x122u);
    kill(reused, SIGKILL);
    kill(kept, SIGKILL);
}

TEST_F(KillProcessActorTest, MalformedRequestsGetNoReply)
{
    const ULONG64 upid = 1;
    EXPECT_EQ(Request(EVENT_KILL_PROCESS_REQUEST, nullptr, nullptr), ~0u) << "no UPID";
    EXPECT_EQ(Request(EVENT_LOCAL_KILL_PROCESS_REQUEST, &upid, nullptr), ~0u) << "no pattern id";
    EXPECT_EQ(m_Actor->PushInterface(CLID_UidState + 1, IID_IUidState, &m_State), STATUS_INVALID_PARAMETER);
}

TEST(ProcessSignal, ProtectedSet)
{
    EXPECT_TRUE(IsProtectedProcess(1));
    EXPECT_TRUE(IsProtectedProcess(0));
    EXPECT_TRUE(IsProtectedProcess(static_cast<LONG>(getpid())));
    EXPECT_TRUE(IsProtectedProcess(static_cast<LONG>(getppid())));
    // kthreadd is pid 2 in the initial namespace.
    if (access("/proc/2/stat", R_OK) == 0 && ReadProcessStartTime(2) == 0) {
        EXPECT_TRUE(IsProtectedProcess(2));
    }
    const pid_t child = fork();
    if (child == 0) {
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(IsProtectedProcess(static_cast<LONG>(child)));
    UpidMaps maps;
    maps.SetUpid(child, 5);
    EXPECT_EQ(SendSignal(&maps, PROCESS_REFERENCE{static_cast<LONG>(child), 5}, SIGKILL), STATUS_CRITICAL_PROCESS);
    EXPECT_FALSE(IsGone(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    const pid_t orphan = SpawnOrphan();
    ASSERT_GT(orphan, 0);
    EXPECT_FALSE(IsProtectedProcess(static_cast<LONG>(orphan)));
    kill(orphan, SIGKILL);
}

// Each way of reaching the process: the pidfd, the /proc directory with
// pidfd_send_signal, and kill after the check.
TEST(ProcessSignal, FallbacksCheckBeforeSignalling)
{
    const PIDFD_SUPPORT probed = ProcessSignalSupport();
    const PIDFD_SUPPORT ways[] = {{true, true}, {false, true}, {false, false}};
    for (const PIDFD_SUPPORT &way : ways) {
        if ((way.Open && !probed.Open) || (way.SendSignal && !probed.SendSignal)) {
            continue;
        }
        ProcessSignalSupport() = way;
        const pid_t victim = SpawnOrphan();
        const pid_t other = SpawnOrphan();
        ASSERT_GT(victim, 0);
        ASSERT_GT(other, 0);
        UpidMaps maps;
        maps.SetUpid(victim, 10);
        maps.SetUpid(other, 11);
        EXPECT_EQ(SignalProcess(&maps, PROCESS_REFERENCE{victim, 12}, SIGKILL), SIGNAL_PROCESS_GONE);
        // A start time of another process is refused as well.
        const ULONG64 start = ReadProcessStartTime(victim);
        EXPECT_EQ(SignalProcess(&maps, PROCESS_REFERENCE{victim, 10}, SIGKILL, start + 1), SIGNAL_PROCESS_GONE);
        EXPECT_FALSE(IsGone(victim)) << way.Open << way.SendSignal;
        // Every pid of the UPID goes with it.
        maps.SetUpid(other, 10);
        EXPECT_EQ(SendSignal(&maps, PROCESS_REFERENCE{victim, 10}, SIGKILL, start), STATUS_SUCCESS);
        EXPECT_TRUE(WaitGone(victim)) << way.Open << way.SendSignal;
        EXPECT_TRUE(WaitGone(other)) << way.Open << way.SendSignal;
    }
    ProcessSignalSupport() = probed;
}

// Inside a PID namespace with its own /proc: the namespace's init (pid 1),
// the tester's ancestor and own child are never signalled; a process outside
// the tester's tree is; a reused pid is not. The tester reports failures by
// its exit code (bit per check).
int NamespaceTester(pid_t victim, pid_t ancestor)
{
    int failures = 0;
    UpidMaps maps;
    maps.SetUpid(1, 1);
    maps.SetUpid(ancestor, 2);
    maps.SetUpid(victim, 3);
    const pid_t child = fork();
    if (child == 0) {
        for (;;) {
            pause();
        }
    }
    maps.SetUpid(child, 4);
    if (SendSignal(&maps, PROCESS_REFERENCE{1, 1}, SIGKILL) != STATUS_CRITICAL_PROCESS) {
        failures |= 1;
    }
    if (SendSignal(&maps, PROCESS_REFERENCE{ancestor, 2}, SIGKILL) != STATUS_CRITICAL_PROCESS) {
        failures |= 2;
    }
    if (SendSignal(&maps, PROCESS_REFERENCE{child, 4}, SIGKILL) != STATUS_CRITICAL_PROCESS || IsGone(child)) {
        failures |= 4;
    }
    if (SendSignal(&maps, PROCESS_REFERENCE{victim, 30}, SIGKILL) != STATUS_PROCESS_NOT_SIGNALLED || IsGone(victim)) {
        failures |= 8;
    }
    if (SendSignal(&maps, PROCESS_REFERENCE{victim, 3}, SIGKILL) != STATUS_SUCCESS || !WaitGone(victim)) {
        failures |= 16;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return failures;
}

TEST(ProcessSignal, InsideItsOwnPidNamespace)
{
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            _exit(200);
        }
        const pid_t init = fork();
        if (init != 0) {
            int status = 0;
            waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 201);
        }
        // pid 1 of the namespace, with a /proc of its own.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            _exit(202);
        }
        const pid_t victim = fork();
        if (victim == 0) {
            for (;;) {
                pause();
            }
        }
        const pid_t ancestor = fork();
        if (ancestor == 0) {
            const pid_t tester = fork();
            if (tester == 0) {
                _exit(NamespaceTester(victim, getppid()));
            }
            int status = 0;
            waitpid(tester, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 203);
        }
        int status = 0;
        waitpid(ancestor, &status, 0);
        const bool victimGone = waitpid(victim, nullptr, WNOHANG) == victim;
        if (!victimGone) {
            kill(victim, SIGKILL);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 204);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 200 || WEXITSTATUS(status) == 202) {
        GTEST_SKIP() << "no PID or mount namespace here (exit " << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

} // namespace
