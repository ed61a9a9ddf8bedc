// The channel status module: which outcomes are tracked, updates in place,
// removal closing the gap, the 65535 cap, and the channel list collection.

#include <gtest/gtest.h>

#include "core/collections/cc_format_factory.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "health/channel_status.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr ULONG kChannelVersionRequired = 0x310001D1; // type 465

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000459 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver resource 0x4000459
    field 352  ChannelId                 type 3      wire 0
    field 353  ChannelVersion            type 3      wire 0
    field 354  ChannelVersionRequired    type 3      wire 0
    field 1787 ErrorCode                 type 3      wire 0
    field 6401 LfoError                  type 11     wire 0
    field 6407 ReportedVersion           type 3      wire 0
    field 6408 OutcomeKind               type 3      wire 0
    event 0x310001D1 ChannelVersionRequired {
        ChannelId optional ChannelVersion optional ChannelVersionRequired optional ErrorCode optional
        LfoError optional ReportedVersion optional OutcomeKind optional
    }
    route ChannelVersionRequired { node never { no { now resource } } }
)";

// One outcome; a null pointer leaves its field out.
struct Outcome {
    const ULONG *Id;
    const ULONG *Version;
    const ULONG *Required;
    const ULONG *Error;
    const USHORT *Lfo;
    const ULONG *Reported;
    const ULONG *Kind;
};

class ChannelStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        InitializeContextCollections();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ASSERT_EQ(m_Module.Initialize(), STATUS_SUCCESS);
    }

    void Send(const Outcome &outcome)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(kChannelVersionRequired, &m_Bus, &event, ULONG{352}, outcome.Id, ULONG{353},
                                         outcome.Version, ULONG{354}, outcome.Required, ULONG{1787}, outcome.Error,
                                         ULONG{6401}, outcome.Lfo, ULONG{6407}, outcome.Reported, ULONG{6408},
                                         outcome.Kind, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        m_Module.OnChannelVersionRequired(event);
        event->Release();
    }

    std::vector<ULONG> Ids()
    {
        std::vector<ULONG> ids;
        ChannelStatusRecord record{};
        for (ULONG i = 0; m_Module.GetRecordForTest(i, &record); ++i) {
            ids.push_back(record.ChannelId);
        }
        return ids;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection, CLID_CcPopulateInterface}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    ChannelStatusModule m_Module;
};

const ULONG kOne = 1;
const ULONG kTwo = 2;
const ULONG kThree = 3;
const ULONG kFour = 4;
const ULONG kZero = 0;
const ULONG kFailure = 0xC0000001;
const USHORT kLfoOk = 1;
const USHORT kLfoFailed = 5;
const ULONG kChannelA = 100;
const ULONG kChannelB = 200;
const ULONG kVersion = 7;
const ULONG kOtherVersion = 8;

