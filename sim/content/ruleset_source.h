#pragma once
// Test equipment, never linked into the sensor: a readable source form of
// inventory ruleset files, its assembler and the dump that prints a file back
// as source. It is written from the file layout and the instruction table
// alone and calls nothing of the interpreter, so the bytes it makes are an
// independent check of the reader.
//
// Source, one directive per line ('#' starts a comment):
//   magic N | header-size N | reserved N        header words
//   instructions-offset N | tables-offset N      override the laid-out offsets
//   instructions-version N | instructions-count N
//   tables | tables-version N | tables-size N    a tables section (implied by any entry)
//   string "text" | string-raw HEX | string-ref I
//   dfa HEX | dfa-file PATH | dfa-length N        (the length word of the last DFA entry)
//   version 1.2.3 | version -                     (- : an empty entry)
//   table KIND key=value...   KIND string|dfa|version; keys offset, size, version, type, count
//   truncate N | patch OFFSET HEX                 applied to the finished file
//   code                                          instructions follow, one a line:
//     LABEL:            a jump target (forward only)
//     Name[/FLAGS] operand...   by mnemonic; jump operands are @LABEL or +N
//     bytes HEX         raw instruction bytes
// Numbers are decimal or 0x hex; a negative decimal is taken modulo its width.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// Source to file bytes; false with a message naming the line on an error.
bool AssembleRuleset(const std::string &source, std::vector<uint8_t> *file, std::string *error,
                     const std::string &baseDirectory = ".");

// A file back as source. A file the canonical layout does not reproduce is
// printed as "raw HEX" (which assembles to the same bytes).
std::string DumpRuleset(const std::vector<uint8_t> &file);

} // namespace qvsim
