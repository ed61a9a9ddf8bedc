#pragma once
// Test equipment: prefilter blobs from a list of literals, and channel
// files of the automaton channel types. The prefilter layout and the
// scramble multiplier come from the engine's layout header, the one thing
// both sides must share; nothing of the engine is called.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// One literal: its bytes, the automaton a confirmed occurrence runs (blob
// bytes; empty: none) and the value it reports without one.
struct PrefilterLiteral {
    std::string Bytes;
    std::vector<uint8_t> Automaton;
    uint64_t Report = 0;
};

struct PrefilterOptions {
    uint16_t Version = 6;    // 6 or 7
    uint32_t NumBits = 64;   // 32, 64, 128, 192 or 256
    uint32_t ReportMode = 1; // 0 lowest, 1 OR, 2 priority index into the table
    bool Utf16 = false;      // add the descriptor for UTF-16 input
};

// One floating hashing stage over up to four leading bytes, a scrambled
// literal-confirm record per literal and one PCA per literal that runs its
// automaton or reports its value. No PCA pushes, so DequeSize is 0 and the
// ring cannot overflow.
bool BuildPrefilter(const std::vector<PrefilterLiteral> &literals, const PrefilterOptions &options,
                    std::vector<uint8_t> *blob, std::string *error);

// The descriptor(s), stages, buckets and literals of a prefilter blob.
std::string DumpPrefilter(const std::vector<uint8_t> &blob);

// Parses "version N", "bits N", "mode N", "utf16" and
// "literal TEXT report N [automaton PATH]" lines (PATH holds assembler source).
bool ParsePrefilterList(const std::string &text, std::vector<PrefilterLiteral> *literals, PrefilterOptions *options,
                        std::string *error);

// Channel files of the generic layout with their fix-up chain.
struct DfaListEntry {
    std::vector<uint8_t> Blob;
    std::vector<uint8_t> Record; // template record or replacement record
    uint32_t ReplacementCount = 0;
};
// Types 3 and 5: alternative blobs. 4: Record of the first entry is the
// dynp data. 10: template list. 12: substitution list.
std::vector<uint8_t> BuildDfaChannelFile(uint16_t type, const std::vector<DfaListEntry> &entries);
std::string DumpDfaChannelFile(const std::vector<uint8_t> &file);

} // namespace qvsim
