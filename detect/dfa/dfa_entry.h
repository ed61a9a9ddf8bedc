#pragma once
// The automata engine's run interface: the fourteen entry points over the
// four input families, with and without interpolants, and DfaIsMatchUtf8.
// Blobs are validated before they are run; the entry points trust their
// tables. Every record they build lives on the caller's stack: no lock, and
// no heap up to 16 interpolants.
//
// Each entry point stores its status in result->Status and returns it. A
// record that is not valid (flag 0x1 clear, strings counted but absent, or
// no first string for the single-string entry points) gets only Status =
// STATUS_DFA_INVALID_INPUT.

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/types.h"

// Entry ids recorded in DfaMatchResult::EntryId.
enum : UCHAR {
    DfaEntryFindMatch = 1,
    DfaEntryFindMatchMultipleStrings = 2,
    DfaEntryFindMatchLargeString = 3,
    DfaEntryFindMatchMultipleLargeStrings = 4,
    DfaEntryFindMatchLargeStringsBinary = 5,
    DfaEntryFindMatchUtf8 = 6,
    DfaEntryFindMatchMultipleUtf8Strings = 7,
    DfaEntryFindInterpolationMatch = 8,
    DfaEntryFindInterpolationMatchMultipleStrings = 9,
    DfaEntryFindInterpolationMatchLargeString = 10,
    DfaEntryFindInterpolationMatchMultipleLargeStrings = 11,
    DfaEntryFindInterpolationMatchLargeStringsBinary = 12,
    DfaEntryFindInterpolationMatchUtf8 = 13,
    DfaEntryFindInterpolationMatchMultipleUtf8Strings = 14,
};

// Interpolants need a blob of this version or later.
inline constexpr USHORT DfaInterpolationVersion = 7;

NTSTATUS DfaFindMatch(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindMatchMultipleStrings(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindMatchLargeString(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindMatchMultipleLargeStrings(const DfaInputStrings *input, const DfaHeader *header,
                                          DfaMatchResult *result);
NTSTATUS DfaFindMatchLargeStringsBinary(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindMatchUtf8(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindMatchMultipleUtf8Strings(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result);

NTSTATUS DfaFindInterpolationMatch(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                   const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleStrings(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                  const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchLargeString(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                              const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleLargeStrings(const DfaInputStrings *input,
                                                       const DfaInputStrings *interpolants, const DfaHeader *header,
                                                       DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchLargeStringsBinary(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                     const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchUtf8(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                       const DfaHeader *header, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleUtf8Strings(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                      const DfaHeader *header, DfaMatchResult *result);

// Runs entry 6 over one UTF-8 string; *matched := 1 when it matched, else
// 0, and untouched on failure. A length that is negative as a signed 32-bit
// value gets STATUS_DFA_INVALID_INPUT.
NTSTATUS DfaIsMatchUtf8(const DfaHeader *header, const SIZED_BUFFER *string, UCHAR *matched);
