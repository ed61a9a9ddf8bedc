#pragma once
// Test equipment of the searches: files of a temporary tree and automata
// compiled from regular expressions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inventory/interpreter/path_utils.h"
#include "sim/content/dfa_source.h"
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
                          qvsim::RegexAlphabet alphabet = qvsim::RegexAlphabet::Utf16Units,
                          qvsim::RegexDirection direction = qvsim::RegexDirection::Auto)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    options.Direction = direction;
    options.AnyMatch = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    ByteVector out = MakeByteVector();
    out.assign(blob.begin(), blob.end());
    return out;
}

// A bytes automaton with one capture that finds a literal of distinct
// bytes; the capture runs from the literal's second byte to its end (the
// engine records an offset after the byte it consumes).
inline ByteVector CaptureLiteral(const std::string &literal, bool utf16 = false)
{
    const size_t n = literal.size();
    qvsim::DfaSource s;
    s.Kind = qvsim::DfaSourceKind::Automaton;
    s.Version = 6;
    s.Flags = utf16 ? 0 : 0x0080;
    s.CaptureCount = 1;
    s.CaptureSetCount = 1;
    s.Ranges.push_back({0, 256, 0});
    s.ReplacementMap.assign(256, 0);
    for (size_t i = 0; i < n; ++i) {
        s.ReplacementMap[static_cast<uint8_t>(literal[i])] = static_cast<uint8_t>(i + 1);
    }
    // Edge lists by state; targets hold state numbers until laid out.
    std::vector<std::vector<qvsim::DfaSourceEdge>> lists(n + 1);
    for (size_t i = 0; i < n; ++i) {
        lists[i].push_back({0x08, 1, 0}); // first byte: list 0 (start, to state 1)
        if (i >= 1) {
            if (i + 1 == n) {
                lists[i].push_back({0x08, static_cast<uint8_t>(i + 1), 2}); // list 2 (end, to state n)
            } else {
                lists[i].push_back({0, static_cast<uint8_t>(i + 1), static_cast<uint16_t>(i + 1)});
            }
        }
        lists[i].push_back({0x04 | 0x01, 0, 0});
    }
    lists[n].push_back({0x02, 0, 1});
    lists[n].push_back({0x04 | 0x01, 0, static_cast<uint16_t>(n)});
    std::vector<uint16_t> first(n + 1);
    uint16_t words = 0;
    for (size_t i = 0; i <= n; ++i) {
        first[i] = words;
        words = static_cast<uint16_t>(words + lists[i].size());
    }
    for (auto &list : lists) {
        for (auto &e : list) {
            if ((e.Flags & 0x0A) == 0) {
                e.Target = first[e.Target];
            }
        }
    }
    auto end = [](uint16_t word) {
        return qvsim::DfaSourceInstruction{3, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0}};
    };
    s.Instructions = {{1, {0, 1, 0}}, end(first[1]), {2, {0, 1, 0}}, end(first[n])};
    s.States = lists;
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfa(s, &blob, &error)) << error;
    ByteVector out = MakeByteVector();
    out.assign(blob.begin(), blob.end());
    return out;
}

inline std::string Hex(const ByteVector &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (UCHAR b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline VciWString W(const std::string &text)
{
    std::optional<VciWString> wide = Utf8ToWide(text.data(), text.size());
    return wide ? *wide : VciWString();
}

inline std::string N(const VciWString &text) { return WideToUtf8(text).value_or("?"); }

} // namespace VCI::testing
