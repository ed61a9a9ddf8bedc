#pragma once
// Hash services with real MD5, SHA-1 and SHA-256 digests from libcrypto,
// linked directly (the product binds the library at run time; a test may
// link it). The context record holds the library's own digest state, as the
// product's does. One algorithm can be made to refuse its initialisation, to
// reach the callers' failure paths.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED // the one-shot MD5/SHA state records fit HashContext
#endif
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <atomic>

#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"

namespace qv::testing {

static_assert(sizeof(MD5_CTX) <= sizeof(HashContext::m_State));
static_assert(sizeof(SHA_CTX) <= sizeof(HashContext::m_State));
static_assert(sizeof(SHA256_CTX) <= sizeof(HashContext::m_State));

class FakeHashServices final : public IHashServices {
public:
    NTSTATUS InitHashContext(HashContext *context, ULONG algorithmId) override
    {
        m_Inits.fetch_add(1, std::memory_order_relaxed);
        bool selectedNow = false;
        if (context->m_AlgorithmId == HASH_ALGORITHM_NONE) {
            const ULONG size = DigestSize(algorithmId);
            if (size == 0) {
                return STATUS_UNSUCCESSFUL;
            }
            context->m_AlgorithmId = algorithmId;
            context->m_DigestSize = size;
            selectedNow = true;
        }
        if (context->m_AlgorithmId == m_RefusedAlgorithm.load(std::memory_order_relaxed)) {
            if (selectedNow) {
                context->m_AlgorithmId = HASH_ALGORITHM_NONE;
                context->m_DigestSize = 0;
            }
            return m_RefusedStatus.load(std::memory_order_relaxed);
        }
        int ok = 0;
        switch (context->m_AlgorithmId) {
        case HASH_ALGORITHM_MD5: ok = MD5_Init(State<MD5_CTX>(context)); break;
        case HASH_ALGORITHM_SHA1: ok = SHA1_Init(State<SHA_CTX>(context)); break;
        case HASH_ALGORITHM_SHA256: ok = SHA256_Init(State<SHA256_CTX>(context)); break;
        default: return STATUS_UNSUCCESSFUL;
        }
        return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    NTSTATUS UpdateHashContext(HashContext *context, const SIZED_BUFFER *input) override
    {
        m_Updates.fetch_add(1, std::memory_order_relaxed);
        int ok = 0;
        switch (context->m_AlgorithmId) {
        case HASH_ALGORITHM_MD5: ok = MD5_Update(State<MD5_CTX>(context), input->Data, input->Size); break;
        case HASH_ALGORITHM_SHA1: ok = SHA1_Update(State<SHA_CTX>(context), input->Data, input->Size); break;
        case HASH_ALGORITHM_SHA256: ok = SHA256_Update(State<SHA256_CTX>(context), input->Data, input->Size); break;
        default: return STATUS_UNSUCCESSFUL;
        }
        return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    // *digest becomes a new blob (tag 34) that the caller frees; null on failure.
    NTSTATUS FinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest) override
    {
        m_Finals.fetch_add(1, std::memory_order_relaxed);
        *digest = nullptr;
        if (DigestSize(context->m_AlgorithmId) == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        PSIZED_BUFFER blob = AllocateSizedBuffer(context->m_DigestSize, NonPagedPool);
        if (blob == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        int ok = 0;
        switch (context->m_AlgorithmId) {
        case HASH_ALGORITHM_MD5: ok = MD5_Final(blob->Data, State<MD5_CTX>(context)); break;
        case HASH_ALGORITHM_SHA1: ok = SHA1_Final(blob->Data, State<SHA_CTX>(context)); break;
        default: ok = SHA256_Final(blob->Data, State<SHA256_CTX>(context)); break;
        }
        if (ok != 1) {
            ExFreePoolWithTag(blob, QV_TAG_INLINE_SIZED);
            return STATUS_UNSUCCESSFUL;
        }
        *digest = blob;
        return STATUS_SUCCESS;
    }

    // InitHashContext of this algorithm answers status (HASH_ALGORITHM_NONE: none).
    void RefuseAlgorithm(ULONG algorithmId, NTSTATUS status)
    {
        m_RefusedStatus.store(status, std::memory_order_relaxed);
        m_RefusedAlgorithm.store(algorithmId, std::memory_order_relaxed);
    }

    ULONG Inits() const { return m_Inits.load(); }
    ULONG Updates() const { return m_Updates.load(); }
    ULONG Finals() const { return m_Finals.load(); }

private:
    static ULONG DigestSize(ULONG algorithmId)
    {
        switch (algorithmId) {
        case HASH_ALGORITHM_MD5: return MD5_DIGEST_SIZE;
        case HASH_ALGORITHM_SHA1: return SHA1_DIGEST_SIZE;
        case HASH_ALGORITHM_SHA256: return SHA256_DIGEST_SIZE;
        default: return 0;
        }
    }
    template <typename T>
    static T *State(HashContext *context)
    {
        return reinterpret_cast<T *>(context->m_State);
    }

    std::atomic<ULONG> m_RefusedAlgorithm{HASH_ALGORITHM_NONE};
    std::atomic<NTSTATUS> m_RefusedStatus{STATUS_SUCCESS};
    std::atomic<ULONG> m_Inits{0};
    std::atomic<ULONG> m_Updates{0};
    std::atomic<ULONG> m_Finals{0};
};

} // namespace qv::testing
