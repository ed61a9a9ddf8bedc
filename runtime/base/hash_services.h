#pragma once
// The digest services the runtime uses without depending on the file
// subsystem: the hash-context record and the interface of its operations,
// which the file subsystem implements and start-up installs with
// QvInstallHashServices.

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"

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
    // Finishes straight into the caller's bytes; 0xC0000023 when size is below
    // the digest size (the context is then left as it was). By default through
    // a digest blob; an implementation may finish in place.
    virtual NTSTATUS FinalizeHashContextInto(HashContext *context, PUCHAR output, UCHAR size)
    {
        if (size < context->m_DigestSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Digest buffer too small: %u bytes for %u", static_cast<ULONG>(size),
                     context->m_DigestSize);
            return STATUS_BUFFER_TOO_SMALL;
        }
        PSIZED_BUFFER digest = nullptr;
        NTSTATUS status = FinalizeHashContext(context, &digest);
        if (NT_SUCCESS(status) && digest != nullptr) {
            memcpy(output, digest->Data, digest->Size < size ? digest->Size : size);
        }
        if (digest != nullptr) {
            ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        }
        return status;
    }

protected:
    ~IHashServices() = default;
};

// Shorthands over the installed services that answer 0xC00000BB when none is.
inline NTSTATUS QvInitHashContext(HashContext *context, ULONG algorithmId)
{
    IHashServices *services = QvHashServices();
    return services != nullptr ? services->InitHashContext(context, algorithmId) : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS QvUpdateHashContext(HashContext *context, const SIZED_BUFFER *input)
{
    IHashServices *services = QvHashServices();
    return services != nullptr ? services->UpdateHashContext(context, input) : STATUS_NOT_SUPPORTED;
}

// *digest becomes a new blob (tag 34) that the caller frees; null on failure.
inline NTSTATUS QvFinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest)
{
    *digest = nullptr;
    IHashServices *services = QvHashServices();
    return services != nullptr ? services->FinalizeHashContext(context, digest) : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS QvUpdateAndFinalizeHashContext(HashContext *context, const SIZED_BUFFER *input, PSIZED_BUFFER *digest)
{
    *digest = nullptr;
    NTSTATUS status = QvUpdateHashContext(context, input);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvFinalizeHashContext(context, digest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Finalize failed: %!STATUS!", status);
    }
    return status;
}

inline NTSTATUS QvFinalizeHashContextInto(HashContext *context, PUCHAR output, UCHAR size)
{
    IHashServices *services = QvHashServices();
    return services != nullptr ? services->FinalizeHashContextInto(context, output, size) : STATUS_NOT_SUPPORTED;
}

// Forgets the algorithm; the next QvInitHashContext selects one again.
inline void QvResetHashContext(HashContext *context)
{
    context->m_AlgorithmId = HASH_ALGORITHM_NONE;
    context->m_DigestSize = 0;
}
