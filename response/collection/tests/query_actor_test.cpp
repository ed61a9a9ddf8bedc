// EndpointQueryActor against a recording bus: the four-file package check,
// request refusals with their reasons and locations, internal actions; as
// root, whole queries with the fake engine: inline against uploaded
// results, a failing engine, the memory threshold and a results folder
// swapped for a link.

#include "response/collection/query_actor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/component_manager.h"
#include "core/compression.h"
#include "response/collection/testing/collection_test_support.h"
#include "response/collection/upload_file.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/test_paths.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

using namespace qv::testing;

const UCHAR kId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Sha256(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

// The package's version hash: the SHA-256 of the four files' sorted digests.
std::string PackageHashOf(const std::vector<std::string> &files)
{
    std::vector<std::string> digests;
    for (const std::string &file : files) {
        digests.push_back(Sha256(file));
    }
    std::sort(digests.begin(), digests.end());
    std::string joined;
    for (const std::string &digest : digests) {
        joined += digest;
    }
    return Sha256(joined);
}

// The fake engine's pseudo-random output (xorshift64 from the seed).
std::string RandomBytes(size_t count, ULONG64 seed)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        out[i] = static_cast<char>(seed >> 24);
    }
    return out;
}

ULONG CompressedSize(const std::string &data)
{
    ULONG capacity = 0;
    EXPECT_EQ(
        QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, data.data(), static_cast<ULONG>(data.size()), nullptr, &capacity),
        STATUS_SUCCESS);
    std::string buffer(capacity, '\0');
    EXPECT_EQ(QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, data.data(), static_cast<ULONG>(data.size()), buffer.data(),
                                   &capacity),
              STATUS_SUCCESS);
    return capacity;
}

class QueryActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveCollectionBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveCollectionBusRoutine);
        CollectionProcessorCountForTest() = 8;
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) EndpointQueryActor(m_Program.Context());
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
        ASSERT_TRUE(m_Actor->IsEnabled());
    }

    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActiveCollectionBus() = nullptr;
        CollectionProcessorCountForTest() = 0;
        m_Bus.Clear();
    }

    void Handle(IEvent *event)
    {
        ASSERT_NE(event, nullptr);
        m_Actor->HandleEvent(nullptr, event, 0);
        event->Release();
    }

    void Send(const std::string &command, const UCHAR *id = kId, ULONG64 memory = 0)
    {
        const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
        Wide text(command);
        Handle(BuildEvent(m_Program, &m_Bus, kEventQueryRequest,
                          {{2497, &buffer},
                           {5800, command.empty() ? nullptr : &text.String},
                           {6268, memory != 0 ? &memory : nullptr}}));
    }

    void Package(const std::string *hash, NTSTATUS status = 0, const char *id = "endpoint_QUERY")
    {
        Wide package(id);
        const ULONG value = static_cast<ULONG>(status);
        const SIZED_BUFFER buffer{hash != nullptr ? static_cast<ULONG>(hash->size()) : 0,
                                  hash != nullptr ? reinterpret_cast<PUCHAR>(const_cast<char *>(hash->data()))
                                                  : nullptr};
        Handle(BuildEvent(m_Program, &m_Bus, kEventPackageStatus,
                          {{5398, &package.String}, {4, &value}, {5420, hash != nullptr ? &buffer : nullptr}}));
    }

    void Action(UCHAR action)
    {
        const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(kId)};
        Handle(BuildEvent(m_Program, &m_Bus, kEventQueryAction, {{2497, &buffer}, {5797, &action}}));
    }

    std::string Bin(const char *name) const { return QvInstallPath(std::string("Morvikon/bin/") + name); }

    // The engine, the module and the two configurations, placed and
    // announced with their version hash.
    void PlacePackage()
    {
        m_Files = {ReadFile(QV_FAKE_QUERY_ENGINE), ReadFile(QV_FAKE_FIPS), "fips = fips_sect\n",
                   "openssl_conf = openssl_init\n"};
        ASSERT_FALSE(m_Files[0].empty());
        ASSERT_FALSE(m_Files[1].empty());
        WriteFile(Bin("osqueryd"), m_Files[0]);
        WriteFile(Bin("fips.so"), m_Files[1]);
        WriteFile(Bin("fips.cnf"), m_Files[2]);
        WriteFile(Bin("openssl.cnf"), m_Files[3]);
        const std::string hash = PackageHashOf(m_Files);
        Package(&hash);
        m_Bus.Clear();
    }

    IEvent *WaitStatus(UCHAR state, const UCHAR *id = kId)
    {
        return m_Bus.WaitFor(kEventQueryStatus, [&](IEvent *event) {
            return HasRequestId(event, id) && FieldValue<UCHAR>(event, 5799, 0xFF) == state;
        });
    }

    void ExpectFailed(NTSTATUS error, ULONG reason, ULONG location)
    {
        IEvent *failed = WaitStatus(0);
        ASSERT_NE(failed, nullptr) << "no failed status; the log:\n" << m_Trace.Text();
        EXPECT_EQ(FieldValue<ULONG>(failed, 1787, 0xDEAD), static_cast<ULONG>(error)) << std::hex << error;
        EXPECT_EQ(FieldValue<ULONG>(failed, 5798, 0xDEAD), reason);
        EXPECT_EQ(FieldValue<ULONG>(failed, 7421, 0xDEAD), location);
    }

    TraceCapture m_Trace{TRACE_LEVEL_INFORMATION};
    FakeHashServices m_HashServices;
    InstalledService<IHashServices> m_Hash{QvInstallHashServices, &m_HashServices};
    TempRoot m_Root;
    CompiledConfiguration m_Config{kCollectionSource};
    CollectionBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    EndpointQueryActor *m_Actor = nullptr;
    std::vector<std::string> m_Files;
};

