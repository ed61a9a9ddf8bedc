// ShellCommandLineReconstructor: completion by either order, duplicates and
// bad indexes, detections before and after the members, the empty slot, LRU
// eviction, the flush timer on a fake clock, the feature tag and the
// configuration record.

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/class_table.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/shell_reconstructor.h"
#include "detect/behaviour/tests/behaviour_test_support.h"
#include "runtime/testing/fake_clock.h"

namespace {

using qv::testing::BehaviourFixture;
using qv::testing::CollectionValues;
using qv::testing::FakeClock;
using qv::testing::Narrow;
using qv::testing::TextOf;

constexpr ULONG kMember = 0x30800CF4;
constexpr ULONG kGroup = 0x31800CF5;
constexpr ULONG kDetection = 0xD27;
constexpr ULONG kTagsEvent = 0x208;

std::string ShellSource()
{
    return R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 class 0x4000469 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver shell 0x4000469
        field 2    ContextProcessId    type 1      wire 0
        field 6    ProcessUpid         type 1      wire 0
        field 103  ProcessGroupUpid    type 1      wire 0
        field 337  Tags                type 0x8817 wire 1
        field 581  ImageFileName       type 0x2006 wire 2
        field 1401 SessionUpid         type 1      wire 0
        field 5820 ShellSiblings       type 0x400  wire 2
        field 5821 ShellCommandLine    type 0x2006 wire 2
        field 5822 ShellPipelineId     type 1      wire 0
        field 5885 ShellCommandCount   type 3      wire 0
        field 5886 ShellCommandIndex   type 3      wire 0
        field 5992 DetectionBounded    type 12     wire 0
        field 6034 ShellTruncated      type 12     wire 0
        field 6195 StdinFile           type 0x2006 wire 2
        field 6196 StdoutFile          type 0x2006 wire 2
        field 6197 StderrFile          type 0x2006 wire 2
        field 6198 RedirectFlags       type 3      wire 0
        field 6214 LookupCommandLine   type 12     wire 0
        field 6238 ShellDetected       type 12     wire 0
        field 6314 StdinAddress        type 0x2006 wire 2
        field 6315 StdinPort           type 0x2006 wire 2
        field 6316 StdoutAddress       type 0x2006 wire 2
        field 6317 StdoutPort          type 0x2006 wire 2
        field 6318 StderrAddress       type 0x2006 wire 2
        field 6319 StderrPort          type 0x2006 wire 2
        field 6324 StderrMode          type 3      wire 0
        event 0x30800CF4 Member {
            ProcessUpid optional ProcessGroupUpid optional ShellCommandIndex optional LookupCommandLine optional
            StdinFile optional StdoutFile optional StderrFile optional RedirectFlags optional
            StdinAddress optional StdinPort optional StdoutAddress optional StdoutPort optional
            StderrAddress optional StderrPort optional StderrMode optional
        }
        event 0x31800CF5 Group {
            ProcessGroupUpid optional ContextProcessId optional SessionUpid optional ShellCommandCount optional
            ShellTruncated optional ImageFileName optional
        }
        event 0xD27 Detection { ProcessUpid optional DetectionBounded optional ProcessGroupUpid optional }
        event 0x208 TagsEvent { Tags optional }
        event 0x77 Other { }
        event 0x31000CD7 LocalShellCommandLineInfo {
            ContextProcessId SessionUpid ImageFileName ShellPipelineId ProcessGroupUpid ShellCommandLine
            ShellSiblings ShellDetected
        }
        event 0x31000CD8 ShellCommandLineInfo {
            ContextProcessId SessionUpid ImageFileName ShellPipelineId ProcessGroupUpid ShellCommandLine
            ShellSiblings
        }
        event 0x30800337 TaintProcess { ProcessUpid }
        route Member { node never { no { now shell } } }
    )";
}

