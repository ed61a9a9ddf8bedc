#pragma once
// A configuration written inline in a test, compiled and read the way the
// sensor reads a blob: copied into a pool block of the configuration tag and
// validated and fixed up there. Tests of events take their manifest from it:
//
//     CompiledConfiguration config(R"(
//         field 7 Count type 3 wire 0
//         event 0x31000001 Sample { Count }
//         ...
//     )");
//     ASSERT_TRUE(config.Ok()) << config.Error();
//     const EventInfoManifest *manifest = config.Manifest();

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_blob.h"
#include "core/confc/config_compiler.h"
#include "runtime/base/pool.h"

namespace qv::testing {

class CompiledConfiguration {
public:
    explicit CompiledConfiguration(std::string_view source)
    {
        std::vector<UCHAR> bytes;
        if (!NT_SUCCESS(QvCompileConfiguration(source, &bytes, &m_Error))) {
            return;
        }
        m_Blob = ExAllocatePoolWithTag(PagedPool, bytes.size(), QV_TAG_CONFIG);
        if (m_Blob == nullptr) {
            m_Error = "no memory for the blob";
            return;
        }
        memcpy(m_Blob, bytes.data(), bytes.size());
        m_Size = static_cast<ULONG>(bytes.size());
        const NTSTATUS status = ValidateAndFixupConfig(m_Blob, m_Size);
        if (!NT_SUCCESS(status)) {
            m_Error = "the compiled blob does not validate: status " + std::to_string(static_cast<ULONG>(status));
            ExFreePoolWithTag(m_Blob, QV_TAG_CONFIG);
            m_Blob = nullptr;
            m_Size = 0;
        }
    }
    ~CompiledConfiguration()
    {
        if (m_Blob != nullptr) {
            ExFreePoolWithTag(m_Blob, QV_TAG_CONFIG);
        }
    }
    CompiledConfiguration(const CompiledConfiguration &) = delete;
    CompiledConfiguration &operator=(const CompiledConfiguration &) = delete;

    bool Ok() const { return m_Blob != nullptr; }
    // "line N: ..." for a source error.
    const std::string &Error() const { return m_Error; }
    const SubConfig *Sub() const { return m_Blob != nullptr ? GetSubConfig(m_Blob) : nullptr; }
    const EventInfoManifest *Manifest() const
    {
        const SubConfig *sub = Sub();
        return sub != nullptr ? &sub->Manifest : nullptr;
    }
    // The last receiver of the class, null when none.
    const ComponentEntry *Receiver(ULONG64 classId) const
    {
        const SubConfig *sub = Sub();
        const ComponentEntry *entry = nullptr;
        for (USHORT i = 0; sub != nullptr && i < sub->ReceiverCount; ++i) {
            if (sub->Receivers[i].ClassId == classId) {
                entry = &sub->Receivers[i];
            }
        }
        return entry;
    }
    const void *Blob() const { return m_Blob; }
    ULONG Size() const { return m_Size; }

private:
    void *m_Blob = nullptr;
    ULONG m_Size = 0;
    std::string m_Error;
};

// The field, common and event lines of a configuration source (ConfigZero's,
// say): a test adds its own module, receivers and routes to judge events of
// the product's real formats.
inline std::string ManifestLinesOf(const char *path)
{
    std::ifstream in(path);
    std::string text;
    std::string line;
    bool inEvent = false;
    while (std::getline(in, line)) {
        if (line.rfind("field ", 0) == 0 || line.rfind("common ", 0) == 0) {
            text += line + "\n";
        } else if (line.rfind("event ", 0) == 0 || inEvent) {
            text += line + "\n";
            inEvent = line.find('}') == std::string::npos;
        }
    }
    return text;
}

} // namespace qv::testing
