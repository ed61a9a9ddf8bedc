// LFOUploadActor against the stand-in cloud's upload service over a TLS
// connection pinned to the build's CA: a file stored with its CRC and
// SHA-256 checked, Unneeded, Retry with its jitter, changed reason bits, a
// 0-byte file, silence until the tenth reset, answers between chunks and a
// file shorter than announced; and a request naming a user and group that is
// opened as that identity only.

// First: it asks OpenSSL for the one-shot digests before any other header
// brings OpenSSL in.
#include "runtime/testing/fake_hash_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "cloud/lfo/lfo_upload_actor.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "response/quarantine/lfo_quarantine.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::CommsRecordBuilder;
using qv::testing::FakeHashServices;
using qv::testing::FakeSettingsReader;
using qv::testing::InstalledService;
using qv::testing::NetComponents;
using qv::testing::StandInCloud;
using qv::testing::TempRoot;

// Deadlines of 3 s plus 0.05-0.3 s, back-offs of 500 ms and up: room for a
// loaded machine to answer in time.
constexpr LfoTimings kSteady = kLfoTimings.Scaled(20);
// Deadlines of 0.3 s plus 0.005-0.03 s, for the cases that wait them out.
constexpr LfoTimings kFast = kLfoTimings.Scaled(200);

std::string Sha256Hex(const std::string &data)
{
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char *digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class RecordingEvents final : public ILfoUploadEvents {
public:
    NTSTATUS Throw(const LfoUploadEventData &event) override
    {
        if (OnThrow) {
            OnThrow(event);
        }
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
        return STATUS_SUCCESS;
    }
    // The first event of that id (waiting for it).
    bool WaitFor(ULONG eventId, LfoUploadEventData *out, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] {
            for (const LfoUploadEventData &event : m_Events) {
                if (event.EventId == eventId) {
                    *out = event;
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<LfoUploadEventData> Events()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }

    // Runs on the actor's worker before the event is kept.
    std::function<void(const LfoUploadEventData &)> OnThrow;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<LfoUploadEventData> m_Events;
};

class TestLink final : public ILfoUploadLink {
public:
    TestLink(NetComponents *components, USHORT port, bool idsReadable)
        : m_Components(components), m_Port(port), m_IdsReadable(idsReadable)
    {
    }
    NTSTATUS ReadIds(UCHAR customer[LFO_ID_SIZE], UCHAR agent[LFO_ID_SIZE]) override
    {
        if (!m_IdsReadable) {
            return STATUS_OBJECT_NAME_NOT_FOUND; // no customer id stored yet
        }
        memset(customer, 0xC1, LFO_ID_SIZE);
        memset(agent, 0xA6, LFO_ID_SIZE);
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateSocket(ISocket **socket) override
    {
        return m_Components->Create(CLID_SslSocket, IID_ISocket, reinterpret_cast<void **>(socket));
    }
    NTSTATUS GetEndpoint(std::u16string *host, USHORT *port, USHORT *) override
    {
        *host = u"localhost";
        *port = m_Port;
        return STATUS_SUCCESS;
    }

private:
    NetComponents *m_Components;
    USHORT m_Port;
    bool m_IdsReadable;
};

// Plain opens; Extra makes every file look that many bytes longer than it is.
class PlainOpener final : public ILfoUploadSourceOpener {
public:
    explicit PlainOpener(ULONG64 extra = 0) : m_Extra(extra) {}
    int Open(const char *path, const LfoUploadIdentity &, ULONG64 *size) override
    {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat status{};
        if (fd >= 0 && fstat(fd, &status) == 0) {
            *size = static_cast<ULONG64>(status.st_size) + m_Extra;
        }
        return fd;
    }

private:
    ULONG64 m_Extra;
};

class LfoUploadActorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        m_Settings.Set(u"DP", {1, 0, 0, 0}); // no proxy
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(m_Comms.Parse(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms.SetActiveConfig(1), STATUS_SUCCESS);
        m_Components = std::make_unique<NetComponents>(&m_Comms);
        ASSERT_EQ(m_Components->Status(), STATUS_SUCCESS);
        m_Uploads = m_Root.Path() / "uploads";
    }

    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
            m_Actor = nullptr;
        }
        m_Components.reset();
        m_Cloud.reset();
    }

    // The stand-in with the upload policy (JSON) and the actor.
    void Start(const std::string &policy = "{}", ULONG64 extra = 0, const LfoTimings &timings = kSteady,
               ILfoQuarantine *quarantine = nullptr)
    {
        m_Cloud = std::make_unique<StandInCloud>(std::vector<std::string>{
            "--listener", "name=a,chain=leaf1+ca1", "--uploads", m_Uploads.string(), "--upload-policy", policy});
        ASSERT_TRUE(m_Cloud->Ready()) << m_Cloud->Reason();
        m_Events = new RecordingEvents();
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) LFOUploadActor(
            m_Components->Context(), timings, new TestLink(m_Components.get(), m_Cloud->Port("a"), m_IdsReadable),
            new PlainOpener(extra), quarantine, m_Events);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }

    std::string Write(const std::string &name, const std::string &data)
    {
        const std::string path = (m_Root.Path() / name).string();
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    LfoUploadRequest Request(const std::string &path, ULONG flags = 13, USHORT attempt = 1)
    {
        LfoUploadRequest request;
        request.Flags = flags;
        request.Attempt = attempt;
        request.Path = Wide(path);
        request.RequestIdLength = 16;
        memset(request.RequestId, 0x42, 16);
        return request;
    }

    std::string Stored(const std::string &data)
    {
        std::ifstream in(m_Uploads / Sha256Hex(data), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_InstalledSettings{QvInstallSettingsReader, &m_Settings};
    FakeHashServices m_Hash;
    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, &m_Hash};
    TempRoot m_Root;
    std::filesystem::path m_Uploads;
    CommsRecordBuilder m_Builder;
    CommsConfigurations m_Comms;
    std::unique_ptr<NetComponents> m_Components;
    std::unique_ptr<StandInCloud> m_Cloud;
    bool m_IdsReadable = true;           // the link's ids, read for every connection
    RecordingEvents *m_Events = nullptr; // the actor's
    LFOUploadActor *m_Actor = nullptr;
};

TEST_F(LfoUploadActorTest, AcceptedFileIsStoredThenUnneeded)
{
    Start();
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    const std::string path = Write("report.bin", data);
    ASSERT_EQ(m_Actor->Submit(Request(path)), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done));
    EXPECT_EQ(Stored(data), data); // the stand-in checked size, CRC-32 and SHA-256 first
    EXPECT_EQ(done.FileSize, data.size());
    EXPECT_EQ(done.Attempt, 1);
    EXPECT_EQ(done.Flags, 13u);
    EXPECT_TRUE(done.UploadIdKnown);
    EXPECT_EQ(done.RequestIdLength, 16);
    LfoUploadEventData start;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_START, &start, 0ms));
    EXPECT_EQ(start.UploadId, done.UploadId);
    EXPECT_TRUE(m_Cloud->WaitForText("\"upload_stored\"", 1s));
    EXPECT_EQ(m_Cloud->Count({"\"upload_request\"", "\"size\": 300000"}), 1u);

    // The same content again: the cloud has it.
    ASSERT_EQ(m_Actor->Submit(Request(Write("copy.bin", data))), STATUS_SUCCESS);
    LfoUploadEventData unneeded;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_UNNEEDED, &unneeded));
    EXPECT_EQ(unneeded.Reason, 1u);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 1u); // both on one connection
}

