#pragma once
// Test equipment, never linked into the sensor: IP whitelist channel files
// (channel 12) from a small text form, written from the file layout alone
// (the 20-byte channel header, the record count, the records).
//
//     # comment
//     set FIELD VALUE        channel kind first last signature, and count
//                            (written over the number of records)
//     ipv4 A.B.C.D/PREFIX    one IPv4 record
//     ipv6 ADDRESS/PREFIX    one IPv6 record
//     record TYPE SIZE HEX   any record: its type, size field and body bytes
//     spare N                N zero bytes after the records
//
// Numbers are decimal or 0x hexadecimal; a prefix may lie outside its
// family's range, so that refused files can be written too.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

bool BuildWhitelistChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error);

} // namespace qvsim
