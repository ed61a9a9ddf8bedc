#pragma once
// What the enhancer tests share besides their world: the text of fields
// and wide views of literals.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "detect/enhancers/event_enhancer.h"
#include "detect/enhancers/testing/enhancer_world.h"

namespace qv::testing {

inline std::u16string TextOf(const void *field)
{
    if (field == nullptr) {
        return u"<absent>";
    }
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

inline std::u16string LargeTextOf(const void *field)
{
    if (field == nullptr) {
        return u"<absent>";
    }
    const auto *text = static_cast<const SIZED_WIDE_BUFFER *>(field);
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

inline std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// A view of text that must outlive the string (literals do).
inline UNICODE_STRING Wide(std::u16string_view text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

} // namespace qv::testing
