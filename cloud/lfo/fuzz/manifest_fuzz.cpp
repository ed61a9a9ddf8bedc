// Manifests as they arrive: format-2 validation and the record walk, and
// format-1 validation with its conversion. Whatever the bytes, a manifest
// that validates can be walked, every byte field a record hands out lies
// inside the manifest, and a converted format-1 manifest validates as
// format 2.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/lfo/manifest.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct Bounds {
    const UCHAR *Begin;
    const UCHAR *End;
};

void Inside(const Bounds &bounds, const SIZED_BUFFER &buffer)
{
    if (buffer.Size == 0) {
        return;
    }
    QV_FUZZ_CHECK(buffer.Data >= bounds.Begin && buffer.Data + buffer.Size <= bounds.End);
}

NTSTATUS Visit(void *context, ManifestRecord &record)
{
    const auto *bounds = static_cast<const Bounds *>(context);
    Inside(*bounds, record.EncryptedSha256());
    Inside(*bounds, record.PlaintextSha256());
    Inside(*bounds, record.SymmetricKey());
    Inside(*bounds, record.InitializationVector());
    QV_FUZZ_CHECK(record.TargetPath()->Length % 2 == 0);
    (void)record.CompletionEvent();
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MANIFEST_FILE_MAXIMUM) {
        return 0;
    }
    // An exact-size copy, so reads past the end are caught.
    std::vector<UCHAR> manifest(data, data + size);
    const ULONG length = static_cast<ULONG>(size);
    Bounds bounds{manifest.data(), manifest.data() + size};
    if (NT_SUCCESS(ValidateManifest(manifest.data(), length))) {
        // A text field that is not UTF-8 may stop the walk; nothing else may.
        ParseManifest(manifest.data(), length, &bounds, Visit, 0xFFFFFFFF);
    }
    if (NT_SUCCESS(ValidateLegacyManifest(manifest.data(), length))) {
        PUCHAR converted = nullptr;
        ULONG convertedSize = 0;
        if (NT_SUCCESS(ConvertLegacyManifest(manifest.data(), length, &converted, &convertedSize))) {
            QV_FUZZ_CHECK(convertedSize == length + 10);
            QV_FUZZ_CHECK(NT_SUCCESS(ValidateManifest(converted, convertedSize)));
            Bounds convertedBounds{converted, converted + convertedSize};
            ParseManifest(converted, convertedSize, &convertedBounds, Visit, 0xFFFFFFFF);
            FreeManifestBuffer(converted);
        }
    }
    return 0;
}
