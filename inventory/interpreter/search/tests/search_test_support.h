#pragma once
// Test equipment of the searches: files of a temporary tree and automata
// compiled from regular expressions.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inventory/interpreter/search/path_utils.h"
#include "sim/content/regex_compiler.h"

namespace VCI::testing {

inline void WriteFile(const std::filesystem::path &path, const std::string &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline void Link(const std::string &target, const std::filesystem::path &at)
{
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

inline ByteVector Pattern(const std::vector<std::string> &patterns,
                          qvsim::RegexAlphabet alphabet = qvsim::RegexAlphabet::Utf16Units)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    options.AnyMatch = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    ByteVector out = MakeByteVector();
    out.assign(blob.begin(), blob.end());
    return out;
}

inline VciWString W(const std::string &text)
{
    std::optional<VciWString> wide = Utf8ToWide(text.data(), text.size());
    return wide ? *wide : VciWString();
}

inline std::string N(const VciWString &text) { return WideToUtf8(text).value_or("?"); }

} // namespace VCI::testing
