#pragma once
// The upload file that carries a collection's or a query's results to the
// cloud: a 40-byte little-endian header and the whole results file as one
// zlib stream. The reader is what tests, the fuzzer and the stand-in's
// decoder check the format against.

#include <string>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG UPLOAD_FILE_HEADER_SIZE = 40;
inline constexpr ULONG UPLOAD_MAGIC_COLLECTOR = 0xA702B22A;
inline constexpr ULONG UPLOAD_MAGIC_QUERY = 0xD709EE34;
inline constexpr USHORT UPLOAD_FILE_VERSION = 1;
inline constexpr ULONG64 UPLOAD_KIND_COLLECTOR = 1;
inline constexpr ULONG64 UPLOAD_KIND_QUERY = 2;

// Locations of the writer's failures (reported by the query runner).
enum UploadFileLocation : ULONG {
    UPLOAD_LOCATION_ARGUMENTS = 20790,
    UPLOAD_LOCATION_HEADER_SEEK = 20930,
    UPLOAD_LOCATION_HEADER_WRITE = 20940,
    UPLOAD_LOCATION_HEADER_SHORT = 20950,
    UPLOAD_LOCATION_NO_SIZE = 21030,
    UPLOAD_LOCATION_RESULTS_SIZE = 21040,
    UPLOAD_LOCATION_EMPTY = 21050,
    UPLOAD_LOCATION_TOO_LARGE = 21060,
    UPLOAD_LOCATION_MAPPING = 21070,
    UPLOAD_LOCATION_BOUND = 21080,
    UPLOAD_LOCATION_UPLOAD_SIZE = 21090,
    UPLOAD_LOCATION_COMPRESSION = 21100,
    UPLOAD_LOCATION_PAYLOAD_SEEK = 21110,
    UPLOAD_LOCATION_PAYLOAD_WRITE = 21120,
    UPLOAD_LOCATION_PAYLOAD_SHORT = 21130,
    UPLOAD_LOCATION_FINAL_SIZE = 21140,
};

struct UploadFileOptions {
    ULONG Magic = UPLOAD_MAGIC_COLLECTOR;
    ULONG64 Kind = UPLOAD_KIND_COLLECTOR;
    // Results above this many bytes are refused with 0xC0000904 (0: no bound).
    ULONG64 MaximumResults = 0;
};

struct UploadFileOutcome {
    ULONG Location = 0;
    ULONG64 CompressedSize = 0;
};

// Writes the header and the compressed results (read from resultsFd through
// a read-only mapping) into uploadFd, which ends exactly 40 + n bytes long.
NTSTATUS WriteUploadFile(const UCHAR requestId[16], int resultsFd, int uploadFd, const UploadFileOptions &options,
                         UploadFileOutcome *outcome);

struct UploadFileHeader {
    ULONG Magic;
    USHORT Version;
    USHORT HeaderSize;
    ULONG64 Kind;
    UCHAR RequestId[16];
    ULONG64 CreationTime; // 100 ns since 1601
};

// Checks the header (magic of either kind, version 1, size 40, kind 1 or 2
// matching the magic) and inflates the payload, which must be one complete
// zlib stream filling the rest of the file and inflating to at most
// maximumOutput bytes. 0xC000000D for a malformed file.
NTSTATUS ReadUploadFile(const void *data, size_t size, size_t maximumOutput, UploadFileHeader *header,
                        std::string *payload);
