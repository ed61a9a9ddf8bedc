// The file-integrity processor on byte-exact kernel records: what each kind
// fills in the operation, security changes with their ACL sets (inferred old
// ACLs included), and the records it refuses.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/fim/fim_processor.h"
#include "files/fim/tests/fim_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

using Acl = std::vector<std::tuple<USHORT, ULONG, USHORT>>; // tag, id, permissions

Acl AclOf(const FimAclSet &set)
{
    Acl out;
    for (ULONG i = 0; i < set.Count; ++i) {
        out.emplace_back(set.Entries[i].Tag, set.Entries[i].Id, set.Entries[i].Permissions);
    }
    return out;
}

// What the actor would have been given.
struct Submitted {
    USHORT Operation, Kind;
    std::string Name, NewName;
    ULONG Uid, Euid;
    ULONG64 Process, Time;
    UCHAR MountFlag;
    std::vector<UCHAR> Identity;
    ULONG Security, OldMode, NewMode, OldUid, OldGid, NewUid, NewGid, OldAttributes, NewAttributes;
    Acl OldAccess, NewAccess, OldDefault, NewDefault;
};

class RecordingFim final : public IFim {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS ProcessOperation(FimOperationDetails *d, FimOperationCallback callback, void *context) override
    {
        EXPECT_EQ(callback, nullptr);
        EXPECT_EQ(context, nullptr);
        Operations.push_back({d->Operation,
                              d->ObjectKind,
                              Narrow(ReferencedUnicodeString::GetString(d->Name)),
                              d->NewName != nullptr ? Narrow(ReferencedUnicodeString::GetString(d->NewName)) : "",
                              d->Uid,
                              d->Euid,
                              d->ProcessId,
                              d->Time,
                              d->MountNamespaceFlag,
                              std::vector<UCHAR>(d->FileIdentity, d->FileIdentity + sizeof(d->FileIdentity)),
                              d->SecurityKind,
                              d->OldMode,
                              d->NewMode,
                              d->OldUid,
                              d->OldGid,
                              d->NewUid,
                              d->NewGid,
                              d->OldAttributes,
                              d->NewAttributes,
                              AclOf(d->OldAccessAcl),
                              AclOf(d->NewAccessAcl),
                              AclOf(d->OldDefaultAcl),
                              AclOf(d->NewDefaultAcl)});
        EXPECT_EQ(d->NameMarker, FIM_OS_MARKER);
        return STATUS_SUCCESS;
    }
    bool IsFimActive() override { return Active; }
    bool IsContentMonitoringEnabled() override { return false; }

    bool Active = true;
    std::vector<Submitted> Operations;
};

using Handler = NTSTATUS (FimProcessor::*)(const UCHAR *, ULONG64);

constexpr USHORT kFile = 0100644;
constexpr ULONG64 kNs = 1700000000123456789ull;

FimRecord Common(ULONG kind, ULONG mode = kFile)
{
    FimRecord record = FimRecord::Of(kind);
    record.User(1000, 0).Time(kNs).MountNamespace(4026531840ull).Device(0x800001).Inode(mode, 10, 20, 77).Upid(0xABCD);
    return record;
}

const std::vector<fs_acl_entry_t> kNewAcl = {{1, 6, 0}, {2, 4, 1000}, {4, 4, 0}, {16, 7, 0}, {32, 4, 0}};

struct Case {
    const char *Name;
    Handler Handle;
    std::function<std::vector<UCHAR>()> Payload;
    NTSTATUS Status;
    const char *Message;                          // in the log, or null
    std::function<void(const Submitted &)> Check; // null: nothing submitted
};

