#pragma once
// The cloud link's settings values in memory, with switches that make reads
// or writes fail the way a broken settings store does.

#include <cstring>
#include <map>
#include <mutex>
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

// The same values behind a lock, for tests that read them while the link's
// threads run.
class LockedLinkSettings final : public ICloudLinkSettings {
public:
    NTSTATUS Read(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Values.Read(name, buffer, length);
    }
    NTSTATUS Write(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Values.Write(name, data, length);
    }
    NTSTATUS Delete(PCUNICODE_STRING name) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Values.Delete(name);
    }
    // A value of up to 64 bytes, empty when absent.
    std::vector<UCHAR> Get(PCUNICODE_STRING name)
    {
        std::vector<UCHAR> value(64);
        ULONG length = static_cast<ULONG>(value.size());
        if (!NT_SUCCESS(Read(name, value.data(), &length))) {
            return {};
        }
        value.resize(length);
        return value;
    }

private:
    std::mutex m_Mutex;
    MemoryLinkSettings m_Values;
};

} // namespace qv::testing
