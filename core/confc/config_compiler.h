#pragma once
// The configuration compiler: configuration source text (see README.md in
// this folder) to the blob the sensor reads, and the xz form in which the
// built-in configurations are stored. Used by the qvconfc build tool and by
// tests that need a small configuration.

#include <string>
#include <string_view>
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
