#pragma once
// Run-time binding of OpenSSL: libssl is opened by file name, newest interface
// first, and the entry points the sensor uses land in one process-wide table.

#include <cstddef>
#include <cstdint>

#include "runtime/base/ntstatus.h"

// OpenSSL's types stay opaque; the tags match OpenSSL's own so that its
// headers can be included beside this one.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct engine_st ENGINE;
typedef struct stack_st OPENSSL_STACK;
typedef struct ossl_init_settings_st OPENSSL_INIT_SETTINGS;
struct stack_st_X509;
struct CRYPTO_dynlock_value;

// Interface versions of the candidate libraries.
inline constexpr ULONG TLS_VERSION_1_0 = 0x10000;
inline constexpr ULONG TLS_VERSION_1_0_2 = 0x10002;
inline constexpr ULONG TLS_VERSION_1_1 = 0x10100;
inline constexpr ULONG TLS_VERSION_3 = 0x30000;

// Interface classes: 1.1 and later replaced the locking callbacks and renamed
// the stack and method functions; 3 renamed the peer-certificate getter.
inline constexpr bool IsTlsVersion11OrLater(ULONG version) { return version > 0x100FF; }
inline constexpr bool IsTlsVersion3OrLater(ULONG version) { return version > 0x2FFFF; }

// The control commands behind the two shims, and read-ahead's.
inline constexpr int TLS_CTRL_OPTIONS = 32;
inline constexpr int TLS_CTRL_SET_READ_AHEAD = 41;
inline constexpr int TLS_CTRL_SET_TLSEXT_HOSTNAME = 55;
inline constexpr long TLS_TLSEXT_NAMETYPE_HOST_NAME = 0;

// One pointer per bound entry point. Where older libraries publish an entry
// under another name, the member carries the newer name and is bound to the
// older one (sk_num, sk_value, SSLv23_client_method, SSL_get_peer_certificate).
// MD5 stays null on a host in FIPS mode.
struct TlsFunctions {
    // 1.0 only
    int (*CRYPTO_num_locks)();
    void (*CRYPTO_set_dynlock_create_callback)(CRYPTO_dynlock_value *(*create)(const char *file, int line));
    void (*CRYPTO_set_dynlock_destroy_callback)(void (*destroy)(CRYPTO_dynlock_value *lock, const char *file,
                                                                int line));
    void (*CRYPTO_set_dynlock_lock_callback)(void (*lock)(int mode, CRYPTO_dynlock_value *lock, const char *file,
                                                          int line));
    void (*CRYPTO_set_id_callback)(unsigned long (*id)());
    void (*CRYPTO_set_locking_callback)(void (*locking)(int mode, int type, const char *file, int line));
    void (*OPENSSL_add_all_algorithms_noconf)();
    void (*EVP_cleanup)();

    void (*EVP_PKEY_free)(EVP_PKEY *key);
    char *(*ERR_error_string)(unsigned long error, char *buffer);
    unsigned long (*ERR_get_error)();
    int (*EVP_EncodeBlock)(unsigned char *output, const unsigned char *input, int length);

    int (*MD5_Init)(void *state);
    int (*MD5_Update)(void *state, const void *data, size_t length);
    int (*MD5_Final)(unsigned char *digest, void *state);
    int (*SHA1_Init)(void *state);
    int (*SHA1_Update)(void *state, const void *data, size_t length);
    int (*SHA1_Final)(unsigned char *digest, void *state);
    int (*SHA256_Init)(void *state);
    int (*SHA256_Update)(void *state, const void *data, size_t length);
    int (*SHA256_Final)(unsigned char *digest, void *state);

    void (*X509_free)(X509 *certificate);
    EVP_PKEY *(*X509_get_pubkey)(X509 *certificate);
    int (*X509_verify)(X509 *certificate, EVP_PKEY *key);
    int (*i2d_X509)(X509 *certificate, unsigned char **output);
    // Whether a certificate names a host or an address (1.0.2 and later;
    // optional: null where the library lacks them).
    int (*X509_check_host)(X509 *certificate, const char *name, size_t length, unsigned int flags, char **peername);
    int (*X509_check_ip_asc)(X509 *certificate, const char *address, unsigned int flags);

    int (*OPENSSL_sk_num)(const OPENSSL_STACK *stack);
    void *(*OPENSSL_sk_value)(const OPENSSL_STACK *stack, int index);

    SSL_CTX *(*SSL_CTX_new)(const SSL_METHOD *method);
    void (*SSL_CTX_free)(SSL_CTX *context);
    int (*SSL_connect)(SSL *ssl);
    long (*SSL_ctrl)(SSL *ssl, int command, long larg, void *parg);
    void (*SSL_free)(SSL *ssl);
    int (*SSL_get_error)(const SSL *ssl, int result);
    int (*SSL_get_shutdown)(const SSL *ssl);

