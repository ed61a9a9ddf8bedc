// Downloaded channel files and diffs in the channel manager: a complete file
// is recorded and activated, an incremental file arriving early is recorded
// and reported with 769, a file named otherwise than its header says or a
// name that is a path is refused without a record, and a diff made with
// liblzma's raw LZMA2 encoder against the old file becomes the new complete
// file (a missing old file reports 65 with reason 4).

#include <lzma.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_bus.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "files/hash_context.h"
#include "runtime/testing/installed_service.h"

namespace {

using qv::testing::Bytes;
using qv::testing::ChannelFileBuilder;
using qv::testing::ChannelFileName;
using qv::testing::VersionReport;

// The new file as a raw LZMA2 chunk stream behind the old file as preset
// dictionary (lc=3 lp=0 pb=2).
Bytes RawDiff(const Bytes &oldFile, const Bytes &newFile)
{
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.preset_dict = oldFile.data();
    options.preset_dict_size = static_cast<uint32_t>(oldFile.size());
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(newFile.size() + 4096);
    size_t position = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, newFile.data(), newFile.size(), out.data(), &position,
                                     out.size()),
              LZMA_OK);
    out.resize(position);
    return out;
}

class ChannelDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Fixture.Ok()) << m_Fixture.Error();
        IObject *object = nullptr;
        ASSERT_EQ(m_Fixture.Program().Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&object)),
                  STATUS_SUCCESS);
        m_Object = object;
        m_Manager = dynamic_cast<ChannelManager *>(object);
        ASSERT_NE(m_Manager, nullptr);
    }
    void TearDown() override
    {
        if (m_Object != nullptr) {
            m_Fixture.Bus().ReleaseThrown();
            m_Object->Release();
        }
    }

    static Bytes Plain(ULONG channel, ULONG first, ULONG last, UCHAR fill, size_t padding = 200)
    {
        Bytes bytes = ChannelFileBuilder(channel, 5, first, last).Finish();
        for (size_t i = 0; i < padding; ++i) {
            bytes.push_back(static_cast<UCHAR>(fill + i % 7));
        }
        return bytes;
    }

    // A completion event for the file written under name.
    NTSTATUS Complete(ULONG eventId, const std::string &name, const Bytes &bytes, USHORT *code)
    {
        m_Root.Write(name, bytes);
        std::u16string wide(name.begin(), name.end());
        UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
        auto hash = qv::testing::Sha256Of(bytes);
        SIZED_BUFFER sha{32, hash.data()};
        const ULONG ok = 0;
        IEvent *event = m_Fixture.Make(eventId, ULONG{FIELD_STATUS}, &ok, ULONG{FIELD_CONFIGURATION_NAME}, &text,
                                       ULONG{FIELD_SHA256_DIGEST}, &sha);
        const NTSTATUS status = eventId == EVENT_CHANNEL_DOWNLOAD_COMPLETE
                                    ? m_Manager->ProcessDownloadComplete(&m_Fixture.Bus(), event, code)
                                : eventId == EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE
                                    ? m_Manager->ProcessDownloadComplete(&m_Fixture.Bus(), event, code, true)
                                    : m_Manager->ProcessDiffDownloadComplete(&m_Fixture.Bus(), event, code);
        event->Release();
        return status;
    }

    std::vector<VersionReport> Reports()
    {
        std::vector<VersionReport> reports;
        for (IEvent *event : m_Fixture.Bus().Of(EVENT_CHANNEL_VERSION_REQUIRED)) {
            reports.push_back(qv::testing::ReadVersionReport(event));
        }
        return reports;
    }
    ULONG64 Records(ULONG channel)
    {
        ULONG64 count = 0;
        m_Manager->GetChannelRecordCount(channel, &count);
        return count;
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    qv::testing::ChannelRoot m_Root;
    qv::testing::ChannelBusFixture m_Fixture;
    IObject *m_Object = nullptr;
    ChannelManager *m_Manager = nullptr;
};

