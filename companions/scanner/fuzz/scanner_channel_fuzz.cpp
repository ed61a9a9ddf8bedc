// Channel-1070 files as the channel manager hands them over, through the
// file parser, the metadata parser and the script list. A file either parses
// whole or leaves the parsed object without content; whatever parses copies
// to an equal object, and every script path stays below "scripts/".

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "companions/scanner/scanner_content.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/state/tls_library.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    if (!NT_SUCCESS(LoadTlsLibrary())) {
        abort();
    }
    QvInstallHashServices(GetFileHashServices());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    XvbChannelFile *file = XvbChannelFile::Create();
    const NTSTATUS status = file->Parse(data, size);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == file->m_Valid);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(file->m_ContentArchive.empty() && file->m_RawMetadata.empty());
    } else {
        QV_FUZZ_CHECK(file->m_ContentArchive.size() <= size && file->m_MetadataSignature.size() <= size);
        XvbChannelFile *copy = XvbChannelFile::Create();
        QV_FUZZ_CHECK(NT_SUCCESS(copy->CopyFrom(*file)));
        QV_FUZZ_CHECK(copy->m_RawMetadata == file->m_RawMetadata &&
                      copy->m_Metadata.m_ContentScriptsList == file->m_Metadata.m_ContentScriptsList);
        std::vector<std::string> scripts;
        if (NT_SUCCESS(BuildScriptList(copy, &scripts))) {
            for (const std::string &script : scripts) {
                QV_FUZZ_CHECK(script.rfind("scripts/", 0) == 0 && script.find("/../") == std::string::npos &&
                              script.find('\n') == std::string::npos);
            }
        }
        copy->Release();
    }
    file->Release();
    return 0;
}