    // 1.1 and later
    int (*OPENSSL_init_ssl)(uint64_t options, const OPENSSL_INIT_SETTINGS *settings);
    void (*RAND_keep_random_devices_open)(int keep); // may be null: optional
    uint64_t (*SSL_CTX_set_options)(SSL_CTX *context, uint64_t options);
    // 1.0
    int (*SSL_library_init)();
    void (*SSL_load_error_strings)();
    long (*SSL_CTX_ctrl)(SSL_CTX *context, int command, long larg, void *parg);
    // Both: SSLv23_client_method before 1.1.
    const SSL_METHOD *(*TLS_client_method)();

    SSL *(*SSL_new)(SSL_CTX *context);
    int (*SSL_read)(SSL *ssl, void *buffer, int length);
    int (*SSL_set_fd)(SSL *ssl, int fd);
    int (*SSL_shutdown)(SSL *ssl);
    int (*SSL_write)(SSL *ssl, const void *buffer, int length);
    stack_st_X509 *(*SSL_get_peer_cert_chain)(const SSL *ssl);
    int (*RAND_bytes)(unsigned char *buffer, int length);
    EVP_CIPHER_CTX *(*EVP_CIPHER_CTX_new)();
    void (*EVP_CIPHER_CTX_free)(EVP_CIPHER_CTX *context);
    int (*EVP_EncryptInit_ex)(EVP_CIPHER_CTX *context, const EVP_CIPHER *cipher, ENGINE *engine,
                              const unsigned char *key, const unsigned char *iv);
    int (*EVP_EncryptUpdate)(EVP_CIPHER_CTX *context, unsigned char *output, int *outputLength,
                             const unsigned char *input, int inputLength);
    int (*EVP_EncryptFinal_ex)(EVP_CIPHER_CTX *context, unsigned char *output, int *outputLength);
    int (*EVP_DecryptInit_ex)(EVP_CIPHER_CTX *context, const EVP_CIPHER *cipher, ENGINE *engine,
                              const unsigned char *key, const unsigned char *iv);
    int (*EVP_DecryptUpdate)(EVP_CIPHER_CTX *context, unsigned char *output, int *outputLength,
                             const unsigned char *input, int inputLength);
    int (*EVP_DecryptFinal_ex)(EVP_CIPHER_CTX *context, unsigned char *output, int *outputLength);
    const EVP_CIPHER *(*EVP_aes_256_ctr)();

    // SSL_get_peer_certificate before 3.
    X509 *(*SSL_get1_peer_certificate)(const SSL *ssl);

    // The 1.1 form; 1.0's callbacks take no file and line and are called
    // through TlsMemFunctions10.
    int (*CRYPTO_set_mem_functions)(void *(*allocate)(size_t size, const char *file, int line),
                                    void *(*reallocate)(void *block, size_t size, const char *file, int line),
                                    void (*free)(void *block, const char *file, int line));

    // Shims over the version differences.
    uint64_t (*SetOptions)(SSL_CTX *context, uint64_t options);
    long (*SetHostName)(SSL *ssl, const char *name);
};

using TlsMemFunctions10 = int (*)(void *(*allocate)(size_t size), void *(*reallocate)(void *block, size_t size),
                                  void (*free)(void *block));

// The table: read-only for its users, filled by LoadTlsLibrary during
// start-up before any component thread exists.
extern const TlsFunctions &g_TlsFunctions;

// Opens the first candidate that loads and binds every entry point.
// 0xC0000001 when no candidate opens or a required symbol is missing (the
// handle is then kept for UnloadTlsLibrary).
NTSTATUS LoadTlsLibrary();
// Closes the library and clears the table.
void UnloadTlsLibrary();

// Interface version of the bound library; 0 while none is bound.
ULONG GetTlsLibraryVersion();
// Whether the last load found the kernel in FIPS mode (MD5 then stays unbound).
bool IsTlsLibraryFipsMode();

// ---- seams for tests -------------------------------------------------------

struct TlsLibraryCandidate {
    const char *FileName;
    ULONG Version;
};

// The built-in candidates, newest first.
const TlsLibraryCandidate *GetDefaultTlsLibraryCandidates(ULONG *count);

// The calls of the dynamic loader that LoadTlsLibrary and UnloadTlsLibrary make.
struct TlsLibraryLoader {
    void *(*Open)(const char *fileName, int flags);
    void *(*Symbol)(void *handle, const char *name);
    char *(*Error)();
    int (*Close)(void *handle);
};

// Each takes effect at the next load; null restores the built-in value. The
// arrays and strings must outlive the loads that use them.
void QvSetTlsLibraryCandidates(const TlsLibraryCandidate *candidates, ULONG count);
void QvSetFipsSwitchPath(const char *path);
void QvSetTlsLibraryLoader(const TlsLibraryLoader *loader);
