// The file-integrity actor with a recording bus, maps and bounding manager:
// policy swaps from channel files, the two tags, the update event owed to
// content tracking, the kernel prefilter uploads, and the reported event of
// a matched operation with its change details.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_tags_event.h"
#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/ibpf_maps.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/core_class_rows.h"
#include "core/testing/recording_bus.h"
#include "detect/bounding/bounding.h"
#include "files/fim/fim_actor.h"
#include "files/fim/fim_change_details.h"
#include "files/fim/tests/fim_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return AllCoreClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using namespace qv::testing;
using Bytes = std::vector<UCHAR>;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 class 0x46D }
    field 1    ContextTimeStamp              type 1      wire 0
    field 2    ContextProcessId              type 1      wire 0
    field 13   ImageFileName                 type 0x2006 wire 2
    field 14   CommandLine                   type 0x2006 wire 2
    field 67   Dummy                         type 3      wire 0
    field 78   UserName                      type 0x2006 wire 2
    field 107  UserId                        type 3      wire 0
    field 159  FileIdentity                  type 0x400F wire 2
    field 295  RealUserId                    type 3      wire 0
    field 1806 HbfwPolicyId                  type 0x400F wire 2
    field 3113 FimObjectName                 type 0x2006 wire 2
    field 3114 FimObjectKind                 type 11     wire 0
    field 3115 FimOperation                  type 11     wire 0
    field 3116 FimNewName                    type 0x2006 wire 2
    field 3118 FimRuleGroupId                type 0x400F wire 2
    field 3119 FimRuleId                     type 0x400F wire 2
    field 3120 FimSeverity                   type 12     wire 0
    field 3223 FimRuleValue                  type 1      wire 0
    field 4924 FimMountNamespaceFlag         type 12     wire 0
    field 5172 FimSecurityChangeKind         type 3      wire 0
    field 5173 FimOldMode                    type 3      wire 0
    field 5174 FimNewMode                    type 3      wire 0
    field 5175 FimOldOwner                   type 3      wire 0
    field 5176 FimNewOwner                   type 3      wire 0
    field 5177 FimOldGroup                   type 3      wire 0
    field 5178 FimNewGroup                   type 3      wire 0
    field 5179 FimOldAttributes              type 3      wire 0
    field 5180 FimNewAttributes              type 3      wire 0
    field 5332 FimAclChanges                 type 0x400  wire 2
    field 5333 FimDefaultAclChanges          type 0x400  wire 2
    field 5358 FimCurrentImageId             type 0x400F wire 2
    field 5359 FimPreviousImageId            type 0x400F wire 2
    field 5360 FimContentData                type 0x400F wire 2
    field 5489 FimContentStatus              type 3      wire 0
    field 5490 FimContentMonitoring          type 12     wire 0
    common ContextTimeStamp optional tag 1001
    common ContextProcessId optional tag 1002
    event 0x350007AE FimRuleMatchedEvent {
        FimObjectName FimOperation FimContentStatus optional FimContentData optional
        FimCurrentImageId optional FimPreviousImageId optional
        ImageFileName optional CommandLine optional UserName optional FimObjectKind optional HbfwPolicyId optional
        FimRuleValue optional FimRuleGroupId optional FimRuleId optional FimSeverity optional RealUserId optional
    }
    event 0x310007AF FimHelperEvent {
        FimObjectName FimObjectKind FimOperation HbfwPolicyId FimRuleValue FimRuleGroupId FimRuleId FimSeverity
        UserId RealUserId FimMountNamespaceFlag FileIdentity optional FimContentMonitoring optional
        FimNewName optional FimSecurityChangeKind optional FimOldMode optional FimNewMode optional
        FimOldOwner optional FimNewOwner optional FimOldGroup optional FimNewGroup optional
        FimOldAttributes optional FimNewAttributes optional FimAclChanges optional FimDefaultAclChanges optional
    }
    event 0x30800BC0 FimConfigurationUpdateEvent { Dummy optional }
    event 0x30800E1A BpfProgramsLoaded { }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver fim 0x46D
    route BpfProgramsLoaded { node never { no { now fim } } }
)";