TEST_F(LfoUploadActorTest, EmptyFileIsA33BytePayloadWithTheEmptyDigest)
{
    Start();
    ASSERT_EQ(m_Actor->Submit(Request(Write("empty", ""))), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done));
    EXPECT_EQ(done.FileSize, 0u);
    EXPECT_TRUE(std::filesystem::exists(m_Uploads / Sha256Hex("")));
    EXPECT_EQ(m_Cloud->Count({"\"upload_request\"", "\"sha256\": \"" + Sha256Hex("") + "\""}), 1u);
}

TEST_F(LfoUploadActorTest, RetryDelayThirtyGivesThirtyOneToThirtyFive)
{
    Start(R"({"answer": "retry", "retry_delay": 30})");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_Actor->Submit(Request(Write("r" + std::to_string(i), "retry me"), 13, 4)), STATUS_SUCCESS);
    }
    std::vector<LfoUploadEventData> retries;
    for (int wait = 0; wait < 200 && retries.size() < 5; ++wait) {
        std::this_thread::sleep_for(20ms);
        retries.clear();
        for (const LfoUploadEventData &event : m_Events->Events()) {
            if (event.EventId == EVENT_LFO_UPLOAD_DATA_RETRY) {
                retries.push_back(event);
            }
        }
    }
    ASSERT_EQ(retries.size(), 5u);
    for (const LfoUploadEventData &retry : retries) {
        EXPECT_GE(retry.RetryDelay, 31u);
        EXPECT_LE(retry.RetryDelay, 35u);
        EXPECT_EQ(retry.Attempt, 5); // a retry counts as an attempt
        EXPECT_TRUE(retry.DigestKnown);
    }
}