TEST_F(ChannelDownloadTest, CompleteEarlyMisnamedAndPathFiles)
{
    USHORT code = 0;
    // A complete file activates at once.
    ASSERT_EQ(Complete(EVENT_CHANNEL_DOWNLOAD_COMPLETE, ChannelFileName(90, 0, 6), Plain(90, 0, 6, 1), &code),
              STATUS_SUCCESS);
    ULONG version = 0;
    ASSERT_EQ(m_Manager->GetChannelVersion(90, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 6u);
    EXPECT_EQ(Records(90), 1u);

    // An incremental file ahead of the loaded version is kept, not activated.
    m_Fixture.Bus().ReleaseThrown();
    EXPECT_EQ(Complete(EVENT_CHANNEL_DOWNLOAD_COMPLETE, ChannelFileName(90, 8, 9), Plain(90, 8, 9, 2), &code),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, LFO_ERROR_NOT_NEXT_VERSION);
    EXPECT_EQ(Records(90), 2u);
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{90, 6, 0, 1, LFO_ERROR_NOT_NEXT_VERSION, 0xC0000001u, 9,
                                                      CHANNEL_REASON_DOWNLOAD}}));

    // Named otherwise than its header says, or named by a path: refused,
    // never recorded.
    m_Fixture.Bus().ReleaseThrown();
    struct Case {
        std::string Name;
        NTSTATUS Expected;
    } cases[] = {{ChannelFileName(90, 6, 8), STATUS_FILE_INVALID},
                 {ChannelFileName(91, 6, 7), STATUS_FILE_INVALID},
                 {"../" + ChannelFileName(90, 6, 7), STATUS_OBJECT_PATH_SYNTAX_BAD},
                 {"Sub/" + ChannelFileName(90, 6, 7), STATUS_OBJECT_PATH_SYNTAX_BAD}};
    std::filesystem::create_directories(m_Root.Install() / "Sub");
    for (const auto &c : cases) {
        EXPECT_EQ(Complete(EVENT_CHANNEL_DOWNLOAD_COMPLETE, c.Name, Plain(90, 6, 7, 3), &code), c.Expected) << c.Name;
    }
    EXPECT_EQ(Records(90), 2u);
    EXPECT_EQ(Records(91), 0u);
    ASSERT_EQ(m_Manager->GetChannelVersion(90, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 6u);
}

