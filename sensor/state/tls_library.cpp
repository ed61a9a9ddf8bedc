// Run-time binding of OpenSSL. The sensor never links libssl: the host's
// library is opened by name and its entry points are looked up one by one, so
// the same program runs against OpenSSL 1.0, 1.1 and 3.

#define QV_TRACE_FACILITY 6

#include "sensor/state/tls_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr const char *kDefaultFipsSwitchPath = "/proc/sys/crypto/fips_enabled";

constexpr TlsLibraryCandidate kDefaultCandidates[] = {
    {"libssl.so.3", TLS_VERSION_3},         {"libssl.so.1.1", TLS_VERSION_1_1},
    {"libssl.so.1.0.2", TLS_VERSION_1_0_2}, {"libssl.so.10", TLS_VERSION_1_0},
    {"libssl.so.1.0.0", TLS_VERSION_1_0},
};

// Blocks that OpenSSL allocates through the process pool.
constexpr ULONG kOpenSslTag = QV_TAG_SENSOR;

TlsFunctions g_Functions{};
void *g_Handle = nullptr;
ULONG g_Version = 0;
bool g_FipsMode = false;

const TlsLibraryCandidate *g_Candidates = kDefaultCandidates;
ULONG g_CandidateCount = sizeof(kDefaultCandidates) / sizeof(kDefaultCandidates[0]);
const char *g_FipsSwitchPath = kDefaultFipsSwitchPath;

const TlsLibraryLoader kSystemLoader = {dlopen, dlsym, dlerror, dlclose};
const TlsLibraryLoader *g_Loader = &kSystemLoader;

// Which libraries a row is looked up in.
enum class BindWhen : UCHAR {
    Always,
    Only10,
    From11,
    NotFips,
    Before3,
    From3,
};

struct Binding {
    const char *Name;
    size_t Slot; // offset of the pointer in TlsFunctions
    BindWhen When;
    bool Optional;
};

#define QV_BIND(when, member) {#member, offsetof(TlsFunctions, member), BindWhen::when, false}
#define QV_BIND_AS(when, name, member) {name, offsetof(TlsFunctions, member), BindWhen::when, false}

// The lookups in binding order.
constexpr Binding kBindings[] = {
    QV_BIND(Only10, CRYPTO_num_locks),
    QV_BIND(Only10, CRYPTO_set_dynlock_create_callback),
    QV_BIND(Only10, CRYPTO_set_dynlock_destroy_callback),
    QV_BIND(Only10, CRYPTO_set_dynlock_lock_callback),
    QV_BIND(Only10, CRYPTO_set_id_callback),
    QV_BIND(Only10, CRYPTO_set_locking_callback),
    QV_BIND(Only10, OPENSSL_add_all_algorithms_noconf),
    QV_BIND(Only10, EVP_cleanup),

    QV_BIND(Always, EVP_PKEY_free),
    QV_BIND(Always, ERR_error_string),
    QV_BIND(Always, ERR_get_error),
    QV_BIND(Always, EVP_EncodeBlock),

    QV_BIND(NotFips, MD5_Init),
    QV_BIND(NotFips, MD5_Update),
    QV_BIND(NotFips, MD5_Final),

    QV_BIND(Always, SHA1_Init),
    QV_BIND(Always, SHA1_Update),
    QV_BIND(Always, SHA1_Final),
    QV_BIND(Always, SHA256_Init),
    QV_BIND(Always, SHA256_Update),
    QV_BIND(Always, SHA256_Final),
    QV_BIND(Always, X509_free),
    QV_BIND(Always, X509_get_pubkey),
    QV_BIND(Always, X509_verify),
    QV_BIND(Always, i2d_X509),
    {"X509_check_host", offsetof(TlsFunctions, X509_check_host), BindWhen::Always, true},
    {"X509_check_ip_asc", offsetof(TlsFunctions, X509_check_ip_asc), BindWhen::Always, true},

    QV_BIND(From11, OPENSSL_sk_num),
    QV_BIND(From11, OPENSSL_sk_value),
    QV_BIND_AS(Only10, "sk_num", OPENSSL_sk_num),
    QV_BIND_AS(Only10, "sk_value", OPENSSL_sk_value),

    QV_BIND(Always, SSL_CTX_new),
    QV_BIND(Always, SSL_CTX_free),
    QV_BIND(Always, SSL_connect),
    QV_BIND(Always, SSL_ctrl),
    QV_BIND(Always, SSL_free),
    QV_BIND(Always, SSL_get_error),
    QV_BIND(Always, SSL_get_shutdown),

    QV_BIND(From11, OPENSSL_init_ssl),
    {"RAND_keep_random_devices_open", offsetof(TlsFunctions, RAND_keep_random_devices_open), BindWhen::From11, true},
    QV_BIND(From11, TLS_client_method),
    QV_BIND(From11, SSL_CTX_set_options),
    QV_BIND(Only10, SSL_library_init),
    QV_BIND(Only10, SSL_load_error_strings),
    QV_BIND_AS(Only10, "SSLv23_client_method", TLS_client_method),
    QV_BIND(Only10, SSL_CTX_ctrl),

    QV_BIND(Always, SSL_new),
    QV_BIND(Always, SSL_read),
    QV_BIND(Always, SSL_set_fd),
    QV_BIND(Always, SSL_shutdown),
    QV_BIND(Always, SSL_write),
    QV_BIND(Always, SSL_get_peer_cert_chain),
    QV_BIND(Always, RAND_bytes),
    QV_BIND(Always, EVP_CIPHER_CTX_new),
    QV_BIND(Always, EVP_CIPHER_CTX_free),
    QV_BIND(Always, EVP_EncryptInit_ex),
    QV_BIND(Always, EVP_EncryptUpdate),
    QV_BIND(Always, EVP_EncryptFinal_ex),
    QV_BIND(Always, EVP_DecryptInit_ex),
    QV_BIND(Always, EVP_DecryptUpdate),
    QV_BIND(Always, EVP_DecryptFinal_ex),
    QV_BIND(Always, EVP_aes_256_ctr),

    QV_BIND(From3, SSL_get1_peer_certificate),
    QV_BIND_AS(Before3, "SSL_get_peer_certificate", SSL_get1_peer_certificate),

    QV_BIND(Always, CRYPTO_set_mem_functions),
};

