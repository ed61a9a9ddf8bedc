#pragma once
// Descriptor-relative file work of the package manager: listing a
// directory, removing a tree without following links and without leaving
// the directory it starts in, and UTF-8/UTF-16 conversions of names.

#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"

// A UTF-16 copy of UTF-8 text as a counted string.
class WideText {
public:
    explicit WideText(const char *text);
    explicit WideText(const std::string &text) : WideText(text.c_str()) {}
    WideText(const WideText &) = delete;
    WideText &operator=(const WideText &) = delete;
    PCUNICODE_STRING Get() const { return &m_String; }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String{};
};

// UTF-8 of a counted string; false when it cannot be converted.
bool PackageUtf8(PCUNICODE_STRING text, std::string *out);

// The names of a directory's entries, without "." and "..".
std::vector<std::string> ListDirectoryAt(int directory);

// Removes the entry `name` of the directory and, for a directory, all it
// holds; links are removed, never followed.
NTSTATUS RemoveTreeAt(int directory, const char *name);