TEST_F(LfoUploadActorTest, ChangedReasonBitsCloseAndReconnect)
{
    // Accepted with 13 ^ 4 = 9: bit 2 of the reason bits changed. The item is
    // reset and tried again on a new connection, where the cloud echoes.
    Start(R"({"flags": {"xor": 4}, "alter_connections": 1})");
    ASSERT_EQ(m_Actor->Submit(Request(Write("f", "flags"), 13)), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done));
    EXPECT_EQ(done.Attempt, 2);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 2u);
}

TEST_F(LfoUploadActorTest, FlagsOutsideTheReasonBitsMayChange)
{
    Start(R"({"flags": {"xor": 2}})"); // 13 accepted as 15
    ASSERT_EQ(m_Actor->Submit(Request(Write("f", "flags"), 13)), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done));
    EXPECT_EQ(done.Flags, 15u); // the cloud's value from then on
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 1u);
}

TEST_F(LfoUploadActorTest, ChangedReasonBitsOnTheLastAttemptFailWithForty)
{
    Start(R"({"flags": {"xor": 1}})");
    ASSERT_EQ(m_Actor->Submit(Request(Write("f", "flags"), 13, 10)), STATUS_SUCCESS);
    LfoUploadEventData failed;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_FAILED, &failed));
    EXPECT_EQ(failed.LfoStatus, LFO_STATUS_REASON_BITS);
    EXPECT_EQ(failed.Attempt, 11);
}

TEST_F(LfoUploadActorTest, SilenceResetsAfterEachDeadlineAndFailsAtTheTenthReset)
{
    Start(R"({"answer": "silent"})", 0, kFast);
    ASSERT_EQ(m_Actor->Submit(Request(Write("quiet", "nobody answers"))), STATUS_SUCCESS);
    LfoUploadEventData failed;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_FAILED, &failed, 30s));
    EXPECT_EQ(failed.Attempt, 11);
    // Attempts 1 to 10 were announced, each after the previous deadline.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_EQ(m_Cloud->Count({"\"upload_request\"", "\"attempt\": " + std::to_string(attempt) + ","}), 1u)
            << attempt;
    }
    EXPECT_EQ(m_Cloud->Count({"\"upload_request\"", "\"attempt\": 11,"}), 0u);
}

// Without a connection (here no customer id to say hello with) every failed
// connect is an attempt: the upload fails after its tenth with the connect's
// LFO status instead of waiting without an outcome.
TEST_F(LfoUploadActorTest, AnUploadThatNeverConnectsFailsAfterItsTenthAttempt)
{
    m_IdsReadable = false;
    Start("{}", 0, kFast);
    const std::string path = Write("never.bin", "never sent");
    ASSERT_EQ(m_Actor->Submit(Request(path, 13, 3)), STATUS_SUCCESS);
    LfoUploadEventData failed;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_FAILED, &failed, 60s));
    EXPECT_EQ(failed.Path, Wide(path));
    EXPECT_EQ(failed.Attempt, LFO_UPLOAD_MAX_ATTEMPTS + 1);
    EXPECT_EQ(failed.LfoStatus, LFO_STATUS_IDS_UNREADABLE);
    EXPECT_EQ(m_Events->Events().size(), 1u);
    EXPECT_EQ(m_Actor->ConnectionsOpened(), 0u);
}

TEST_F(LfoUploadActorTest, AnswersAreHandledBetweenChunks)
{
    // The second file's answer is held back until the first file's payload
    // is under way; the sensor handles it before that payload has ended.
    const std::string small = "already there";
    std::filesystem::create_directories(m_Uploads);
    std::ofstream(m_Uploads / Sha256Hex(small), std::ios::binary) << small;
    Start(R"({"delays": {")" + Sha256Hex(small) + R"(": 0.03}})");
    std::atomic<int> endedBeforeUnneeded{-1};
    m_Events->OnThrow = [this, &endedBeforeUnneeded](const LfoUploadEventData &event) {
        if (event.EventId == EVENT_LFO_UPLOAD_DATA_UNNEEDED) {
            endedBeforeUnneeded = static_cast<int>(m_Cloud->Count({"\"upload_payload_end\""}));
        }
    };
    const std::string big(64 << 20, 'b');
    ASSERT_EQ(m_Actor->Submit(Request(Write("big", big))), STATUS_SUCCESS);
    ASSERT_EQ(m_Actor->Submit(Request(Write("small", small))), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done, 90s));
    std::vector<ULONG> order;
    for (const LfoUploadEventData &event : m_Events->Events()) {
        order.push_back(event.EventId);
    }
    ASSERT_EQ(order, (std::vector<ULONG>{EVENT_LFO_UPLOAD_START, EVENT_LFO_UPLOAD_DATA_UNNEEDED,
                                         EVENT_LFO_UPLOAD_DATA_COMPLETE}));
    EXPECT_EQ(endedBeforeUnneeded.load(), 0); // the payload was still arriving
    EXPECT_EQ(Stored(big).size(), big.size());
}

