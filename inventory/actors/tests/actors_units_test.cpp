// The pure parts of the inventory actors: the taken error-log text, the cut
// of entities into batches and the sandbox rules copied from a provider's
// record.

#include <gtest/gtest.h>

#include <cstring>
#include <linux/filter.h>

#include "core/testing/manifest_bus.h"
#include "inventory/actors/entity_batches.h"
#include "inventory/actors/sandbox_rules.h"
#include "inventory/actors/scan_error_log.h"
#include "response/tasks/sandbox_provider.h"
#include "response/tasks/seccomp_filter.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/sandbox_source.h"

namespace {

using namespace VCI;
using qv::testing::TraceCapture;

TEST(ScanErrorLogTest, TakenTextIsCappedAtTheLastRecordBoundary)
{
    struct Case {
        const char *Name;
        size_t Length;
        std::vector<size_t> Separators;
        size_t Taken;
    };
    const Case cases[] = {
        {"29999 units whole", 29999, {10, 29998}, 29999},
        {"30000 ending in ;", 30000, {100, 29999}, 30000},
        {"30010, last ; inside at 29950", 30010, {5, 29950, 30005}, 29951},
        {"no ; in the first 30000", 30010, {30005}, 30000},
        {"empty", 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        VciWString text;
        text.assign(c.Length, u'x');
        for (size_t at : c.Separators) {
            text[at] = u';';
        }
        VciWString taken;
        TakeLogText(text, taken);
        EXPECT_EQ(taken.size(), c.Taken);
        EXPECT_EQ(std::u16string_view(taken), std::u16string_view(text).substr(0, c.Taken));
    }
}

TEST(ScanErrorLogTest, FullLogRefusesRecordsAndTakenTextStaysWithinTheCap)
{
    LogStream log;
    ErrorDetails details = MakeErrorDetails();
    while (!log.IsFull()) {
        log.AppendError(1, VCI_ERROR_TYPE_STATUS, 0xC0000001, VciWString(std::u16string(500, u'p')), 58, nullptr,
                        details);
    }
    const size_t full = log.Text().size();
    EXPECT_GT(full, 30000u);
    log.AppendError(2, VCI_ERROR_TYPE_STATUS, 0xC0000001, 58, nullptr);
    EXPECT_EQ(log.Text().size(), full);
    // Without an instruction (CommandCode 0xFFFF, InstructionOffset -1) the
    // text names neither.
    EXPECT_EQ(log.Text().find(u"CommandCode="), VciWString::npos);
    EXPECT_EQ(log.Text().find(u"InstructionOffset="), VciWString::npos);
    VciWString taken;
    TakeLog(log, taken);
    EXPECT_LE(taken.size(), 30000u);
    EXPECT_EQ(taken.back(), u';');
}

TEST(EntityBatchPlanTest, EntitiesStayWholeWhenTheyFitElseSplitAtCollections)
{
    struct Case {
        const char *Name;
        std::vector<EntitySizes> Entities;
        std::vector<BatchContextItem> Items; // start entity, start cc, end entity, end cc, number
        NTSTATUS Status;
    };
    constexpr ULONG W = BatchContextItem::kWholeEntity;
    const Case cases[] = {
        {"40000 then 30000", {{40010, {40000}}, {30010, {30000}}}, {{0, 0, 0, W, 1}, {1, 0, 1, 0, 2}}, STATUS_SUCCESS},
        {"four 25000 records",
         {{100010, {25000, 25000, 25000, 25000}}},
         {{0, 0, 0, 1, 1}, {0, 2, 0, 3, 2}},
         STATUS_SUCCESS},
        {"small ones share", {{100, {90}}, {200, {190}}, {300, {290}}}, {{0, 0, 2, W, 1}}, STATUS_SUCCESS},
        {"exactly the budget", {{63424, {63414}}, {11, {1}}}, {{0, 0, 0, W, 1}, {1, 0, 1, 0, 2}}, STATUS_SUCCESS},
        {"a record above the limit", {{63500, {63490}}, {10, {0}}}, {}, STATUS_INTEGER_OVERFLOW},
        {"an entity without collections", {{10, {}}}, {}, static_cast<NTSTATUS>(0xC000090B)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<BatchContextItem> items;
        ASSERT_EQ(PlanBatchItems(c.Entities, items), c.Status);
        if (!NT_SUCCESS(c.Status)) {
            continue;
        }
        ASSERT_EQ(items.size(), c.Items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(items[i].StartEntity, c.Items[i].StartEntity);
            EXPECT_EQ(items[i].StartCollection, c.Items[i].StartCollection);
            EXPECT_EQ(items[i].EndEntity, c.Items[i].EndEntity);
            EXPECT_EQ(items[i].EndCollection, c.Items[i].EndCollection);
            EXPECT_EQ(items[i].BatchNumber, c.Items[i].BatchNumber);
        }
    }
}

// A provider with one record, as the sandbox provider fills it.
class OneRecordProvider final : public qv::testing::TestObject<ISandboxProvider> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase) override
    {
        ++Asked;
        LastUseCase = useCase;
        if (!Answer) {
            return STATUS_NOT_FOUND;
        }
        out->SeccompProgramLength = ProgramLength;
        const sock_filter allow = {SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_ALLOW};
        for (size_t i = 0; i + sizeof(allow) <= sizeof(out->SeccompProgram); i += sizeof(allow)) {
            memcpy(out->SeccompProgram + i, &allow, sizeof(allow));
        }
        if (BadOpcode) {
            const sock_filter bad = {0xFFFF, 0, 0, 0};
            memcpy(out->SeccompProgram, &bad, sizeof(bad));
        }
        out->HasSeccompProgram = HasSeccomp;
        out->HasPaths = HasPaths;
        out->Paths.EntryCount = static_cast<USHORT>(Paths.size());
        out->Paths.Paths = NullArray ? nullptr : Paths.data();
        return STATUS_SUCCESS;
    }
    void FreeSandboxInfo(SandboxInfo *info) override
    {
        ++Freed;
        info->Paths.Paths = nullptr;
    }

    bool Answer = true;
    bool HasSeccomp = true;
    bool HasPaths = true;
    bool NullArray = false;
    bool BadOpcode = false;
    USHORT ProgramLength = 16;
    char first[8] = "/usr";
    char second[8] = "/lib";
    std::vector<char *> Paths{first, nullptr, second, nullptr};
    int Asked = 0;
    int Freed = 0;
    std::string LastUseCase;
};

TEST(SandboxRulesTest, RecordsNeedBothRulesAndAProgramTheTaskRunnerAccepts)
{
    struct Case {
        const char *Name;
        void (*Set)(OneRecordProvider &);
        NTSTATUS Status;
        size_t Instructions;
        const char *Message;
    };
    const Case cases[] = {
        {"12 bytes", [](OneRecordProvider &p) { p.ProgramLength = 12; }, STATUS_SUCCESS, 1, nullptr},
        {"32775 bytes", [](OneRecordProvider &p) { p.ProgramLength = 32775; }, STATUS_SUCCESS, 4096, nullptr},
        {"32776 bytes", [](OneRecordProvider &p) { p.ProgramLength = 32776; }, static_cast<NTSTATUS>(0xC000090B), 0,
         "Seccomp rules bad"},
        {"below one instruction", [](OneRecordProvider &p) { p.ProgramLength = 7; }, STATUS_SUCCESS, 0, nullptr},
        {"refused by the task runner", [](OneRecordProvider &p) { p.BadOpcode = true; },
         static_cast<NTSTATUS>(0xC000090B), 0, "Seccomp rules bad"},
        {"no seccomp", [](OneRecordProvider &p) { p.HasSeccomp = false; }, static_cast<NTSTATUS>(0xC000090B), 0,
         "Seccomp rules not found"},
        {"no paths", [](OneRecordProvider &p) { p.HasPaths = false; }, static_cast<NTSTATUS>(0xC000090B), 0,
         "MountNSPaths not found"},
        {"null path array", [](OneRecordProvider &p) { p.NullArray = true; }, static_cast<NTSTATUS>(0xC000090B), 0,
         "MountNSPaths Paths is null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        OneRecordProvider provider;
        c.Set(provider);
        SandboxRules rules;
        rules.MountPaths.emplace_back("/stale", PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
        rules.SeccompProgram.push_back(1);
        TraceCapture trace;
        ASSERT_EQ(CopySandboxRulesForUseCase(&provider, "sshd", rules), c.Status);
        EXPECT_EQ(provider.LastUseCase, "sshd");
        EXPECT_EQ(provider.Freed, 1); // released once, whatever the outcome
        EXPECT_EQ(rules.SeccompProgram.size(), c.Instructions);
        if (NT_SUCCESS(c.Status)) {
            // The null entry in the middle is skipped, the order kept.
            ASSERT_EQ(rules.MountPaths.size(), 2u);
            EXPECT_EQ(rules.MountPaths[0], "/usr");
            EXPECT_EQ(rules.MountPaths[1], "/lib");
        } else {
            EXPECT_TRUE(rules.MountPaths.empty());
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }

    // No record for the use case (or no channel file yet): the provider's
    // status, nothing released here, the stale rules gone.
    OneRecordProvider provider;
    provider.Answer = false;
    SandboxRules rules;
    rules.SeccompProgram.push_back(1);
    TraceCapture trace;
    EXPECT_EQ(CopySandboxRulesForUseCase(&provider, "VCI-none", rules), STATUS_NOT_FOUND);
    EXPECT_EQ(provider.Freed, 0);
    EXPECT_TRUE(rules.SeccompProgram.empty());
    EXPECT_TRUE(trace.Contains("Could not get sandbox info for UseCase: VCI-none")) << trace.Text();
}

// The provider's own answers over a channel file of the test equipment.
class ChannelFileProvider final : public qv::testing::TestObject<ISandboxProvider> {
public:
    NTSTATUS Load(const std::string &source)
    {
        MachineFilter machine{};
        snprintf(machine.Architecture, sizeof(machine.Architecture), "x86_64");
        machine.DistroUnknown = true;
        NTSTATUS status = m_Helper.InitializeForTest(machine);
        std::vector<uint8_t> bytes;
        std::string error;
        if (NT_SUCCESS(status) && !source.empty()) {
            status = qvsim::BuildSandboxChannel(source, &bytes, &error)
                         ? m_Helper.LoadChannelFile(bytes.data(), bytes.size())
                         : STATUS_UNSUCCESSFUL;
        }
        return status;
    }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase) override
    {
        return m_Helper.GetSandboxInfo(out, useCase);
    }
    void FreeSandboxInfo(SandboxInfo *info) override { SandboxProviderHelper::FreeSandboxInfo(info); }

private:
    SandboxProviderHelper m_Helper;
};

TEST(SandboxRulesTest, ChannelFileRulesOfTheProviderAreCopiedAndAbsentOnesRefused)
{
    ChannelFileProvider empty;
    ASSERT_EQ(empty.Load(""), STATUS_SUCCESS);
    SandboxRules rules;
    // No channel file yet: every request fails at the provider.
    EXPECT_EQ(CopySandboxRulesForUseCase(&empty, "sshd", rules), STATUS_NOT_FOUND);

    ChannelFileProvider provider;
    ASSERT_EQ(
        provider.Load("record sshd 1 - seccomp\n  archcheck\n  ld nr\n  jeq 60 0 1\n  ret allow\n  ret kill\nend\n"
                      "record sshd 1 - paths\n  path /usr\n  path /etc/ssh\nend\n"
                      "record systemctl 1 - paths\n  path /usr\nend\n"),
        STATUS_SUCCESS);
    ASSERT_EQ(CopySandboxRulesForUseCase(&provider, "sshd", rules), STATUS_SUCCESS);
    ASSERT_EQ(rules.MountPaths.size(), 2u);
    EXPECT_EQ(rules.MountPaths[0], "/usr");
    EXPECT_EQ(rules.MountPaths[1], "/etc/ssh");
    // The delivered check lacks the x32 test: the provider's prefix goes in
    // front of the program's own seven instructions.
    EXPECT_EQ(rules.SeccompProgram.size(), SANDBOX_ARCH_PREFIX_COUNT + 3u + 4u);
    TraceCapture trace;
    EXPECT_EQ(CopySandboxRulesForUseCase(&provider, "systemctl", rules), static_cast<NTSTATUS>(0xC000090B));
    EXPECT_TRUE(trace.Contains("Seccomp rules not found")) << trace.Text();
    EXPECT_TRUE(rules.MountPaths.empty());
    EXPECT_EQ(CopySandboxRulesForUseCase(&provider, "sshd-other", rules), STATUS_NOT_FOUND); // exact names only
}

TEST(SandboxRulesTest, WithoutAnActiveBusNothingIsAsked)
{
    SandboxRules rules;
    rules.SeccompProgram.push_back(1);
    TraceCapture trace;
    EXPECT_FALSE(NT_SUCCESS(GetSandboxRulesForUseCase("sshd", rules)));
    EXPECT_TRUE(rules.SeccompProgram.empty());
    EXPECT_TRUE(trace.Contains("Unable to get active event bus")) << trace.Text();
}

} // namespace
