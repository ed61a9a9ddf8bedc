// The process-wide TLS set-up against a stand-in for a 1.0 library, bound
// through the loader seam: the lock callbacks it installs, their re-entrancy,
// their removal, and the error-queue drain.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/net/ssl_socket.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace std::chrono_literals;

struct FakeOld {
    std::vector<std::string> Calls;
    unsigned long (*IdCallback)() = nullptr;
    void (*Locking)(int, int, const char *, int) = nullptr;
    CRYPTO_dynlock_value *(*DynCreate)(const char *, int) = nullptr;
    void (*DynLock)(int, CRYPTO_dynlock_value *, const char *, int) = nullptr;
    void (*DynDestroy)(CRYPTO_dynlock_value *, const char *, int) = nullptr;
    unsigned long QueuedErrors = 0;
};
FakeOld g_Old;
char g_Dummy[256];
char g_Handle;

int NumLocks() { return 4; }
void SetId(unsigned long (*id)())
{
    g_Old.Calls.push_back(id ? "id" : "id-null");
    g_Old.IdCallback = id;
}
void SetLocking(void (*locking)(int, int, const char *, int))
{
    g_Old.Calls.push_back(locking ? "locking" : "locking-null");
    g_Old.Locking = locking;
}
void SetDynCreate(CRYPTO_dynlock_value *(*create)(const char *, int))
{
    g_Old.Calls.push_back(create ? "dyn-create" : "dyn-create-null");
    g_Old.DynCreate = create;
}
void SetDynLock(void (*lock)(int, CRYPTO_dynlock_value *, const char *, int))
{
    g_Old.Calls.push_back(lock ? "dyn-lock" : "dyn-lock-null");
    g_Old.DynLock = lock;
}
void SetDynDestroy(void (*destroy)(CRYPTO_dynlock_value *, const char *, int))
{
    g_Old.Calls.push_back(destroy ? "dyn-destroy" : "dyn-destroy-null");
    g_Old.DynDestroy = destroy;
}
void LoadErrorStrings() { g_Old.Calls.push_back("load-error-strings"); }
int LibraryInit()
{
    g_Old.Calls.push_back("library-init");
    return 1;
}
void AddAllAlgorithms() { g_Old.Calls.push_back("add-all-algorithms"); }
void EvpCleanup() { g_Old.Calls.push_back("evp-cleanup"); }
int SetMemFunctions(void *, void *, void *) { return 1; }
unsigned long GetError()
{
    if (g_Old.QueuedErrors == 0) {
        return 0;
    }
    return 0x1000 + g_Old.QueuedErrors--;
}
char *ErrorString(unsigned long error, char *buffer)
{
    snprintf(buffer, 256, "error:%08lX:fake", error);
    return buffer;
}

void *Open(const char *name, int) { return strcmp(name, "libssl.so.1.0.2") == 0 ? &g_Handle : nullptr; }
void *Symbol(void *, const char *name)
{
    const struct {
        const char *Name;
        void *Address;
    } table[] = {
        {"CRYPTO_num_locks", reinterpret_cast<void *>(NumLocks)},
        {"CRYPTO_set_id_callback", reinterpret_cast<void *>(SetId)},
        {"CRYPTO_set_locking_callback", reinterpret_cast<void *>(SetLocking)},
        {"CRYPTO_set_dynlock_create_callback", reinterpret_cast<void *>(SetDynCreate)},
        {"CRYPTO_set_dynlock_lock_callback", reinterpret_cast<void *>(SetDynLock)},
        {"CRYPTO_set_dynlock_destroy_callback", reinterpret_cast<void *>(SetDynDestroy)},
        {"SSL_load_error_strings", reinterpret_cast<void *>(LoadErrorStrings)},
        {"SSL_library_init", reinterpret_cast<void *>(LibraryInit)},
        {"OPENSSL_add_all_algorithms_noconf", reinterpret_cast<void *>(AddAllAlgorithms)},
        {"EVP_cleanup", reinterpret_cast<void *>(EvpCleanup)},
        {"CRYPTO_set_mem_functions", reinterpret_cast<void *>(SetMemFunctions)},
        {"ERR_get_error", reinterpret_cast<void *>(GetError)},
        {"ERR_error_string", reinterpret_cast<void *>(ErrorString)},
    };
    for (const auto &row : table) {
        if (strcmp(row.Name, name) == 0) {
            return row.Address;
        }
    }
    return g_Dummy; // bound, never called here
}
char *Error() { return nullptr; }
int Close(void *) { return 0; }