#undef QV_BIND
#undef QV_BIND_AS

bool Applies(BindWhen when, ULONG version, bool fipsMode)
{
    switch (when) {
    case BindWhen::Always:
        return true;
    case BindWhen::Only10:
        return !IsTlsVersion11OrLater(version);
    case BindWhen::From11:
        return IsTlsVersion11OrLater(version);
    case BindWhen::NotFips:
        return !fipsMode;
    case BindWhen::Before3:
        return !IsTlsVersion3OrLater(version);
    case BindWhen::From3:
        return IsTlsVersion3OrLater(version);
    }
    return false;
}

// One byte of the kernel's FIPS switch: anything but '0', an empty file
// included, means FIPS mode; a switch that cannot be read means no FIPS.
bool ReadFipsSwitch()
{
    int fd = open(g_FipsSwitchPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char byte = 0;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) {
        return false;
    }
    return n == 0 || byte != '0';
}

uint64_t SetOptionsThroughCtrl(SSL_CTX *context, uint64_t options)
{
    return static_cast<uint64_t>(
        g_Functions.SSL_CTX_ctrl(context, TLS_CTRL_OPTIONS, static_cast<long>(options), nullptr));
}

long SetHostNameThroughCtrl(SSL *ssl, const char *name)
{
    return g_Functions.SSL_ctrl(ssl, TLS_CTRL_SET_TLSEXT_HOSTNAME, TLS_TLSEXT_NAMETYPE_HOST_NAME,
                                const_cast<char *>(name));
}

void *PoolAllocate(size_t size) { return ExAllocatePoolWithTag(NonPagedPool, size, kOpenSslTag); }

void *PoolReallocate(void *block, size_t size)
{
    if (block == nullptr) {
        return PoolAllocate(size);
    }
    if (size == 0) {
        ExFreePoolWithTag(block, kOpenSslTag);
        return nullptr;
    }
    void *moved = PoolAllocate(size);
    if (moved == nullptr) {
        return nullptr; // the old block stays valid, as realloc leaves it
    }
    size_t old = static_cast<size_t>(QvGetPoolHeader(block)->SizeWord >> 16);
    memcpy(moved, block, old < size ? old : size);
    ExFreePoolWithTag(block, kOpenSslTag);
    return moved;
}

void PoolFree(void *block) { ExFreePoolWithTag(block, kOpenSslTag); }

