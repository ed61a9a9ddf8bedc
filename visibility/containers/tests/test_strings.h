#pragma once
// UTF-16 record strings as std::string for the checks (ASCII content).

#include <string>

#include "runtime/base/ntstatus.h"

inline std::string Narrow(const UNICODE_STRING &s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) {
        out.push_back(static_cast<char>(s.Buffer[i]));
    }
    return out;
}