const TlsLibraryLoader kLoader = {Open, Symbol, Error, Close};
const TlsLibraryCandidate kCandidates[] = {{"libssl.so.1.0.2", TLS_VERSION_1_0_2}};

class SslGlobalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Old = FakeOld{};
        QvSetTlsLibraryLoader(&kLoader);
        QvSetTlsLibraryCandidates(kCandidates, 1);
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(GetTlsLibraryVersion(), TLS_VERSION_1_0_2);
    }
    void TearDown() override
    {
        UnloadTlsLibrary();
        QvSetTlsLibraryLoader(nullptr);
        QvSetTlsLibraryCandidates(nullptr, 0);
    }
};

TEST_F(SslGlobalTest, OldLibrariesGetReentrantLockCallbacksInstalledAndRemovedInOrder)
{
    qv::testing::PoolCounters pool;
    ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(g_Old.Calls, (std::vector<std::string>{"load-error-strings", "library-init", "add-all-algorithms", "id",
                                                      "locking", "dyn-create", "dyn-lock", "dyn-destroy"}));
    ASSERT_NE(g_Old.Locking, nullptr);
    EXPECT_EQ(g_Old.IdCallback(), static_cast<unsigned long>(pthread_self()));

    // The owner may take a lock again; another thread waits for the last unlock.
    g_Old.Locking(1, 2, __FILE__, __LINE__);
    g_Old.Locking(1, 2, __FILE__, __LINE__);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        g_Old.Locking(1, 2, __FILE__, __LINE__);
        taken = true;
        g_Old.Locking(2, 2, __FILE__, __LINE__);
    });
    g_Old.Locking(2, 2, __FILE__, __LINE__);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken.load()) << "one unlock of two leaves the lock held";
    g_Old.Locking(2, 2, __FILE__, __LINE__);
    other.join();
    EXPECT_TRUE(taken.load());
    g_Old.Locking(1, 99, __FILE__, __LINE__); // an index past the array is ignored

    // Dynamic locks behave the same and are freed on destroy.
    CRYPTO_dynlock_value *dynamic = g_Old.DynCreate(__FILE__, __LINE__);
    ASSERT_NE(dynamic, nullptr);
    g_Old.DynLock(1, dynamic, __FILE__, __LINE__);
    g_Old.DynLock(1, dynamic, __FILE__, __LINE__);
    g_Old.DynLock(2, dynamic, __FILE__, __LINE__);
    g_Old.DynLock(2, dynamic, __FILE__, __LINE__);
    g_Old.DynDestroy(dynamic, __FILE__, __LINE__);

    g_Old.Calls.clear();
    SslSocket::SslGlobalCleanup();
    EXPECT_EQ(g_Old.Calls, (std::vector<std::string>{"dyn-destroy-null", "dyn-lock-null", "dyn-create-null",
                                                      "locking-null", "id-null", "evp-cleanup"}));
    EXPECT_EQ(pool.Objects(QV_TAG_NET_SOCKET), 0);
}

TEST_F(SslGlobalTest, SeventeenQueuedErrorsGiveSixteenLinesAndTheExceededMessage)
{
    qv::testing::RecordingErrorManager errors;
    qv::testing::TraceCapture trace;
    g_Old.QueuedErrors = 18;
    SslSocket::LogSslErrorQueue("queue test", "queue operator");
    EXPECT_EQ(g_Old.QueuedErrors, 1u) << "the 17th is taken, later ones stay queued";
    size_t lines = 0;
    const std::string text = trace.Text();
    for (size_t at = text.find("queue test: error:"); at != std::string::npos;
         at = text.find("queue test: error:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u);
    size_t messages = 0;
    size_t exceeded = 0;
    for (const std::string &message : errors.Messages()) {
        messages += message.rfind("queue operator: error:", 0) == 0 ? 1 : 0;
        exceeded += message == "SSL error-queue exceeded maximum expected at depth 16" ? 1 : 0;
    }
    EXPECT_EQ(messages, 16u);
    EXPECT_EQ(exceeded, 1u);

    // Without an operator text nothing goes to the operator.
    g_Old.QueuedErrors = 2;
    const size_t before = errors.Messages().size();
    SslSocket::LogSslErrorQueue("trace only", nullptr);
    EXPECT_EQ(errors.Messages().size(), before);
    EXPECT_EQ(g_Old.QueuedErrors, 0u);
    EXPECT_TRUE(trace.Contains("trace only: error:"));
}

} // namespace