// Keeps every prefilter upload.
class UploadMaps final : public IBpfMaps {
public:
    struct Upload {
        std::string Name;
        Bytes Blob;
        ULONG64 Capacity;
    };
    std::vector<Upload> Uploads;
    NTSTATUS Result = STATUS_SUCCESS;

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UploadDfa(const char *name, const void *dfa, LONG size, ULONG64 capacity) override
    {
        const auto *bytes = static_cast<const UCHAR *>(dfa);
        Uploads.push_back({name, Bytes(bytes, bytes + size), capacity});
        return Result;
    }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *, ULONG64 *) override { return STATUS_NOT_FOUND; }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64, const void *, ULONG64, void *, ULONG64) override { return STATUS_NOT_FOUND; }
    NTSTATUS UpdateElement(ULONG64, const void *, ULONG64, const void *, ULONG64, ULONG64) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *count, void *, bool) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *deleted) override
    {
        *deleted = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_SUCCESS; }
    NTSTATUS DeleteElement(ULONG64, const void *, ULONG64) override { return STATUS_NOT_FOUND; }
};

// Bounds the events whose id and flag are listed.
class ListBounding final : public IBoundingManager {
public:
    std::vector<std::pair<ULONG, UCHAR>> Bounded;
    std::vector<std::pair<ULONG, UCHAR>> Asked;

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetBoundingDecision(IEventBus *, IEvent *event, ULONG selector, UCHAR selectorFlag, UCHAR countFlag,
                                 BoundingDecision *decision) override
    {
        EXPECT_EQ(selector, 0u);
        EXPECT_EQ(selectorFlag, 1);
        EXPECT_EQ(decision->Kind, BOUNDING_KIND_EVALUATING);
        Asked.emplace_back(event->GetEventId(), countFlag);
        for (const auto &entry : Bounded) {
            if (entry == std::make_pair(event->GetEventId(), countFlag)) {
                decision->Kind = BOUNDING_KIND_NOT_COVERED;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetMethodMemoryUsage(PCUNICODE_STRING, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetSituationalModel(ULONG, ULONG, IObject *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectElement(USHORT, IContextCollection *, ComponentContext *, BoundingSelectedElement *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};

qvsim::FimPolicySpec EtcPolicy(bool prefilter = true)
{
    qvsim::FimPolicySpec spec;
    spec.PolicyId = FimIdOf(0x77);
    spec.Groups = {FimIdOf(0xA0)};
    qvsim::FimRuleSpec rule = FimRuleOf(9, "/etc/**");
    rule.Severity = 3;
    rule.Value = 4242;
    rule.Exclude = {"\\.swp$"};
    spec.Rules = {rule};
    if (prefilter) {
        spec.Prefilter = {"/etc/**"};
    }
    return spec;
}

Bytes FileOf(const qvsim::FimPolicySpec &spec)
{
    Bytes file;
    std::string error;
    EXPECT_TRUE(qvsim::WriteFimPolicy(spec, &file, &error)) << error;
    return file;
}

class FimActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitializeContextCollections(); // once per process, as at start-up
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) FimActor(m_Program.Context());
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->InitializeForTest(&m_Bus, &m_Maps, &m_Bounding), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        static_cast<IEventReceiver *>(m_Actor)->Release();
    }

    void Tags(std::initializer_list<ULONG64> tags)
    {
        FakeTagCollection collection{tags};
        m_Actor->OnSystemTagsChanged(&collection);
    }
    // The actor's verdict on the file.
    NTSTATUS Deliver(const Bytes &file)
    {
        return m_Actor->OnChannelFile(&m_Bus, FIM_CHANNEL_ID, file.data(), file.size());
    }

    IEvent *MakeEvent(ULONG id)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(id, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    std::vector<ULONG> ThrownIds()
    {
        std::vector<ULONG> ids;
        for (const RecordingBus::Throw &t : m_Bus.Throws()) {
            ids.push_back(t.Event->GetEventId());
        }
        return ids;
    }

    // One operation on name; the helper event thrown for it, or null.
    IEvent *Operate(FimOperationDetails &details, NTSTATUS expected = STATUS_SUCCESS)
    {
        m_Bus.ReleaseThrown();
        EXPECT_EQ(m_Actor->ProcessOperation(&details, nullptr, nullptr), expected);
        return m_Bus.Throws().size() == 1 ? m_Bus.Throws()[0].Event : nullptr;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    UploadMaps m_Maps;
    ListBounding m_Bounding;
    FimActor *m_Actor = nullptr;
};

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

Bytes Buffer(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return buffer != nullptr ? Bytes(buffer->Data, buffer->Data + buffer->Size) : Bytes{};
}

void Chmod(FimOperationDetails &details, const std::string &name, ULONG from, ULONG to)
{
    SetName(&details.Name, name);
    details.Operation = FIM_OP_SECURITY_CHANGE;
    details.ObjectKind = FIM_KIND_FILE;
    details.SecurityKind = FIM_SECURITY_MODE_AND_ACL;
    details.OldMode = from;
    details.NewMode = to;
    details.Uid = 1000;
    details.Euid = 0;
    details.Time = 133000000000000000ull;
    details.ProcessId = 0x5151;
    details.FileIdentity[0] = 8;
    details.FileIdentity[16] = 99;
}

TEST_F(FimActorTest, PolicySwapsAndTheFimTag)
{
    EXPECT_FALSE(m_Actor->IsFimActive());
    Tags({FIM_ENABLED_TAG});
    EXPECT_FALSE(m_Actor->IsFimActive()) << "no policy yet";
    EXPECT_EQ(Deliver(FileOf(EtcPolicy())), STATUS_SUCCESS);
    EXPECT_TRUE(m_Actor->IsFimActive());
    {
        TraceCapture trace;
        Bytes broken = FileOf(EtcPolicy());
        broken[broken.size() - 30] ^= 0xFF; // inside the last blob
        EXPECT_EQ(Deliver(Bytes(broken.begin(), broken.begin() + 49)), STATUS_INVALID_BUFFER_SIZE);
        EXPECT_TRUE(trace.Contains("Fim unexpected channel content."));
        broken[20] = 0;
        EXPECT_FALSE(NT_SUCCESS(Deliver(broken))) << "refused";
        EXPECT_TRUE(trace.Contains("Could not validate FIM channel file headers during processing"));
    }
    EXPECT_TRUE(m_Actor->IsFimActive()) << "a refused file keeps the policy";
    Tags({FIM_CONTENT_MONITORING_TAG});
    EXPECT_FALSE(m_Actor->IsFimActive());
    Tags({FIM_ENABLED_TAG});
    Deliver(qvsim::WriteFimLayout(qvsim::FimFileLayout{}));
    EXPECT_FALSE(m_Actor->IsFimActive()) << "an empty policy has no rules";
}

TEST_F(FimActorTest, TheUpdateEventIsOwedUntilContentMonitoringIsOn)
{
    Deliver(FileOf(EtcPolicy()));
    EXPECT_TRUE(ThrownIds().empty());
    Tags({FIM_ENABLED_TAG, FIM_CONTENT_MONITORING_TAG});
    EXPECT_EQ(ThrownIds(), std::vector<ULONG>{EVENT_FIM_CONFIGURATION_UPDATE_EVENT});
    m_Bus.ReleaseThrown();
    Tags({FIM_CONTENT_MONITORING_TAG});
    EXPECT_TRUE(ThrownIds().empty()) << "once";
    EXPECT_TRUE(m_Actor->IsContentMonitoringEnabled());
    Deliver(FileOf(EtcPolicy()));
    EXPECT_EQ(ThrownIds(), std::vector<ULONG>{EVENT_FIM_CONFIGURATION_UPDATE_EVENT}) << "at once while on";
}

TEST_F(FimActorTest, PrefilterUploads)
{
    Deliver(FileOf(EtcPolicy()));
    FimPolicy *policy = ParseFimPolicy(FileOf(EtcPolicy()));
    ASSERT_NE(policy, nullptr);
    const Bytes expected(policy->Prefilter().Data, policy->Prefilter().Data + policy->Prefilter().Size);
    policy->Release();
    ASSERT_EQ(m_Maps.Uploads.size(), 1u);
    EXPECT_EQ(m_Maps.Uploads[0].Name, "fim_basepath_prefilter");
    EXPECT_EQ(m_Maps.Uploads[0].Capacity, 0x1000u);
    EXPECT_EQ(m_Maps.Uploads[0].Blob, expected);

    // A policy without a prefilter replaces the kernel's tables with ones that
    // keep every path, so the earlier base paths no longer drop operations.
    Deliver(FileOf(EtcPolicy(false)));
    ASSERT_EQ(m_Maps.Uploads.size(), 2u);
    EXPECT_NE(m_Maps.Uploads[1].Blob, expected);
    EXPECT_GT(m_Maps.Uploads[1].Blob.size(), 40u);

    // The programs were loaded again: the same tables again.
    IEvent *loaded = MakeEvent(EVENT_BPF_PROGRAMS_LOADED);
    ASSERT_NE(loaded, nullptr);
    m_Actor->HandleEvent(nullptr, loaded, 0);
    loaded->Release();
    ASSERT_EQ(m_Maps.Uploads.size(), 3u);
    EXPECT_EQ(m_Maps.Uploads[2].Blob, m_Maps.Uploads[1].Blob);
    TraceCapture trace;
    IEvent *other = MakeEvent(EVENT_FIM_CONFIGURATION_UPDATE_EVENT);
    ASSERT_NE(other, nullptr);
    m_Actor->HandleEvent(nullptr, other, 0);
    other->Release();
    EXPECT_EQ(m_Maps.Uploads.size(), 3u);
    EXPECT_TRUE(trace.Contains("Event ID 3008 unexpected."));
}

TEST_F(FimActorTest, AMatchedOperationIsReportedWithItsRuleAndChange)
{
    FimOperationDetails none;
    SetName(&none.Name, "/etc/a");
    EXPECT_EQ(Operate(none, STATUS_INVALID_DEVICE_STATE), nullptr) << "no policy";

    Tags({FIM_ENABLED_TAG});
    Deliver(FileOf(EtcPolicy()));
    FimOperationDetails details;
    Chmod(details, "/etc/a", 0644, 0600);
    IEvent *event = Operate(details);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetEventId(), EVENT_FIM_HELPER_EVENT);
    EXPECT_EQ(Narrow(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_FIM_OBJECT_NAME))), "/etc/a");
    EXPECT_EQ(Number(event, FIELD_FIM_OPERATION, 2), FIM_OP_SECURITY_CHANGE);
    EXPECT_EQ(Number(event, FIELD_FIM_OBJECT_KIND, 2), FIM_KIND_FILE);
    EXPECT_EQ(Buffer(event, FIELD_HBFW_POLICY_ID)[0], 0x77);
    EXPECT_EQ(Buffer(event, FIELD_FIM_RULE_ID)[0], 9);
    EXPECT_EQ(Buffer(event, FIELD_FIM_RULE_GROUP_ID)[0], 0xA0);
    EXPECT_EQ(Number(event, FIELD_FIM_SEVERITY, 1), 3u);
    EXPECT_EQ(Number(event, FIELD_FIM_RULE_VALUE, 8), 4242u);
    EXPECT_EQ(Number(event, 1, 8), 133000000000000000ull);
    EXPECT_EQ(Number(event, 2, 8), 0x5151u);
    EXPECT_EQ(Buffer(event, FIELD_FILE_IDENTITY).size(), 24u);
    EXPECT_EQ(Number(event, FIELD_FIM_SECURITY_CHANGE_KIND, 4), FIM_SECURITY_MODE_AND_ACL);
    EXPECT_EQ(Number(event, FIELD_FIM_OLD_MODE, 4), 0644u);
    EXPECT_EQ(Number(event, FIELD_FIM_NEW_MODE, 4), 0600u);
    EXPECT_EQ(Number(event, FIELD_REAL_USER_ID, 4), 1000u);
    EXPECT_EQ(Number(event, FIELD_USER_ID, 4), 0u);
    EXPECT_EQ(Number(event, FIELD_FIM_OLD_OWNER, 4), ~0ull);
    // Both probes, then the event itself.
    const std::vector<std::pair<ULONG, UCHAR>> asked = {
        {EVENT_FIM_RULE_MATCHED_EVENT, 0}, {EVENT_FIM_HELPER_EVENT, 0}, {EVENT_FIM_HELPER_EVENT, 1}};
    EXPECT_EQ(m_Bounding.Asked, asked);

    FimOperationDetails elsewhere;
    Chmod(elsewhere, "/srv/a", 0644, 0600);
    EXPECT_EQ(Operate(elsewhere, FIM_MATCH_NONE), nullptr);
    FimOperationDetails excluded;
    Chmod(excluded, "/etc/.a.swp", 0644, 0600);
    EXPECT_EQ(Operate(excluded, FIM_MATCH_EXCLUDED), nullptr);
}

TEST_F(FimActorTest, ChangeDetailsByOperation)
{
    Tags({FIM_ENABLED_TAG});
    Deliver(FileOf(EtcPolicy()));
    struct Case {
        const char *Name;
        void (*Fill)(FimOperationDetails &);
        NTSTATUS Status;
        std::vector<std::pair<USHORT, ULONG64>> Fields; // width 4; ~0 absent
    } cases[] = {
        {"an owner change that keeps the group",
         [](FimOperationDetails &d) {
             d.SecurityKind = FIM_SECURITY_OWNER;
             d.OldUid = 10;
             d.NewUid = 0;
             d.OldGid = d.NewGid = 20;
         },
         STATUS_SUCCESS,
         {{FIELD_FIM_OLD_OWNER, 10},
          {FIELD_FIM_NEW_OWNER, 0},
          {FIELD_FIM_OLD_GROUP, ~0ull},
          {FIELD_FIM_SECURITY_CHANGE_KIND, FIM_SECURITY_OWNER}}},
        {"a group change",
         [](FimOperationDetails &d) {
             d.SecurityKind = FIM_SECURITY_OWNER;
             d.OldGid = 20;
             d.NewGid = 30;
         },
         STATUS_SUCCESS,
         {{FIELD_FIM_OLD_OWNER, ~0ull}, {FIELD_FIM_OLD_GROUP, 20}, {FIELD_FIM_NEW_GROUP, 30}}},
        {"an owner change without change",
         [](FimOperationDetails &d) { d.SecurityKind = FIM_SECURITY_OWNER; },
         STATUS_NOT_SUPPORTED,
         {}},
        {"equal modes and no ACL change",
         [](FimOperationDetails &d) { d.OldMode = d.NewMode = 0644; },
         STATUS_NOT_SUPPORTED,
         {}},
        {"an attribute change",
         [](FimOperationDetails &d) {
             d.Operation = FIM_OP_ATTRIBUTE_CHANGE;
             d.OldAttributes = 0;
             d.NewAttributes = 0x10;
         },
         STATUS_SUCCESS,
         {{FIELD_FIM_OLD_ATTRIBUTES, 0}, {FIELD_FIM_NEW_ATTRIBUTES, 0x10}, {FIELD_FIM_SECURITY_CHANGE_KIND, ~0ull}}},
        {"an attribute change to the same flags",
         [](FimOperationDetails &d) {
             d.Operation = FIM_OP_ATTRIBUTE_CHANGE;
             d.OldAttributes = d.NewAttributes = 0x10;
         },
         STATUS_INVALID_PARAMETER,
         {}},
        {"a delete carries the user ids only",
         [](FimOperationDetails &d) { d.Operation = FIM_OP_DELETE; },
         STATUS_SUCCESS,
         {{FIELD_REAL_USER_ID, 1000}, {FIELD_FIM_OLD_MODE, ~0ull}}},
    };
    for (const Case &c : cases) {
        FimOperationDetails details;
        Chmod(details, "/etc/a", 0644, 0600);
        c.Fill(details);
        IEvent *event = Operate(details, c.Status);
        ASSERT_EQ(event != nullptr, c.Status == STATUS_SUCCESS) << c.Name;
        for (const auto &[field, value] : c.Fields) {
            EXPECT_EQ(Number(event, field, 4), value) << c.Name << " field " << field;
        }
    }
}

// The entries of an ACL change collection: {type, tag, permissions,
// previous permissions, id} in order.
using AclChanges = std::vector<std::array<ULONG, 5>>;
AclChanges ChangesOf(IEvent *event, USHORT field)
{
    AclChanges out;
    const auto *slot = static_cast<IContextCollection *const *>(event->GetFieldData(field));
    if (slot == nullptr) {
        return out;
    }
    ULONG count = 0;
    EXPECT_EQ((*slot)->GetElementCount(0, &count), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT nested{};
        EXPECT_EQ((*slot)->GetElement(0, i, &nested), STATUS_SUCCESS);
        std::array<ULONG, 5> entry{};
        for (USHORT label = 0; label < 5; ++label) {
            CC_ELEMENT value{};
            EXPECT_EQ(nested.Collection->GetElement(label, 0, &value), STATUS_SUCCESS);
            entry[label] = static_cast<ULONG>(value.UInt64 & 0xFFFFFFFF);
        }
        out.push_back(entry);
    }
    return out;
}

void FillAcl(FimAclSet &set, std::initializer_list<std::tuple<USHORT, ULONG, USHORT>> entries)
{
    for (const auto &[tag, id, permissions] : entries) {
        ASSERT_EQ(set.Insert(tag, id, permissions), STATUS_SUCCESS);
    }
}

TEST_F(FimActorTest, AclChangesBecomeACollection)
{
    Tags({FIM_ENABLED_TAG});
    Deliver(FileOf(EtcPolicy()));
    struct Case {
        const char *Name;
        ULONG Kind;
        ULONG OldMode, NewMode;
        std::initializer_list<std::tuple<USHORT, ULONG, USHORT>> Old, New;
        NTSTATUS Status;
        USHORT Field;
        AclChanges Changes;
    } cases[] = {
        {"only the mask's permissions change",
         FIM_SECURITY_MODE_AND_ACL,
         0640,
         0640,
         {{1, 0, 6}, {2, 1000, 4}, {4, 0, 4}, {16, 0, 4}, {32, 0, 0}},
         {{1, 0, 6}, {2, 1000, 4}, {4, 0, 4}, {16, 0, 6}, {32, 0, 0}},
         STATUS_SUCCESS,
         FIELD_FIM_ACL_CHANGES,
         {{3, 16, 6, 4, 0}}},
        {"a named user added",
         FIM_SECURITY_MODE_AND_ACL,
         0640,
         0640,
         {{1, 0, 6}, {4, 0, 4}, {32, 0, 0}},
         {{1, 0, 6}, {2, 65534, 4}, {4, 0, 4}, {32, 0, 0}},
         STATUS_SUCCESS,
         FIELD_FIM_ACL_CHANGES,
         {{1, 2, 4, 0, 65534}}},
        {"a named user removed, the mask changed",
         FIM_SECURITY_MODE_AND_ACL,
         0640,
         0640,
         {{1, 0, 6}, {2, 65534, 5}, {4, 0, 4}, {16, 0, 5}, {32, 0, 0}},
         {{1, 0, 6}, {4, 0, 4}, {16, 0, 4}, {32, 0, 0}},
         STATUS_SUCCESS,
         FIELD_FIM_ACL_CHANGES,
         {{2, 2, 0, 5, 65534}, {3, 16, 4, 5, 0}}},
        {"identical ACLs and modes",
         FIM_SECURITY_MODE_AND_ACL,
         0640,
         0640,
         {{1, 0, 6}, {4, 0, 4}},
         {{1, 0, 6}, {4, 0, 4}},
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"a mode change without ACLs",
         FIM_SECURITY_MODE_AND_ACL,
         0640,
         0600,
         {},
         {},
         STATUS_SUCCESS,
         FIELD_FIM_ACL_CHANGES,
         {}},
        {"a default ACL gains an entry",
         FIM_SECURITY_DEFAULT_ACL,
         0755,
         0755,
         {},
         {{1, 0, 7}},
         STATUS_SUCCESS,
         FIELD_FIM_DEFAULT_ACL_CHANGES,
         {{1, 1, 7, 0, 0}}},
        {"an unchanged default ACL",
         FIM_SECURITY_DEFAULT_ACL,
         0755,
         0755,
         {{1, 0, 7}},
         {{1, 0, 7}},
         STATUS_NOT_SUPPORTED,
         0,
         {}},
    };
    for (const Case &c : cases) {
        FimOperationDetails details;
        Chmod(details, "/etc/a", c.OldMode, c.NewMode);
        details.SecurityKind = c.Kind;
        const bool access = c.Kind == FIM_SECURITY_MODE_AND_ACL;
        FillAcl(access ? details.OldAccessAcl : details.OldDefaultAcl, c.Old);
        FillAcl(access ? details.NewAccessAcl : details.NewDefaultAcl, c.New);
        TraceCapture trace;
        IEvent *event = Operate(details, c.Status);
        ASSERT_EQ(event != nullptr, c.Status == STATUS_SUCCESS) << c.Name << "\n" << trace.Text();
        if (event == nullptr) {
            continue;
        }
        EXPECT_EQ(ChangesOf(event, c.Field), c.Changes) << c.Name;
        EXPECT_EQ(Number(event, FIELD_FIM_SECURITY_CHANGE_KIND, 4), c.Kind) << c.Name;
        EXPECT_EQ(Number(event, FIELD_FIM_OLD_MODE, 4), c.OldMode != c.NewMode ? c.OldMode : ~0ull) << c.Name;
    }
}

TEST_F(FimActorTest, BoundedProbesAndRenamesWithoutNewName)
{
    Tags({FIM_ENABLED_TAG});
    Deliver(FileOf(EtcPolicy()));
    const std::pair<ULONG, UCHAR> bounds[] = {
        {EVENT_FIM_RULE_MATCHED_EVENT, 0}, {EVENT_FIM_HELPER_EVENT, 0}, {EVENT_FIM_HELPER_EVENT, 1}};
    for (const auto &bound : bounds) {
        m_Bounding.Bounded = {bound};
        FimOperationDetails details;
        Chmod(details, "/etc/a", 0644, 0600);
        EXPECT_EQ(Operate(details), nullptr) << std::hex << bound.first << " " << int(bound.second);
    }
    m_Bounding.Bounded.clear();

    FimOperationDetails rename;
    Chmod(rename, "/etc/a", 0, 0);
    rename.Operation = FIM_OP_RENAME;
    TraceCapture trace;
    EXPECT_EQ(Operate(rename), nullptr);
    EXPECT_TRUE(trace.Contains("OperationDetails NewName is nullptr"));
    SetName(&rename.NewName, "/etc/b");
    IEvent *event = Operate(rename);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Narrow(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_FIM_NEW_NAME))), "/etc/b");
}

