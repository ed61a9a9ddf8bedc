#pragma once
// The parsers of what an instance metadata service answers: the validation
// kinds of a response body (with the quoted-key search of the JSON kind),
// the splitters of the tag-key listing and of the MAC-address listing, and
// the request texts, whose tag path carries the key percent-encoded so that no
// request line holds a blank, CR or LF.

#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Validation kinds.
enum : ULONG {
    METADATA_CHECK_NONE = 0,
    METADATA_CHECK_JSON_KEY = 1,
    METADATA_CHECK_DIGITS = 2,
    METADATA_CHECK_ALNUM = 3,
    METADATA_CHECK_ALNUM_DASH = 4,
};

inline constexpr ULONG METADATA_MAX_BODY = 32768;
inline constexpr ULONG METADATA_MAX_TAGS = 50;
inline constexpr ULONG METADATA_MAX_TAG_KEY = 128;
inline constexpr ULONG METADATA_MAX_TAG_VALUE = 256;
inline constexpr ULONG METADATA_MAC_LENGTH = 17;
inline constexpr ULONG METADATA_MAX_INTERFACES = 5;
inline constexpr const char *METADATA_INVALID_KEY = "INVALID KEY";

// body[length] must be readable (the reader terminates what it returns);
// key is used by the JSON kind only. STATUS_FAIL_CHECK for invalid metadata,
// STATUS_INVALID_PARAMETER for an unterminated body or an empty key.
NTSTATUS ValidateMetadata(ULONG kind, const char *body, ULONG length, const char *key);

struct MetadataTagKey {
    std::string Raw;   // what the service listed (cut to 128 bytes): queried
    bool Valid = true; // false: reported under METADATA_INVALID_KEY
};
// Keys at line feeds, empty lines skipped, at most 50.
std::vector<MetadataTagKey> SplitTagKeys(const char *body, ULONG length);

// MAC addresses, each followed by "/" and one more byte; an item longer than
// 17 bytes ends the list, another length, or a byte that is no hexadecimal
// digit or colon, fails with STATUS_INVALID_BUFFER_SIZE. *more is set when
// items remained after the fifth.
NTSTATUS SplitMacList(const char *body, ULONG length, std::vector<std::string> *macs, bool *more);

// Every byte outside letters, digits and "-._~" as %XX.
std::string PercentEncode(const char *text, size_t length);

// "METHOD path HTTP/1.1", Host, Connection: close, the extra header when
// given, and the empty line.
std::string BuildMetadataRequest(const char *method, const std::string &path, const char *host,
                                 const char *extraHeader);
// The tag value request for one key into at most capacity bytes:
// STATUS_INVALID_PARAMETER_2 for a key over 128 bytes, STATUS_BUFFER_TOO_SMALL
// when it does not fit.
NTSTATUS BuildTagRequest(const std::string &key, const char *host, size_t capacity, std::string *request);
// The request with the token header added before its final empty line; the
// token must be printable without blanks, CR or LF.
NTSTATUS AttachMetadataToken(const std::string &request, const char *token, ULONG tokenLength, std::string *out);