TEST_F(QueryActorTest, PackageCheck)
{
    PlacePackage();
    EXPECT_TRUE(m_Actor->VerifyPackage(nullptr));
    // The configurations swapped: the sorted digests stay the same.
    WriteFile(Bin("fips.cnf"), m_Files[3]);
    WriteFile(Bin("openssl.cnf"), m_Files[2]);
    EXPECT_TRUE(m_Actor->VerifyPackage(nullptr));
    // The engine and the module swapped: the same digests, the wrong kinds.
    WriteFile(Bin("osqueryd"), m_Files[1]);
    WriteFile(Bin("fips.so"), m_Files[0]);
    EXPECT_FALSE(m_Actor->VerifyPackage(nullptr));
    WriteFile(Bin("osqueryd"), m_Files[0]);
    WriteFile(Bin("fips.so"), m_Files[1]);
    EXPECT_TRUE(m_Actor->VerifyPackage(nullptr));
    // One byte changed in any file fails every query.
    for (const char *name : {"osqueryd", "fips.so", "fips.cnf", "openssl.cnf"}) {
        const std::string original = ReadFile(Bin(name));
        std::string changed = original;
        changed[changed.size() / 2] ^= 0x01;
        WriteFile(Bin(name), changed);
        m_Bus.Clear();
        Send("--stdout 10");
        ExpectFailed(static_cast<NTSTATUS>(0xC0000428), 2, 20550);
        EXPECT_EQ(m_Bus.Of(kEventPackageRequired).size(), 1u) << name;
        WriteFile(Bin(name), original);
        // The answer to that request ends the throttle.
        const std::string hash = PackageHashOf(m_Files);
        Package(&hash);
    }
}

TEST_F(QueryActorTest, VersionHashesOfOtherLengthsAreRefused)
{
    PlacePackage();
    ASSERT_TRUE(m_Actor->VerifyPackage(nullptr));
    Action(6);
    Action(10);
    m_Bus.Clear();
    PlacePackage();
    const std::string shortHash = PackageHashOf(m_Files).substr(0, 31);
    Package(&shortHash);
    EXPECT_TRUE(m_Actor->VerifyPackage(nullptr)); // the earlier hash stays
    Package(nullptr);
    EXPECT_TRUE(m_Actor->VerifyPackage(nullptr));
}

TEST_F(QueryActorTest, RequestRefusals)
{
    Send("--stdout 10");
    ExpectFailed(static_cast<NTSTATUS>(0xC000000F), 8, 20540);
    auto required = m_Bus.Of(kEventPackageRequired);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(FieldText(required[0], 5398), "Endpoint_Query");
    EXPECT_EQ(FieldText(required[0], 104), QvInstallPath("Morvikon/bin"));
    PlacePackage();
    Send("");
    ExpectFailed(STATUS_INVALID_PARAMETER, 6, 20560);
    // Removal: the files go, every query finds them absent and nothing is
    // asked for until action 10.
    m_Bus.Clear();
    Action(6);
    EXPECT_TRUE(m_Actor->RemovalMode());
    EXPECT_FALSE(std::filesystem::exists(Bin("osqueryd")));
    Send("--stdout 10");
    ExpectFailed(static_cast<NTSTATUS>(0xC000000F), 8, 20540);
    EXPECT_TRUE(m_Bus.Of(kEventPackageRequired).empty());
    Action(10);
    EXPECT_FALSE(m_Actor->RemovalMode());
    EXPECT_EQ(m_Bus.Of(kEventPackageRequired).size(), 1u);
    Action(12);
    EXPECT_TRUE(m_Actor->InlineResults());
    Action(13);
    EXPECT_FALSE(m_Actor->InlineResults());
}