class FakeLookup final : public IShellCommandLineLookup {
public:
    explicit FakeLookup(std::map<ULONG64, std::u16string> lines) : m_Lines(std::move(lines)) {}
    NTSTATUS ReadCommandLine(ULONG64 upid, std::u16string *line) override
    {
        const auto it = m_Lines.find(upid);
        if (it == m_Lines.end()) {
            return STATUS_RESOURCE_DATA_NOT_FOUND;
        }
        *line = it->second;
        return STATUS_SUCCESS;
    }

private:
    std::map<ULONG64, std::u16string> m_Lines;
};

struct MemberReport {
    ULONG64 Process;
    ULONG64 Group;
    ULONG Index;
    std::u16string Stdout;
    ULONG Flags = 0;
    ULONG StderrMode = 0;
};

class ShellReconstructorTest : public ::testing::Test {
protected:
    ShellReconstructorTest() : m_Queue(FALSE, 4, &m_Clock) {}
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"wqshell");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
        IObject *object = nullptr;
        ASSERT_EQ((CreatePlain<ShellCommandLineReconstructor>(m_World.Program().Context(), &object)), STATUS_SUCCESS);
        m_Shell = dynamic_cast<ShellCommandLineReconstructor *>(object);
        ASSERT_NE(m_Shell, nullptr);
        ASSERT_EQ(m_Shell->InitializeWithQueue(&m_Queue), STATUS_SUCCESS);
        m_Shell->SetCommandLineLookup(std::make_unique<FakeLookup>(std::map<ULONG64, std::u16string>{
            {11, u"cat f"}, {12, u"grep x"}, {21, u"ls nope"}, {22, u"wc -l"}, {31, u"a"}, {33, u"c"}}));
    }
    void TearDown() override
    {
        m_World.Bus().ReleaseThrown();
        if (m_Shell != nullptr) {
            m_Shell->Release();
        }
    }
    NTSTATUS Deliver(IEvent *event)
    {
        const NTSTATUS status = m_Shell->ProcessEvent(&m_World.Bus(), event);
        event->Release();
        return status;
    }
    NTSTATUS Member(const MemberReport &r)
    {
        const UCHAR lookup = 1;
        const UNICODE_STRING out{static_cast<USHORT>(r.Stdout.size() * 2), static_cast<USHORT>(r.Stdout.size() * 2),
                                 const_cast<PWSTR>(r.Stdout.data())};
        return Deliver(m_World.Event(kMember, BFIELD_TARGET_PROCESS, &r.Process, BFIELD_PROCESS_GROUP, &r.Group,
                                     BFIELD_SHELL_COMMAND_INDEX, &r.Index, BFIELD_SHELL_LOOKUP_COMMAND_LINE, &lookup,
                                     static_cast<USHORT>(BFIELD_SHELL_STDIN_FILE + 1), &out,
                                     BFIELD_SHELL_REDIRECT_FLAGS, &r.Flags, BFIELD_SHELL_STDERR_MODE, &r.StderrMode));
    }
    NTSTATUS Group(ULONG64 group, ULONG count, ULONG64 shell = 5, UCHAR truncated = 0)
    {
        const ULONG64 session = 4;
        return Deliver(m_World.Event(kGroup, BFIELD_PROCESS_GROUP, &group, BFIELD_CONTEXT_PROCESS, &shell,
                                     BFIELD_SESSION_PROCESS, &session, BFIELD_SHELL_COMMAND_COUNT, &count,
                                     BFIELD_SHELL_TRUNCATED, &truncated));
    }
    NTSTATUS Detection(ULONG64 group, ULONG64 process)
    {
        return Deliver(m_World.Event(kDetection, BFIELD_TARGET_PROCESS, &process, BFIELD_PROCESS_GROUP, &group));
    }
    NTSTATUS Feature(bool on)
    {
        ITagCollection *tags = m_World.Tags(on ? std::vector<ULONG64>{SHELL_RECONSTRUCTION_FEATURE_TAG}
                                               : std::vector<ULONG64>{0x0000180000000001ull});
        const NTSTATUS status = Deliver(m_World.Event(kTagsEvent, BFIELD_TAGS, &tags));
        tags->Release();
        return status;
    }
    // The thrown events of one id, in order.
    std::vector<IEvent *> Thrown(ULONG eventId)
    {
        std::vector<IEvent *> events;
        for (const auto &thrown : m_World.Bus().Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                events.push_back(thrown.Event);
            }
        }
        return events;
    }
    std::vector<std::string> Lines(ULONG eventId = EVENT_ID_LOCAL_SHELL_COMMAND_LINE)
    {
        std::vector<std::string> lines;
        for (IEvent *event : Thrown(eventId)) {
            lines.push_back(Narrow(TextOf(event->GetFieldData(BFIELD_SHELL_COMMAND_LINE))));
        }
        return lines;
    }
    std::vector<ULONG64> Taints()
    {
        std::vector<ULONG64> ids;
        for (IEvent *event : Thrown(EVENT_ID_TAINT_PROCESS)) {
            ids.push_back(*static_cast<const ULONG64 *>(event->GetFieldData(BFIELD_TARGET_PROCESS)));
        }
        return ids;
    }

    FakeClock m_Clock;
    WorkQueue m_Queue;
    BehaviourFixture m_World{ShellSource(), {CLID_PopulateEvent}};
    ShellCommandLineReconstructor *m_Shell = nullptr;
};