// A policy change whose notice cannot be thrown (the bus does not know the
// event) still loads the new prefilter.
TEST(FimActorNoticeTest, AFailedNoticeStillUploadsThePrefilter)
{
    std::string source = kSource;
    const std::string notice = "    event 0x30800BC0 FimConfigurationUpdateEvent { Dummy optional }\n";
    ASSERT_NE(source.find(notice), std::string::npos);
    source.erase(source.find(notice), notice.size());
    CompiledConfiguration config{source};
    ASSERT_TRUE(config.Ok()) << config.Error();
    ProgramContext program{{CLID_PopulateEvent}};
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    RecordingBus bus{&config.Sub()->Manifest};
    bus.SetContext(program.Context());
    UploadMaps maps;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) FimActor(program.Context());
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->InitializeForTest(&bus, &maps, nullptr), STATUS_SUCCESS);
    FakeTagCollection tags{FIM_CONTENT_MONITORING_TAG};
    actor->OnSystemTagsChanged(&tags);
    TraceCapture trace;
    const Bytes file = FileOf(EtcPolicy());
    actor->OnChannelFile(&bus, FIM_CHANNEL_ID, file.data(), file.size());
    EXPECT_TRUE(trace.Contains("Failed to send configuration update event to FIM UM actor"));
    EXPECT_EQ(maps.Uploads.size(), 1u);
    static_cast<IEventReceiver *>(actor)->Release();
}

} // namespace
