#pragma once
// UNICODE_STRING views of UTF-16 text for the flow components' names and
// paths: no copy, so the text must outlive the view. A literal gets the
// pointer overload (a temporary std::u16string would be gone before use).

#include <string>

#include "runtime/base/types.h"

inline UNICODE_STRING FlowTextView(const char16_t *text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text));
    string.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    return string;
}

inline UNICODE_STRING FlowTextView(const std::u16string &text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.c_str()));
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    return string;
}
