#include "sensor/state/tls_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/pool_counters.h"

namespace {

// ---- a stand-in for the dynamic loader -------------------------------------
// It "opens" one file name and resolves every name of the binding list except
// those a test removes; it records what was asked.

struct FakeLibrary {
    std::string OpensOnly;
    std::set<std::string> Missing;
    std::vector<std::string> OpenAttempts;
    std::vector<std::string> Lookups;
    int Closes = 0;
    std::string Error;
    bool HasError = false;

    // What the shims and the allocator hand-over called.
    std::vector<long> CtxCtrl; // ctx, command, larg, parg
    std::vector<long> SslCtrl; // ssl, command, larg, parg
    void *MemAllocate = nullptr;
    void *MemReallocate = nullptr;
    void *MemFree = nullptr;
};

FakeLibrary *g_Fake = nullptr;
char g_FakeHandle;
char g_Addresses[256]; // distinct addresses for entry points that are never called

long FakeSslCtxCtrl(SSL_CTX *ctx, int command, long larg, void *parg)
{
    g_Fake->CtxCtrl = {reinterpret_cast<long>(ctx), command, larg, reinterpret_cast<long>(parg)};
    return 0x1234;
}

long FakeSslCtrl(SSL *ssl, int command, long larg, void *parg)
{
    g_Fake->SslCtrl = {reinterpret_cast<long>(ssl), command, larg, reinterpret_cast<long>(parg)};
    return 1;
}

int FakeSetMemFunctions(void *allocate, void *reallocate, void *free)
{
    g_Fake->MemAllocate = allocate;
    g_Fake->MemReallocate = reallocate;
    g_Fake->MemFree = free;
    return 1;
}

void *FakeOpen(const char *name, int flags)
{
    EXPECT_EQ(flags, RTLD_LAZY);
    g_Fake->OpenAttempts.push_back(name);
    if (g_Fake->OpensOnly != name) {
        g_Fake->Error = std::string(name) + ": cannot open shared object file";
        g_Fake->HasError = true;
        return nullptr;
    }
    return &g_FakeHandle;
}

void *FakeSymbol(void *handle, const char *name)
{
    EXPECT_EQ(handle, &g_FakeHandle);
    g_Fake->Lookups.push_back(name);
    if (g_Fake->Missing.count(name) != 0) {
        g_Fake->Error = std::string("undefined symbol: ") + name;
        g_Fake->HasError = true;
        return nullptr;
    }
    std::string n = name;
    if (n == "SSL_CTX_ctrl") {
        return reinterpret_cast<void *>(FakeSslCtxCtrl);
    }
    if (n == "SSL_ctrl") {
        return reinterpret_cast<void *>(FakeSslCtrl);
    }
    if (n == "CRYPTO_set_mem_functions") {
        return reinterpret_cast<void *>(FakeSetMemFunctions);
    }
    return &g_Addresses[g_Fake->Lookups.size() % sizeof(g_Addresses)];
}

char *FakeError()
{
    if (!g_Fake->HasError) {
        return nullptr;
    }
    g_Fake->HasError = false;
    return g_Fake->Error.data();
}

int FakeClose(void *handle)
{
    EXPECT_EQ(handle, &g_FakeHandle);
    ++g_Fake->Closes;
    return 0;
}

const TlsLibraryLoader kFakeLoader = {FakeOpen, FakeSymbol, FakeError, FakeClose};

// The binding list by groups, in order.
std::vector<std::string> ExpectedLookups(ULONG version, bool fips)
{
    bool v11 = IsTlsVersion11OrLater(version);
    bool v3 = IsTlsVersion3OrLater(version);
    std::vector<std::string> names;
    auto add = [&names](std::initializer_list<const char *> group) { names.insert(names.end(), group.begin(), group.end()); };
    if (!v11) {
        add({"CRYPTO_num_locks", "CRYPTO_set_dynlock_create_callback", "CRYPTO_set_dynlock_destroy_callback",
             "CRYPTO_set_dynlock_lock_callback", "CRYPTO_set_id_callback", "CRYPTO_set_locking_callback",
             "OPENSSL_add_all_algorithms_noconf", "EVP_cleanup"});
    }
    add({"EVP_PKEY_free", "ERR_error_string", "ERR_get_error", "EVP_EncodeBlock"});
    if (!fips) {
        add({"MD5_Init", "MD5_Update", "MD5_Final"});
    }
    add({"SHA1_Init", "SHA1_Update", "SHA1_Final", "SHA256_Init", "SHA256_Update", "SHA256_Final", "X509_free",
         "X509_get_pubkey", "X509_verify", "i2d_X509", "X509_check_host", "X509_check_ip_asc"});
    if (v11) {
        add({"OPENSSL_sk_num", "OPENSSL_sk_value"});
    } else {
        add({"sk_num", "sk_value"});
    }
    add({"SSL_CTX_new", "SSL_CTX_free", "SSL_connect", "SSL_ctrl", "SSL_free", "SSL_get_error", "SSL_get_shutdown"});
    if (v11) {
        add({"OPENSSL_init_ssl", "RAND_keep_random_devices_open", "TLS_client_method", "SSL_CTX_set_options"});
    } else {
        add({"SSL_library_init", "SSL_load_error_strings", "SSLv23_client_method", "SSL_CTX_ctrl"});
    }
    add({"SSL_new", "SSL_read", "SSL_set_fd", "SSL_shutdown", "SSL_write", "SSL_get_peer_cert_chain", "RAND_bytes",
         "EVP_CIPHER_CTX_new", "EVP_CIPHER_CTX_free", "EVP_EncryptInit_ex", "EVP_EncryptUpdate",
         "EVP_EncryptFinal_ex", "EVP_DecryptInit_ex", "EVP_DecryptUpdate", "EVP_DecryptFinal_ex", "EVP_aes_256_ctr"});
    add({v3 ? "SSL_get1_peer_certificate" : "SSL_get_peer_certificate"});
    add({"CRYPTO_set_mem_functions"});
    return names;
}

// Every test starts from the built-in seams with the FIPS switch pointed at a
// file of its own, and ends with the library unloaded.
class TlsLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_FipsPath = (m_Root.Path() / "fips_enabled").string();
        QvSetFipsSwitchPath(m_FipsPath.c_str());
    }
    void TearDown() override
    {
        UnloadTlsLibrary();
        QvSetTlsLibraryLoader(nullptr);
        QvSetTlsLibraryCandidates(nullptr, 0);
        QvSetFipsSwitchPath(nullptr);
        g_Fake = nullptr;
    }
    void WriteFipsSwitch(const std::optional<std::string> &content)
    {
        std::filesystem::remove(m_FipsPath);
        if (content) {
            std::ofstream(m_FipsPath, std::ios::binary) << *content;
        }
    }
    void UseFake(FakeLibrary &fake)
    {
        g_Fake = &fake;
        QvSetTlsLibraryLoader(&kFakeLoader);
    }

    qv::testing::TempRoot m_Root;
    std::string m_FipsPath;
};