TEST_F(LfoUploadActorTest, FileShorterThanAnnouncedClosesAndResets)
{
    Start({}, 100);
    ASSERT_EQ(m_Actor->Submit(Request(Write("short", "fewer bytes than said"), 13, 10)), STATUS_SUCCESS);
    LfoUploadEventData failed;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_FAILED, &failed));
    EXPECT_EQ(failed.LfoStatus, LFO_STATUS_PAYLOAD_READ);
    EXPECT_EQ(failed.Attempt, 11);
    EXPECT_EQ(m_Cloud->Count({"\"upload_stored\""}), 0u);
}

TEST_F(LfoUploadActorTest, MissingFileRetriesWithSixtyFour)
{
    Start();
    ASSERT_EQ(m_Actor->Submit(Request((m_Root.Path() / "absent").string())), STATUS_SUCCESS);
    LfoUploadEventData retry;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_RETRY, &retry));
    EXPECT_EQ(retry.LfoStatus, LFO_STATUS_REQUEST_NOT_FOUND);
    EXPECT_GE(retry.RetryDelay, 11u);
    EXPECT_LE(retry.RetryDelay, 15u);
    EXPECT_FALSE(retry.DigestKnown);
}

// A quarantined file is uploaded from its scrambled copy, found by its former
// path, decoded back to the plain content the cloud checks.
TEST_F(LfoUploadActorTest, QuarantinedFileIsUploadedFromItsCopy)
{
    ASSERT_EQ(InitializeQuarantine(), STATUS_SUCCESS);
    Start("{}", 0, kSteady, CreateLfoQuarantine());
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + i / 97);
    }
    const std::string path = Write("suspect.bin", data);
    UCHAR digest[32];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    const std::u16string wide = Wide(path);
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                        const_cast<char16_t *>(wide.data())};
    QuarantinedFileRecord *record = nullptr;
    USHORT code = 0;
    ASSERT_EQ(QuarantineFile(&name, digest, QUARANTINE_CALLER_CLASS_ID, &record, &code, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(code, QR_QUARANTINED);
    FreeQuarantinedFileList(record);
    ASSERT_FALSE(std::filesystem::exists(path));

    ASSERT_EQ(m_Actor->Submit(Request(path, LFO_UPLOAD_FLAGS_QUARANTINE)), STATUS_SUCCESS);
    LfoUploadEventData done;
    ASSERT_TRUE(m_Events->WaitFor(EVENT_LFO_UPLOAD_DATA_COMPLETE, &done));
    EXPECT_EQ(Stored(data), data);
    EXPECT_EQ(done.FileSize, data.size());
    for (const LfoUploadEventData &event : m_Events->Events()) {
        EXPECT_NE(event.EventId, EVENT_LFO_UPLOAD_DATA_RETRY) << event.LfoStatus;
    }
    m_Actor->Release();
    m_Actor = nullptr;
    UninitializeQuarantine();
}

TEST(LfoUploadPaths, RootAndPathJoinWithOneSlash)
{
    EXPECT_EQ(PrependRootPath(u"/proc/7/root/", u"/etc/x"), u"/proc/7/root/etc/x");
    EXPECT_EQ(PrependRootPath(u"/proc/7/root", u"/etc/x"), u"/proc/7/root/etc/x");
    EXPECT_EQ(PrependRootPath(u"/r/", u"x"), u"/r/x");
}

// A request naming a user and group reads only what that identity may read:
// the sensor (root) must not open the file with its own rights first.
TEST(LfoUploadIdentity, OpenedAsTheNamedUserOnly)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TempRoot root;
    std::filesystem::permissions(root.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const std::string secret = (root.Path() / "secret").string();
    const std::string shared = (root.Path() / "shared").string();
    std::ofstream(secret) << "root only";
    std::ofstream(shared) << "anyone";
    chmod(secret.c_str(), 0600);
    chmod(shared.c_str(), 0644);

    LfoUploadIdentity nobody;
    nobody.HasUserId = nobody.HasGroupId = true;
    nobody.UserId = 65534;
    nobody.GroupId = 65534;
    ULONG64 size = 0;
    const int refused = LfoOpenSourceAsIdentity(secret.c_str(), nobody, nullptr, &size);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(errno, EACCES);
    if (refused >= 0) {
        close(refused);
    }
    const int opened = LfoOpenSourceAsIdentity(shared.c_str(), nobody, nullptr, &size);
    ASSERT_GE(opened, 0) << strerror(errno);
    EXPECT_EQ(size, 6u);
    close(opened);
}

} // namespace
