#pragma once
// Compiles a readable list of path patterns into a version-6 DFA blob that
// accepts a whole input exactly when some pattern matches all of it. Used at
// build time for the built-in filters and by tests as a reference.
//
// One pattern per line; '#' starts a comment line; blank lines are skipped.
// A line "nocase <pattern>" matches ASCII letters without regard to case.
// In a pattern: "**" matches any bytes, '/' included; '*' any bytes except
// '/'; '?' one byte except '/'; '\' takes the next byte literally; every
// other byte matches itself.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/types.h"

namespace qv::dfa {

struct PatternDfa {
    // Row s (1-based; row 0 is the dead state) holds the 256 next states.
    std::vector<std::vector<ULONG>> Next;
    std::vector<bool> Accepting;
};

// The minimal DFA of the pattern list; false with a message on a bad line.
bool BuildPatternDfa(std::string_view text, PatternDfa *dfa, std::string *error);

enum class ByteClasses {
    // Bytes that behave alike in every state share one class.
    Merged,
    // Only upper-case letters are mapped, onto lower case, through class
    // data; every other byte is its own class (fails when some upper-case
    // letter behaves unlike its lower-case one).
    FoldCase,
};

// The blob of a DFA: header, byte-class ranges, class data, one instruction
// run per state. False when the states need more than 16-bit instruction
// targets.
bool EncodeDfaBlob(const PatternDfa &dfa, ByteClasses classes, std::vector<UCHAR> *blob, std::string *error);

} // namespace qv::dfa
