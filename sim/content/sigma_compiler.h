#pragma once
// Test equipment, never linked into the sensor: Sigma rules (YAML) compiled
// into the channel files of the sensor's template matchers. Each rule of a
// category becomes one match bit of an automaton over the joined inputs of
// its category's channel (sim/content/README.md, "qvcontent sigma", has
// the inputs, the value semantics and the refusals); rules share automata
// while the product stays within the state budget, 64 at most per entry.
// Compiled rules get pattern ids 60001 upwards in the order of their ids,
// and channel 21's file names the tag 0x10A000000000 | P of each.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/content/enhancer_content.h"
#include "sim/content/regex_compiler.h"

namespace qvsim {

inline constexpr uint32_t SigmaFirstPatternId = 60001;
inline constexpr uint64_t SigmaTagBase = 0x10A000000000ull;
inline constexpr uint32_t SigmaDynamicPatternChannel = 21;

struct SigmaCategory {
    const char *Name;
    uint32_t Channel;
    std::vector<const char *> Inputs; // the matcher's inputs, in order
};
// The categories: process_creation, file_event, file_delete, file_rename,
// network_connection over the connects and accepts, network_connection of
// the rules naming DestinationHostname over the TLS client hellos.
const std::vector<SigmaCategory> &SigmaCategories();

struct SigmaSource {
    std::string File; // as the rule table names it
    std::string Text;
};

struct SigmaOptions {
    // States one automaton may have before the next rule takes another.
    // (10,000: the public Linux process_creation rules take 15 automata of
    // 95,000 states in all, where 20,000 gives a few fewer of twice as many.)
    uint32_t StateBudget = 10000;
    // Reachable states a product may pass through before minimisation.
    uint32_t ProductLimit = 200000;
    // Reachable states a trial of a rule in an entry may pass through: a
    // product this far past the budget seldom minimises back into it.
    uint32_t TrialLimit = 60000;
    // The latest entries a rule may join (the one whose product is smallest):
    // each try is a product, so more make fewer entries in longer compiles.
    size_t OpenEntries = 2;
    // NFA states of one field's values, and the states of their automaton:
    // a Sigma value is a short text, and counted repetitions make millions
    // (the subset construction keeps a set of NFA states per state).
    uint32_t NfaLimit = 20000;
    uint32_t FieldStateLimit = 20000;
    uint16_t BlobVersion = 6;
};

struct SigmaRule {
    std::string Id, Title, Level, Category, File;
    std::vector<std::string> Tags;
    uint32_t Channel = 0;
    uint32_t Pattern = 0;
    uint32_t Inputs = 0; // bit i: the detection names input i (keywords name all)
    RegexDfa Automaton;  // output 1 when the rule matches
};

struct SigmaRefusal {
    std::string Id, File, Reason, Detail;
    std::string Category; // as the rule names it, when it does
};

struct SigmaEntry {
    std::vector<uint32_t> Patterns; // bit k: Patterns[k]
    RegexDfa Automaton;
    std::vector<uint8_t> Blob;
};

struct SigmaOutput {
    std::vector<SigmaRule> Rules; // in pattern order
    std::vector<SigmaRefusal> Refusals;
    std::map<uint32_t, std::vector<SigmaEntry>> Entries; // by channel, every channel present
};

// Reads and compiles the rules of every source (several YAML documents a
// source). False with "FILE:LINE: message" only for YAML that does not
// parse; every other fault of a rule refuses that rule.
bool CompileSigma(const std::vector<SigmaSource> &sources, const SigmaOptions &options, SigmaOutput *output,
                  std::string *error);

// One channel's template matcher file (content type 10) of the entries:
// record k has the pattern id as its first and second u32. Checked with the
// sensor's own list validation.
bool WriteSigmaMatcherFile(const std::vector<SigmaEntry> &entries, uint32_t channel, uint32_t first, uint32_t last,
                           std::vector<uint8_t> *file, std::string *error);

// Channel 21: the base's entries, then a tag for each compiled rule.
std::vector<uint8_t> WriteSigmaDynamicPatterns(const std::vector<qv::content::DynamicPatternEntrySpec> &base,
                                               const std::vector<SigmaRule> &rules, uint32_t first, uint32_t last);

// `pattern ID TAG...` lines (tags 64-bit numbers, `#` comments), as the
// pack's dynamic-patterns-21.txt; the error names the line.
bool ParseDynamicPatternSource(const std::string &text, std::vector<qv::content::DynamicPatternEntrySpec> *entries,
                               std::string *error);

// The rule table and the refusals as JSON text.
std::string SigmaRulesJson(const std::vector<SigmaRule> &rules);
std::string SigmaRefusedJson(const std::vector<SigmaRefusal> &refusals);

// qvcontent sigma RULES... --out DIR [--versions FIRST LAST] [--patterns BASE]
int SigmaCommand(int argc, char **argv);

} // namespace qvsim
