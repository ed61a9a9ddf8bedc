#pragma once
// The digest services the runtime uses without depending on the file
// subsystem: the hash-context record and the interface of its operations,
// which the file subsystem implements and start-up installs with
// QvInstallHashServices.

#include "runtime/base/ntstatus.h"
#include "runtime/base/services.h"

// Algorithm ids.
inline constexpr ULONG HASH_ALGORITHM_NONE = 0;
inline constexpr ULONG HASH_ALGORITHM_MD5 = 1;
inline constexpr ULONG HASH_ALGORITHM_SHA1 = 2;
inline constexpr ULONG HASH_ALGORITHM_SHA256 = 3;

inline constexpr ULONG MD5_DIGEST_SIZE = 16;
inline constexpr ULONG SHA1_DIGEST_SIZE = 20;
inline constexpr ULONG SHA256_DIGEST_SIZE = 32;

// One digest in progress. A user creates it zeroed; the state is the crypto
// library's MD5, SHA-1 or SHA-256 record (the largest, SHA-256's, is 112 bytes).
struct HashContext {
    ULONG m_AlgorithmId; // 0 until the first InitHashContext
    ULONG m_DigestSize;  // 0, 16, 20 or 32
    alignas(8) UCHAR m_State[112];

    static NTSTATUS GetDigestSize(const HashContext *context, ULONG *digestSize)
    {
        *digestSize = context->m_DigestSize;
        return STATUS_SUCCESS;
    }
};
static_assert(sizeof(HashContext) == 120);

// The operations, as the file subsystem implements them. A digest blob is one
// pool block (tag 34) holding a SIZED_BUFFER and its bytes; its receiver frees
// it with that tag.
class IHashServices {
public:
    virtual NTSTATUS InitHashContext(HashContext *context, ULONG algorithmId) = 0;
    virtual NTSTATUS UpdateHashContext(HashContext *context, const SIZED_BUFFER *input) = 0;
    virtual NTSTATUS FinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest) = 0;

protected:
    ~IHashServices() = default;
};