// ---- whole queries (root) -------------------------------------------------------

class QueryActorKernelTest : public QueryActorTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the engine's sandbox needs root";
        }
        QueryActorTest::SetUp();
        PlacePackage();
    }
};

TEST_F(QueryActorKernelTest, SmallResultsGoInlineLargerOnesAreUploaded)
{
    // Random bytes compress to their length plus a fixed overhead: find the
    // lengths whose streams are 65400 and 65401 bytes.
    size_t length = 65000;
    while (CompressedSize(RandomBytes(length, 7)) < QUERY_INLINE_LIMIT) {
        ++length;
    }
    ASSERT_EQ(CompressedSize(RandomBytes(length, 7)), QUERY_INLINE_LIMIT);
    ASSERT_EQ(CompressedSize(RandomBytes(length + 1, 7)), QUERY_INLINE_LIMIT + 1);
    Action(12);
    m_Bus.Clear();
    Send("--stdout " + std::to_string(length) + " --random 7");
    IEvent *result = m_Bus.WaitFor(kEventQueryResult, [](IEvent *e) { return HasRequestId(e, kId); });
    ASSERT_NE(result, nullptr);
    ASSERT_NE(WaitStatus(2), nullptr);
    EXPECT_EQ(FieldValue<UCHAR>(result, 7265, 0), 2);
    const std::string bytes = FieldBytes(result, 7264);
    ASSERT_EQ(bytes.size(), QUERY_INLINE_LIMIT);
    EXPECT_EQ(static_cast<UCHAR>(bytes[0]), 0x78);
    EXPECT_TRUE(m_Bus.Of(kEventUploadRequest).empty());
    EXPECT_NE(m_Bus.WaitFor(kEventQueryAction, [](IEvent *e) { return FieldValue<UCHAR>(e, 5797, 0) == 4; }), nullptr);
    // One byte more goes through the upload, as a query upload file.
    Action(4);
    m_Bus.Clear();
    Send("--stdout " + std::to_string(length + 1) + " --random 7");
    IEvent *request = m_Bus.WaitFor(kEventUploadRequest, [](IEvent *) { return true; });
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(FieldValue<ULONG>(request, 1028, 0), QUERY_UPLOAD_SERVICE_ID);
    EXPECT_TRUE(m_Bus.Of(kEventQueryResult).empty());
    const std::string file = ReadFile(FieldText(request, 15));
    UploadFileHeader header{};
    std::string payload;
    ASSERT_EQ(ReadUploadFile(file.data(), file.size(), 1 << 20, &header, &payload), STATUS_SUCCESS);
    EXPECT_EQ(header.Magic, UPLOAD_MAGIC_QUERY);
    EXPECT_EQ(payload, RandomBytes(length + 1, 7));
    // The upload answer ends it with status 3.
    Wide path(FieldText(request, 15));
    const ULONG service = QUERY_UPLOAD_SERVICE_ID;
    const ULONG64 uploadId = 5;
    Handle(
        BuildEvent(m_Program, &m_Bus, kEventUploadComplete, {{16, &path.String}, {1028, &service}, {125, &uploadId}}));
    IEvent *uploaded = WaitStatus(3);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(FieldValue<ULONG64>(uploaded, 125, 0), 5u);
    EXPECT_EQ(m_Actor->RunningCount(), 0u);
}

TEST_F(QueryActorKernelTest, EngineFailures)
{
    Send("--stdout 100 --exit 1");
    ExpectFailed(STATUS_UNSUCCESSFUL, 2, 20490);
    EXPECT_TRUE(m_Bus.Of(kEventUploadRequest).empty());
    EXPECT_TRUE(m_Bus.Of(kEventQueryResult).empty());
    Action(4);
    m_Bus.Clear();
    // 40 MiB against a threshold raised to 30 MiB.
    Send("--hog 40 --stdout 10", kId, 1);
    ExpectFailed(static_cast<NTSTATUS>(0xC0000044), 18, 20480);
    Action(4);
    m_Bus.Clear();
    // A flood of standard error does not stall the engine.
    Send("--stderr 4194304 --stdout 10");
    ASSERT_NE(WaitStatus(2), nullptr);
}

TEST_F(QueryActorKernelTest, ResultsFolderSwappedForALink)
{
    Send("--sleep 1000 --stdout 10");
    ASSERT_NE(WaitStatus(1), nullptr);
    const std::string folder = QvInstallPath("Morvikon/results");
    std::filesystem::rename(folder, folder + ".moved");
    std::filesystem::create_directory_symlink(folder + ".moved", folder);
    ExpectFailed(STATUS_UNSUCCESSFUL, 1, 20280);
    EXPECT_TRUE(m_Bus.Of(kEventUploadRequest).empty());
}

} // namespace
