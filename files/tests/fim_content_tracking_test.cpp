// Content tracking of monitored files: the text test, the image table, the
// tracker on synthetic rule-matched events and real files, and its enhancer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_tags_event.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/core_classes.h"
#include "core/enhancers/generic_enhancers_classes.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/model/model_classes.h"
#include "files/tracking/fim_content_tracker.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr CLASS_TABLE_ENTRY kTrackingRows[] = {
    {CLID_FimContentChangeTracker, CreateSingleton<FimContentChangeTracker, CLID_FimContentChangeTracker>},
    {CLID_FimFCMEnhancer, CreateInitialized<FimFCMEnhancer>},
    {CLID_FimRuleMatchedRelay, CreatePlain<FimRuleMatchedRelay>},
};
constexpr auto kRows =
    JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, ModelClassRows, kTrackingRows);

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeTagCollection;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;
using qv::testing::TraceCapture;
using Bytes = std::vector<UCHAR>;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40004ED class 0x800040F class 0x40010C2 class 0x472 }
    field 67   Dummy                         type 3      wire 0
    field 3113 FimObjectName                 type 0x2006 wire 2
    field 3115 FimOperation                  type 11     wire 0
    field 5358 FimCurrentImageId             type 0x400F wire 2
    field 5359 FimPreviousImageId            type 0x400F wire 2
    field 5360 FimContentData                type 0x400F wire 2
    field 5361 FimImageKind                  type 3      wire 0
    field 5378 FimPreviousImageTime          type 1      wire 0
    field 5379 FimContentEventVersion        type 3      wire 0
    field 5489 FimContentStatus              type 3      wire 0
    field 5490 FimContentMonitoring          type 12     wire 0
    field 295  RealUserId                    type 3      wire 0
    field 1806 HbfwPolicyId                  type 0x400F wire 2
    field 3114 FimObjectKind                 type 11     wire 0
    field 3119 FimRuleId                     type 0x400F wire 2
    field 3120 FimSeverity                   type 12     wire 0
    event 0x310007AF FimHelperEvent {
        FimObjectName FimOperation FimContentMonitoring optional FimObjectKind optional HbfwPolicyId optional
        FimRuleId optional FimSeverity optional RealUserId optional
    }
    event 0x350007AE FimRuleMatchedEvent {
        FimObjectName FimOperation FimContentStatus optional FimContentData optional
        FimCurrentImageId optional FimPreviousImageId optional
        FimObjectKind optional HbfwPolicyId optional FimRuleId optional FimSeverity optional RealUserId optional
    }
    event 0x30800BC0 FimConfigurationUpdateEvent { Dummy optional }
    event 0x31800B80 FimContentChange {
        FimObjectName FimContentStatus FimCurrentImageId FimImageKind FimContentData FimPreviousImageTime
        FimContentEventVersion
    }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver fimcontent 0x40004ED
    route FimContentChange { node never { no { now fimcontent } } }
)";

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

UNICODE_STRING View(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

Bytes Id(const UCHAR *id) { return Bytes(id, id + FILE_IMAGE_ID_SIZE); }

Bytes BufferOf(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return buffer == nullptr ? Bytes{0xEE} : Bytes(buffer->Data, buffer->Data + buffer->Size);
}

ULONG NumberOf(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const ULONG *>(event->GetFieldData(field));
    return value == nullptr ? 0xFFFFFFFF : *value;
}

Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(FimTextDataTest, MarksAndWellFormedUtf8AreText)
{
    struct Case {
        const char *Name;
        Bytes Data;
        bool Text;
    };
    const Bytes binary = {0x80, 0x81, 0xFF, 0x00, 0x90};
    auto marked = [&](Bytes mark) {
        mark.insert(mark.end(), binary.begin(), binary.end());
        return mark;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"ascii", Of("plain text\n"), true},
        {"two-byte", {0xC3, 0xA9}, true},
        {"three-byte", {0xE2, 0x82, 0xAC}, true},
        {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, true},
        {"highest", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"binary", binary, false},
        {"overlong two-byte C0", {0xC0, 0xAF}, false},
        {"overlong two-byte C1", {0xC1, 0xBF}, false},
        {"overlong three-byte", {0xE0, 0x9F, 0xBF}, false},
        {"surrogate", {0xED, 0xA0, 0x80}, false},
        {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, false},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
        {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, false},
        {"cut at the end", {'a', 0xE2, 0x82}, false},
        {"lone continuation", {0x80}, false},
        {"bad second continuation", {0xE2, 0x82, 0x41}, false},
        {"UTF-8 mark", marked({0xEF, 0xBB, 0xBF}), true},
        {"UTF-16 BE mark", marked({0xFE, 0xFF}), true},
        {"UTF-16 LE mark", marked({0xFF, 0xFE}), true},
        {"UTF-32 BE mark", marked({0x00, 0x00, 0xFE, 0xFF}), true},
        {"UTF-7 mark", marked({0x2B, 0x2F, 0x76}), true},
        {"UTF-1 mark", marked({0xF7, 0x64, 0x4C}), true},
        {"UTF-EBCDIC mark", marked({0xDD, 0x73, 0x66, 0x73}), true},
        {"SCSU mark", marked({0x0E, 0xFE, 0xFF}), true},
        {"BOCU-1 mark", marked({0xFB, 0xEE, 0x28}), true},
        {"GB 18030 mark", marked({0x84, 0x31, 0x95, 0x33}), true},
        {"mark cut short", {0x84, 0x31, 0x95}, false},
        {"mark not first", marked({0x41, 0xFF, 0xFE}), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsTextData(c.Data.data(), static_cast<ULONG>(c.Data.size())), c.Text) << c.Name;
    }
}

