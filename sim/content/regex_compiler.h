#pragma once
// Test and stand-in equipment, never linked into the sensor: regular
// expressions (RE2's syntax and meaning, a subset) compiled to automaton
// blobs through the blob writer of dfa_source.h. Parse, Thompson NFA,
// subset construction over a partition of the alphabet into classes,
// Hopcroft minimisation, then the tables of one of the three alphabets.
//
// A blob decides whether a pattern occurs anywhere in the input (search,
// not whole-string match): `^` and `$` hold only at the ends of the input.
// An automaton may read the input from its end (the blob's backward scan):
// it is then the automaton of the reversed patterns over the reversed
// input, with the same verdict and match value.
// Several patterns make one automaton whose match value carries pattern k's
// bit k, or, past the state budget, a container of such automata whose
// masks are OR-ed (or whose first match decides), with gates if asked.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/content/dfa_source.h"

namespace qvsim {

enum class RegexAlphabet { Bytes, Utf16Units, CodePoints };

// The engine numbers states in 16 bits and 0xFFFF is "no state".
inline constexpr uint32_t RegexMaxStates = 65535;
inline constexpr uint32_t RegexMaxBlobSize = 0x500000;

struct RegexUnitRange {
    uint32_t Low = 0;  // first unit
    uint32_t High = 0; // last unit, inclusive
    uint8_t Class = 0;
};

// An automaton in plain form: state 0 starts, Next[s][c] is the state after
// class c (-1: the automaton dies), Output[s] the match value when the
// input ends in s (0: no match).
struct RegexDfa {
    RegexAlphabet Alphabet = RegexAlphabet::Bytes;
    // Reads the units from the last to the first (blob flag 0x0001).
    bool Backward = false;
    uint32_t ClassCount = 0;
    std::vector<RegexUnitRange> Ranges; // every unit of the alphabet, in order
    std::vector<std::vector<int32_t>> Next;
    std::vector<uint64_t> Output;

    uint8_t ClassOf(uint32_t unit) const;
    uint64_t Run(const std::vector<uint32_t> &units) const;
};

struct RegexCompileOptions {
    RegexAlphabet Alphabet = RegexAlphabet::Bytes;
    // Match value: pattern k's bit k (k below 64), or 1 for any match,
    // which keeps the automaton small for large sets.
    bool AnyMatch = false;
    bool Minimise = true;
    // The automaton reads the input from its end.
    bool Backward = false;
    // The subset construction stops past this many states.
    uint32_t StateLimit = RegexMaxStates;
    // The patterns' NFA may have this many states (0: the compiler's own
    // limit, 4,000,000), past which a pattern is too large.
    uint32_t NfaLimit = 0;
};

// Patterns are UTF-8 text (bytes alphabet: Latin-1, one unit per byte).
// A refusal names the pattern and the column (1-based, in characters).
bool CompileRegexDfa(const std::vector<std::string> &patterns, const RegexCompileOptions &options, RegexDfa *dfa,
                     std::string *error);

// Minimises an automaton built outside the subset construction (products
// of automata): equal states merge, the states that can never reach a
// match become the dead state (-1), classes whose columns agree merge, and
// classes no unit maps to are dropped. State 0 stays the start.
void MinimiseRegexDfa(RegexDfa *dfa);

// WriteRegexSource, then the assembly, the size limits and
// DfaValidateConfig, as CompileRegexBlob checks its automata.
bool WriteRegexBlob(const RegexDfa &dfa, uint16_t version, std::vector<uint8_t> *blob, std::string *error);

// Just the parse: refusals as CompileRegexDfa gives them.
bool CheckRegex(const std::string &pattern, RegexAlphabet alphabet, std::string *error);

// The tables of one automaton in blob source form (version 2 to 7).
bool WriteRegexSource(const RegexDfa &dfa, uint16_t version, DfaSource *source, std::string *error);

// Which way the automata of a blob read their input. Auto reads from the
// end when every pattern is anchored at its end and some pattern is not
// anchored at its start: from there a run is over after the few units that
// decide the anchored end, where a forward run reads the whole input. The
// main automata follow the patterns, each gate its own pattern; capture
// automata and prefilters always read forward.
enum class RegexDirection { Auto, Forward, Backward };

struct RegexBlobOptions {
    RegexAlphabet Alphabet = RegexAlphabet::Bytes;
    uint16_t Version = 6;
    RegexDirection Direction = RegexDirection::Auto;
    bool AnyMatch = false;
    // States one automaton may have before the patterns are split into a
    // container (versions 3 to 5 only).
    uint32_t StateBudget = 20000;
    // A container whose first matching automaton gives the mask, instead
    // of the OR of all.
    bool FirstMatch = false;
    // Patterns of a gate group (versions 4 and 5): the main automata run
    // only when one of them matches.
    std::vector<std::string> Gates;
    // One pattern whose groups (at most 9) become the blob's captures:
    // capture set 0 holds RE2's submatches of the leftmost-first match.
    bool Captures = false;
    // A literal set that would become a prefilter is one automaton instead
    // when it fits the state budget (and the blob limit): a lean table
    // walk beats the prefilter's hashing and confirms on text that shares
    // the literals' characters. Past the budget it is still a prefilter.
    bool LiteralsByBudget = false;
};

// Sets of at least this many plain literals become a prefilter blob
// (unless LiteralsByBudget finds one automaton within the budget).
inline constexpr size_t RegexPrefilterMinimum = 64;

struct RegexBlobReport {
    bool Prefilter = false;
    bool Container = false;
    uint32_t GateCount = 0;
    uint32_t AutomatonCount = 0; // main automata
    uint32_t StateCount = 0;     // all automata
    uint32_t ClassCount = 0;     // largest
    uint32_t CaptureCount = 0;
    uint32_t CaptureSetCount = 0;
};

// Compiles, writes, assembles and validates (DfaValidateConfig) the blob.
bool CompileRegexBlob(const std::vector<std::string> &patterns, const RegexBlobOptions &options,
                      std::vector<uint8_t> *blob, RegexBlobReport *report, std::string *error);

// The capture form of CompileRegexBlob: a tagged automaton whose groups
// give RE2's spans. Patterns whose captures it cannot give exactly (a loop
// whose body can match empty, more capture sets than the engine holds) are refused with a message.
bool CompileRegexCaptureBlob(const std::string &pattern, const RegexBlobOptions &options, std::vector<uint8_t> *blob,
                             RegexBlobReport *report, std::string *error);

// A string `pattern` (byte alphabet) matches: a walk of its automaton
// through printable bytes that always gets closer to an accepting state;
// empty when the pattern does not compile or matches nothing printable.
std::string MatchingSample(const std::string &pattern, std::mt19937 *random);

} // namespace qvsim