TEST_F(ShellReconstructorTest, CompletesByEitherOrder)
{
    // Group report last.
    ASSERT_EQ(Member({11, 100, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({12, 100, 1, u"/tmp/o", SHELL_APPEND_STDOUT}), STATUS_SUCCESS);
    EXPECT_TRUE(Lines().empty());
    ASSERT_EQ(Group(100, 2), STATUS_SUCCESS);
    ASSERT_EQ(Lines(), (std::vector<std::string>{"cat f | grep x >> /tmp/o"}));
    IEvent *local = Thrown(EVENT_ID_LOCAL_SHELL_COMMAND_LINE)[0];
    EXPECT_EQ(*static_cast<const ULONG64 *>(local->GetFieldData(BFIELD_SHELL_PIPELINE_ID)), 100u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(local->GetFieldData(BFIELD_CONTEXT_PROCESS)), 5u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(local->GetFieldData(BFIELD_SESSION_PROCESS)), 4u);
    EXPECT_EQ(*static_cast<const UCHAR *>(local->GetFieldData(BFIELD_SHELL_DETECTED)), 0u);
    EXPECT_EQ(CollectionValues(local->GetFieldData(BFIELD_SHELL_SIBLINGS), 0, true), (std::vector<ULONG64>{11, 12}));

    // Last member last; its stderr into the pipe.
    ASSERT_EQ(Group(200, 2), STATUS_SUCCESS);
    ASSERT_EQ(Member({21, 200, 0, u"", 0, 0x1000}), STATUS_SUCCESS);
    ASSERT_EQ(Member({22, 200, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"cat f | grep x >> /tmp/o", "ls nope 2>&1 | wc -l"}));
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_THROW_LOCAL_SHELLINFO_SUCCESS), 2u);
    EXPECT_TRUE(Thrown(EVENT_ID_SHELL_COMMAND_LINE).empty());
}

