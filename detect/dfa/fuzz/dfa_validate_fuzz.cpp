// Validate, then run: the input is a blob. Whatever the validation accepts
// is run through the binary, UTF-8 and UTF-16 entry points, with and
// without interpolants, over fixed texts, so a blob that validates but
// makes a run read outside it shows under the sanitizers. The blob's run
// cache is built too, and the cached runs of every family, with and
// without interpolants (for a prefilter blob, through its selected
// automata's caches), must give the uncached runs' results exactly, and where the cache holds a stream table its walks
// must agree with the runs: the walk from the start over a text matches as
// the run does, and a run over a suffix that matches implies an accepting
// walk over the whole text. The blob is copied into a block of its exact
// size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_string_filter.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr const char *kTexts[] = {"ab", "xxabcab hello", "", "needle in the hay"};
constexpr const char16_t *kWide[] = {u"ab", u"xxabcab hello", u"", u"needle in the hay"};
constexpr const char *kInterpolants[] = {"ab", "hello"};

void RunAll(const DfaHeader *header)
{
    SIZED_BUFFER sized[4];
    UNICODE_STRING unicode[4];
    SIZED_WIDE_BUFFER wide[4];
    const void *sizedPointers[4], *unicodePointers[4], *widePointers[4];
    for (int i = 0; i < 4; ++i) {
        sized[i] = {static_cast<ULONG>(strlen(kTexts[i])), reinterpret_cast<PUCHAR>(const_cast<char *>(kTexts[i]))};
        const size_t n = std::char_traits<char16_t>::length(kWide[i]);
        unicode[i] = {static_cast<USHORT>(2 * n), static_cast<USHORT>(2 * n), const_cast<char16_t *>(kWide[i])};
        wide[i] = {static_cast<ULONG>(2 * n), const_cast<char16_t *>(kWide[i])};
        sizedPointers[i] = &sized[i];
        unicodePointers[i] = &unicode[i];
        widePointers[i] = &wide[i];
    }
    SIZED_BUFFER interp[2];
    UNICODE_STRING wideInterp[2];
    const void *interpPointers[2], *wideInterpPointers[2];
    for (int i = 0; i < 2; ++i) {
        interp[i] = {static_cast<ULONG>(strlen(kInterpolants[i])),
                     reinterpret_cast<PUCHAR>(const_cast<char *>(kInterpolants[i]))};
        wideInterp[i] = unicode[i]; // "ab" and the second text
        interpPointers[i] = &interp[i];
        wideInterpPointers[i] = &wideInterp[i];
    }
    for (UCHAR count : {UCHAR{1}, UCHAR{4}}) {
        const DfaInputStrings binary{DfaInputBinary, DfaInputValid, count, sizedPointers};
        const DfaInputStrings utf8{DfaInputUtf8, DfaInputValid, count, sizedPointers};
        const DfaInputStrings utf16{DfaInputUnicodeString, DfaInputValid, count, unicodePointers};
        const DfaInputStrings large{DfaInputLargeString, DfaInputValid, count, widePointers};
        const DfaInputStrings interpolants{DfaInputBinary, DfaInputValid, 2, interpPointers};
        const DfaInputStrings utf8Interpolants{DfaInputUtf8, DfaInputValid, 2, interpPointers};
        const DfaInputStrings utf16Interpolants{DfaInputUnicodeString, DfaInputValid, 2, wideInterpPointers};
        DfaCapture captures[9];
        auto fresh = [&captures] {
            DfaMatchResult r{};
            r.Flags = DfaResultPrepared;
            r.CaptureSlotCount = 9;
            r.Captures = captures;
            return r;
        };
        DfaMatchResult r = fresh();
        DfaFindMatchLargeStringsBinary(&binary, header, &r);
        r = fresh();
        DfaFindMatchMultipleUtf8Strings(&utf8, header, &r);
        r = fresh();
        DfaFindMatchMultipleStrings(&utf16, header, &r);
        r = fresh();
        DfaFindMatchMultipleLargeStrings(&large, header, &r);
        r = fresh();
        DfaFindInterpolationMatchLargeStringsBinary(&binary, &interpolants, header, &r);
        r = fresh();
        DfaFindInterpolationMatchMultipleUtf8Strings(&utf8, &utf8Interpolants, header, &r);
        r = fresh();
        DfaFindInterpolationMatchMultipleStrings(&utf16, &utf16Interpolants, header, &r);
    }
}