TEST_F(ChannelStatusTest, KindTable)
{
    struct Case {
        const char *name;
        Outcome outcome;
        bool tracked;
    };
    const Case cases[] = {
        {"kind 3 failing", {&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree}, true},
        {"kind 4 failing", {&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kFour}, true},
        {"kind 1", {&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kOne}, false},
        {"kind 2", {&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kTwo}, false},
        {"no kind", {&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, nullptr}, false},
        {"no error code", {&kChannelA, &kVersion, &kVersion, nullptr, nullptr, nullptr, &kThree}, false},
        {"no channel id", {nullptr, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree}, false},
        {"no version", {&kChannelA, nullptr, &kVersion, &kFailure, nullptr, nullptr, &kThree}, false},
        {"no required version", {&kChannelA, &kVersion, nullptr, &kFailure, nullptr, nullptr, &kThree}, false},
        {"success", {&kChannelA, &kVersion, &kVersion, &kZero, &kLfoOk, &kVersion, &kThree}, false},
        {"download failed", {&kChannelA, &kVersion, &kVersion, &kZero, &kLfoFailed, nullptr, &kThree}, true},
        {"other version reported", {&kChannelA, &kVersion, &kVersion, &kZero, nullptr, &kOtherVersion, &kFour}, true},
    };
    for (const Case &c : cases) {
        ChannelStatusModule module;
        ASSERT_EQ(module.Initialize(), STATUS_SUCCESS);
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        const Outcome &o = c.outcome;
        ASSERT_EQ(populate->FastPopulate(kChannelVersionRequired, &m_Bus, &event, ULONG{352}, o.Id, ULONG{353},
                                         o.Version, ULONG{354}, o.Required, ULONG{1787}, o.Error, ULONG{6401}, o.Lfo,
                                         ULONG{6407}, o.Reported, ULONG{6408}, o.Kind, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        module.OnChannelVersionRequired(event);
        event->Release();
        EXPECT_EQ(module.GetCountForTest(), c.tracked ? 1u : 0u) << c.name;
    }
}

TEST_F(ChannelStatusTest, UpdateInPlaceAndRemovalClosesTheGap)
{
    const ULONG kChannelC = 300;
    for (const ULONG *id : {&kChannelA, &kChannelB, &kChannelC}) {
        Send({id, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree});
    }
    EXPECT_EQ(Ids(), (std::vector<ULONG>{kChannelA, kChannelB, kChannelC}));

    // Still failing, with new values: replaced where it stands.
    const ULONG kOtherFailure = 0xC0000022;
    Send({&kChannelB, &kOtherVersion, &kVersion, &kOtherFailure, &kLfoFailed, &kVersion, &kFour});
    EXPECT_EQ(Ids(), (std::vector<ULONG>{kChannelA, kChannelB, kChannelC}));
    ChannelStatusRecord record{};
    ASSERT_TRUE(m_Module.GetRecordForTest(1, &record));
    EXPECT_EQ(record.ChannelVersion, kOtherVersion);
    EXPECT_EQ(record.ErrorCode, kOtherFailure);
    EXPECT_TRUE(record.HasLfoError);
    EXPECT_EQ(record.LfoError, kLfoFailed);
    EXPECT_TRUE(record.HasReportedVersion);

    // Success removes it; the later record moves down.
    Send({&kChannelA, &kVersion, &kVersion, &kZero, nullptr, nullptr, &kThree});
    EXPECT_EQ(Ids(), (std::vector<ULONG>{kChannelB, kChannelC}));
    Send({&kChannelC, &kVersion, &kVersion, &kZero, &kLfoOk, &kVersion, &kFour});
    EXPECT_EQ(Ids(), (std::vector<ULONG>{kChannelB}));
    // Succeeding where nothing is recorded changes nothing.
    Send({&kChannelA, &kVersion, &kVersion, &kZero, nullptr, nullptr, &kThree});
    EXPECT_EQ(Ids(), (std::vector<ULONG>{kChannelB}));
}

TEST_F(ChannelStatusTest, AtMost65535Records)
{
    m_Module.FillForTest(1, CHANNEL_STATUS_MAX_RECORDS);
    ASSERT_EQ(m_Module.GetCountForTest(), CHANNEL_STATUS_MAX_RECORDS);
    const ULONG kNew = CHANNEL_STATUS_MAX_RECORDS + 10;
    Send({&kNew, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree});
    EXPECT_EQ(m_Module.GetCountForTest(), CHANNEL_STATUS_MAX_RECORDS);
    USHORT index = 0;
    EXPECT_EQ(m_Module.FindChannelStatus(kNew, &index), STATUS_NOT_FOUND);

    // A recorded channel is still updated, the last one included.
    const ULONG kLast = CHANNEL_STATUS_MAX_RECORDS;
    Send({&kLast, &kOtherVersion, &kVersion, &kFailure, nullptr, nullptr, &kFour});
    ChannelStatusRecord record{};
    ASSERT_TRUE(m_Module.GetRecordForTest(CHANNEL_STATUS_MAX_RECORDS - 1, &record));
    EXPECT_EQ(record.ChannelId, kLast);
    EXPECT_EQ(record.ChannelVersion, kOtherVersion);
    // Removing one makes room again.
    Send({&kOne, &kVersion, &kVersion, &kZero, nullptr, nullptr, &kThree});
    Send({&kNew, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree});
    EXPECT_EQ(m_Module.GetCountForTest(), CHANNEL_STATUS_MAX_RECORDS);
    EXPECT_EQ(m_Module.FindChannelStatus(kNew, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, CHANNEL_STATUS_MAX_RECORDS - 1);

    EXPECT_EQ(m_Module.RemoveChannelStatus(static_cast<USHORT>(CHANNEL_STATUS_MAX_RECORDS)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Module.UpdateExistingChannelStatus(static_cast<USHORT>(CHANNEL_STATUS_MAX_RECORDS), record),
              STATUS_INVALID_PARAMETER);
}

TEST_F(ChannelStatusTest, ChannelListHoldsTheRecordsInOrder)
{
    IContextCollection *list = nullptr;
    ASSERT_EQ(m_Module.BuildChannelListCollection(m_Program.Context(), &list), STATUS_SUCCESS);
    ULONG count = 9;
    EXPECT_EQ(list->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    list->Release();

    Send({&kChannelA, &kVersion, &kVersion, &kFailure, nullptr, nullptr, &kThree});
    Send({&kChannelB, &kVersion, &kOtherVersion, &kZero, &kLfoFailed, &kOtherVersion, &kFour});
    ASSERT_EQ(m_Module.BuildChannelListCollection(m_Program.Context(), &list), STATUS_SUCCESS);
    EXPECT_EQ(list->GetFormatId(), CC_FORMAT_CHANNEL_LIST);
    ASSERT_EQ(list->GetElementCount(0, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    struct Expected {
        ULONG Id;
        std::vector<USHORT> Labels;
        std::vector<ULONG> Values;
    };
    const Expected expected[] = {
        {kChannelA, {0, 1, 2, 4}, {kChannelA, kVersion, kVersion, kFailure}},
        {kChannelB, {0, 1, 2, 3, 4, 5}, {kChannelB, kVersion, kOtherVersion, kOtherVersion, kZero, kLfoFailed}},
    };
    for (ULONG i = 0; i < 2; ++i) {
        CC_ELEMENT element{};
        ASSERT_EQ(list->GetElement(0, i, &element), STATUS_SUCCESS);
        ASSERT_EQ(element.Kind, CcElementCollection);
        IContextCollection *record = element.Collection;
        EXPECT_EQ(record->GetFormatId(), CC_FORMAT_CHANNEL_RECORD);
        std::vector<USHORT> labels;
        std::vector<ULONG> values;
        for (USHORT label = 0; label <= CHANNEL_RECORD_LFO_ERROR; ++label) {
            ULONG n = 0;
            ASSERT_EQ(record->GetElementCount(label, &n), STATUS_SUCCESS);
            if (n == 1) {
                CC_ELEMENT value{};
                ASSERT_EQ(record->GetElement(label, 0, &value), STATUS_SUCCESS);
                labels.push_back(label);
                values.push_back(label == CHANNEL_RECORD_LFO_ERROR ? value.UInt16 : value.UInt32);
            }
        }
        EXPECT_EQ(labels, expected[i].Labels) << expected[i].Id;
        EXPECT_EQ(values, expected[i].Values) << expected[i].Id;
    }
    list->Release();
}

} // namespace