TEST(FimProcessorTest, RecordsBecomeOperations)
{
    const Case cases[] = {
        {"a chmod fills the common fields", &FimProcessor::ProcessChmod,
         [] { return Common(SARNEL_MSG_FS_CHMOD).Set<USHORT>(128, 0600).Path("/etc/a").Build(); }, STATUS_SUCCESS,
         nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Operation, FIM_OP_SECURITY_CHANGE);
             EXPECT_EQ(s.Kind, FIM_KIND_FILE);
             EXPECT_EQ(s.Name, "/etc/a");
             EXPECT_EQ(s.Uid, 1000u);
             EXPECT_EQ(s.Euid, 0u);
             EXPECT_EQ(s.Process, 0xABCDu);
             EXPECT_EQ(s.Time, kNs / 100 + 116444736000000000ull);
             EXPECT_EQ(s.MountFlag, 1);
             const std::vector<UCHAR> identity = {0x01, 0x00, 0x80, 0x00, 0,  0, 0, 0, 0, 0, 0, 0,
                                                  0,    0,    0,    0,    77, 0, 0, 0, 0, 0, 0, 0};
             EXPECT_EQ(s.Identity, identity);
             EXPECT_EQ(s.Security, FIM_SECURITY_MODE_AND_ACL);
             EXPECT_EQ(s.OldMode, 0644u);
             EXPECT_EQ(s.NewMode, 0600u);
             EXPECT_TRUE(s.OldAccess.empty() && s.NewAccess.empty());
         }},
        {"a chmod to the same mode", &FimProcessor::ProcessChmod,
         [] { return Common(SARNEL_MSG_FS_CHMOD).Set<USHORT>(128, 0644).Path("/etc/a").Build(); }, STATUS_UNSUCCESSFUL,
         "FIM Security Change called without change: atype(0x0), oldmode(o644), newmode(o644)", nullptr},
        {"a chmod with an uncached old ACL infers it from the old mode", &FimProcessor::ProcessChmod,
         [] {
             return Common(SARNEL_MSG_FS_CHMOD, 0100750)
                 .Set<USHORT>(128, 0674)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_ACCESS)
                 .Path("/etc/a")
                 .Acl(TLV_FS_ACL_NEW, kNewAcl)
                 .Acl(TLV_FS_ACL_OLD, {}, true)
                 .Tlv(TLV_CONTAINER_ID, "c", 2)
                 .Build();
         },
         STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Security, FIM_SECURITY_MODE_AND_ACL);
             EXPECT_EQ(s.NewAccess, (Acl{{1, 0, 6}, {2, 1000, 4}, {4, 0, 4}, {16, 0, 7}, {32, 0, 4}}));
             // Owner 7, mask (the group class) 5, other 0 from 0750.
             EXPECT_EQ(s.OldAccess, (Acl{{1, 0, 7}, {2, 1000, 4}, {4, 0, 4}, {16, 0, 5}, {32, 0, 0}}));
         }},
        {"without a mask the owning group takes the group class", &FimProcessor::ProcessChmod,
         [] {
             return Common(SARNEL_MSG_FS_CHMOD, 0100750)
                 .Set<USHORT>(128, 0640)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_ACCESS)
                 .Path("/etc/a")
                 .Acl(TLV_FS_ACL_NEW, {{1, 6, 0}, {4, 4, 0}, {32, 0, 0}})
                 .Acl(TLV_FS_ACL_OLD, {}, true)
                 .Build();
         },
         STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.OldAccess, (Acl{{1, 0, 7}, {4, 0, 5}, {32, 0, 0}}));
         }},
        {"an uncached old ACL kept when the new one has no group class", &FimProcessor::ProcessChmod,
         [] {
             return Common(SARNEL_MSG_FS_CHMOD)
                 .Set<USHORT>(128, 0600)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_ACCESS)
                 .Path("/etc/a")
                 .Acl(TLV_FS_ACL_NEW, {{1, 6, 0}, {32, 0, 0}})
                 .Acl(TLV_FS_ACL_OLD, {{1, 7, 0}}, true)
                 .Build();
         },
         STATUS_SUCCESS, "Fim expected ACL_GROUP_OBJ not found",
         [](const Submitted &s) {
             EXPECT_EQ(s.OldAccess, (Acl{{1, 0, 7}}));
         }},
        {"an ACL change without its old ACL", &FimProcessor::ProcessChmod,
         [] {
             return Common(SARNEL_MSG_FS_CHMOD)
                 .Set<USHORT>(128, 0600)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_ACCESS)
                 .Path("/etc/a")
                 .Acl(TLV_FS_ACL_NEW, kNewAcl)
                 .Build();
         },
         STATUS_UNSUCCESSFUL, nullptr, nullptr},
        {"a default-ACL change with equal modes", &FimProcessor::ProcessAcl,
         [] {
             return Common(SARNEL_MSG_FS_ACL, 040755)
                 .Set<USHORT>(128, 0755)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_DEFAULT)
                 .Path("/etc/d")
                 .Acl(TLV_FS_ACL_NEW, kNewAcl)
                 .Acl(TLV_FS_ACL_OLD, {{1, 7, 0}, {2, 5, 1000}, {2, 5, 1000}})
                 .Build();
         },
         STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Kind, FIM_KIND_DIRECTORY);
             EXPECT_EQ(s.Security, FIM_SECURITY_DEFAULT_ACL);
             EXPECT_EQ(s.NewDefault.size(), 5u);
             EXPECT_EQ(s.OldDefault, (Acl{{1, 0, 7}, {2, 1000, 5}})); // a repeated key once
             EXPECT_TRUE(s.OldAccess.empty() && s.NewAccess.empty());
         }},
        {"a default-ACL change with changed modes", &FimProcessor::ProcessAcl,
         [] {
             return Common(SARNEL_MSG_FS_ACL, 040755)
                 .Set<USHORT>(128, 0750)
                 .Set<LONG>(136, SARNEL_FS_ACL_TYPE_DEFAULT)
                 .Path("/etc/d")
                 .Acl(TLV_FS_ACL_NEW, kNewAcl)
                 .Acl(TLV_FS_ACL_OLD, {})
                 .Build();
         },
         STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Security, FIM_SECURITY_MODE_AND_ACL);
             EXPECT_EQ(s.OldMode, 0750u);
             EXPECT_EQ(s.NewMode, 0755u);
             EXPECT_TRUE(s.OldDefault.empty() && s.NewDefault.empty() && s.NewAccess.empty());
         }},
        {"a chown", &FimProcessor::ProcessChown,
         [] { return Common(SARNEL_MSG_FS_CHOWN).Set<ULONG>(128, 0).Set<ULONG>(132, 20).Path("/etc/a").Build(); },
         STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Security, FIM_SECURITY_OWNER);
             EXPECT_EQ(s.OldUid, 10u);
             EXPECT_EQ(s.OldGid, 20u);
             EXPECT_EQ(s.NewUid, 0u);
             EXPECT_EQ(s.NewGid, 20u);
         }},
        {"a chattr", &FimProcessor::ProcessChattr,
         [] { return Common(SARNEL_MSG_FS_CHATTR).Set<ULONG64>(128, 0x10).Path("/etc/a").Build(); }, STATUS_SUCCESS,
         nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Operation, FIM_OP_ATTRIBUTE_CHANGE);
             EXPECT_EQ(s.NewAttributes, 0x10u);
             EXPECT_EQ(s.OldAttributes, 0u);
         }},
        {"a rename", &FimProcessor::ProcessRename,
         [] { return Common(SARNEL_MSG_FS_RENAME).Path("/etc/a").Path("/etc/b").Build(); }, STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Operation, FIM_OP_RENAME);
             EXPECT_EQ(s.Name, "/etc/a");
             EXPECT_EQ(s.NewName, "/etc/b");
         }},
        {"a rename with one path", &FimProcessor::ProcessRename,
         [] { return Common(SARNEL_MSG_FS_RENAME).Path("/etc/a").Build(); }, STATUS_NOT_FOUND,
         "Fim failed to fill object new name to operationDetails.", nullptr},
        {"a close without the root path", &FimProcessor::ProcessClose,
         [] { return Common(SARNEL_MSG_FS_CLOSE).Path("/etc/a").Build(); }, STATUS_SUCCESS, nullptr,
         [](const Submitted &s) { EXPECT_EQ(s.Operation, FIM_OP_CONTENT_WRITTEN); }},
        {"a close with the root path", &FimProcessor::ProcessClose,
         [] { return Common(SARNEL_MSG_FS_CLOSE).Path("/etc/a").Path("/").Build(); }, STATUS_SUCCESS, nullptr,
         [](const Submitted &s) { EXPECT_EQ(s.Name, "/etc/a"); }},
        {"a directory made", &FimProcessor::ProcessCreate,
         [] { return Common(SARNEL_MSG_FS_MKDIR, 040700).Path("/etc/d").Build(); }, STATUS_SUCCESS, nullptr,
         [](const Submitted &s) {
             EXPECT_EQ(s.Operation, FIM_OP_CREATE);
             EXPECT_EQ(s.Kind, FIM_KIND_DIRECTORY);
             EXPECT_EQ(s.Name, "/etc/d");
         }},
        {"an open that created the file", &FimProcessor::ProcessCreate,
         [] { return Common(SARNEL_MSG_FS_OPEN).Set<UCHAR>(136, 1).Path("/etc/n").Build(); }, STATUS_SUCCESS, nullptr,
         [](const Submitted &s) { EXPECT_EQ(s.Name, "/etc/n"); }},
        {"an open of an existing file creates nothing", &FimProcessor::ProcessCreate,
         [] { return Common(SARNEL_MSG_FS_OPEN).Path("/etc/n").Build(); }, STATUS_SUCCESS, nullptr, nullptr},
        {"an unlink", &FimProcessor::ProcessDelete, [] { return Common(SARNEL_MSG_FS_UNLINK).Path("/etc/a").Build(); },
         STATUS_SUCCESS, nullptr, [](const Submitted &s) { EXPECT_EQ(s.Operation, FIM_OP_DELETE); }},
        {"a relative path", &FimProcessor::ProcessDelete,
         [] { return Common(SARNEL_MSG_FS_UNLINK).Path("etc/a").Build(); }, -1, "Fim could not get object path.",
         nullptr},
        {"a record shorter than its kind", &FimProcessor::ProcessChmod, [] { return std::vector<UCHAR>(100, 0); },
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        PoolCounters pool;
        RecordingFim fim;
        FimProcessor processor(&fim);
        TraceCapture trace;
        const std::vector<UCHAR> payload = c.Payload();
        const NTSTATUS status = (processor.*c.Handle)(payload.data(), payload.size());
        if (c.Status == -1) {
            EXPECT_FALSE(NT_SUCCESS(status)) << c.Name;
        } else {
            EXPECT_EQ(status, c.Status) << c.Name;
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << "\n" << trace.Text();
        }
        ASSERT_EQ(fim.Operations.size(), c.Check ? 1u : 0u) << c.Name;
        if (c.Check) {
            c.Check(fim.Operations[0]);
        }
        EXPECT_EQ(pool.Objects(QV_TAG_FIM_OPERATION), 0) << c.Name;
    }
}

TEST(FimProcessorTest, InactiveFimTranslatesAndDiscards)
{
    RecordingFim fim;
    fim.Active = false;
    FimProcessor processor(&fim);
    const std::vector<UCHAR> payload = Common(SARNEL_MSG_FS_UNLINK).Path("/etc/a").Build();
    EXPECT_EQ(processor.ProcessDelete(payload.data(), payload.size()), STATUS_SUCCESS);
    EXPECT_TRUE(fim.Operations.empty());
    EXPECT_EQ(processor.ProcessDelete(nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(processor.ProcessCreate(nullptr, 0), STATUS_INVALID_PARAMETER);
}

} // namespace