void *OpenSslAllocate(size_t size, const char *, int) { return PoolAllocate(size); }
void *OpenSslReallocate(void *block, size_t size, const char *, int) { return PoolReallocate(block, size); }
void OpenSslFree(void *block, const char *, int) { PoolFree(block); }

void InstallAllocator(ULONG version)
{
    int accepted;
    if (IsTlsVersion11OrLater(version)) {
        accepted = g_Functions.CRYPTO_set_mem_functions(OpenSslAllocate, OpenSslReallocate, OpenSslFree);
    } else {
        auto set10 = reinterpret_cast<TlsMemFunctions10>(g_Functions.CRYPTO_set_mem_functions);
        accepted = set10(PoolAllocate, PoolReallocate, PoolFree);
    }
    // OpenSSL refuses once it has allocated, e.g. when loaded a second time
    // in one process; it then keeps its own allocator, which is harmless.
    if (accepted == 0) {
        QV_TRACE(TRACE_LEVEL_VERBOSE, "OpenSSL kept its own allocator");
    }
}

} // namespace

const TlsFunctions &g_TlsFunctions = g_Functions;

NTSTATUS LoadTlsLibrary()
{
    UnloadTlsLibrary();

    void *handle = nullptr;
    ULONG version = 0;
    for (ULONG i = 0; i < g_CandidateCount; ++i) {
        handle = g_Loader->Open(g_Candidates[i].FileName, RTLD_LAZY);
        if (handle != nullptr) {
            version = g_Candidates[i].Version;
            break;
        }
    }
    if (handle == nullptr) {
        g_Loader->Error();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open ssl libraries");
        return STATUS_UNSUCCESSFUL;
    }
    g_Handle = handle;

    bool fipsMode = false;
    bool fipsChecked = false;
    TlsFunctions bound{};
    for (const Binding &binding : kBindings) {
        if (binding.When == BindWhen::NotFips && !fipsChecked) {
            fipsMode = ReadFipsSwitch();
            fipsChecked = true;
            if (fipsMode) {
                QV_TRACE(TRACE_LEVEL_INFORMATION, "Kernel is in FIPS mode: MD5 is unavailable");
            }
        }
        if (!Applies(binding.When, version, fipsMode)) {
            continue;
        }
        g_Loader->Error();
        void *address = g_Loader->Symbol(handle, binding.Name);
        const char *error = g_Loader->Error();
        if (error != nullptr) {
            if (binding.Optional) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "dlsym %s failed: %s", binding.Name, error);
            return STATUS_UNSUCCESSFUL;
        }
        static_assert(sizeof(address) == sizeof(void (*)()));
        memcpy(reinterpret_cast<char *>(&bound) + binding.Slot, &address, sizeof(address));
    }

    g_Functions = bound;
    if (g_Functions.CRYPTO_set_mem_functions != nullptr) {
        InstallAllocator(version);
    }
    g_Functions.SetOptions = IsTlsVersion11OrLater(version) ? g_Functions.SSL_CTX_set_options : SetOptionsThroughCtrl;
    g_Functions.SetHostName = SetHostNameThroughCtrl;
    g_Version = version;
    g_FipsMode = fipsMode;
    return STATUS_SUCCESS;
}

void UnloadTlsLibrary()
{
    if (g_Handle != nullptr) {
        g_Loader->Close(g_Handle);
        g_Handle = nullptr;
    }
    g_Functions = TlsFunctions{};
    g_Version = 0;
    g_FipsMode = false;
}

ULONG GetTlsLibraryVersion() { return g_Version; }

bool IsTlsLibraryFipsMode() { return g_FipsMode; }

const TlsLibraryCandidate *GetDefaultTlsLibraryCandidates(ULONG *count)
{
    *count = sizeof(kDefaultCandidates) / sizeof(kDefaultCandidates[0]);
    return kDefaultCandidates;
}

void QvSetTlsLibraryCandidates(const TlsLibraryCandidate *candidates, ULONG count)
{
    if (candidates == nullptr) {
        g_Candidates = kDefaultCandidates;
        g_CandidateCount = sizeof(kDefaultCandidates) / sizeof(kDefaultCandidates[0]);
    } else {
        g_Candidates = candidates;
        g_CandidateCount = count;
    }
}

void QvSetFipsSwitchPath(const char *path) { g_FipsSwitchPath = path != nullptr ? path : kDefaultFipsSwitchPath; }

void QvSetTlsLibraryLoader(const TlsLibraryLoader *loader) { g_Loader = loader != nullptr ? loader : &kSystemLoader; }
