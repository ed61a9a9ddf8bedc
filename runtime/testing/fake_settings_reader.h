#pragma once
// A settings reader over an in-memory map of named values, answering as the
// store does: 0xC0000225 for a missing name, 0xC0000023 with the needed
// length when the caller's buffer is too small.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/settings_reader.h"

namespace qv::testing {

class FakeSettingsReader final : public ISettingsReader {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Values.find(std::u16string(name->Buffer, name->Length / sizeof(WCHAR)));
        if (it == m_Values.end()) {
            return STATUS_NOT_FOUND;
        }
        const ULONG size = static_cast<ULONG>(it->second.size());
        if (size > *length) {
            *length = size;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (size != 0) {
            memcpy(buffer, it->second.data(), size);
        }
        *length = size;
        return STATUS_SUCCESS;
    }

    void Set(std::u16string_view name, std::vector<UCHAR> value)
    {
        std::lock_guard lock(m_Mutex);
        m_Values[std::u16string(name)] = std::move(value);
    }
    // Text is stored without a terminator.
    void SetText(std::u16string_view name, std::string_view text)
    {
        Set(name, std::vector<UCHAR>(text.begin(), text.end()));
    }
    void Remove(std::u16string_view name)
    {
        std::lock_guard lock(m_Mutex);
        m_Values.erase(std::u16string(name));
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Values.clear();
    }

private:
    std::mutex m_Mutex;
    std::map<std::u16string, std::vector<UCHAR>> m_Values;
};

} // namespace qv::testing