// One run without the cache and one through it, nine capture slots each
// filled alike beforehand: status, flags, mask and captures agree.
template <typename Plain, typename Cached>
void CheckSameRunWithCaptures(Plain runPlain, Cached runCached)
{
    DfaCapture plainCaptures[9];
    DfaCapture cachedCaptures[9];
    memset(plainCaptures, 0x5A, sizeof(plainCaptures));
    memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
    DfaMatchResult plain{};
    plain.Flags = DfaResultPrepared;
    plain.CaptureSlotCount = 9;
    plain.Captures = plainCaptures;
    DfaMatchResult cached = plain;
    cached.Captures = cachedCaptures;
    const NTSTATUS a = runPlain(&plain);
    const NTSTATUS b = runCached(&cached);
    QV_FUZZ_CHECK(a == b && plain.Status == cached.Status && plain.Flags == cached.Flags &&
                  plain.MatchMask == cached.MatchMask &&
                  memcmp(plainCaptures, cachedCaptures, sizeof(plainCaptures)) == 0);
}

bool BinaryRunMatches(const DfaRunCache *cache, const UCHAR *bytes, ULONG size)
{
    SIZED_BUFFER sized{size, const_cast<PUCHAR>(bytes)};
    const void *strings[] = {&sized};
    const DfaInputStrings input{DfaInputBinary, DfaInputValid, 1, strings};
    DfaCapture captures[9];
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = 9;
    result.Captures = captures;
    QV_FUZZ_CHECK(DfaFindMatchLargeStringsBinaryCached(&input, cache, &result) == STATUS_SUCCESS);
    return (result.Flags & DfaResultMatched) != 0;
}

// The stream table's walks against the runs, over the fixed texts and the
// blob's own bytes (a text that reaches its states), carried in pieces.
void CheckStream(const DfaRunCache *cache, const uint8_t *blob, size_t blobSize)
{
    if (cache->Stream == nullptr) {
        return;
    }
    for (int i = 0; i <= 4; ++i) {
        const auto *text = reinterpret_cast<const UCHAR *>(i < 4 ? kTexts[i] : reinterpret_cast<const char *>(blob));
        const ULONG n = i < 4 ? static_cast<ULONG>(strlen(kTexts[i]))
                              : static_cast<ULONG>(blobSize < 512 ? blobSize : 512);
        ULONG at = 0;
        const bool walked = DfaStreamWalk(cache->Stream, &at, text, n);
        QV_FUZZ_CHECK(walked == BinaryRunMatches(cache, text, n));
        ULONG carried = 0;
        bool carriedAccepts = DfaStreamWalk(cache->Stream, &carried, text, 0);
        for (ULONG p = 0; p < n; p += 7) {
            carriedAccepts = DfaStreamWalk(cache->Stream, &carried, text + p, n - p < 7 ? n - p : 7);
        }
        QV_FUZZ_CHECK(carried == at && carriedAccepts == walked);
        for (ULONG from = 1; from < n; from += 1 + n / 16) {
            QV_FUZZ_CHECK(walked || !BinaryRunMatches(cache, text + from, n - from));
        }
    }
}

