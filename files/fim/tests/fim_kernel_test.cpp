// As root, on this kernel: the loaded programs with file-integrity
// monitoring switched on, a written policy over a temporary folder and its
// prefilter in the kernel's tables. chmod, chown, setfacl, chattr, rename,
// unlink and a write under the folder give FimHelperEvents with the rule and
// the before and after state; the same under a sibling folder give none and
// never reach the processor (the ACL and chattr ones count as DFA drops); a
// policy without a prefilter still reports.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/file_events.h"
#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/testing/bus_test_fixture.h"
#include "core/testing/core_class_rows.h"
#include "core/work_queue_components.h"
#include "files/fim/fim_actor.h"
#include "files/fim/fim_processor.h"
#include "files/fim/tests/fim_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr ULONG kFsWriteFeature = 14;
constexpr ULONG kFvFeature = 15;

const std::vector<CLASS_TABLE_ENTRY> &ClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> rows = {
            {CLID_EventBus, CreateEventBus},
            {CLID_PopulateEvent, CreatePopulateEvent},
            {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
            {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
            {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
            {CLID_ThrowEvent, CreateThrowEventInstance},
            {CLID_TagSet, CreateTagSetInstance},
            {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
            {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
        };
        for (const CLASS_TABLE_ENTRY &row : AllCoreClassRows) {
            if (row.ClassId == CLID_ContextCollectionFormatFactory || row.ClassId == CLID_CcPopulateCollection) {
                rows.push_back(row);
            }
        }
        return rows;
    }();
    return table;
}

std::string BusSource()
{
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {";
    for (const CLASS_TABLE_ENTRY &row : ClassTable()) {
        source += " class " + std::to_string(row.ClassId);
    }
    source += " }\n";
    const char *const fields[] = {
        "1 ContextTimeStamp type 1",
        "2 ContextProcessId type 1",
        "3 ContextReserved type 1",
        "13 ImageFileName type 0x2006",
        "14 CommandLine type 0x2006",
        "78 UserName type 0x2006",
        "107 UserId type 3",
        "159 FileIdentity type 0x400F",
        "295 RealUserId type 3",
        "714 RundownProcessCount type 3",
        "1806 HbfwPolicyId type 0x400F",
        "3113 FimObjectName type 0x2006",
        "3114 FimObjectKind type 11",
        "3115 FimOperation type 11",
        "3116 FimNewName type 0x2006",
        "3118 FimRuleGroupId type 0x400F",
        "3119 FimRuleId type 0x400F",
        "3120 FimSeverity type 12",
        "3223 FimRuleValue type 1",
        "4924 FimMountNamespaceFlag type 12",
        "5172 FimSecurityChangeKind type 3",
        "5173 FimOldMode type 3",
        "5174 FimNewMode type 3",
        "5175 FimOldOwner type 3",
        "5176 FimNewOwner type 3",
        "5177 FimOldGroup type 3",
        "5178 FimNewGroup type 3",
        "5179 FimOldAttributes type 3",
        "5180 FimNewAttributes type 3",
        "5332 FimAclChanges type 0x400",
        "5333 FimDefaultAclChanges type 0x400",
        "5358 FimCurrentImageId type 0x400F",
        "5359 FimPreviousImageId type 0x400F",
        "5360 FimContentData type 0x400F",
        "5489 FimContentStatus type 3",
        "5490 FimContentMonitoring type 12",
    };
    for (const char *field : fields) {
        const std::string text = field;
        const bool wide = text.find("0x") != std::string::npos;
        source += "field " + text + (wide ? " wire 2\n" : " wire 0\n");
    }
    source += "common ContextTimeStamp optional tag 1001\n"
              "common ContextProcessId optional tag 1002\n"
              "common ContextReserved optional tag 1003\n"
              "event 0x30800E1A BpfProgramsLoaded { }\n"
              "event 0x30800BFD ProcessRundownCompleted { RundownProcessCount }\n"
              "event 0x30800C10 ProcessRundownIncomplete { }\n"
              "event 0x350007AE FimRuleMatchedEvent { FimObjectName FimOperation FimContentStatus optional "
              "FimContentData optional FimCurrentImageId optional FimPreviousImageId optional ImageFileName optional "
              "CommandLine optional UserName optional FimObjectKind optional HbfwPolicyId optional FimRuleValue "
              "optional FimRuleGroupId optional FimRuleId optional FimSeverity optional RealUserId optional }\n"
              "event 0x310007AF FimHelperEvent { FimObjectName FimObjectKind FimOperation HbfwPolicyId FimRuleValue "
              "FimRuleGroupId FimRuleId FimSeverity UserId RealUserId FimMountNamespaceFlag FileIdentity optional "
              "FimContentMonitoring optional FimNewName optional FimSecurityChangeKind optional FimOldMode optional "
              "FimNewMode optional FimOldOwner optional FimNewOwner optional FimOldGroup optional FimNewGroup "
              "optional FimOldAttributes optional FimNewAttributes optional FimAclChanges optional "
              "FimDefaultAclChanges optional }\n" +
              Filter("F") + Receiver("R") + "source 0x480\n" + "route FimHelperEvent { node F { yes { now R } } }\n";
    return source;
}

std::string Text(IEvent *event, USHORT field)
{
    return Narrow(static_cast<PCUNICODE_STRING>(event->GetFieldData(field)));
}

ULONG64 Number(IEvent *event, USHORT field, size_t width)
{
    const void *value = event->GetFieldData(field);
    ULONG64 out = ~0ull;
    if (value != nullptr) {
        out = 0;
        memcpy(&out, value, width);
    }
    return out;
}

struct Reported {
    std::string Name, NewName;
    ULONG Operation = 0;
    UCHAR RuleId = 0;
    std::map<USHORT, ULONG64> Numbers;
    bool AclChanges = false;
};

class Recorder {
public:
    void Install()
    {
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) {
            if (event->GetEventId() != EVENT_FIM_HELPER_EVENT) {
                return;
            }
            Reported seen;
            seen.Name = Text(event, FIELD_FIM_OBJECT_NAME);
            seen.NewName = Text(event, FIELD_FIM_NEW_NAME);
            seen.Operation = static_cast<ULONG>(Number(event, FIELD_FIM_OPERATION, 2));
            const auto *rule = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_FIM_RULE_ID));
            seen.RuleId = rule != nullptr && rule->Size == 16 ? rule->Data[0] : 0;
            for (USHORT field :
                 {FIELD_FIM_OLD_MODE, FIELD_FIM_NEW_MODE, FIELD_FIM_OLD_OWNER, FIELD_FIM_NEW_OWNER, FIELD_FIM_OLD_GROUP,
                  FIELD_FIM_NEW_GROUP, FIELD_FIM_NEW_ATTRIBUTES, FIELD_FIM_SECURITY_CHANGE_KIND}) {
                seen.Numbers[field] = Number(event, field, 4);
            }
            seen.AclChanges = event->GetFieldData(FIELD_FIM_ACL_CHANGES) != nullptr;
            std::lock_guard lock(m_Lock);
            m_Events.push_back(seen);
        });
    }
    ~Recorder() { BusTestState::Get().OnEvent("R", {}); }
    std::vector<Reported> Events() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }
    bool Find(const std::string &name, ULONG operation, Reported *out) const
    {
        for (const Reported &seen : Events()) {
            if (seen.Name == name && seen.Operation == operation) {
                *out = seen;
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<Reported> m_Events;
};

std::string Dump(const std::vector<Reported> &events)
{
    std::string out;
    for (const Reported &r : events) {
        out += std::to_string(r.Operation) + " " + r.Name + (r.NewName.empty() ? "" : " -> " + r.NewName);
        for (const auto &[field, value] : r.Numbers) {
            if (value != ~0ull) {
                out += " " + std::to_string(field) + "=" + std::to_string(value);
            }
        }
        out += "\n";
    }
    return out;
}

// The actor's IFim, noting every name the processor hands over.
class NotingFim final : public IFim {
public:
    explicit NotingFim(IFim *inner) : m_Inner(inner) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS ProcessOperation(FimOperationDetails *details, FimOperationCallback callback, void *context) override
    {
        {
            std::lock_guard lock(m_Lock);
            m_Names.push_back(Narrow(ReferencedUnicodeString::GetString(details->Name)));
        }
        return m_Inner->ProcessOperation(details, callback, context);
    }
    bool IsFimActive() override { return m_Inner->IsFimActive(); }
    bool IsContentMonitoringEnabled() override { return m_Inner->IsContentMonitoringEnabled(); }
    bool Saw(const std::string &prefix) const
    {
        std::lock_guard lock(m_Lock);
        for (const std::string &name : m_Names) {
            if (name.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    IFim *m_Inner;
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Names;
};

// A shell command in a child (the programs leave the sensor's own process
// out); its exit status.
int Shell(const std::string &command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes and closes path with close(2) in a child: a descriptor closed by
// the exit is not reported as written.
bool WriteInChild(const std::string &path, const std::string &content)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            _exit(1);
        }
        _exit(close(fd) == 0 ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ULONG64 Stat(BpfSensor *sensor, ULONG index)
{
    const auto *loader = static_cast<BpfLoader *>(sensor->Loader());
    const sarnel_bpf *skeleton = loader != nullptr ? loader->GetSkeleton() : nullptr;
    return skeleton != nullptr ? __atomic_load_n(&skeleton->bss->g_telemetry.stats[index], __ATOMIC_RELAXED) : 0;
}

qvsim::FimPolicySpec PolicyOver(const std::string &dir, bool prefilter)
{
    qvsim::FimPolicySpec spec;
    spec.PolicyId = FimIdOf(0x42);
    qvsim::FimRuleSpec rule = FimRuleOf(7, dir + "/**");
    spec.Rules = {rule};
    if (prefilter) {
        spec.Prefilter = {dir + "/**"};
    }
    return spec;
}

TEST(FimKernelTest, OperationsUnderThePolicyFolderAreReported)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    InitializeContextCollections();
    TempRoot root;
    const std::string base = fs::canonical(root.Path()).string();
    const std::string watched = base + "/watched";
    const std::string sibling = base + "/other";
    fs::create_directories(watched);
    fs::create_directories(sibling);

    Recorder seen;
    SensorKernelHarness kernel;
    std::string why;
    ASSERT_EQ(kernel.Create(BusSource(), ClassTable(), &why), STATUS_SUCCESS) << why;
    seen.Install();
    ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
    BpfSensor *sensor = kernel.Sensor();
    ASSERT_NE(sensor, nullptr);

    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) FimActor(kernel.Context());
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->InitializeForTest(nullptr, sensor->Maps(), nullptr), STATUS_SUCCESS);
    FakeTagCollection tags{FIM_ENABLED_TAG};
    actor->OnSystemTagsChanged(&tags);
    std::vector<UCHAR> file;
    ASSERT_TRUE(qvsim::WriteFimPolicy(PolicyOver(watched, true), &file, &why)) << why;
    ASSERT_EQ(actor->OnChannelFile(kernel.Bus(), FIM_CHANNEL_ID, file.data(), file.size()), STATUS_SUCCESS);
    ASSERT_TRUE(actor->IsFimActive());
    NotingFim noting(actor);
    FimProcessor processor(&noting);
    PublishFimProcessor(&processor);
    ASSERT_EQ(sensor->Loader()->UpdateFeatureState(kFvFeature, "file integrity", 1), STATUS_SUCCESS);
    // Closes are reported for written files only while writes are tracked.
    ASSERT_EQ(sensor->Loader()->UpdateFeatureState(kFsWriteFeature, "written files", 1), STATUS_SUCCESS);

    const bool haveSetfacl = Shell("command -v setfacl >/dev/null") == 0;
    const bool haveFlags = Shell("touch '" + base + "/flags' && chattr +A '" + base + "/flags' 2>/dev/null") == 0;
    // The same operations in each folder.
    auto operate = [&](const std::string &dir) {
        const std::string f = dir + "/f";
        const std::string m = dir + "/m";
        EXPECT_TRUE(WriteInChild(m, "m"));
        EXPECT_EQ(Shell("chmod 600 '" + m + "' && chmod 640 '" + m + "'"), 0);
        EXPECT_TRUE(WriteInChild(f, "x"));
        EXPECT_EQ(Shell("chmod 600 '" + f + "'"), 0);
        EXPECT_EQ(Shell("chown 65534:65534 '" + f + "'"), 0);
        if (haveSetfacl) {
            EXPECT_EQ(Shell("setfacl -m u:nobody:r '" + f + "'"), 0);
        }
        if (haveFlags) {
            EXPECT_EQ(Shell("chattr +i '" + f + "' && chattr -i '" + f + "'"), 0);
        }
        EXPECT_EQ(Shell("mv '" + f + "' '" + dir + "/g'"), 0);
        EXPECT_EQ(Shell("rm '" + dir + "/g'"), 0);
        EXPECT_TRUE(WriteInChild(dir + "/sentinel", "end"));
    };
    const ULONG64 aclDropsBefore = Stat(sensor, BPF_STATS_FS_ACL_DFA_DROPPED);
    const ULONG64 chattrDropsBefore = Stat(sensor, BPF_STATS_FS_CHATTR_DFA_DROPPED);
    TraceCapture trace(TRACE_LEVEL_WARNING);
    operate(sibling);
    operate(watched);

    const std::string f = watched + "/f";
    const std::string m = watched + "/m";
    Reported event;
    ASSERT_TRUE(WaitUntil([&] { return seen.Find(watched + "/sentinel", FIM_OP_CONTENT_WRITTEN, &event); },
                          std::chrono::seconds(60)))
        << Dump(seen.Events()) << trace.Text();
    // Each operation ran in a process of its own, and the rings hand over
    // records in order per ring only: the sentinel's record can come before
    // those of the operations before it. The checks below read once every
    // operation's last record is in.
    // The records the checks below look for.
    const auto isMode = [&](Reported &r) {
        return r.Name == m && r.Operation == FIM_OP_SECURITY_CHANGE && r.Numbers[FIELD_FIM_NEW_MODE] == 0640u;
    };
    const auto isOwner = [&](Reported &r) {
        return r.Name == f && r.Operation == FIM_OP_SECURITY_CHANGE && r.Numbers[FIELD_FIM_NEW_OWNER] != ~0ull;
    };
    const auto isAcl = [&](const Reported &r) { return r.Name == f && r.AclChanges; };
    const auto isFlags = [&](Reported &r) {
        return r.Name == f && r.Operation == FIM_OP_ATTRIBUTE_CHANGE &&
               (r.Numbers[FIELD_FIM_NEW_ATTRIBUTES] & 0x10) != 0;
    };
    const auto lastOnesIn = [&] {
        bool mode = false;
        bool owner = false;
        bool acl = !haveSetfacl;
        bool flags = !haveFlags;
        for (Reported r : seen.Events()) {
            mode = mode || isMode(r);
            owner = owner || isOwner(r);
            acl = acl || isAcl(r);
            flags = flags || isFlags(r);
        }
        Reported found;
        return mode && owner && acl && flags && seen.Find(f, FIM_OP_CREATE, &found) &&
               seen.Find(f, FIM_OP_RENAME, &found) && seen.Find(watched + "/g", FIM_OP_DELETE, &found);
    };
    EXPECT_TRUE(WaitUntil(lastOnesIn, std::chrono::seconds(30))) << Dump(seen.Events());
    ASSERT_TRUE(seen.Find(f, FIM_OP_CREATE, &event));
    EXPECT_EQ(event.RuleId, 7);
    ASSERT_TRUE(seen.Find(f, FIM_OP_CONTENT_WRITTEN, &event));
    EXPECT_EQ(event.RuleId, 7);
    // chmod and chown tell the mode and owner before the call (the enter's)
    // and after it; setfacl's carries the mode before, and the mask's read
    // bit shows as the group's.
    bool aclSeen = false;
    bool flagsSeen = false;
    bool modeSeen = false;
    bool ownerSeen = false;
    for (Reported r : seen.Events()) {
        if (isMode(r)) {
            modeSeen = true;
            EXPECT_EQ(r.RuleId, 7);
            EXPECT_EQ(r.Numbers[FIELD_FIM_OLD_MODE], 0600u);
            EXPECT_EQ(r.Numbers[FIELD_FIM_SECURITY_CHANGE_KIND], FIM_SECURITY_MODE_AND_ACL);
        }
        if (isOwner(r)) {
            ownerSeen = true;
            EXPECT_EQ(r.Numbers[FIELD_FIM_OLD_OWNER], geteuid());
            EXPECT_EQ(r.Numbers[FIELD_FIM_NEW_OWNER], 65534u);
            EXPECT_EQ(r.Numbers[FIELD_FIM_OLD_GROUP], getegid());
            EXPECT_EQ(r.Numbers[FIELD_FIM_NEW_GROUP], 65534u);
            EXPECT_EQ(r.Numbers[FIELD_FIM_SECURITY_CHANGE_KIND], FIM_SECURITY_OWNER);
        }
        if (isAcl(r)) {
            aclSeen = true;
            EXPECT_EQ(r.Numbers[FIELD_FIM_OLD_MODE], 0600u);
            EXPECT_EQ(r.Numbers[FIELD_FIM_NEW_MODE], 0640u);
            EXPECT_EQ(r.Numbers[FIELD_FIM_SECURITY_CHANGE_KIND], FIM_SECURITY_MODE_AND_ACL);
        }
        flagsSeen = flagsSeen || isFlags(r);
    }
    EXPECT_TRUE(modeSeen) << Dump(seen.Events());
    EXPECT_TRUE(ownerSeen) << Dump(seen.Events());
    if (haveSetfacl) {
        EXPECT_TRUE(aclSeen) << Dump(seen.Events());
    }
    if (haveFlags) {
        EXPECT_TRUE(flagsSeen) << Dump(seen.Events());
    }
    ASSERT_TRUE(seen.Find(f, FIM_OP_RENAME, &event));
    EXPECT_EQ(event.NewName, watched + "/g");
    EXPECT_TRUE(seen.Find(watched + "/g", FIM_OP_DELETE, &event));

    // Nothing of the sibling folder reached the processor.
    for (Reported r : seen.Events()) {
        EXPECT_NE(r.Name.rfind(sibling, 0), 0u) << r.Name;
    }
    EXPECT_FALSE(noting.Saw(sibling));
    if (haveSetfacl) {
        EXPECT_GT(Stat(sensor, BPF_STATS_FS_ACL_DFA_DROPPED), aclDropsBefore);
    }
    if (haveFlags) {
        EXPECT_GT(Stat(sensor, BPF_STATS_FS_CHATTR_DFA_DROPPED), chattrDropsBefore);
    }

    // A policy without a prefilter over the sibling: the kernel's tables no
    // longer keep only the first folder's paths.
    ASSERT_TRUE(qvsim::WriteFimPolicy(PolicyOver(sibling, false), &file, &why)) << why;
    ASSERT_EQ(actor->OnChannelFile(kernel.Bus(), FIM_CHANNEL_ID, file.data(), file.size()), STATUS_SUCCESS);
    EXPECT_EQ(Shell("mv '" + sibling + "/sentinel' '" + sibling + "/moved'"), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return seen.Find(sibling + "/sentinel", FIM_OP_RENAME, &event); }, std::chrono::seconds(60)))
        << Dump(seen.Events());

    ASSERT_EQ(sensor->Loader()->UpdateFeatureState(kFvFeature, "file integrity", 0), STATUS_SUCCESS);
    ASSERT_EQ(sensor->Loader()->UpdateFeatureState(kFsWriteFeature, "written files", 0), STATUS_SUCCESS);
    kernel.Deactivate();
    PublishFimProcessor(nullptr);
    kernel.Stop();
    static_cast<IEventReceiver *>(actor)->Release();
}

} // namespace
