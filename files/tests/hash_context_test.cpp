#include "files/hash_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"

namespace {

std::string Hex(const UCHAR *bytes, ULONG size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (ULONG i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string Hex(const SIZED_BUFFER *b) { return Hex(b->Data, b->Size); }

SIZED_BUFFER Bytes(const char *text)
{
    return SIZED_BUFFER{static_cast<ULONG>(strlen(text)), reinterpret_cast<PUCHAR>(const_cast<char *>(text))};
}

// Binds the host's OpenSSL with the FIPS switch in a file of the test's own.
class HashContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_FipsPath = (m_Root.Path() / "fips_enabled").string();
        QvSetFipsSwitchPath(m_FipsPath.c_str());
        Load("0\n");
    }
    void TearDown() override
    {
        UnloadTlsLibrary();
        QvSetTlsLibraryLoader(nullptr);
        QvSetFipsSwitchPath(nullptr);
    }
    void Load(const char *fips)
    {
        UnloadTlsLibrary();
        std::ofstream(m_FipsPath, std::ios::binary | std::ios::trunc) << fips;
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    }
    // One digest of text in a fresh context.
    std::string Digest(ULONG id, const char *text)
    {
        HashContext context{};
        EXPECT_EQ(InitHashContext(&context, id), STATUS_SUCCESS);
        SIZED_BUFFER input = Bytes(text);
        EXPECT_EQ(UpdateHashContext(&context, &input), STATUS_SUCCESS);
        PSIZED_BUFFER digest = nullptr;
        EXPECT_EQ(FinalizeHashContext(&context, &digest), STATUS_SUCCESS);
        if (digest == nullptr) {
            return {};
        }
        std::string text16 = Hex(digest);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        return text16;
    }

    qv::testing::TempRoot m_Root;
    std::string m_FipsPath;
};

struct Vector {
    ULONG Id;
    ULONG Size;
    const char *Input;
    const char *Digest;
};

const Vector kVectors[] = {
    {1, 16, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {1, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {2, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {2, 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {3, 32, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {3, 32, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {3, 32, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST_F(HashContextTest, StandardVectors)
{
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(std::to_string(v.Id) + " '" + v.Input + "'");
        HashContext context{};
        ASSERT_EQ(InitHashContext(&context, v.Id), STATUS_SUCCESS);
        ULONG size = 0;
        EXPECT_EQ(HashContext::GetDigestSize(&context, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, v.Size);
        EXPECT_EQ(context.m_AlgorithmId, v.Id);

        PSIZED_BUFFER digest = nullptr;
        if (v.Input[0] == 0) {
            // No update at all: the empty-message digest.
            ASSERT_EQ(FinalizeHashContext(&context, &digest), STATUS_SUCCESS);
        } else {
            SIZED_BUFFER input = Bytes(v.Input);
            ASSERT_EQ(UpdateAndFinalizeHashContext(&context, &input, &digest), STATUS_SUCCESS);
        }
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(digest->Size, v.Size);
        EXPECT_EQ(digest->Data, reinterpret_cast<PUCHAR>(digest + 1)); // bytes in the same block
        EXPECT_EQ(QvGetPoolHeader(digest)->TagIndex, QV_TAG_INLINE_SIZED);
        EXPECT_EQ(Hex(digest), v.Digest);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
}

TEST_F(HashContextTest, PiecewiseUpdatesAndReinitialisation)
{
    const char *text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    HashContext context{};
    for (int round = 0; round < 2; ++round) {
        // The second round re-uses the spent context; the id passed is ignored.
        ASSERT_EQ(InitHashContext(&context, round == 0 ? 3 : 1), STATUS_SUCCESS);
        SIZED_BUFFER empty{0, nullptr};
        ASSERT_EQ(UpdateHashContext(&context, &empty), STATUS_SUCCESS);
        for (size_t at = 0; at < strlen(text); at += 5) {
            SIZED_BUFFER piece{static_cast<ULONG>(std::min<size_t>(5, strlen(text) - at)),
                               reinterpret_cast<PUCHAR>(const_cast<char *>(text + at))};
            ASSERT_EQ(UpdateHashContext(&context, &piece), STATUS_SUCCESS);
        }
        UCHAR out[32];
        ASSERT_EQ(FinalizeHashContextInto(&context, out, sizeof(out)), STATUS_SUCCESS);
        EXPECT_EQ(Hex(out, 32), kVectors[6].Digest);
        EXPECT_EQ(context.m_AlgorithmId, 3u);
    }
}

TEST_F(HashContextTest, InitOnSelectedContextKeepsItsAlgorithm)
{
    HashContext context{};
    ASSERT_EQ(InitHashContext(&context, 1), STATUS_SUCCESS);
    ASSERT_EQ(InitHashContext(&context, 3), STATUS_SUCCESS);
    EXPECT_EQ(context.m_AlgorithmId, 1u);
    EXPECT_EQ(context.m_DigestSize, 16u);
    SIZED_BUFFER input = Bytes("abc");
    PSIZED_BUFFER digest = nullptr;
    ASSERT_EQ(UpdateAndFinalizeHashContext(&context, &input, &digest), STATUS_SUCCESS);
    EXPECT_EQ(Hex(digest), kVectors[0].Digest);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
}

TEST_F(HashContextTest, UnknownAlgorithmLeavesContextUnselected)
{
    for (ULONG id : {0u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        qv::testing::TraceCapture cap;
        HashContext context{};
        EXPECT_EQ(InitHashContext(&context, id), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(cap.Contains("SelectAlgorithm failed: STATUS=0xC0000001")) << cap.Text();
        EXPECT_EQ(context.m_AlgorithmId, 0u);
        EXPECT_EQ(context.m_DigestSize, 0u);
        EXPECT_EQ(SelectAlgorithm(&context, id), STATUS_UNSUCCESSFUL);
    }
}

TEST_F(HashContextTest, StepsOnUnselectedContextFail)
{
    qv::testing::TraceCapture cap;
    HashContext context{};
    SIZED_BUFFER input = Bytes("abc");
    EXPECT_EQ(UpdateHashContext(&context, &input), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("UpdateHash failed: STATUS=0xC0000001"));
    PSIZED_BUFFER digest = reinterpret_cast<PSIZED_BUFFER>(&context); // must be reset to null
    EXPECT_EQ(FinalizeHashContext(&context, &digest), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(digest, nullptr);
    EXPECT_TRUE(cap.Contains("FinishHash failed: STATUS=0xC0000001"));
    digest = reinterpret_cast<PSIZED_BUFFER>(&context);
    EXPECT_EQ(UpdateAndFinalizeHashContext(&context, &input, &digest), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(digest, nullptr);
    EXPECT_EQ(InitializeHash(&context), STATUS_UNSUCCESSFUL);
}

TEST_F(HashContextTest, FinalizeIntoChecksTheBufferFirst)
{
    HashContext context{};
    ASSERT_EQ(InitHashContext(&context, 3), STATUS_SUCCESS);
    SIZED_BUFFER input = Bytes("abc");
    ASSERT_EQ(UpdateHashContext(&context, &input), STATUS_SUCCESS);
    UCHAR out[32] = {};
    EXPECT_EQ(FinalizeHashContextInto(&context, out, 16), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(FinalizeHashContextInto(&context, out, 31), STATUS_BUFFER_TOO_SMALL);
    // The digest in progress is untouched.
    ASSERT_EQ(FinalizeHashContextInto(&context, out, 32), STATUS_SUCCESS);
    EXPECT_EQ(Hex(out, 32), kVectors[4].Digest);
}

TEST_F(HashContextTest, Md5FailsClearlyInFipsMode)
{
    Load("1\n");
    qv::testing::TraceCapture cap;
    HashContext context{};
    EXPECT_EQ(InitHashContext(&context, 1), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("MD5 is unavailable in FIPS mode")) << cap.Text();
    EXPECT_TRUE(cap.Contains("InitializeHash failed: STATUS=0xC00000BB"));
    EXPECT_EQ(context.m_AlgorithmId, 0u);
    // Never a digest of zeros.
    PSIZED_BUFFER digest = nullptr;
    EXPECT_NE(FinalizeHashContext(&context, &digest), STATUS_SUCCESS);
    EXPECT_EQ(digest, nullptr);

    EXPECT_EQ(Digest(2, "abc"), kVectors[2].Digest);
    EXPECT_EQ(Digest(3, "abc"), kVectors[4].Digest);
}

TEST_F(HashContextTest, NoLibraryNoDigest)
{
    UnloadTlsLibrary();
    qv::testing::TraceCapture cap;
    HashContext context{};
    EXPECT_EQ(InitHashContext(&context, 3), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("crypto library is not loaded")) << cap.Text();
    EXPECT_EQ(context.m_AlgorithmId, 0u);
    // A context selected while the library was there fails the same way.
    context.m_AlgorithmId = 2;
    context.m_DigestSize = 20;
    SIZED_BUFFER input = Bytes("abc");
    EXPECT_EQ(UpdateHash(&context, &input), STATUS_NOT_SUPPORTED);
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(FinalizeHashContext(&context, &digest), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(digest, nullptr);
}

// A crypto library whose SHA-256 entries report failure.
char g_Handle;
char g_Dummy;
int FailingInit(void *) { return 0; }
int FailingUpdate(void *, const void *, size_t) { return 0; }
int FailingFinal(unsigned char *, void *) { return 0; }
int PassingInit(void *) { return 1; }
int AcceptAllocator(void *, void *, void *) { return 1; }
bool g_InitFails = true;
int MaybeFailingInit(void *state) { return g_InitFails ? FailingInit(state) : PassingInit(state); }

void *FailingOpen(const char *name, int) { return strcmp(name, "libssl.so.3") == 0 ? &g_Handle : nullptr; }
void *FailingSymbol(void *, const char *name)
{
    if (strcmp(name, "SHA256_Init") == 0) {
        return reinterpret_cast<void *>(MaybeFailingInit);
    }
    if (strcmp(name, "SHA256_Update") == 0) {
        return reinterpret_cast<void *>(FailingUpdate);
    }
    if (strcmp(name, "SHA256_Final") == 0) {
        return reinterpret_cast<void *>(FailingFinal);
    }
    if (strcmp(name, "CRYPTO_set_mem_functions") == 0) {
        return reinterpret_cast<void *>(AcceptAllocator);
    }
    return &g_Dummy;
}
char *NoError() { return nullptr; }
int CloseNothing(void *) { return 0; }
const TlsLibraryLoader kFailingLoader = {FailingOpen, FailingSymbol, NoError, CloseNothing};

TEST_F(HashContextTest, LibraryFailuresBecomeInsufficientResources)
{
    UnloadTlsLibrary();
    QvSetTlsLibraryLoader(&kFailingLoader);
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    qv::testing::TraceCapture cap;

    g_InitFails = true;
    HashContext context{};
    EXPECT_EQ(InitHashContext(&context, 3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(cap.Contains("InitializeHash failed: STATUS=0xC000009A"));
    EXPECT_EQ(context.m_AlgorithmId, 0u);

    // Re-initialising a selected context keeps its algorithm on failure.
    context.m_AlgorithmId = 3;
    context.m_DigestSize = 32;
    EXPECT_EQ(InitHashContext(&context, 3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(context.m_AlgorithmId, 3u);

    g_InitFails = false;
    ASSERT_EQ(InitHashContext(&context, 3), STATUS_SUCCESS);
    SIZED_BUFFER input = Bytes("abc");
    EXPECT_EQ(UpdateHashContext(&context, &input), STATUS_INSUFFICIENT_RESOURCES);
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(FinalizeHashContext(&context, &digest), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(digest, nullptr); // the blob was freed (the leak check would tell)
    EXPECT_TRUE(cap.Contains("FinishHash failed: STATUS=0xC000009A"));
    cap.Clear();
    EXPECT_EQ(UpdateAndFinalizeHashContext(&context, &input, &digest), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(cap.Contains("UpdateHash failed: STATUS=0xC000009A"));
    EXPECT_FALSE(cap.Contains("Finalize failed"));
    UCHAR out[32];
    EXPECT_EQ(FinalizeHashContextInto(&context, out, sizeof(out)), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(HashContextTest, ServesAsTheRuntimesHashServices)
{
    IHashServices *services = GetFileHashServices();
    ASSERT_NE(services, nullptr);
    IHashServices *old = QvInstallHashServices(services);
    EXPECT_EQ(QvHashServices(), services);

    // The interface reaches the operations above: a SHA-1 of "abc".
    HashContext context{};
    ASSERT_EQ(services->InitHashContext(&context, HASH_ALGORITHM_SHA1), STATUS_SUCCESS);
    UCHAR text[] = {'a', 'b', 'c'};
    SIZED_BUFFER input{sizeof(text), text};
    ASSERT_EQ(services->UpdateHashContext(&context, &input), STATUS_SUCCESS);
    PSIZED_BUFFER digest = nullptr;
    ASSERT_EQ(services->FinalizeHashContext(&context, &digest), STATUS_SUCCESS);
    ASSERT_NE(digest, nullptr);
    ASSERT_EQ(digest->Size, SHA1_DIGEST_SIZE);
    static const UCHAR kAbc[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(digest->Data, kAbc, sizeof(kAbc)), 0);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    QvInstallHashServices(old);
}

TEST_F(HashContextTest, ResetClearsTheSelection)
{
    HashContext context{};
    ASSERT_EQ(InitHashContext(&context, 2), STATUS_SUCCESS);
    ResetHashContext(&context);
    EXPECT_EQ(context.m_AlgorithmId, 0u);
    EXPECT_EQ(context.m_DigestSize, 0u);
    ASSERT_EQ(InitHashContext(&context, 3), STATUS_SUCCESS);
    EXPECT_EQ(context.m_DigestSize, 32u);
}

} // namespace