// The binary texts through the blob's cache and without it: status,
// flags, mask and captures alike.
void CompareCached(const DfaHeader *header, size_t size)
{
    DfaRunCache *cache = nullptr;
    if (DfaRunCacheCreate(header, size, &cache) != STATUS_SUCCESS) {
        return;
    }
    SIZED_BUFFER sized[4];
    const void *pointers[4];
    for (int i = 0; i < 4; ++i) {
        sized[i] = {static_cast<ULONG>(strlen(kTexts[i])), reinterpret_cast<PUCHAR>(const_cast<char *>(kTexts[i]))};
        pointers[i] = &sized[i];
    }
    for (UCHAR count : {UCHAR{1}, UCHAR{2}, UCHAR{4}}) {
        const DfaInputStrings binary{DfaInputBinary, DfaInputValid, count, pointers};
        CheckSameRunWithCaptures(
            [&](DfaMatchResult *result) { return DfaFindMatchLargeStringsBinary(&binary, header, result); },
            [&](DfaMatchResult *result) { return DfaFindMatchLargeStringsBinaryCached(&binary, cache, result); });
    }
    // The UTF-16 texts likewise, one unit above 255 among them.
    static const char16_t kHigh[] = u"a\u4E00b";
    UNICODE_STRING unicode[5];
    const void *wide[5];
    for (int i = 0; i < 5; ++i) {
        const char16_t *text = i < 4 ? kWide[i] : kHigh;
        const size_t n = std::char_traits<char16_t>::length(text);
        unicode[i] = {static_cast<USHORT>(2 * n), static_cast<USHORT>(2 * n), const_cast<char16_t *>(text)};
        wide[i] = &unicode[i];
    }
    CheckStream(cache, reinterpret_cast<const uint8_t *>(header), size);
    for (UCHAR count : {UCHAR{1}, UCHAR{2}, UCHAR{5}}) {
        const DfaInputStrings utf16{DfaInputUnicodeString, DfaInputValid, count, count == 2 ? wide + 3 : wide};
        DfaMatchResult plain{};
        plain.Flags = DfaResultPrepared;
        DfaMatchResult cached = plain;
        const NTSTATUS a = DfaFindMatchMultipleStrings(&utf16, header, &plain);
        const NTSTATUS b = DfaFindMatchMultipleStringsCached(&utf16, cache, &cached);
        QV_FUZZ_CHECK(a == b && plain.Status == cached.Status && plain.Flags == cached.Flags &&
                      plain.MatchMask == cached.MatchMask);
        // Started past each number of leading strings the table walks alone.
        for (UCHAR leading = 0; leading <= count; ++leading) {
            const DfaLeadingPlace place =
                DfaLeadingPlaceOf(cache, reinterpret_cast<const UNICODE_STRING *const *>(utf16.Strings), leading);
            DfaMatchResult from{};
            from.Flags = DfaResultPrepared;
            const NTSTATUS c = DfaFindMatchMultipleStringsCachedFrom(&utf16, cache, place, leading, &from);
            QV_FUZZ_CHECK(a == c && plain.Status == from.Status && plain.Flags == from.Flags &&
                          plain.MatchMask == from.MatchMask);
            // Decided from the table alone: the run's match and mask.
            ULONG64 mask = 0;
            const DfaTableDecision decision = DfaDecideMultipleStringsCachedFrom(
                cache, reinterpret_cast<const UNICODE_STRING *const *>(utf16.Strings), count, place, leading, &mask);
            const bool matched = (plain.Flags & DfaResultMatched) != 0;
            QV_FUZZ_CHECK(decision == DfaUndecided ||
                          ((decision == DfaDecidedMatch) == matched && (!matched || mask == plain.MatchMask)));
            // And whatever the later strings hold, where the table skips them.
            ULONG64 blindMask = 0;
            const DfaTableDecision blind =
                DfaDecideWhateverFollows(cache, place, static_cast<UCHAR>(count - leading), &blindMask);
            QV_FUZZ_CHECK(blind == DfaUndecided ||
                          ((blind == DfaDecidedMatch) == matched && (!matched || blindMask == plain.MatchMask)));
        }
    }
    // The same units as large strings, captures compared too.
    SIZED_WIDE_BUFFER large[5];
    const void *largePointers[5];
    for (int i = 0; i < 5; ++i) {
        large[i] = {unicode[i].Length, unicode[i].Buffer};
        largePointers[i] = &large[i];
    }
    for (UCHAR count : {UCHAR{1}, UCHAR{5}}) {
        const DfaInputStrings records{DfaInputLargeString, DfaInputValid, count, largePointers};
        CheckSameRunWithCaptures(
            [&](DfaMatchResult *result) { return DfaFindMatchMultipleLargeStrings(&records, header, result); },
            [&](DfaMatchResult *result) { return DfaFindMatchMultipleLargeStringsCached(&records, cache, result); });
        CheckSameRunWithCaptures(
            [&](DfaMatchResult *result) { return DfaFindMatchLargeString(&records, header, result); },
            [&](DfaMatchResult *result) { return DfaFindMatchLargeStringCached(&records, cache, result); });
    }
    // UTF-8 texts: the binary ones, then sequences of two to four bytes,
    // an overlong form and bytes the readers refuse.
    static const char *const kUtf8[] = {"caf\xc3\xa9 ab",
                                        "\xe4\xb8\x80x\xf0\x9f\x98\x80"
                                        "ab",
                                        "a\xc1\xa2\x80\xe2\x82",
                                        "\xff\xfe"
                                        "ab\xf4\x90\x80\x80"};
    SIZED_BUFFER utf8Sized[8];
    const void *utf8Pointers[8];
    for (int i = 0; i < 8; ++i) {
        const char *text = i < 4 ? kTexts[i] : kUtf8[i - 4];
        utf8Sized[i] = {static_cast<ULONG>(strlen(text)), reinterpret_cast<PUCHAR>(const_cast<char *>(text))};
        utf8Pointers[i] = &utf8Sized[i];
    }
    for (int first = 0; first < 8; first += 4) {
        for (UCHAR count : {UCHAR{1}, UCHAR{4}}) {
            const DfaInputStrings utf8{DfaInputUtf8, DfaInputValid, count, utf8Pointers + first};
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *result) { return DfaFindMatchMultipleUtf8Strings(&utf8, header, result); },
                [&](DfaMatchResult *result) { return DfaFindMatchMultipleUtf8StringsCached(&utf8, cache, result); });
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *result) { return DfaFindMatchUtf8(&utf8, header, result); },
                [&](DfaMatchResult *result) { return DfaFindMatchUtf8Cached(&utf8, cache, result); });
        }
    }
    // The interpolation entries through the cache (and, for a prefilter
    // blob, its selected automata's caches): none, two, and an absent one.
    SIZED_BUFFER interp[2];
    for (int i = 0; i < 2; ++i) {
        interp[i] = {static_cast<ULONG>(strlen(kInterpolants[i])),
                     reinterpret_cast<PUCHAR>(const_cast<char *>(kInterpolants[i]))};
    }
    const void *sizedInterp[3] = {&interp[0], &interp[1], nullptr};
    const void *unicodeInterp[3] = {&unicode[0], &unicode[1], nullptr};
    const void *largeInterp[3] = {&large[0], &large[1], nullptr};
    for (UCHAR with : {UCHAR{0}, UCHAR{2}, UCHAR{3}}) {
        for (UCHAR count : {UCHAR{1}, UCHAR{4}}) {
            const DfaInputStrings binary{DfaInputBinary, DfaInputValid, count, pointers};
            const DfaInputStrings binaryWith{DfaInputBinary, DfaInputValid, with, sizedInterp};
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchLargeStringsBinary(&binary, &binaryWith, header, r);
                },
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchLargeStringsBinaryCached(&binary, &binaryWith, cache, r);
                });
            const DfaInputStrings utf16{DfaInputUnicodeString, DfaInputValid, count, wide};
            const DfaInputStrings utf16With{DfaInputUnicodeString, DfaInputValid, with, unicodeInterp};
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleStrings(&utf16, &utf16With, header, r);
                },
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleStringsCached(&utf16, &utf16With, cache, r);
                });
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) { return DfaFindInterpolationMatch(&utf16, &utf16With, header, r); },
                [&](DfaMatchResult *r) { return DfaFindInterpolationMatchCached(&utf16, &utf16With, cache, r); });
            const DfaInputStrings records{DfaInputLargeString, DfaInputValid, count, largePointers};
            const DfaInputStrings largeWith{DfaInputLargeString, DfaInputValid, with, largeInterp};
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleLargeStrings(&records, &largeWith, header, r);
                },
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleLargeStringsCached(&records, &largeWith, cache, r);
                });
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchLargeString(&records, &largeWith, header, r);
                },
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchLargeStringCached(&records, &largeWith, cache, r);
                });
            const DfaInputStrings utf8{DfaInputUtf8, DfaInputValid, count, utf8Pointers + (count == 1 ? 4 : 0)};
            const DfaInputStrings utf8With{DfaInputUtf8, DfaInputValid, with, sizedInterp};
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleUtf8Strings(&utf8, &utf8With, header, r);
                },
                [&](DfaMatchResult *r) {
                    return DfaFindInterpolationMatchMultipleUtf8StringsCached(&utf8, &utf8With, cache, r);
                });
            CheckSameRunWithCaptures(
                [&](DfaMatchResult *r) { return DfaFindInterpolationMatchUtf8(&utf8, &utf8With, header, r); },
                [&](DfaMatchResult *r) { return DfaFindInterpolationMatchUtf8Cached(&utf8, &utf8With, cache, r); });
        }
    }
    DfaRunCacheFree(cache);
}

