#pragma once
// Test equipment, never linked into the sensor: package manifests (the
// package channel's files, channel 1036, and the body of the built-in
// manifest) from a small text form. Written from the manifest layout alone
// (format 2, minor 1), so the bytes it makes check the reader independently.
//
//     # comment
//     set FIELD VALUE          channel first last (the channel file's header;
//                              1036, 0 and 1 by default)
//     package ID               the records that follow belong to package ID
//     file NAME DIGEST [KEY=VALUE...]
//                              one record for the file NAME whose SHA-256 is
//                              DIGEST (64 hex digits). Keys:
//         server=HOST port=N   the record's own download server (none:
//                              an empty server and port 0xFFFF)
//         path=P               download path ("/package-manager/" DIGEST)
//         target=T             target path ("Packages/NAME/DIGEST/NAME")
//         builds=LOW:HIGH      sensor builds (0:0xFFFFFFFF)
//         levels=LOW:HIGH      level range; makes the record version 2
//         completion=ID        completion event (0x30800B98)
//         flags=N              record flags (8)
//         encrypted=HEX key=HEX iv=HEX
//                              the other buffers (the digest, 00, 00)
//
// Numbers are decimal or 0x hexadecimal.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// The manifest body (no channel file header), or false with a message
// naming the line. A source without a record gives an empty body.
bool BuildPackageManifest(const std::string &source, std::vector<uint8_t> *out, std::string *error);
// The channel file: the 20-byte header, then the manifest body.
bool BuildPackageChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error);
// A C++ source defining PackageBuiltinManifest and PackageBuiltinManifestSize.
std::string PackageManifestAsSource(const std::vector<uint8_t> &body);

} // namespace qvsim

namespace qvsim {

// qvcontent packages SOURCE OUT           the package channel file
// qvcontent packages --builtin SOURCE OUT the built-in manifest as C++ source
// argv[1] is "packages"; returns the exit code.
int PackagesCommand(int argc, char **argv);

} // namespace qvsim
