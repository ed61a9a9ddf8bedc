// HashContext: a plain record forwarding init, update and final to the digest
// entry points of the run-time bound crypto library. No state of its own, no
// lock, no allocation but the digest it hands out; nothing here logs data.

#include "files/hash_context.h"

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/state/tls_library.h"

namespace {

struct EntryPoints {
    int (*Init)(void *state);
    int (*Update)(void *state, const void *data, size_t length);
    int (*Final)(unsigned char *digest, void *state);
};

bool IsKnownAlgorithm(ULONG id) { return id >= HASH_ALGORITHM_MD5 && id <= HASH_ALGORITHM_SHA256; }

ULONG DigestSizeOf(ULONG id)
{
    switch (id) {
    case HASH_ALGORITHM_MD5:
        return MD5_DIGEST_SIZE;
    case HASH_ALGORITHM_SHA1:
        return SHA1_DIGEST_SIZE;
    default:
        return SHA256_DIGEST_SIZE;
    }
}

// The algorithm's entry points; null members where the library did not bind
// them (MD5 in FIPS mode, everything before the library is loaded).
EntryPoints EntriesOf(ULONG id)
{
    const TlsFunctions &f = g_TlsFunctions;
    switch (id) {
    case HASH_ALGORITHM_MD5:
        return {f.MD5_Init, f.MD5_Update, f.MD5_Final};
    case HASH_ALGORITHM_SHA1:
        return {f.SHA1_Init, f.SHA1_Update, f.SHA1_Final};
    default:
        return {f.SHA256_Init, f.SHA256_Update, f.SHA256_Final};
    }
}

NTSTATUS FromLibrary(int result) { return result == 1 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES; }

void TraceUnavailable(ULONG id)
{
    if (id == HASH_ALGORITHM_MD5 && IsTlsLibraryFipsMode()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MD5 is unavailable in FIPS mode");
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash alg %u is unavailable: the crypto library is not loaded", id);
    }
}

// The operations below, as the runtime's hash services.
class FileHashServices final : public IHashServices {
public:
    NTSTATUS InitHashContext(HashContext *context, ULONG algorithmId) override
    {
        return ::InitHashContext(context, algorithmId);
    }
    NTSTATUS UpdateHashContext(HashContext *context, const SIZED_BUFFER *input) override
    {
        return ::UpdateHashContext(context, input);
    }
    NTSTATUS FinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest) override
    {
        return ::FinalizeHashContext(context, digest);
    }
    NTSTATUS FinalizeHashContextInto(HashContext *context, PUCHAR output, UCHAR size) override
    {
        return ::FinalizeHashContextInto(context, output, size);
    }
};

FileHashServices g_FileHashServices;

} // namespace

NTSTATUS SelectAlgorithm(HashContext *context, ULONG algorithmId)
{
    if (!IsKnownAlgorithm(algorithmId)) {
        return STATUS_UNSUCCESSFUL;
    }
    context->m_AlgorithmId = algorithmId;
    context->m_DigestSize = DigestSizeOf(algorithmId);
    return STATUS_SUCCESS;
}

NTSTATUS InitializeHash(HashContext *context)
{
    if (!IsKnownAlgorithm(context->m_AlgorithmId)) {
        return STATUS_UNSUCCESSFUL;
    }
    EntryPoints e = EntriesOf(context->m_AlgorithmId);
    if (e.Init == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return FromLibrary(e.Init(context->m_State));
}

NTSTATUS UpdateHash(HashContext *context, const SIZED_BUFFER *input)
{
    if (!IsKnownAlgorithm(context->m_AlgorithmId)) {
        return STATUS_UNSUCCESSFUL;
    }
    EntryPoints e = EntriesOf(context->m_AlgorithmId);
    if (e.Update == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return FromLibrary(e.Update(context->m_State, input->Data, input->Size));
}

NTSTATUS FinishHash(HashContext *context, const SIZED_BUFFER *output)
{
    if (!IsKnownAlgorithm(context->m_AlgorithmId)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (output->Size < context->m_DigestSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    EntryPoints e = EntriesOf(context->m_AlgorithmId);
    if (e.Final == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return FromLibrary(e.Final(output->Data, context->m_State));
}

NTSTATUS InitHashContext(HashContext *context, ULONG algorithmId)
{
    bool selectedNow = false;
    if (context->m_AlgorithmId == HASH_ALGORITHM_NONE) {
        NTSTATUS status = SelectAlgorithm(context, algorithmId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SelectAlgorithm failed: %!STATUS!", status);
            return status;
        }
        selectedNow = true;
    }
    NTSTATUS status = InitializeHash(context);
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_NOT_SUPPORTED) {
            TraceUnavailable(context->m_AlgorithmId);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeHash failed: %!STATUS!", status);
        if (selectedNow) {
            ResetHashContext(context);
        }
    }
    return status;
}

NTSTATUS UpdateHashContext(HashContext *context, const SIZED_BUFFER *input)
{
    NTSTATUS status = UpdateHash(context, input);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateHash failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest)
{
    *digest = nullptr;
    ULONG size = context->m_DigestSize;
    PSIZED_BUFFER blob = AllocateSizedBuffer(size, NonPagedPool);
    if (blob == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Memory allocation failed: %lu", static_cast<unsigned long>(size));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = FinishHash(context, blob);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(blob, QV_TAG_INLINE_SIZED);
        QV_TRACE(TRACE_LEVEL_ERROR, "FinishHash failed: %!STATUS!", status);
        return status;
    }
    *digest = blob;
    return STATUS_SUCCESS;
}

NTSTATUS UpdateAndFinalizeHashContext(HashContext *context, const SIZED_BUFFER *input, PSIZED_BUFFER *digest)
{
    *digest = nullptr;
    NTSTATUS status = UpdateHashContext(context, input);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = FinalizeHashContext(context, digest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Finalize failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FinalizeHashContextInto(HashContext *context, PUCHAR output, UCHAR size)
{
    if (size < context->m_DigestSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Digest buffer too small: %u bytes for %u", static_cast<ULONG>(size),
                 context->m_DigestSize);
        return STATUS_BUFFER_TOO_SMALL;
    }
    SIZED_BUFFER out{size, output};
    NTSTATUS status = FinishHash(context, &out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FinishHash failed: %!STATUS!", status);
    }
    return status;
}

void ResetHashContext(HashContext *context)
{
    context->m_AlgorithmId = HASH_ALGORITHM_NONE;
    context->m_DigestSize = 0;
}

IHashServices *GetFileHashServices() { return &g_FileHashServices; }