// The string filter of the blob over the second of three UTF-16 strings:
// ruled out, the run does not match.
void CheckStringFilter(const DfaHeader *header)
{
    UNICODE_STRING unicode[4];
    const UNICODE_STRING *values[4];
    for (int i = 0; i < 4; ++i) {
        const size_t n = std::char_traits<char16_t>::length(kWide[i]);
        unicode[i] = {static_cast<USHORT>(2 * n), static_cast<USHORT>(2 * n), const_cast<char16_t *>(kWide[i])};
        values[i] = &unicode[i];
    }
    const DfaFilterStrings leading{2, values};
    DfaStringFilter *filter = nullptr;
    QV_FUZZ_CHECK(DfaStringFilterCreate(&header, 1, &leading, 1, 8, &filter) == STATUS_SUCCESS);
    for (int first = 0; first < 2; ++first) {
        for (int text = 0; text < 4; ++text) {
            const void *strings[3] = {values[first], values[text], values[2]};
            const DfaInputStrings utf16{DfaInputUnicodeString, DfaInputValid, 3, strings};
            DfaMatchResult result{};
            result.Flags = DfaResultPrepared;
            DfaFindMatchMultipleStrings(&utf16, header, &result);
            QV_FUZZ_CHECK((DfaStringFilterWord(filter, values[text], 0) & 1) != 0 ||
                          (result.Flags & DfaResultMatched) == 0);
        }
    }
    DfaStringFilterFree(filter);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    QV_FUZZ_CHECK(NT_SUCCESS(DfaInterpolationAllocatorInitialize()));
    QV_FUZZ_CHECK(NT_SUCCESS(DfaPrefilterInitialize()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> blob(data, data + size);
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    if (DfaValidateConfig(header, blob.size(), 0, 9) == STATUS_SUCCESS) {
        RunAll(header);
        CheckStringFilter(header);
    }
    CompareCached(header, blob.size());
    return 0;
}