TEST_F(ShellReconstructorTest, RefusesBadMemberReports)
{
    ASSERT_EQ(Member({11, 100, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Member({12, 100, 0}), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_DUPLICATE_CMD_INDEX), 1u);
    EXPECT_EQ(Member({12, 300, 10}), static_cast<NTSTATUS>(0xC000008CL));
    // A command line the model does not have: counted, nothing stored.
    EXPECT_EQ(Member({99, 300, 0}), STATUS_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_CMDLINE_LOOKUP_FAILED), 1u);
    EXPECT_EQ(m_Shell->PipelineCount(), 1u);
    const ULONG index = 0;
    EXPECT_EQ(Deliver(m_World.Event(kMember, BFIELD_SHELL_COMMAND_INDEX, &index)), STATUS_FIELD_DATA_NOT_FOUND);
    EXPECT_EQ(Deliver(m_World.Event(0x77)), STATUS_EVENT_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(Deliver(m_World.Event(kTagsEvent)), STATUS_INTERNAL_ERROR);
    // Detections that are bounded or name no group change nothing.
    const UCHAR bounded = 1;
    const ULONG64 process = 11;
    const ULONG64 group = 100;
    EXPECT_EQ(Deliver(m_World.Event(kDetection, BFIELD_TARGET_PROCESS, &process, BFIELD_DETECTION_BOUNDED, &bounded,
                                    BFIELD_PROCESS_GROUP, &group)),
              STATUS_SUCCESS);
    EXPECT_EQ(Deliver(m_World.Event(kDetection, BFIELD_TARGET_PROCESS, &process)), STATUS_SUCCESS);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_DETECTION_BOUNDED), 1u);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_DETECTION_MISSING_PGID), 1u);
    EXPECT_TRUE(m_World.Bus().Throws().empty());
}