// A host migration's files: recorded in the staged store and reported for the
// held migration id, never activated; only names below "HM-<id>/" count.
TEST_F(ChannelDownloadTest, StagedFilesAreRecordedForTheHeldMigrationOnly)
{
    const auto migration = [this](ULONG eventId, const std::u16string &id) {
        UNICODE_STRING text{static_cast<USHORT>(id.size() * 2), static_cast<USHORT>(id.size() * 2),
                            const_cast<char16_t *>(id.data())};
        IEvent *event = m_Fixture.Make(eventId, ULONG{FIELD_HOST_MIGRATION_ID}, &text);
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Fixture.Bus();
        m_Manager->HandleEvent(&info, event, 0);
        event->Release();
    };
    const auto staged = [this] {
        std::vector<std::pair<std::u16string, ULONG>> reports;
        for (IEvent *event : m_Fixture.Bus().Of(EVENT_HOST_MIGRATION_CHANNEL_DATA_PROCESSING_COMPLETE)) {
            reports.push_back({qv::testing::FieldText(event, FIELD_HOST_MIGRATION_ID),
                               qv::testing::FieldValue<ULONG>(event, FIELD_CHANNEL_VERSION)});
        }
        m_Fixture.Bus().ReleaseThrown();
        return reports;
    };
    std::filesystem::create_directories(m_Root.Install() / "HM-Test-1");
    const std::string name = "HM-Test-1/" + ChannelFileName(92, 0, 4);
    USHORT code = 0;
    EXPECT_EQ(Complete(EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE, name, Plain(92, 0, 4, 1), &code),
              STATUS_TOO_LATE)
        << "no migration held";

    migration(EVENT_HOST_MIGRATION_START, u"Test-1");
    // The prefix is compared without regard to case.
    std::filesystem::create_directories(m_Root.Install() / "hm-TEST-1");
    ASSERT_EQ(Complete(EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE, "hm-TEST-1/" + ChannelFileName(92, 0, 4),
                       Plain(92, 0, 4, 1), &code),
              STATUS_SUCCESS);
    EXPECT_EQ(staged(), (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-1", 4}}));
    ULONG version = 0;
    (void)m_Manager->GetChannelVersion(92, &version);
    EXPECT_EQ(version, 0u) << "not activated";
    EXPECT_EQ(Records(92), 0u) << "not in the current channel store";
    for (const std::string &bad : {ChannelFileName(92, 0, 4), "HM-Test-2/" + ChannelFileName(92, 0, 4),
                                   "HM-Test-1/../" + ChannelFileName(92, 0, 4), std::string("HM-Test-1/")}) {
        EXPECT_EQ(Complete(EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE, bad, Plain(92, 0, 4, 1), &code),
                  STATUS_PB_MALFORMED)
            << bad;
    }
    EXPECT_TRUE(staged().empty());

    // The same id in another case is another migration; the end lets it go.
    migration(EVENT_HOST_MIGRATION_START, u"TEST-1");
    migration(EVENT_HOST_MIGRATION_END, u"TEST-1");
    EXPECT_EQ(Complete(EVENT_HOST_MIGRATION_CHANNEL_DOWNLOAD_COMPLETE, name, Plain(92, 0, 4, 1), &code),
              STATUS_TOO_LATE);
}

TEST_F(ChannelDownloadTest, DiffBecomesTheNewCompleteFile)
{
    const Bytes oldFile = Plain(90, 0, 6, 1, 3000);
    Bytes newFile = Plain(90, 0, 9, 1, 3000);
    newFile.insert(newFile.end(), {'n', 'e', 'w'});
    m_Root.Write(ChannelFileName(90, 0, 6), oldFile);

    auto diffOf = [&](const Bytes &base) {
        ChannelFileBuilder diff(90, CHANNEL_DATA_FORMAT_DIFF, 6, 9);
        const auto oldHash = qv::testing::Sha256Of(base);
        const auto newHash = qv::testing::Sha256Of(newFile);
        diff.PutBytes(Bytes(oldHash.begin(), oldHash.end()));
        diff.PutBytes(Bytes(newHash.begin(), newHash.end()));
        const Bytes data = RawDiff(base, newFile);
        diff.Put32(static_cast<uint32_t>(base.size()));
        diff.Put32(static_cast<uint32_t>(newFile.size()));
        diff.Put32(static_cast<uint32_t>(data.size()));
        diff.PutBytes(data);
        return diff.Finish();
    };
    USHORT code = 0;
    ASSERT_EQ(Complete(EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE, "D-90-6-9.diff", diffOf(oldFile), &code), STATUS_SUCCESS);
    std::ifstream in(m_Root.Install() / ChannelFileName(90, 0, 9), std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(written == newFile);
    // The follow-up event names the new complete file with its digest.
    const auto follow = m_Fixture.Bus().Of(EVENT_CHANNEL_DOWNLOAD_COMPLETE);
    ASSERT_EQ(follow.size(), 1u);
    const std::string expectedName = ChannelFileName(90, 0, 9);
    EXPECT_EQ(qv::testing::FieldText(follow[0], FIELD_CONFIGURATION_NAME),
              std::u16string(expectedName.begin(), expectedName.end()));
    EXPECT_TRUE(Reports().empty());

    // Without the old file on disk: code 65 (open failure plus 32), reason 4.
    m_Fixture.Bus().ReleaseThrown();
    std::filesystem::remove(m_Root.Install() / ChannelFileName(90, 0, 6));
    EXPECT_FALSE(NT_SUCCESS(Complete(EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE, "D-90-6-9.diff", diffOf(oldFile), &code)));
    EXPECT_EQ(code, 65);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Reason, CHANNEL_REASON_DIFF);
    EXPECT_EQ(reports[0].Code, 65);
    EXPECT_EQ(reports[0].Target, 9u);

    // A diff of 96 bytes is refused before anything else (no report).
    m_Fixture.Bus().ReleaseThrown();
    Bytes shortDiff = diffOf(oldFile);
    shortDiff.resize(96);
    EXPECT_FALSE(NT_SUCCESS(Complete(EVENT_CHANNEL_DIFF_DOWNLOAD_COMPLETE, "D-90-6-9.diff", shortDiff, &code)));
    EXPECT_EQ(code, LFO_ERROR_DIFF_TOO_SMALL);
    EXPECT_TRUE(Reports().empty());
}

} // namespace