TEST(HashTableWrapperTest, BoundsKeysAndImages)
{
    HashTableWrapper table;
    ASSERT_EQ(table.Initialize(3), STATUS_SUCCESS);
    EXPECT_EQ(table.Initialize(3), STATUS_FILE_IMAGE_TABLE_INITIALIZED);

    UCHAR previous[FILE_IMAGE_ID_SIZE];
    UCHAR current[FILE_IMAGE_ID_SIZE];
    ULONG status1 = 0;
    ULONG status2 = 0;
    const std::u16string a = u"/etc/a";
    UNICODE_STRING pathA = View(a);
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathA, previous, current, &status1, &status2), STATUS_SUCCESS);
    EXPECT_EQ(status1, FILE_IMAGE_FRESH_STATUS);
    EXPECT_EQ(status2, FILE_IMAGE_FRESH_KIND);
    EXPECT_NE(Id(previous), Id(current));
    const Bytes firstCurrent = Id(current);
    UCHAR again[FILE_IMAGE_ID_SIZE];
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathA, previous, again, &status1, &status2), STATUS_SUCCESS);
    EXPECT_EQ(Id(again), firstCurrent);

    // Case-blind comparison over a case-sensitive hash: in practice a second
    // entry.
    const std::u16string upper = u"/ETC/A";
    UNICODE_STRING pathUpper = View(upper);
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathUpper, previous, current, &status1, &status2), STATUS_SUCCESS);
    EXPECT_NE(Id(current), firstCurrent);
    EXPECT_EQ(table.GetStoredEntryCount(), 2u);

    // Advancing moves the current id to the previous image with the words.
    FileImageAdvance advance{};
    ASSERT_EQ(table.AdvanceImage(&pathA, 0, 2, &advance), STATUS_SUCCESS);
    EXPECT_EQ(Id(advance.MovedId), firstCurrent);
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathA, previous, current, &status1, &status2), STATUS_SUCCESS);
    EXPECT_EQ(Id(previous), firstCurrent);
    EXPECT_NE(Id(current), firstCurrent);
    EXPECT_EQ(status1, 0u);
    EXPECT_EQ(status2, 2u);
    ULONG64 time = 0;
    ASSERT_EQ(table.GetPreviousImageTime(&pathA, &time), STATUS_SUCCESS);
    EXPECT_EQ(time, advance.PreviousTime);

    // The table's bound.
    const std::u16string b = u"/etc/b";
    const std::u16string c = u"/etc/c";
    UNICODE_STRING pathB = View(b);
    UNICODE_STRING pathC = View(c);
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathB, previous, current, &status1, &status2), STATUS_SUCCESS);
    EXPECT_EQ(table.GetOrCreateImageInfo(&pathC, previous, current, &status1, &status2), STATUS_FILE_IMAGE_TABLE_FULL);
    EXPECT_EQ(table.GetStoredEntryCount(), 3u);

    // An empty path is refused by every path operation.
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_EQ(table.GetOrCreateImageInfo(&empty, previous, current, &status1, &status2), STATUS_FILE_IMAGE_BAD_PATH);
    EXPECT_EQ(table.MarkImageInfoHandedOut(&empty), STATUS_FILE_IMAGE_BAD_PATH);
    EXPECT_EQ(table.AdvanceImage(&empty, 0, 2), STATUS_FILE_IMAGE_BAD_PATH);
    EXPECT_EQ(table.GetPreviousImageTime(&empty, &time), STATUS_FILE_IMAGE_BAD_PATH);
    EXPECT_EQ(table.MarkImageInfoHandedOut(&pathC), STATUS_NOT_FOUND);

    ASSERT_EQ(table.Clear(), STATUS_SUCCESS);
    EXPECT_EQ(table.GetStoredEntryCount(), 0u);
    ASSERT_EQ(table.GetOrCreateImageInfo(&pathC, previous, current, &status1, &status2), STATUS_SUCCESS);

    HashTableWrapper never;
    EXPECT_EQ(never.Clear(), STATUS_UNSUCCESSFUL);
}

