#pragma once
// Test equipment, never linked into the sensor: sandbox channel files
// (channel 700) from a small text form, laid out on the common channel header
// and fix-up chain writer of the channel tests. Written from the file layout
// alone, so the bytes it makes check the provider's reader independently.
//
//     # comment
//     set FIELD VALUE              file header: signature version channel kind
//                                  first last (channel versions, 0 and 1 by
//                                  default) magic count (written over the
//                                  computed ones)
//     record NAME PRIORITY FILTER seccomp|paths
//       set FIELD VALUE            namelength filterlength kind length
//       ld arch|nr|arg N|K         seccomp: load a seccomp_data word
//       jeq|jset|jgt|jge K JT JF   conditional jumps on a constant
//       ja K                       jump always
//       ret allow|kill|errno N|K   returns
//       archcheck                  the three-instruction x86-64 check
//       archcheck x32              the same, then x32 numbers killed (six)
//       insn CODE JT JF K          any instruction
//       path PATH                  paths: one path
//     end
//
// FILTER is "-" for the empty filter, otherwise the text as written (for
// example x86_64:ubuntu:20.04 or ArchNone:DistroNone:VersionNone). Numbers
// are decimal or 0x hexadecimal. Lengths count the terminating zero.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// The file's bytes, or false with a message naming the line.
bool BuildSandboxChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error);

} // namespace qvsim