TEST_F(ShellReconstructorTest, DetectionTaintsTheOtherMembers)
{
    // Before the members: each is tainted as it arrives.
    ASSERT_EQ(Detection(100, 11), STATUS_SUCCESS);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_DETECTION_CREATED_ENTRY), 1u);
    ASSERT_EQ(Member({11, 100, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({12, 100, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Taints(), (std::vector<ULONG64>{11, 12}));
    ASSERT_EQ(Group(100, 2), STATUS_SUCCESS);
    EXPECT_EQ(Lines(EVENT_ID_SHELL_COMMAND_LINE), (std::vector<std::string>{"cat f | grep x"}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"cat f | grep x"}));
    // Every member tainted and both events out: the pipeline is retired.
    EXPECT_EQ(m_Shell->PipelineCount(), 0u);
    m_World.Bus().ReleaseThrown();

    // After them: all but the detected process, then the shell info.
    ASSERT_EQ(Member({21, 200, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({22, 200, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Group(200, 2), STATUS_SUCCESS);
    EXPECT_EQ(Lines().size(), 1u);
    ASSERT_EQ(Detection(200, 22), STATUS_SUCCESS);
    EXPECT_EQ(Taints(), (std::vector<ULONG64>{21}));
    EXPECT_EQ(Lines(EVENT_ID_SHELL_COMMAND_LINE), (std::vector<std::string>{"ls nope | wc -l"}));
    EXPECT_EQ(Lines().size(), 1u); // the local info went out once
}

TEST_F(ShellReconstructorTest, EmptySlotRendersAsAFailedCommand)
{
    // Three commands counted and three received, but index 1 never came.
    ASSERT_EQ(Member({31, 300, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({33, 300, 2}), STATUS_SUCCESS);
    ASSERT_EQ(Member({11, 300, 3}), STATUS_SUCCESS);
    ASSERT_EQ(Group(300, 3), STATUS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"a | (truncated)"}));
    // The unfilled slot stays out of the sibling list.
    IEvent *local = Thrown(EVENT_ID_LOCAL_SHELL_COMMAND_LINE)[0];
    EXPECT_EQ(CollectionValues(local->GetFieldData(BFIELD_SHELL_SIBLINGS), 0, true), (std::vector<ULONG64>{31, 33}));
}

TEST_F(ShellReconstructorTest, GroupIdsOfTwoNamespacesStayApart)
{
    // The key is the leader's UPID: the same OS group id in two PID
    // namespaces gives two keys.
    const ULONG64 first = (ULONG64{1} << 32) | 700;
    const ULONG64 second = (ULONG64{2} << 32) | 700;
    ASSERT_EQ(Member({11, first, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({21, second, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Member({12, first, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Member({22, second, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Group(second, 2), STATUS_SUCCESS);
    ASSERT_EQ(Group(first, 2), STATUS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"ls nope | wc -l", "cat f | grep x"}));
}

TEST_F(ShellReconstructorTest, EvictionPublishesWhatTheOldestHeld)
{
    ASSERT_EQ(Member({11, 1, 0}), STATUS_SUCCESS);
    for (ULONG64 group = 2; group <= SHELL_PIPELINE_CAPACITY; ++group) {
        ASSERT_EQ(Group(group, 2), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Shell->PipelineCount(), SHELL_PIPELINE_CAPACITY);
    EXPECT_TRUE(Lines().empty());
    ASSERT_EQ(Group(SHELL_PIPELINE_CAPACITY + 1, 2), STATUS_SUCCESS);
    EXPECT_EQ(m_Shell->PipelineCount(), SHELL_PIPELINE_CAPACITY);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_PIPELINE_EVICTED), 1u);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"cat f | (truncated)"}));
    // The evicted pipeline is gone: its second member starts a new one.
    ASSERT_EQ(Member({12, 1, 1}), STATUS_SUCCESS);
    EXPECT_EQ(m_Shell->Stat(SHELL_STAT_PIPELINE_EVICTED), 2u);
}

TEST_F(ShellReconstructorTest, FlushTimerDropsIdlePipelines)
{
    ASSERT_EQ(Member({11, 100, 0}), STATUS_SUCCESS);
    ASSERT_EQ(Feature(true), STATUS_SUCCESS);
    EXPECT_TRUE(m_Shell->FeatureOn());
    m_Clock.Advance(SHELL_FLUSH_PERIOD_MS / 2);
    ASSERT_EQ(Member({21, 200, 0}), STATUS_SUCCESS);
    // The first run comes 300 s after the feature went on: only the pipeline
    // unused since then goes.
    m_Clock.Advance(SHELL_FLUSH_PERIOD_MS / 2 + 1);
    m_Queue.WakeTimer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_Shell->Stat(SHELL_STAT_FLUSH_TIMER) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(m_Shell->Stat(SHELL_STAT_FLUSH_TIMER), 1u);
    EXPECT_EQ(m_Shell->PipelineCount(), 1u);
    // Switching the feature off drops the rest.
    ASSERT_EQ(Feature(false), STATUS_SUCCESS);
    EXPECT_EQ(m_Shell->PipelineCount(), 0u);
}

TEST(ShellReconstructorConfigTest, ChecksTheRecord)
{
    const USHORT query = 7;
    SHELL_RECONSTRUCTOR_CONFIG record{2, 0, &query};
    USHORT id = 0;
    EXPECT_EQ(ParseShellReconstructorConfig(&record, sizeof(record), &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(ParseShellReconstructorConfig(nullptr, sizeof(record), &id), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(ParseShellReconstructorConfig(&record, 13, &id), STATUS_BAD_CONFIGURATION);
    record.Version = 3;
    EXPECT_EQ(ParseShellReconstructorConfig(&record, sizeof(record), &id), STATUS_VERSION_MISMATCH);
    record.Version = 2;
    record.QueryId = nullptr;
    EXPECT_EQ(ParseShellReconstructorConfig(&record, sizeof(record), &id), STATUS_BAD_CONFIGURATION);
    // From outside, the reference must stay inside the blob.
    UCHAR blob[16] = {};
    record.QueryId = reinterpret_cast<const USHORT *>(blob + 15);
    EXPECT_EQ(ParseShellReconstructorConfig(&record, sizeof(record), &id, blob, sizeof(blob)),
              STATUS_BAD_CONFIGURATION);
    record.QueryId = reinterpret_cast<const USHORT *>(blob + 14);
    EXPECT_EQ(ParseShellReconstructorConfig(&record, sizeof(record), &id, blob, sizeof(blob)), STATUS_SUCCESS);
}

} // namespace