struct Thrown {
    std::string Path;
    ULONG Status;
    Bytes Id;
    ULONG Kind;
    Bytes Content;
    ULONG Version;
};

class FimContentTrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        char pattern[] = "/tmp/qvfimtrack.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Root = pattern;
        void *view = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_FimContentChangeTracker, IID_FimFCMQuery, &view), STATUS_SUCCESS);
        m_Query = static_cast<FimFCMQuery *>(view);
        m_Tracker = dynamic_cast<FimContentChangeTracker *>(m_Query);
        ASSERT_NE(m_Tracker, nullptr);
        m_Tracker->SetBusForTest(&m_Bus);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        if (m_Query != nullptr) {
            m_Query->Release();
        }
        std::filesystem::remove_all(m_Root);
    }

    void SetTag(bool on)
    {
        FakeTagCollection tags = on ? FakeTagCollection{FIM_CONTENT_TRACKING_TAG} : FakeTagCollection{0x1800000001ull};
        m_Tracker->OnSystemTagsChanged(&tags);
    }

    // A rule-matched event; a null diff leaves the content field out, a
    // negative status the status field.
    IEvent *Matched(const std::string &path, USHORT operation, const Bytes *diff, LONG status = -1)
    {
        const std::u16string wide = Wide(path);
        UNICODE_STRING text = View(wide);
        const SIZED_BUFFER data{diff != nullptr ? static_cast<ULONG>(diff->size()) : 0,
                                diff != nullptr && !diff->empty() ? const_cast<UCHAR *>(diff->data()) : m_Empty};
        const ULONG statusValue = static_cast<ULONG>(status);
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        // The list ends at the first 0, so the optional pairs are ordered by
        // presence.
        const void *first = diff != nullptr ? static_cast<const void *>(&data) : &statusValue;
        const ULONG firstField = diff != nullptr ? ULONG{FIELD_FIM_CONTENT_DATA}
                                                 : (status >= 0 ? ULONG{FIELD_FIM_CONTENT_STATUS} : ULONG{0});
        const ULONG secondField = diff != nullptr && status >= 0 ? ULONG{FIELD_FIM_CONTENT_STATUS} : ULONG{0};
        EXPECT_EQ(populate->FastPopulate(EVENT_FIM_RULE_MATCHED_EVENT, &m_Bus, &event, ULONG{FIELD_FIM_OBJECT_NAME},
                                         &text, ULONG{FIELD_FIM_OPERATION}, &operation, firstField, first, secondField,
                                         &statusValue, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    // Hands the event to the tracker; what it threw.
    std::vector<Thrown> Deliver(IEvent *event)
    {
        m_Bus.ReleaseThrown();
        if (event != nullptr) {
            m_Tracker->HandleEvent(nullptr, event, 0);
            event->Release();
        }
        return Collect();
    }

    std::vector<Thrown> Collect()
    {
        std::vector<Thrown> thrown;
        for (const RecordingBus::Throw &item : m_Bus.Throws()) {
            EXPECT_EQ(item.Event->GetEventId(), EVENT_FIM_CONTENT_CHANGE);
            EXPECT_EQ(item.How, RecordingBus::Kind::Queued);
            const auto *path = static_cast<PCUNICODE_STRING>(item.Event->GetFieldData(FIELD_FIM_OBJECT_NAME));
            std::string narrow;
            for (USHORT i = 0; path != nullptr && i < path->Length / 2; ++i) {
                narrow += static_cast<char>(path->Buffer[i]);
            }
            thrown.push_back({narrow, NumberOf(item.Event, FIELD_FIM_CONTENT_STATUS),
                              BufferOf(item.Event, FIELD_FIM_CURRENT_IMAGE_ID),
                              NumberOf(item.Event, FIELD_FIM_IMAGE_KIND), BufferOf(item.Event, FIELD_FIM_CONTENT_DATA),
                              NumberOf(item.Event, FIELD_FIM_CONTENT_EVENT_VERSION)});
        }
        m_Bus.ReleaseThrown();
        return thrown;
    }

    Bytes CurrentId(const std::string &path)
    {
        const std::u16string wide = Wide(path);
        UNICODE_STRING text = View(wide);
        UCHAR previous[FILE_IMAGE_ID_SIZE];
        UCHAR current[FILE_IMAGE_ID_SIZE];
        ULONG status1 = 0;
        ULONG status2 = 0;
        EXPECT_EQ(m_Tracker->Table().GetOrCreateImageInfo(&text, previous, current, &status1, &status2),
                  STATUS_SUCCESS);
        return Id(current);
    }

    std::string Write(const std::string &name, const std::string &content)
    {
        const std::string path = m_Root + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_TagSet, CLID_SystemTagActor, CLID_FimContentChangeTracker,
                              CLID_FimFCMEnhancer, CLID_FimRuleMatchedRelay}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    std::string m_Root;
    FimFCMQuery *m_Query = nullptr;
    FimContentChangeTracker *m_Tracker = nullptr;
    UCHAR m_Empty[1] = {0};
};

TEST_F(FimContentTrackerTest, OpensForWriteReportTheDiffDataWithTheReplacedImage)
{
    TraceCapture trace(TRACE_LEVEL_WARNING);
    const Bytes diff = Of("+PermitRootLogin yes\n");
    EXPECT_TRUE(Deliver(Matched("/etc/ssh/sshd_config", FIM_OPERATION_OPEN_FOR_WRITE, &diff)).empty());
    EXPECT_TRUE(trace.Contains("Content changed disabled but open for write still received"));

    SetTag(true);
    EXPECT_TRUE(m_Tracker->IsEnabled());
    const Bytes before = CurrentId("/etc/ssh/sshd_config");
    std::vector<Thrown> thrown = Deliver(Matched("/etc/ssh/sshd_config", FIM_OPERATION_OPEN_FOR_WRITE, &diff));
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].Path, "/etc/ssh/sshd_config");
    EXPECT_EQ(thrown[0].Status, FIM_CONTENT_READ);
    EXPECT_EQ(thrown[0].Id, before);
    EXPECT_EQ(thrown[0].Kind, FIM_CONTENT_KIND);
    EXPECT_EQ(thrown[0].Content, diff);
    EXPECT_EQ(thrown[0].Version, 1u);
    EXPECT_NE(CurrentId("/etc/ssh/sshd_config"), before);

    struct Case {
        const char *Name;
        Bytes Diff;
        bool WithDiff;
        LONG Status;
        ULONG Expected;
        Bytes Content;
    };
    const Bytes binary = {0x7F, 0x45, 0x4C, 0x46, 0x02, 0x01, 0x80, 0xFF};
    Bytes marked = {0xFF, 0xFE};
    marked.insert(marked.end(), binary.begin(), binary.end());
    const std::vector<Case> cases = {
        {"binary diff", binary, true, -1, FIM_CONTENT_NOT_TEXT, {}},
        {"binary after a mark", marked, true, -1, FIM_CONTENT_READ, marked},
        {"empty diff", {}, true, 0, FIM_CONTENT_READ, {}},
        {"no diff expected", {}, false, FIM_CONTENT_TOO_LARGE, FIM_CONTENT_TOO_LARGE, {}},
    };
    for (const Case &c : cases) {
        thrown = Deliver(Matched("/etc/hosts", FIM_OPERATION_OPEN_FOR_WRITE, c.WithDiff ? &c.Diff : nullptr, c.Status));
        ASSERT_EQ(thrown.size(), 1u) << c.Name;
        EXPECT_EQ(thrown[0].Status, c.Expected) << c.Name;
        EXPECT_EQ(thrown[0].Content, c.Content) << c.Name;
    }

    EXPECT_TRUE(Deliver(Matched("/etc/hosts", FIM_OPERATION_OPEN_FOR_WRITE, nullptr, 0)).empty());
    EXPECT_TRUE(trace.Contains("Diff data not received on open for write"));
    EXPECT_TRUE(Deliver(Matched("/etc/hosts", FIM_OPERATION_CONTENT_WRITTEN, &diff)).empty());
    EXPECT_TRUE(trace.Contains("Unexpected operation type"));

    SetTag(false);
    EXPECT_FALSE(m_Tracker->IsEnabled());
    EXPECT_TRUE(Deliver(Matched("/etc/hosts", FIM_OPERATION_OPEN_FOR_WRITE, &diff)).empty());
}

