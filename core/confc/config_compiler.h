#pragma once
// The configuration compiler: configuration source text (see README.md in
// this folder) to the blob the sensor reads, and the xz form in which the
// built-in configurations are stored. Used by the qvconfc build tool and by
// tests that need a small configuration.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/base/ntstatus.h"

// Compiles configuration source text into an uncompressed blob whose pointer
// slots hold offsets and the chain (not fixed up). On failure the error reads
// "line N: ..." and the status is STATUS_BAD_CONFIGURATION.
NTSTATUS QvCompileConfiguration(std::string_view source, std::vector<UCHAR> *blob, std::string *error);

// xz-compresses a blob the way the built-in configurations are stored: one
// single-threaded xz stream (a 12-byte block header), LZMA2 preset 6 with
// lc=3 lp=0 pb=2, CRC64 check.
NTSTATUS QvCompressConfiguration(const std::vector<UCHAR> &blob, std::vector<UCHAR> *xz, std::string *error);

// The event manifest of configuration source text as JSON, for readers that
// decode events without the sensor (the stand-in cloud): fields {id, name,
// type, wire, size}, the common fields, and events {id, name, flags, layout
// of {field, tag, flags}} with the common fields already appended where the
// bus appends them. Errors as QvCompileConfiguration's.
NTSTATUS QvConfigurationManifestJson(std::string_view source, std::string *json, std::string *error);

// The C++ name of a manifest name: prefix ("EVENT_", "FIELD_") and the name
// in upper snake case, a word starting at each capital that follows a small
// letter or a digit and at the last capital of a run before a small letter.
std::string QvManifestIdName(const char *prefix, const std::string &name);

// The header of named event ids and field ids that code includes instead of
// defining ids: one constant per event and field of the manifest, ascending,
// and the same as tables. sources are {name, text}; every one must declare the
// same ids under the same names (STATUS_BAD_CONFIGURATION otherwise, as for
// two names that give one C++ name). Compile errors as
// QvCompileConfiguration's, prefixed with the source's name.
NTSTATUS QvConfigurationIdsHeader(const std::vector<std::pair<std::string, std::string>> &sources, std::string *header,
                                  std::string *error);
