#pragma once
// Test equipment, never linked into the sensor: a readable source form of
// automaton blobs, its assembler and the dump that prints a blob back as
// source. It is written from the blob layout alone and calls nothing of the
// engine, so bytes it makes are an independent check of the engine's reader.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

enum class DfaSourceKind { Automaton, Container, Prefilter, Raw };

struct DfaSourceRange {
    uint32_t Low = 0;
    uint32_t High = 0;
    uint16_t Value = 0;
};

struct DfaSourceEdge {
    uint8_t Flags = 0;
    uint8_t Class = 0;
    uint16_t Target = 0;
};

struct DfaSourceInstruction {
    uint8_t Operation = 0;
    uint8_t Operands[3] = {};
};

// One blob of any kind; a container holds its sub-blobs.
struct DfaSource {
    DfaSourceKind Kind = DfaSourceKind::Automaton;
    uint16_t Version = 0;
    uint16_t Flags = 0;
    // Single automata.
    uint8_t CaptureCount = 0;
    uint8_t CaptureSetCount = 0;
    uint8_t InterpolantCount = 0;
    uint8_t FlagCount = 0;
    uint8_t RegisterCount = 0;
    uint8_t BitSetCount = 0;
    std::vector<DfaSourceRange> Ranges; // in unit order; laid out as the implicit tree
    std::vector<uint8_t> ReplacementMap;
    std::vector<std::vector<DfaSourceEdge>> States;
    bool ExplicitRedirect = false;
    std::vector<uint32_t> Redirect;
    std::vector<DfaSourceInstruction> Instructions;
    std::vector<std::pair<uint8_t, uint8_t>> BitSetMap;
    // Containers.
    std::vector<DfaSource> Gates;
    std::vector<DfaSource> Mains;
    // Prefilter blobs.
    uint32_t PrefilterFlags = 0;
    std::vector<uint8_t> Descriptor;
    std::vector<uint8_t> Utf16Descriptor;
    std::vector<uint8_t> PrefilterTable;
    // Raw blobs.
    std::vector<uint8_t> Bytes;
    // Header fields written over the computed layout, by name, in order.
    std::vector<std::pair<std::string, uint64_t>> Overrides;
};

// Parses source text; false with a message naming the line on error.
bool ParseDfaSource(const std::string &text, DfaSource *source, std::string *error);
// Lays a source out as blob bytes; false with a message on error.
bool AssembleDfa(const DfaSource &source, std::vector<uint8_t> *blob, std::string *error);
bool AssembleDfaText(const std::string &text, std::vector<uint8_t> *blob, std::string *error);
// Prints blob bytes as source that assembles to the same bytes: the
// structured form when it does, else the raw form.
std::string DumpDfa(const std::vector<uint8_t> &blob);
// A bytes-alphabet automaton as a dense table: for each state (edge list)
// 256 u16 next states, 0xFFFF for none; instruction edges are not followed.
bool WriteDenseTable(const DfaSource &source, std::vector<uint16_t> *table, std::string *error);

} // namespace qvsim