TEST_F(FimContentTrackerTest, TheTableHoldsTwoThousandPathsUntilAPolicyChange)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    SetTag(true);
    const Bytes diff = Of("x");
    for (ULONG i = 0; i < FIM_CONTENT_MAX_ENTRIES; ++i) {
        ASSERT_EQ(Deliver(Matched("/srv/f" + std::to_string(i), FIM_OPERATION_OPEN_FOR_WRITE, &diff)).size(), 1u) << i;
    }
    EXPECT_TRUE(Deliver(Matched("/srv/one-more", FIM_OPERATION_OPEN_FOR_WRITE, &diff)).empty());
    EXPECT_TRUE(trace.Contains("Maximum number of FCC entries reached"));

    IPopulateEvent *populate = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    IEvent *update = nullptr;
    const ULONG dummy = 0;
    ASSERT_EQ(populate->FastPopulate(EVENT_FIM_CONFIGURATION_UPDATE_EVENT, &m_Bus, &update, ULONG{FIELD_DUMMY}, &dummy,
                                     ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    Deliver(update);
    EXPECT_EQ(m_Tracker->Table().GetStoredEntryCount(), 0u);
    EXPECT_EQ(Deliver(Matched("/srv/one-more", FIM_OPERATION_OPEN_FOR_WRITE, &diff)).size(), 1u);
}

TEST_F(FimContentTrackerTest, TheScanRereadsHandedOutAndStaleFiles)
{
    SetTag(true);
    const std::string small = Write("small.conf", "key=value\n");
    const std::string large = Write("large.bin", std::string(40000, 'a'));
    const std::string binary = Write("binary", std::string("\x7F"
                                                           "ELF\x80\xFF",
                                                           6));
    const std::string fifo = m_Root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string gone = m_Root + "/gone";
    const Bytes diff = Of("d");
    for (const std::string &path : {small, large, binary, fifo, gone}) {
        ASSERT_EQ(Deliver(Matched(path, FIM_OPERATION_OPEN_FOR_WRITE, &diff)).size(), 1u);
    }
    // Everything was updated just now: nothing is due.
    ASSERT_EQ(m_Tracker->ScanFiles(), STATUS_SUCCESS);
    EXPECT_TRUE(Collect().empty());

    // Handed out to the enhancer: reread though recent.
    UCHAR previous[FILE_IMAGE_ID_SIZE];
    UCHAR current[FILE_IMAGE_ID_SIZE];
    ULONG status = 9;
    const std::u16string wideSmall = Wide(small);
    UNICODE_STRING smallPath = View(wideSmall);
    ASSERT_EQ(m_Query->GetImageInfo(&smallPath, previous, current, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, FIM_CONTENT_READ);
    ASSERT_EQ(m_Tracker->ScanFiles(), STATUS_SUCCESS);
    std::vector<Thrown> thrown = Collect();
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].Path, small);
    EXPECT_EQ(thrown[0].Status, FIM_CONTENT_READ);
    EXPECT_EQ(thrown[0].Content, Of("key=value\n"));
    EXPECT_EQ(thrown[0].Id, Id(current));
    // The flag was cleared by that scan.
    ASSERT_EQ(m_Tracker->ScanFiles(), STATUS_SUCCESS);
    EXPECT_TRUE(Collect().empty());

    // Aged past the stale mark: each file's state as the scan finds it.
    for (const std::string &path : {small, large, binary, fifo, gone}) {
        const std::u16string wide = Wide(path);
        UNICODE_STRING text = View(wide);
        ASSERT_EQ(m_Tracker->Table().AgePreviousImage(&text, FIM_CONTENT_STALE_AGE + 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Tracker->ScanFiles(), STATUS_SUCCESS);
    thrown = Collect();
    ASSERT_EQ(thrown.size(), 5u);
    std::map<std::string, Thrown> byPath;
    for (const Thrown &t : thrown) {
        byPath[t.Path] = t;
    }
    EXPECT_EQ(byPath[small].Status, FIM_CONTENT_READ);
    EXPECT_EQ(byPath[large].Status, FIM_CONTENT_TOO_LARGE);
    EXPECT_TRUE(byPath[large].Content.empty());
    EXPECT_EQ(byPath[binary].Status, FIM_CONTENT_NOT_TEXT);
    EXPECT_TRUE(byPath[binary].Content.empty());
    EXPECT_EQ(byPath[fifo].Status, FIM_CONTENT_FAILED);
    EXPECT_EQ(byPath[gone].Status, FIM_CONTENT_FAILED);
}

TEST_F(FimContentTrackerTest, TheEnhancerAddsImageIdsToContentWrittenMatches)
{
    TraceCapture trace(TRACE_LEVEL_WARNING);
    IObject *object = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_FimFCMEnhancer, IID_IObject, reinterpret_cast<void **>(&object)), STATUS_SUCCESS);
    auto *enhancer = dynamic_cast<FimFCMEnhancer *>(object);
    ASSERT_NE(enhancer, nullptr);

    IEvent *event = Matched("/etc/passwd", FIM_OPERATION_CONTENT_WRITTEN, nullptr);
    ASSERT_NE(event, nullptr);
    enhancer->HandleEvent(nullptr, event, 0);
    const Bytes previousId = BufferOf(event, FIELD_FIM_PREVIOUS_IMAGE_ID);
    const Bytes currentId = BufferOf(event, FIELD_FIM_CURRENT_IMAGE_ID);
    EXPECT_EQ(previousId.size(), FILE_IMAGE_ID_SIZE);
    EXPECT_EQ(currentId, CurrentId("/etc/passwd"));
    EXPECT_EQ(NumberOf(event, FIELD_FIM_CONTENT_STATUS), FILE_IMAGE_FRESH_STATUS);
    event->Release();

    // Already carrying a status: untouched.
    event = Matched("/etc/group", FIM_OPERATION_CONTENT_WRITTEN, nullptr, 1);
    enhancer->HandleEvent(nullptr, event, 0);
    EXPECT_TRUE(trace.Contains("Fields to be added for enhancement already present"));
    EXPECT_EQ(BufferOf(event, FIELD_FIM_CURRENT_IMAGE_ID), Bytes{0xEE});
    EXPECT_EQ(NumberOf(event, FIELD_FIM_CONTENT_STATUS), 1u);
    event->Release();

    // An open for write is the tracker's, not the enhancer's.
    event = Matched("/etc/group", FIM_OPERATION_OPEN_FOR_WRITE, nullptr);
    enhancer->HandleEvent(nullptr, event, 0);
    EXPECT_TRUE(trace.Contains("Unexpected operation type"));
    EXPECT_EQ(BufferOf(event, FIELD_FIM_CURRENT_IMAGE_ID), Bytes{0xEE});
    event->Release();
    object->Release();
}

} // namespace

