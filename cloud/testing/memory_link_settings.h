#pragma once
// The cloud link's settings values in memory, with switches that make reads
// or writes fail the way a broken settings store does.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cloud/link/link_settings.h"

namespace qv::testing {

class MemoryLinkSettings final : public ICloudLinkSettings {
public:
    NTSTATUS Read(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        if (m_ReadFailure != STATUS_SUCCESS) {
            return m_ReadFailure;
        }
        auto found = m_Values.find(Key(name));
        if (found == m_Values.end()) {
            return STATUS_NOT_FOUND;
        }
        const ULONG size = static_cast<ULONG>(found->second.size());
        const ULONG copied = size < *length ? size : *length;
        if (copied != 0) {
            memcpy(buffer, found->second.data(), copied);
        }
        const NTSTATUS status = size > *length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        *length = size;
        return status;
    }
    NTSTATUS Write(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        if (m_WriteFailure != STATUS_SUCCESS) {
            return m_WriteFailure;
        }
        const auto *bytes = static_cast<const UCHAR *>(data);
        m_Values[Key(name)] = std::vector<UCHAR>(bytes, bytes + length);
        return STATUS_SUCCESS;
    }
    NTSTATUS Delete(PCUNICODE_STRING name) override
    {
        if (m_WriteFailure != STATUS_SUCCESS) {
            return m_WriteFailure;
        }
        return m_Values.erase(Key(name)) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }

    void FailReads(NTSTATUS status) { m_ReadFailure = status; }
    void FailWrites(NTSTATUS status) { m_WriteFailure = status; }
    void Clear() { m_Values.clear(); }

private:
    static std::u16string Key(PCUNICODE_STRING name)
    {
        return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
    }

    std::map<std::u16string, std::vector<UCHAR>> m_Values;
    NTSTATUS m_ReadFailure = STATUS_SUCCESS;
    NTSTATUS m_WriteFailure = STATUS_SUCCESS;
};

} // namespace qv::testing