// ---- the host's OpenSSL 3 --------------------------------------------------

// First in the file: OpenSSL takes the allocator only before its first
// allocation, so this needs a process where libcrypto is not loaded yet (ctest
// runs every case in its own process).
TEST_F(TlsLibraryTest, HostsOpenSslAllocatesFromThePool)
{
    if (dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD) != nullptr) {
        GTEST_SKIP() << "libcrypto is already loaded in this process; run this case on its own";
    }
    qv::testing::PoolCounters counters;

    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    const TlsFunctions &f = g_TlsFunctions;
    ASSERT_EQ(f.OPENSSL_init_ssl(0, nullptr), 1);
    SSL_CTX *ctx = f.SSL_CTX_new(f.TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(counters.Objects(QV_TAG_SENSOR), 0);
    f.SSL_CTX_free(ctx);
}

TEST_F(TlsLibraryTest, BindsTheHostsOpenSsl3)
{
    WriteFipsSwitch("0\n");
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    EXPECT_EQ(GetTlsLibraryVersion(), TLS_VERSION_3);
    EXPECT_FALSE(IsTlsLibraryFipsMode());

    const TlsFunctions &f = g_TlsFunctions;
    void *ssl = dlopen("libssl.so.3", RTLD_LAZY);
    ASSERT_NE(ssl, nullptr);
    auto same = [ssl](const void *bound, const char *name) { return bound == dlsym(ssl, name); };
    EXPECT_TRUE(same(reinterpret_cast<const void *>(f.SSL_get1_peer_certificate), "SSL_get1_peer_certificate"));
    EXPECT_TRUE(same(reinterpret_cast<const void *>(f.MD5_Init), "MD5_Init"));
    EXPECT_TRUE(same(reinterpret_cast<const void *>(f.OPENSSL_sk_num), "OPENSSL_sk_num"));
    EXPECT_TRUE(same(reinterpret_cast<const void *>(f.TLS_client_method), "TLS_client_method"));
    EXPECT_TRUE(same(reinterpret_cast<const void *>(f.EVP_EncodeBlock), "EVP_EncodeBlock"));
    dlclose(ssl);
    EXPECT_EQ(f.CRYPTO_num_locks, nullptr);
    EXPECT_EQ(f.SSL_CTX_ctrl, nullptr);
    EXPECT_EQ(f.SetOptions, f.SSL_CTX_set_options);

    // The options setter and the server-name shim work on real objects.
    ASSERT_EQ(f.OPENSSL_init_ssl(0, nullptr), 1);
    SSL_CTX *ctx = f.SSL_CTX_new(f.TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(f.SetOptions(ctx, 0x06000000) & 0x06000000, 0x06000000u);
    SSL *conn = f.SSL_new(ctx);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(f.SetHostName(conn, "cloud.example.invalid"), 1);
    f.SSL_free(conn);
    f.SSL_CTX_free(ctx);

    unsigned char out[9] = {};
    EXPECT_EQ(f.EVP_EncodeBlock(out, reinterpret_cast<const unsigned char *>("abcdef"), 6), 8);
    EXPECT_STREQ(reinterpret_cast<char *>(out), "YWJjZGVm");
}

TEST_F(TlsLibraryTest, DigestEntryPointsComputeTheStandardVectors)
{
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    const TlsFunctions &f = g_TlsFunctions;
    alignas(8) unsigned char state[112];
    unsigned char digest[32];
    ASSERT_EQ(f.SHA256_Init(state), 1);
    ASSERT_EQ(f.SHA256_Update(state, "abc", 3), 1);
    ASSERT_EQ(f.SHA256_Final(digest, state), 1);
    const unsigned char kAbc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                    0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                    0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(memcmp(digest, kAbc, 32), 0);
}

TEST_F(TlsLibraryTest, FipsSwitchDecidesWhetherMd5IsBound)
{
    struct Case {
        std::optional<std::string> Content;
        bool Fips;
    };
    const Case cases[] = {
        {"1\n", true}, {"", true}, {"2", true}, {"0\n", false}, {"0", false}, {std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Content ? "content '" + *c.Content + "'" : std::string("no file"));
        WriteFipsSwitch(c.Content);
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        EXPECT_EQ(IsTlsLibraryFipsMode(), c.Fips);
        EXPECT_EQ(g_TlsFunctions.MD5_Init == nullptr, c.Fips);
        EXPECT_EQ(g_TlsFunctions.MD5_Update == nullptr, c.Fips);
        EXPECT_EQ(g_TlsFunctions.MD5_Final == nullptr, c.Fips);
        EXPECT_NE(g_TlsFunctions.SHA1_Init, nullptr);
        EXPECT_NE(g_TlsFunctions.SHA256_Final, nullptr);
        UnloadTlsLibrary();
    }
}

TEST_F(TlsLibraryTest, NoCandidateOpens)
{
    const TlsLibraryCandidate none[] = {{"libqv-absent-ssl.so.9", TLS_VERSION_3}};
    QvSetTlsLibraryCandidates(none, 1);
    qv::testing::TraceCapture cap;
    EXPECT_EQ(LoadTlsLibrary(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("Unable to open ssl libraries"));
    EXPECT_EQ(GetTlsLibraryVersion(), 0u);
    EXPECT_EQ(g_TlsFunctions.SHA256_Init, nullptr);
    EXPECT_EQ(dlerror(), nullptr);
}

TEST_F(TlsLibraryTest, MissingSymbolFailsWithoutTryingTheNextCandidate)
{
    // OpenSSL 3 taken for 1.0 lacks the 1.0 locking entry points; the real
    // OpenSSL 3 behind it is not tried.
    const TlsLibraryCandidate candidates[] = {{"libssl.so.3", TLS_VERSION_1_0_2}, {"libssl.so.3", TLS_VERSION_3}};
    QvSetTlsLibraryCandidates(candidates, 2);
    qv::testing::TraceCapture cap;
    EXPECT_EQ(LoadTlsLibrary(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("dlsym CRYPTO_num_locks failed: ")) << cap.Text();
    EXPECT_TRUE(cap.Contains("CRYPTO_num_locks")) << cap.Text();
    EXPECT_EQ(GetTlsLibraryVersion(), 0u);
    EXPECT_EQ(g_TlsFunctions.EVP_EncodeBlock, nullptr);
}

// ---- older interfaces through the stand-in loader --------------------------

TEST_F(TlsLibraryTest, EachVersionBindsItsNamesInOrder)
{
    struct Case {
        const char *File;
        ULONG Version;
        ULONG Opens; // candidates tried up to and including this one
        const char *Fips;
    };
    const Case cases[] = {
        {"libssl.so.3", TLS_VERSION_3, 1, "0\n"},       {"libssl.so.1.1", TLS_VERSION_1_1, 2, "0\n"},
        {"libssl.so.1.0.2", TLS_VERSION_1_0_2, 3, "0\n"}, {"libssl.so.10", TLS_VERSION_1_0, 4, "1\n"},
        {"libssl.so.1.0.0", TLS_VERSION_1_0, 5, ""},
    };
    ULONG defaultCount = 0;
    const TlsLibraryCandidate *defaults = GetDefaultTlsLibraryCandidates(&defaultCount);
    ASSERT_EQ(defaultCount, 5u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.File);
        FakeLibrary fake;
        fake.OpensOnly = c.File;
        UseFake(fake);
        WriteFipsSwitch(std::string(c.Fips));
        bool fips = std::string(c.Fips) != "0\n";

        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        EXPECT_EQ(GetTlsLibraryVersion(), c.Version);
        EXPECT_EQ(IsTlsLibraryFipsMode(), fips);
        ASSERT_EQ(fake.OpenAttempts.size(), c.Opens);
        for (ULONG i = 0; i < c.Opens; ++i) {
            EXPECT_EQ(fake.OpenAttempts[i], defaults[i].FileName);
        }
        EXPECT_EQ(fake.Lookups, ExpectedLookups(c.Version, fips));
        EXPECT_EQ(g_TlsFunctions.MD5_Init == nullptr, fips);
        // The older names land under the newer members.
        EXPECT_NE(g_TlsFunctions.OPENSSL_sk_value, nullptr);
        EXPECT_NE(g_TlsFunctions.TLS_client_method, nullptr);
        EXPECT_NE(g_TlsFunctions.SSL_get1_peer_certificate, nullptr);
        EXPECT_EQ(g_TlsFunctions.CRYPTO_num_locks != nullptr, !IsTlsVersion11OrLater(c.Version));

        UnloadTlsLibrary();
        EXPECT_EQ(fake.Closes, 1);
        EXPECT_EQ(GetTlsLibraryVersion(), 0u);
        EXPECT_EQ(g_TlsFunctions.SHA1_Final, nullptr);
    }
}

TEST_F(TlsLibraryTest, VersionClasses)
{
    EXPECT_FALSE(IsTlsVersion11OrLater(TLS_VERSION_1_0));
    EXPECT_FALSE(IsTlsVersion11OrLater(TLS_VERSION_1_0_2));
    EXPECT_FALSE(IsTlsVersion11OrLater(0x100FF));
    EXPECT_TRUE(IsTlsVersion11OrLater(0x10100));
    EXPECT_FALSE(IsTlsVersion3OrLater(TLS_VERSION_1_1));
    EXPECT_FALSE(IsTlsVersion3OrLater(0x2FFFF));
    EXPECT_TRUE(IsTlsVersion3OrLater(TLS_VERSION_3));
}

TEST_F(TlsLibraryTest, OneZeroUsesTheControlShims)
{
    FakeLibrary fake;
    fake.OpensOnly = "libssl.so.1.0.2";
    UseFake(fake);
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    const TlsFunctions &f = g_TlsFunctions;
    EXPECT_EQ(f.SSL_CTX_set_options, nullptr);
    EXPECT_EQ(f.SSL_CTX_ctrl, FakeSslCtxCtrl);

    auto *ctx = reinterpret_cast<SSL_CTX *>(0x1000);
    EXPECT_EQ(f.SetOptions(ctx, 0x06000000), 0x1234u);
    EXPECT_EQ(fake.CtxCtrl, (std::vector<long>{0x1000, 32, 0x06000000, 0}));

    auto *ssl = reinterpret_cast<SSL *>(0x2000);
    const char *name = "cloud.example.invalid";
    EXPECT_EQ(f.SetHostName(ssl, name), 1);
    EXPECT_EQ(fake.SslCtrl, (std::vector<long>{0x2000, 55, 0, reinterpret_cast<long>(name)}));
}

TEST_F(TlsLibraryTest, OneOneUsesItsOwnOptionsSetterAndServerNameShim)
{
    FakeLibrary fake;
    fake.OpensOnly = "libssl.so.1.1";
    fake.Missing = {"RAND_keep_random_devices_open"}; // 1.1.0 lacks it
    UseFake(fake);
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    const TlsFunctions &f = g_TlsFunctions;
    EXPECT_EQ(f.RAND_keep_random_devices_open, nullptr);
    EXPECT_NE(f.SSL_CTX_set_options, nullptr);
    EXPECT_EQ(f.SetOptions, f.SSL_CTX_set_options);
    EXPECT_EQ(f.SSL_CTX_ctrl, nullptr);

    auto *ssl = reinterpret_cast<SSL *>(0x3000);
    EXPECT_EQ(f.SetHostName(ssl, "a.invalid"), 1);
    ASSERT_EQ(fake.SslCtrl.size(), 4u);
    EXPECT_EQ(fake.SslCtrl[1], 55);
    EXPECT_EQ(fake.SslCtrl[2], 0);
}

TEST_F(TlsLibraryTest, MissingRequiredSymbolsFailTheLoad)
{
    struct Case {
        const char *File;
        const char *Missing;
    };
    const Case cases[] = {
        {"libssl.so.3", "CRYPTO_set_mem_functions"},
        {"libssl.so.1.1", "OPENSSL_sk_num"},
        {"libssl.so.1.0.2", "SSLv23_client_method"},
        {"libssl.so.3", "SHA256_Final"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Missing);
        FakeLibrary fake;
        fake.OpensOnly = c.File;
        fake.Missing = {c.Missing};
        UseFake(fake);
        qv::testing::TraceCapture cap;
        EXPECT_EQ(LoadTlsLibrary(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(cap.Contains(std::string("dlsym ") + c.Missing + " failed: undefined symbol: " + c.Missing))
            << cap.Text();
        EXPECT_EQ(fake.Lookups.back(), c.Missing); // nothing looked up after it
        EXPECT_EQ(GetTlsLibraryVersion(), 0u);
        EXPECT_EQ(g_TlsFunctions.EVP_PKEY_free, nullptr);
        EXPECT_EQ(fake.MemAllocate, nullptr);
        // The handle is kept for the unload.
        UnloadTlsLibrary();
        EXPECT_EQ(fake.Closes, 1);
    }
}

TEST_F(TlsLibraryTest, OpenSslAllocatesFromThePool)
{
    struct Case {
        const char *File;
        bool WithFileAndLine;
    };
    for (const Case &c : {Case{"libssl.so.3", true}, Case{"libssl.so.1.0.0", false}}) {
        SCOPED_TRACE(c.File);
        FakeLibrary fake;
        fake.OpensOnly = c.File;
        UseFake(fake);
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_NE(fake.MemAllocate, nullptr);

        void *block;
        void *grown;
        if (c.WithFileAndLine) {
            auto allocate = reinterpret_cast<void *(*)(size_t, const char *, int)>(fake.MemAllocate);
            auto reallocate = reinterpret_cast<void *(*)(void *, size_t, const char *, int)>(fake.MemReallocate);
            auto release = reinterpret_cast<void (*)(void *, const char *, int)>(fake.MemFree);
            block = allocate(16, __FILE__, __LINE__);
            ASSERT_NE(block, nullptr);
            memcpy(block, "0123456789abcdef", 16);
            grown = reallocate(block, 4096, __FILE__, __LINE__);
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(memcmp(grown, "0123456789abcdef", 16), 0);
            EXPECT_EQ(QvGetPoolHeader(grown)->TagIndex, QV_TAG_SENSOR);
            void *shrunk = reallocate(grown, 4, __FILE__, __LINE__);
            ASSERT_NE(shrunk, nullptr);
            EXPECT_EQ(memcmp(shrunk, "0123", 4), 0);
            EXPECT_EQ(reallocate(shrunk, 0, __FILE__, __LINE__), nullptr); // frees
            void *fresh = reallocate(nullptr, 8, __FILE__, __LINE__);
            ASSERT_NE(fresh, nullptr);
            release(fresh, __FILE__, __LINE__);
            release(nullptr, __FILE__, __LINE__);
        } else {
            auto allocate = reinterpret_cast<void *(*)(size_t)>(fake.MemAllocate);
            auto reallocate = reinterpret_cast<void *(*)(void *, size_t)>(fake.MemReallocate);
            auto release = reinterpret_cast<void (*)(void *)>(fake.MemFree);
            block = allocate(16);
            ASSERT_NE(block, nullptr);
            memcpy(block, "0123456789abcdef", 16);
            grown = reallocate(block, 100);
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(memcmp(grown, "0123456789abcdef", 16), 0);
            EXPECT_EQ(QvGetPoolHeader(grown)->TagIndex, QV_TAG_SENSOR);
            release(grown);
        }
        UnloadTlsLibrary();
    }
}

} // namespace