// The relay turns a content-monitored write's helper event into two
// rule-matched events, in this order: the content-written match with the
// helper's file and rule, which the enhancer gives the image ids, and the
// tracker's open for write with the file as it is now, whose report then
// carries the id the write was handed as current. Other helper events pass
// without a throw.
TEST_F(FimContentTrackerTest, TheRelayHandsMonitoredWritesToTheEnhancerAndTheTracker)
{
    TraceCapture trace(TRACE_LEVEL_WARNING);
    void *view = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_FimRuleMatchedRelay, IID_IEventReceiver, &view), STATUS_SUCCESS);
    RefHolder<IEventReceiver> held(static_cast<IEventReceiver *>(view));
    auto *relay = dynamic_cast<FimRuleMatchedRelay *>(held.get());
    ASSERT_NE(relay, nullptr);
    IObject *object = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_FimFCMEnhancer, IID_IObject, reinterpret_cast<void **>(&object)), STATUS_SUCCESS);
    RefHolder<IObject> enhancerHeld(object);
    auto *enhancer = dynamic_cast<FimFCMEnhancer *>(object);
    ASSERT_NE(enhancer, nullptr);
    SetTag(true);

    const UCHAR policyBytes[16] = {0x42};
    const UCHAR ruleBytes[16] = {0x07};
    const SIZED_BUFFER policyId{sizeof(policyBytes), const_cast<UCHAR *>(policyBytes)};
    const SIZED_BUFFER ruleId{sizeof(ruleBytes), const_cast<UCHAR *>(ruleBytes)};
    const USHORT kind = 1;
    const UCHAR severity = 2;
    const ULONG realUser = 1000;
    // A helper event of the actor's shape; a negative mark leaves the
    // content-monitoring field out.
    auto helper = [&](const std::string &path, USHORT operation, int mark) {
        const std::u16string wide = Wide(path);
        UNICODE_STRING text = View(wide);
        const UCHAR markValue = static_cast<UCHAR>(mark);
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(EVENT_FIM_HELPER_EVENT, &m_Bus, &event, ULONG{FIELD_FIM_OBJECT_NAME}, &text,
                                         ULONG{FIELD_FIM_OPERATION}, &operation, ULONG{FIELD_FIM_OBJECT_KIND}, &kind,
                                         ULONG{FIELD_HBFW_POLICY_ID}, &policyId, ULONG{FIELD_FIM_RULE_ID}, &ruleId,
                                         ULONG{FIELD_FIM_SEVERITY}, &severity, ULONG{FIELD_REAL_USER_ID}, &realUser,
                                         mark >= 0 ? ULONG{FIELD_FIM_CONTENT_MONITORING} : ULONG{0}, &markValue,
                                         ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        return event;
    };
    // One relay, the two events handed on as the route does; the written
    // match's current image id and the tracker's report.
    struct Passed {
        Bytes Previous;
        Bytes Current;
        ULONG Status = 0;
        std::vector<Thrown> Reported;
    };
    auto pass = [&](IEvent *written, IEvent *open) {
        Passed passed;
        enhancer->HandleEvent(nullptr, written, 0);
        passed.Previous = BufferOf(written, FIELD_FIM_PREVIOUS_IMAGE_ID);
        passed.Current = BufferOf(written, FIELD_FIM_CURRENT_IMAGE_ID);
        passed.Status = NumberOf(written, FIELD_FIM_CONTENT_STATUS);
        passed.Reported = Deliver(open);
        return passed;
    };
    auto operationOf = [](IEvent *event) {
        const auto *operation = static_cast<const USHORT *>(event->GetFieldData(FIELD_FIM_OPERATION));
        return operation != nullptr ? *operation : USHORT{0xFFFF};
    };

    const std::string text = "PermitRootLogin no\n";
    const std::string large(FIM_CONTENT_READ_LIMIT + 1, 'a');
    const std::string binary = {'\x7f', 'E', 'L', 'F', '\x02', '\x80', '\xff'};
    struct Case {
        const char *Name;
        std::string Path;
        USHORT Operation;
        int Mark;
        bool Relayed;
        ULONG Status;
        Bytes Content;
    };
    const std::vector<Case> cases = {
        {"text", Write("sshd_config", text), FIM_OPERATION_CONTENT_WRITTEN, 1, true, FIM_CONTENT_READ, Of(text)},
        {"empty", Write("empty", ""), FIM_OPERATION_CONTENT_WRITTEN, 1, true, FIM_CONTENT_READ, {}},
        {"binary", Write("binary", binary), FIM_OPERATION_CONTENT_WRITTEN, 1, true, FIM_CONTENT_NOT_TEXT, {}},
        {"too large", Write("large", large), FIM_OPERATION_CONTENT_WRITTEN, 1, true, FIM_CONTENT_TOO_LARGE, {}},
        {"gone", m_Root + "/gone", FIM_OPERATION_CONTENT_WRITTEN, 1, true, FIM_CONTENT_FAILED, {}},
        {"not monitored", Write("plain", text), FIM_OPERATION_CONTENT_WRITTEN, 0, false, 0, {}},
        {"no mark", Write("unmarked", text), FIM_OPERATION_CONTENT_WRITTEN, -1, false, 0, {}},
        {"a chmod", Write("chmod", text), 7, 1, false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.ReleaseThrown();
        IEvent *event = helper(c.Path, c.Operation, c.Mark);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(relay->Relay(&m_Bus, event), STATUS_SUCCESS);
        event->Release();
        if (!c.Relayed) {
            EXPECT_TRUE(m_Bus.Throws().empty());
            continue;
        }
        ASSERT_EQ(m_Bus.Throws().size(), 2u);
        for (const RecordingBus::Throw &item : m_Bus.Throws()) {
            EXPECT_EQ(item.How, RecordingBus::Kind::Queued);
            EXPECT_EQ(item.Event->GetEventId(), EVENT_FIM_RULE_MATCHED_EVENT);
        }
        // Held past Deliver, which releases what the bus recorded.
        RefHolder<IEvent> written(m_Bus.Throws()[0].Event);
        RefHolder<IEvent> open(m_Bus.Throws()[1].Event);
        written->AddRef();
        open->AddRef();
        EXPECT_EQ(operationOf(written.get()), FIM_OPERATION_CONTENT_WRITTEN);
        EXPECT_EQ(NumberOf(written.get(), FIELD_FIM_CONTENT_STATUS), 0xFFFFFFFFu) << "the enhancer's to add";
        EXPECT_EQ(BufferOf(written.get(), FIELD_FIM_CONTENT_DATA), Bytes{0xEE});
        EXPECT_EQ(BufferOf(written.get(), FIELD_HBFW_POLICY_ID), Bytes(policyBytes, policyBytes + 16));
        EXPECT_EQ(BufferOf(written.get(), FIELD_FIM_RULE_ID), Bytes(ruleBytes, ruleBytes + 16));
        const auto *writtenKind = static_cast<const USHORT *>(written->GetFieldData(FIELD_FIM_OBJECT_KIND));
        const auto *writtenSeverity = static_cast<const UCHAR *>(written->GetFieldData(FIELD_FIM_SEVERITY));
        ASSERT_NE(writtenKind, nullptr);
        ASSERT_NE(writtenSeverity, nullptr);
        EXPECT_EQ(*writtenKind, kind);
        EXPECT_EQ(*writtenSeverity, severity);
        EXPECT_EQ(NumberOf(written.get(), FIELD_REAL_USER_ID), realUser);
        EXPECT_EQ(operationOf(open.get()), FIM_OPERATION_OPEN_FOR_WRITE);
        EXPECT_EQ(NumberOf(open.get(), FIELD_FIM_CONTENT_STATUS), c.Status);
        EXPECT_EQ(BufferOf(open.get(), FIELD_FIM_CONTENT_DATA), c.Content);

        const Passed first = pass(written.get(), open.release());
        ASSERT_EQ(first.Reported.size(), 1u);
        EXPECT_EQ(first.Reported[0].Path, c.Path);
        EXPECT_EQ(first.Reported[0].Status, c.Status);
        EXPECT_EQ(first.Reported[0].Content, c.Content);
        EXPECT_EQ(first.Previous.size(), FILE_IMAGE_ID_SIZE);
        EXPECT_EQ(first.Current, first.Reported[0].Id) << "the report records the write's current image";
        EXPECT_EQ(first.Status, FILE_IMAGE_FRESH_STATUS) << "nothing recorded before the first write";
    }

    // A second write of the same file: its previous image is the one the
    // first report recorded, with that report's status; its current one the
    // second report's.
    const std::string path = Write("sshd_config", text);
    auto relayed = [&]() {
        m_Bus.ReleaseThrown();
        IEvent *event = helper(path, FIM_OPERATION_CONTENT_WRITTEN, 1);
        EXPECT_EQ(relay->Relay(&m_Bus, event), STATUS_SUCCESS);
        event->Release();
        EXPECT_EQ(m_Bus.Throws().size(), 2u);
        IEvent *written = m_Bus.Throws()[0].Event;
        IEvent *open = m_Bus.Throws()[1].Event;
        written->AddRef();
        open->AddRef();
        const Passed passed = pass(written, open);
        written->Release();
        return passed;
    };
    const Passed before = relayed();
    const Passed after = relayed();
    ASSERT_EQ(before.Reported.size(), 1u);
    ASSERT_EQ(after.Reported.size(), 1u);
    EXPECT_EQ(after.Previous, before.Reported[0].Id);
    EXPECT_EQ(after.Current, after.Reported[0].Id);
    EXPECT_NE(after.Current, before.Current);
    EXPECT_EQ(after.Status, FIM_CONTENT_READ);
    EXPECT_FALSE(trace.Contains("Unexpected operation type")) << trace.Text();
}
