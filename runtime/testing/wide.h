#pragma once
// Test text as counted UTF-16 strings: Wide keeps the characters and a
// UNICODE_STRING over them (no terminator counted); Narrow turns ASCII back.

#include <string>

#include "runtime/base/types.h"

namespace qv::testing {

struct Wide {
    explicit Wide(std::u16string text) : Text(std::move(text))
    {
        String = {static_cast<USHORT>(Text.size() * 2), static_cast<USHORT>(Text.size() * 2), Text.data()};
    }
    explicit Wide(const std::string &text) : Wide(std::u16string(text.begin(), text.end())) {}
    Wide(const Wide &) = delete;
    Wide &operator=(const Wide &) = delete;

    std::u16string Text;
    UNICODE_STRING String;
};

inline std::string Narrow(const UNICODE_STRING &s) { return std::string(s.Buffer, s.Buffer + s.Length / 2); }

} // namespace qv::testing
