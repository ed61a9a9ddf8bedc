#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_prefilter.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

__extension__ typedef unsigned __int128 U128;

// Little-endian loads the compiler folds into one load each.
inline ULONG LoadU32(const UCHAR *p) { return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24; }

inline ULONG64 ReadU64(const UCHAR *p) { return ULONG64{LoadU32(p)} | ULONG64{LoadU32(p + 4)} << 32; }

// W bytes as words, lowest first; a 4-byte vector fills the low half of word 0.
void LoadVector(const UCHAR *p, ULONG bytes, ULONG64 *out)
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (bytes == 4) {
        out[0] = DfaReadU32(p, 0);
        return;
    }
    for (ULONG w = 0; w < bytes / 8; ++w) {
        out[w] = ReadU64(p + 8 * w);
    }
}

// The lane test on one arithmetic unit, in the unit's modular arithmetic.
template <typename T>
bool UnitPasses(T x, T low, T high, T invert, T h)
{
    const T a = (h | x) - (low & ~h);
    const T ge = ((low ^ x) & (x ^ a)) ^ a;
    const T b = (h | high) - (x & ~h);
    const T le = ((x ^ high) & (high ^ b)) ^ b;
    return (((ge & le) ^ invert) & h) == h;
}

inline U128 Join(const ULONG64 *v, ULONG w) { return U128{v[w]} | U128{v[w + 1]} << 64; }

struct StringView {
    const UCHAR *Bytes;
    ULONG64 Length;
};

StringView ViewOf(const DfaInputStrings *input, ULONG index)
{
    const void *entry = input->Strings[index];
    if (entry == nullptr) {
        return {nullptr, 0};
    }
    switch (input->Type) {
    case DfaInputUnicodeString: {
        const auto *s = static_cast<const UNICODE_STRING *>(entry);
        return {reinterpret_cast<const UCHAR *>(s->Buffer), s->Length};
    }
    case DfaInputLargeString: {
        const auto *s = static_cast<const SIZED_WIDE_BUFFER *>(entry);
        return {reinterpret_cast<const UCHAR *>(s->Buffer), s->Length};
    }
    default: {
        const auto *s = static_cast<const SIZED_BUFFER *>(entry);
        return {s->Data, s->Size};
    }
    }
}

ULONG WidthBytes(ULONG code) { return code <= 1 ? 1 : (code == 2 ? 2 : 4); }

// The bucket index of width codes 2 and 3. One bucket when HashBits is 0:
// the index is 0, not a shift by the full width.
ULONG HashIndex(ULONG value, ULONG mask, ULONG multiplier, ULONG hashBits)
{
    const ULONG product = (value & mask) * multiplier;
    if (hashBits == 0) {
        return 0;
    }
    return hashBits >= 32 ? product : product >> (32 - hashBits);
}

ULONG64 FoldWord(ULONG64 word, ULONG mode)
{
    if (mode == 0) {
        return word;
    }
    ULONG64 out = 0;
    if (mode == 1) {
        for (int i = 0; i < 8; ++i) {
            ULONG64 b = word >> (8 * i) & 0xFF;
            if (b >= 0x61 && b <= 0x7A) {
                b &= ~ULONG64{0x20};
            }
            out |= b << (8 * i);
        }
        return out;
    }
    for (int i = 0; i < 4; ++i) {
        ULONG64 u = word >> (16 * i) & 0xFFFF;
        if (u >= 0x61 && u <= 0x7A) {
            u &= ~ULONG64{0x20};
        }
        out |= u << (16 * i);
    }
    return out;
}

// Input bytes [from, from + count) as a little-endian word, count <= 8.
ULONG64 PartialWord(const UCHAR *bytes, ULONG64 from, ULONG64 count)
{
    if (count == 8) {
        return ReadU64(bytes + from);
    }
    ULONG64 v = 0;
    for (ULONG64 i = count; i-- > 0;) {
        v = v << 8 | bytes[from + i];
    }
    return v;
}

// The candidate pass of a hashed floating stage that advances a byte at a
// time, of width code 2 or 3: one bit per index of the finer hash,
// product >> (32 - kFilterBits).
constexpr ULONG kFilterBits = 17;

struct FilterPass {
    const UCHAR *Bytes;
    ULONG64 Length;
    ULONG64 Last; // positions [0, Last) hold a whole window
    ULONG Mask;   // the stage's mask, limited to the window's bytes
    ULONG Multiplier;
    const ULONG *Filter;
};

inline bool FilterHit(const FilterPass &pass, ULONG window)
{
    const ULONG g = ((window & pass.Mask) * pass.Multiplier) >> (32 - kFilterBits);
    return (pass.Filter[g / 32] >> (g % 32) & 1) != 0;
}

// Positions from p on whose filter bit is set, in order, until `cap` are
// found or the positions end; returns where it stopped. Eight-byte loads
// give five windows each while they stay inside the string.
ULONG64 FindFilterCandidatesPortable(const FilterPass &pass, ULONG64 p, ULONG64 *out, ULONG cap, ULONG *count)
{
    const ULONG64 wide = pass.Length >= 8 ? std::min<ULONG64>(pass.Last, pass.Length - 7) : 0;
    ULONG n = *count;
    for (; p + 5 <= wide; p += 5) {
        if (n + 5 > cap) {
            *count = n; // the caller empties the batch first
            return p;
        }
        ULONG64 word;
        memcpy(&word, pass.Bytes + p, 8);
        ULONG hits = 0;
#pragma GCC unroll 5
        for (ULONG k = 0; k < 5; ++k) {
            hits |= static_cast<ULONG>(FilterHit(pass, static_cast<ULONG>(word >> (8 * k)))) << k;
        }
        while (hits != 0) {
            out[n++] = p + static_cast<ULONG64>(__builtin_ctz(hits));
            hits &= hits - 1;
        }
    }
    for (; p < pass.Last && n < cap; ++p) {
        ULONG window = pass.Bytes[p] | ULONG{pass.Bytes[p + 1]} << 8;
        if ((pass.Mask & 0xFFFF0000u) != 0) {
            window = LoadU32(pass.Bytes + p);
        }
        if (FilterHit(pass, window)) {
            out[n++] = p;
        }
    }
    *count = n;
    return p;
}

// Eight windows at a time: two overlapping 16-byte loads shuffled into
// eight 32-bit windows, hashed together, their filter words gathered; the
// hits as a bit mask.
[[gnu::target("avx2"), gnu::always_inline]] inline ULONG FilterGroupAvx2(const FilterPass &pass, ULONG64 at)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 0, 1, 2, 3, 1, 2, 3, 4, 2,
                                            3, 4, 5, 3, 4, 5, 6);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pass.Bytes + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pass.Bytes + at + 4));
    __m256i w = _mm256_shuffle_epi8(_mm256_set_m128i(b, a), spread);
    w = _mm256_and_si256(w, _mm256_set1_epi32(static_cast<int>(pass.Mask)));
    w = _mm256_mullo_epi32(w, _mm256_set1_epi32(static_cast<int>(pass.Multiplier)));
    const __m256i g = _mm256_srli_epi32(w, 32 - kFilterBits);
    const __m256i words =
        _mm256_i32gather_epi32(reinterpret_cast<const int *>(pass.Filter), _mm256_srli_epi32(g, 5), 4);
    const __m256i bits = _mm256_slli_epi32(_mm256_srlv_epi32(words, _mm256_and_si256(g, _mm256_set1_epi32(31))), 31);
    return static_cast<ULONG>(_mm256_movemask_ps(_mm256_castsi256_ps(bits)));
}

[[gnu::target("avx2")]] ULONG64 FindFilterCandidatesAvx2(const FilterPass &pass, ULONG64 p, ULONG64 *out, ULONG cap,
                                                         ULONG *count)
{
    ULONG n = *count;
    // Two groups of eight per round, one branch on their hits; the second
    // group's second load reads bytes p + 12 .. p + 27.
    while (p + 16 <= pass.Last && p + 28 <= pass.Length && n + 16 <= cap) {
        ULONG hits = FilterGroupAvx2(pass, p) | FilterGroupAvx2(pass, p + 8) << 8;
        while (hits != 0) {
            out[n++] = p + static_cast<ULONG64>(__builtin_ctz(hits));
            hits &= hits - 1;
        }
        p += 16;
    }
    *count = n;
    if (n + 16 > cap) {
        return p; // the caller empties the batch first
    }
    return FindFilterCandidatesPortable(pass, p, out, cap, count);
}

const bool g_HasAvx2 = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
// Tests narrow it to reach the portable passes on any processor.
std::atomic<bool> g_FilterAvx2{g_HasAvx2};

inline ULONG64 FindFilterCandidates(const FilterPass &pass, ULONG64 p, ULONG64 *out, ULONG cap, ULONG *count)
{
    return g_FilterAvx2.load(std::memory_order_relaxed) ? FindFilterCandidatesAvx2(pass, p, out, cap, count)
                                                        : FindFilterCandidatesPortable(pass, p, out, cap, count);
}

// The stride-two candidate pass: two bits per index of a finer hash, bit 1
// when a literal's window can hash there (a match's window may start at the
// position tested) and bit 0 when the window one byte into a literal can
// (a match's window may start at the position before): the order of the
// two positions, so a vector pass shifts each entry into its hit mask as
// it is. Testing every second
// position then yields every position the one-bit filter would, in order,
// with half the lookups.
constexpr ULONG kPairBits = 17;

struct PairPass {
    const UCHAR *Bytes;
    ULONG64 Length;
    ULONG64 Last; // positions [0, Last) hold a whole window
    ULONG Mask;
    ULONG Multiplier;
    const ULONG *Filter; // sixteen entries a word
};

inline ULONG PairEntry(const PairPass &pass, ULONG window)
{
    const ULONG g = ((window & pass.Mask) * pass.Multiplier) >> (32 - kPairBits);
    return pass.Filter[g / 16] >> (2 * (g % 16)) & 3;
}

inline ULONG PairWindow(const PairPass &pass, ULONG64 p)
{
    ULONG window = pass.Bytes[p] | ULONG{pass.Bytes[p + 1]} << 8;
    if ((pass.Mask & 0xFFFF0000u) != 0) {
        window = LoadU32(pass.Bytes + p);
    }
    return window;
}

// Even positions from t on (t even), each giving the position before it
// (bit 0) and itself (bit 1), until `cap` are found or the even positions
// end; returns the next even position to test.
ULONG64 FindPairCandidatesPortable(const PairPass &pass, ULONG64 t, ULONG64 *out, ULONG cap, ULONG *count)
{
    ULONG n = *count;
    for (; t < pass.Last && n + 2 <= cap; t += 2) {
        const ULONG e = PairEntry(pass, PairWindow(pass, t));
        if ((e & 1) != 0 && t > 0) {
            out[n++] = t - 1;
        }
        if ((e & 2) != 0) {
            out[n++] = t;
        }
    }
    *count = n;
    return t;
}

// Eight even positions t .. t + 14: two overlapping 16-byte loads shuffled
// into their windows and hashed together; each one's filter word index
// into `word` and the shift of its entry into `shift`. The words are read
// by scalar loads: a gather of eight costs more than eight loads.
[[gnu::target("avx2,bmi2"), gnu::always_inline]] inline void PairIndicesAvx2(const PairPass &pass, ULONG64 t,
                                                                             ULONG *word, ULONG *shift)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 0, 1, 2, 3, 2, 3, 4, 5, 4,
                                            5, 6, 7, 6, 7, 8, 9);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pass.Bytes + t));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pass.Bytes + t + 8));
    __m256i w = _mm256_shuffle_epi8(_mm256_set_m128i(b, a), spread);
    w = _mm256_and_si256(w, _mm256_set1_epi32(static_cast<int>(pass.Mask)));
    w = _mm256_mullo_epi32(w, _mm256_set1_epi32(static_cast<int>(pass.Multiplier)));
    const __m256i g = _mm256_srli_epi32(w, 32 - kPairBits);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(word), _mm256_srli_epi32(g, 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(shift),
                        _mm256_slli_epi32(_mm256_and_si256(g, _mm256_set1_epi32(15)), 1));
}

[[gnu::target("avx2,bmi2")]] ULONG64 FindPairCandidatesAvx2(const PairPass &pass, ULONG64 t, ULONG64 *out, ULONG cap,
                                                            ULONG *count)
{
    ULONG n = *count;
    // Sixteen even positions a round, t .. t + 30; the last load reads
    // bytes up to t + 39.
    while (t + 32 <= pass.Last && t + 40 <= pass.Length && n + 32 <= cap) {
        alignas(32) ULONG word[16];
        alignas(32) ULONG shift[16];
        PairIndicesAvx2(pass, t, word, shift);
        PairIndicesAvx2(pass, t + 16, word + 8, shift + 8);
        // Read back as scalars: an element extract per lane costs more.
        asm("" : : "r"(word), "r"(shift) : "memory");
        // Bit i stands for position t - 1 + i: bit 2k the position before
        // lane k's (entry bit 0), bit 2k + 1 lane k's own (entry bit 1).
        ULONG hits = 0;
#pragma GCC unroll 16
        for (ULONG k = 0; k < 16; ++k) {
            hits |= (pass.Filter[word[k]] >> shift[k] & 3) << (2 * k);
        }
        if (t == 0) {
            hits &= ~1u;
        }
        while (hits != 0) {
            out[n++] = t + static_cast<ULONG64>(__builtin_ctz(hits)) - 1;
            hits &= hits - 1;
        }
        t += 32;
    }
    *count = n;
    if (n + 32 > cap) {
        return t;
    }
    return FindPairCandidatesPortable(pass, t, out, cap, count);
}

inline ULONG64 FindPairCandidates(const PairPass &pass, ULONG64 t, ULONG64 *out, ULONG cap, ULONG *count)
{
    return g_FilterAvx2.load(std::memory_order_relaxed) ? FindPairCandidatesAvx2(pass, t, out, cap, count)
                                                        : FindPairCandidatesPortable(pass, t, out, cap, count);
}

template <ULONG NumBits>
struct Scan {
    static constexpr const DfaPrefilterWidth &Width = *DfaPrefilterWidthOf(NumBits);

    PrefilterScanState *S;
    const PrefilterContext *C;

    const UCHAR *At(ULONG64 offset) const { return C->Descriptor + offset; }
    ULONG U32(ULONG64 offset) const { return DfaReadU32(C->Descriptor, offset); }
    // offset + need within the bytecode
    bool InCode(ULONG64 offset, ULONG64 need) const { return offset + need <= C->BytecodeSize; }

    NTSTATUS RunPca(ULONG offset) { return PrefilterDoPreconditionActions<NumBits>(S, offset); }

    // Whether the literal-confirm record at `o` matches with its candidate
    // at position p.
    bool Confirms(ULONG o, const StringView &view, ULONG64 p) const
    {
        const UCHAR *record = At(o);
        const ULONG back = record[DfaLiteralBack];
        if (p < back) {
            return false;
        }
        const ULONG64 s = p - back;
        const ULONG64 key = DfaPrefilterScrambleKey(o);
        const ULONG64 x = PartialWord(view.Bytes, s, std::min<ULONG64>(8, view.Length - s));
        if ((x & ReadU64(record + DfaLiteralMask)) != (ReadU64(record + DfaLiteralValue) ^ key)) {
            return false;
        }
        const UCHAR flags = record[DfaLiteralFlags];
        if ((s != 0 && (flags & DfaLiteralAtStart) != 0) || (s == 0 && (flags & DfaLiteralNotAtStart) != 0)) {
            return false;
        }
        const ULONG length = record[DfaLiteralLength];
        const ULONG64 e = s + length + ((flags & DfaLiteralNotAtEnd) != 0 ? 1 : 0);
        if (e > view.Length || (e < view.Length && (flags & DfaLiteralAtEnd) != 0)) {
            return false;
        }
        const ULONG mode = flags & DfaLiteralCaseMask;
        for (ULONG done = 8, word = 0; done < length; done += 8, ++word) {
            const ULONG64 count = std::min<ULONG64>(8, length - done);
            const ULONG64 mask = count == 8 ? ~ULONG64{0} : (ULONG64{1} << (8 * count)) - 1;
            const ULONG64 in = FoldWord(PartialWord(view.Bytes, s + done, count), mode);
            const ULONG64 expected = ReadU64(record + DfaLiteralFixedSize + 8 * word) ^ key;
            if (((in ^ expected) & mask) != 0) {
                return false;
            }
        }
        return true;
    }

    NTSTATUS PcaRange(ULONG first, ULONG last, const char *where)
    {
        if (first > last || (last - first) % Width.PcaSize != 0) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        for (ULONG64 o = first; o < last; o += Width.PcaSize) {
            if (!InCode(o, 8)) {
                QV_TRACE(2,
                         "PrefilterGetPcaFromOffset failed (%s): bytecode: %p, offset: %u, bytecode size: %u, "
                         "status: %!STATUS!.",
                         where, static_cast<const void *>(C->Descriptor), static_cast<ULONG>(o), C->BytecodeSize,
                         STATUS_DFA_PREFILTER_PCA_OOB);
                return STATUS_DFA_PREFILTER_PCA_OOB;
            }
            const NTSTATUS status = RunPca(static_cast<ULONG>(o));
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    // A hashing stage's fields, read once per stage rather than per probe.
    struct HashStage {
        ULONG Stage;
        ULONG Code;
        ULONG Bytes;
        ULONG Mask;
        ULONG Bias;
        ULONG Multiplier;
        ULONG HashBits;
        ULONG Slots;
        ULONG64 Table; // first slot, from the descriptor
    };

    HashStage Fields(ULONG stage) const
    {
        HashStage h;
        h.Stage = stage;
        h.Code = U32(ULONG64{stage} + DfaStageWidthCode);
        h.Bytes = WidthBytes(h.Code);
        h.Mask = U32(ULONG64{stage} + DfaStageMask);
        h.Bias = U32(ULONG64{stage} + DfaStageStep) & 0xFF;
        h.Multiplier = U32(ULONG64{stage} + DfaStageMultiplier);
        h.HashBits = U32(ULONG64{stage} + DfaStageHashBits);
        h.Slots = U32(ULONG64{stage} + DfaStageBucketSlots);
        h.Table = ULONG64{stage} + Width.OperandA;
        return h;
    }

    NTSTATUS PrefilterHandleBuckets(const HashStage &h, const StringView &view, ULONG64 p, ULONG f)
    {
        const ULONG64 r = ULONG64{f} * h.Slots;
        const ULONG64 rowStart = h.Table + 4 * r;
        const ULONG64 rowEnd = rowStart + 4ull * h.Slots;
        if (r > 0xFFFFFFFF || r + h.Slots > 0xFFFFFFFF || rowEnd > C->BytecodeSize) {
            QV_TRACE(2,
                     "Final hash table address 0x%I64x-0x%I64x exceeds bytecode bounds 0x%I64x-0x%I64x, num "
                     "buckets: %u.",
                     static_cast<ULONG64>(reinterpret_cast<uintptr_t>(C->Descriptor) + rowStart),
                     static_cast<ULONG64>(reinterpret_cast<uintptr_t>(C->Descriptor) + rowEnd),
                     static_cast<ULONG64>(reinterpret_cast<uintptr_t>(C->Descriptor)),
                     static_cast<ULONG64>(reinterpret_cast<uintptr_t>(C->Descriptor) + C->BytecodeSize), h.Slots);
            return STATUS_DFA_PREFILTER_BUCKET_OOB;
        }
        for (ULONG k = 0; k < h.Slots; ++k) {
            const ULONG o = LoadU32(At(rowStart + 4ull * k));
            if (o == 0) {
                return STATUS_SUCCESS;
            }
            if (!InCode(o, 8)) {
                QV_TRACE(2,
                         "PrefilterGetLiteralConfirmFromOffset failed: bytecode: %p, offset: %u, bytecode size: %u, "
                         "status: %!STATUS!.",
                         static_cast<const void *>(C->Descriptor), o, C->BytecodeSize,
                         STATUS_DFA_PREFILTER_LITERAL_OOB);
                return STATUS_DFA_PREFILTER_LITERAL_OOB;
            }
            if (!Confirms(o, view, p)) {
                continue;
            }
            const NTSTATUS status =
                PcaRange(U32(ULONG64{o} + DfaLiteralPcaStart), U32(ULONG64{o} + DfaLiteralPcaEnd), "in handle buckets");
            if (!NT_SUCCESS(status)) {
                if (status != STATUS_DFA_PREFILTER_INVALID && status != STATUS_DFA_PREFILTER_PCA_OOB) {
                    QV_TRACE(2, "PrefilterDoPreconditionActions failed: %!STATUS! (in handle buckets)", status);
                }
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    // F at position p by the stage's width code; false when the position
    // names no bucket.
    [[gnu::always_inline]] static bool Index(const HashStage &h, const UCHAR *bytes, ULONG64 p, ULONG *f)
    {
        ULONG value = bytes[p];
        if (h.Bytes == 2) {
            value |= ULONG{bytes[p + 1]} << 8;
        } else if (h.Bytes == 4) {
            value = LoadU32(bytes + p);
        }
        switch (h.Code) {
        case 0:
            // Validation proves 2^HashBits rows; a byte beyond them would
            // read slots from whatever follows the table.
            *f = value;
            return h.HashBits >= 8 || *f < (1u << h.HashBits);
        case 1:
            *f = ((value & h.Mask) - h.Bias) & 0xFF;
            return h.HashBits >= 32 || *f < (1u << h.HashBits);
        default:
            *f = HashIndex(value, h.Mask, h.Multiplier, h.HashBits);
            return *f != 0xFFFFFFFF;
        }
    }

    NTSTATUS PrefilterScanAnchoredStage(ULONG stage, ULONG kind)
    {
        const ULONG index = U32(ULONG64{stage} + DfaStageStringIndex);
        if (index >= C->Input->Count) {
            return STATUS_DFA_PREFILTER_FIELD_COUNT;
        }
        const StringView view = ViewOf(C->Input, index);
        const HashStage h = Fields(stage);
        const ULONG64 position = U32(ULONG64{stage} + DfaStagePosition);
        ULONG64 p;
        if (kind == DfaStageAnchoredStart) {
            if (view.Bytes == nullptr || view.Length < position + h.Bytes) {
                return STATUS_SUCCESS;
            }
            p = position;
        } else {
            if (view.Bytes == nullptr || view.Length < position + 1) {
                return STATUS_SUCCESS;
            }
            p = view.Length - position - 1;
            if (p + h.Bytes > view.Length) {
                return STATUS_SUCCESS;
            }
        }
        ULONG f = 0;
        if (!Index(h, view.Bytes, p, &f)) {
            return STATUS_SUCCESS;
        }
        return PrefilterHandleBuckets(h, view, p, f);
    }

    NTSTATUS PrefilterScanFloatingStage(ULONG stage)
    {
        const ULONG index = U32(ULONG64{stage} + DfaStageStringIndex);
        if (index >= C->Input->Count) {
            return STATUS_DFA_PREFILTER_FIELD_COUNT;
        }
        const StringView view = ViewOf(C->Input, index);
        const HashStage h = Fields(stage);
        if (view.Bytes == nullptr || view.Length < h.Bytes) {
            return STATUS_SUCCESS;
        }
        const ULONG step = U32(ULONG64{stage} + DfaStageStep);
        if (step == 0) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        // Rows wholly inside the bytecode take the quick test of their first
        // slot; any other row goes to PrefilterHandleBuckets, which refuses it.
        const ULONG64 rowBytes = 4ull * h.Slots;
        const ULONG64 rowsInCode = rowBytes == 0 || h.Table > C->BytecodeSize ? 0
                                                                              : (C->BytecodeSize - h.Table) / rowBytes;
        const ULONG64 last = view.Length - h.Bytes + 1;
        if (h.Code >= 2 && h.HashBits >= 1 && h.HashBits <= kFilterMaxHashBits && step == 1) {
            // A filter built beside the blob serves strings of any length;
            // one built here pays only on long strings.
            for (ULONG i = 0; i < C->StageFilterCount; ++i) {
                const DfaPrefilterStageFilter &built = C->StageFilters[i];
                if (built.Descriptor == C->Descriptor && built.Stage == stage) {
                    return ScanHashedWithPairs(h, view, last, rowBytes, rowsInCode, built.Words);
                }
            }
            if (last >= (ULONG64{1} << h.HashBits)) {
                return ScanHashedWithFilter(h, view, last, rowBytes, rowsInCode);
            }
        }
        for (ULONG64 p = 0; p < last; p += step) {
            ULONG f = 0;
            if (!Index(h, view.Bytes, p, &f)) {
                continue;
            }
            if (f < rowsInCode && LoadU32(At(h.Table + rowBytes * f)) == 0) {
                continue; // an empty bucket
            }
            const NTSTATUS status = PrefilterHandleBuckets(h, view, p, f);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    // Hashed stages of up to 2^14 rows take the filter pass below.
    static constexpr ULONG kFilterMaxHashBits = 14;
    static constexpr ULONG kCandidateBatch = 256;

    // Sets the filter bits a row's literals can reach: each literal's
    // window (the hashed bytes at its back offset) under the bits its
    // confirm mask leaves open, hashed to the filter's finer index. A row
    // whose literals cannot be read that way, or that is not wholly inside
    // the bytecode, has all its bits set, so its positions go to
    // PrefilterHandleBuckets as before.
    void FillFilterRow(const HashStage &h, ULONG f, ULONG extra, ULONG64 rowBytes, ULONG64 rowsInCode,
                       ULONG *filter) const
    {
        const ULONG first = f << extra;
        const ULONG span = 1u << extra;
        auto setAll = [&] {
            for (ULONG g = first; g < first + span; ++g) {
                filter[g / 32] |= 1u << (g % 32);
            }
        };
        if (f >= rowsInCode) {
            setAll();
            return;
        }
        const ULONG hashMask = h.Mask & (h.Code == 2 ? 0xFFFFu : 0xFFFFFFFFu);
        const ULONG filterShift = 32 - kFilterBits;
        for (ULONG k = 0; k < h.Slots; ++k) {
            const ULONG o = LoadU32(At(h.Table + rowBytes * f + 4ull * k));
            if (o == 0) {
                return;
            }
            if (!InCode(o, DfaLiteralFixedSize)) {
                setAll();
                return;
            }
            const UCHAR *record = At(o);
            const ULONG back = record[DfaLiteralBack];
            if (back + h.Bytes > 8) {
                setAll();
                return;
            }
            const ULONG64 key = DfaPrefilterScrambleKey(o);
            const ULONG literalMask = static_cast<ULONG>(ReadU64(record + DfaLiteralMask) >> (8 * back));
            const ULONG literalValue = static_cast<ULONG>((ReadU64(record + DfaLiteralValue) ^ key) >> (8 * back));
            // Window bits the hash reads but the confirm does not fix.
            const ULONG open = hashMask & ~literalMask;
            if (__builtin_popcount(open) > 6) {
                setAll();
                return;
            }
            const ULONG fixed = literalValue & literalMask & hashMask;
            // Every subset of the open bits, by the carry trick.
            ULONG subset = 0;
            do {
                const ULONG g = ((fixed | subset) * h.Multiplier) >> filterShift;
                if (g >> extra == f) {
                    filter[g / 32] |= 1u << (g % 32);
                }
                subset = (subset - open) & open;
            } while (subset != 0);
        }
    }

    // Sets a row's bits of the stride-two filter: bit 1 of each index its
    // literals' windows can hash to within the row, bit 0 of each index the
    // window one byte further into them can hash to. False when a literal
    // cannot be read that way (its record outside the bytecode, its window
    // past the eight bytes it holds, more than six open bits) or the row is
    // not wholly inside the bytecode: the one-bit pass takes the stage then.
    bool FillPairRow(const HashStage &h, ULONG f, ULONG64 rowBytes, ULONG64 rowsInCode, ULONG *filter) const
    {
        if (f >= rowsInCode) {
            return false;
        }
        const ULONG extra = kPairBits - h.HashBits;
        const ULONG hashMask = h.Mask & (h.Code == 2 ? 0xFFFFu : 0xFFFFFFFFu);
        const ULONG shift = 32 - kPairBits;
        for (ULONG k = 0; k < h.Slots; ++k) {
            const ULONG o = LoadU32(At(h.Table + rowBytes * f + 4ull * k));
            if (o == 0) {
                return true;
            }
            if (!InCode(o, DfaLiteralFixedSize)) {
                return false;
            }
            const UCHAR *record = At(o);
            const ULONG back = record[DfaLiteralBack];
            if (back + 1 + h.Bytes > 8) {
                return false;
            }
            const ULONG64 key = DfaPrefilterScrambleKey(o);
            const ULONG64 mask = ReadU64(record + DfaLiteralMask);
            const ULONG64 value = ReadU64(record + DfaLiteralValue) ^ key;
            for (ULONG step = 0; step < 2; ++step) {
                const ULONG literalMask = static_cast<ULONG>(mask >> (8 * (back + step)));
                const ULONG literalValue = static_cast<ULONG>(value >> (8 * (back + step)));
                const ULONG open = hashMask & ~literalMask;
                if (__builtin_popcount(open) > 6) {
                    return false;
                }
                const ULONG fixed = literalValue & literalMask & hashMask;
                ULONG subset = 0;
                do {
                    const ULONG g = ((fixed | subset) * h.Multiplier) >> shift;
                    if (step == 1) {
                        filter[g / 16] |= 1u << (2 * (g % 16));
                    } else if (g >> extra == f) {
                        filter[g / 16] |= 2u << (2 * (g % 16));
                    }
                    subset = (subset - open) & open;
                } while (subset != 0);
            }
        }
        return true;
    }

    // The stride-two pass over the positions the filter marks, then the last
    // position when the even ones end before it; empty rows are skipped as
    // in the plain loop, since bit 1 names positions of any row.
    NTSTATUS ScanHashedWithPairs(const HashStage &h, const StringView &view, ULONG64 last, ULONG64 rowBytes,
                                 ULONG64 rowsInCode, const ULONG *filter)
    {
        const PairPass pass{view.Bytes,   view.Length, last, h.Mask & (h.Code == 2 ? 0xFFFFu : 0xFFFFFFFFu),
                            h.Multiplier, filter};
        ULONG64 candidates[kCandidateBatch];
        auto confirm = [&](ULONG64 p) -> NTSTATUS {
            ULONG f = 0;
            (void)Index(h, view.Bytes, p, &f);
            if (f < rowsInCode && LoadU32(At(h.Table + rowBytes * f)) == 0) {
                return STATUS_SUCCESS;
            }
            return PrefilterHandleBuckets(h, view, p, f);
        };
        ULONG64 t = 0;
        while (t < last) {
            ULONG count = 0;
            t = FindPairCandidates(pass, t, candidates, kCandidateBatch, &count);
            for (ULONG i = 0; i < count; ++i) {
                const NTSTATUS status = confirm(candidates[i]);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
        }
        // t is the first even position at or past last; last - 1 is left when
        // it is odd.
        if ((last & 1) == 0 && PairEntry(pass, PairWindow(pass, last - 1)) & 2) {
            return confirm(last - 1);
        }
        return STATUS_SUCCESS;
    }

    // The floating stage over a long string: a bit per finer hash index
    // says whether a literal of the row can start a match there, so the pass
    // over the bytes touches only the filter (16 KiB, in the first-level
    // cache) and few positions reach PrefilterHandleBuckets, which decides
    // exactly as the plain loop does, in position order.
    NTSTATUS ScanHashedWithFilter(const HashStage &h, const StringView &view, ULONG64 last, ULONG64 rowBytes,
                                  ULONG64 rowsInCode)
    {
        const ULONG rows = 1u << h.HashBits;
        const ULONG extra = kFilterBits - h.HashBits;
        ULONG filter[std::max((1u << kFilterBits) / 32, (1u << kPairBits) / 16)];
        memset(filter, 0, (1u << kPairBits) / 16 * sizeof(ULONG));
        bool pairs = true;
        for (ULONG f = 0; f < rows && pairs; ++f) {
            pairs = FillPairRow(h, f, rowBytes, rowsInCode, filter);
        }
        if (pairs) {
            return ScanHashedWithPairs(h, view, last, rowBytes, rowsInCode, filter);
        }
        memset(filter, 0, (1u << kFilterBits) / 32 * sizeof(ULONG));
        for (ULONG f = 0; f < rows; ++f) {
            FillFilterRow(h, f, extra, rowBytes, rowsInCode, filter);
        }
        const FilterPass pass{view.Bytes,   view.Length, last, h.Mask & (h.Code == 2 ? 0xFFFFu : 0xFFFFFFFFu),
                              h.Multiplier, filter};
        ULONG64 candidates[kCandidateBatch];
        ULONG64 p = 0;
        while (p < last) {
            ULONG count = 0;
            p = FindFilterCandidates(pass, p, candidates, kCandidateBatch, &count);
            for (ULONG i = 0; i < count; ++i) {
                ULONG f = 0;
                (void)Index(h, view.Bytes, candidates[i], &f);
                const NTSTATUS status = PrefilterHandleBuckets(h, view, candidates[i], f);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS PrefilterScanPcaStage(ULONG stage)
    {
        return PcaRange(U32(ULONG64{stage} + Width.OperandA), U32(ULONG64{stage} + Width.OperandA + 4),
                        "in ScanPca stage");
    }

    NTSTATUS Drain(ULONG stageNumber)
    {
        ULONG o = 0;
        while (PrefilterDequePop(&S->Deque, &o)) {
            if (!InCode(o, 8)) {
                QV_TRACE(2,
                         "PrefilterGetPcaFromOffset failed (in ScanReal, deque draining): bytecode: %p, offset: %u, "
                         "bytecode size: %u, status: %!STATUS!.",
                         static_cast<const void *>(C->Descriptor), o, C->BytecodeSize, STATUS_DFA_PREFILTER_PCA_OOB);
                return STATUS_DFA_PREFILTER_PCA_OOB;
            }
            const NTSTATUS status = RunPca(o);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2,
                         "PrefilterDoPreconditionActions failed (in ScanReal): %!STATUS! (stage num: %u, offset: %u, "
                         "PCA: %p).",
                         status, stageNumber, o, static_cast<const void *>(At(o)));
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    void MaskState(ULONG stage)
    {
        ULONG64 mask[4];
        LoadVector(At(ULONG64{stage} + Width.StageMask), Width.Bytes, mask);
        for (int w = 0; w < 4; ++w) {
            S->State[w] &= mask[w];
        }
    }

    NTSTATUS Report()
    {
        DfaMatchResult *result = C->Result;
        const ULONG mode = U32(DfaDescFlags) & 3;
        if (mode == 1) {
            if (S->Or != 0) {
                result->Flags |= DfaResultMatched;
                result->MatchMask = S->Or;
            }
            return STATUS_SUCCESS;
        }
        if (S->Lowest == ~ULONG64{0}) {
            return STATUS_SUCCESS;
        }
        if (mode == 0) {
            result->Flags |= DfaResultMatched;
            result->MatchMask = S->Lowest;
            return STATUS_SUCCESS;
        }
        result->Flags |= DfaResultMatched;
        if (S->Lowest >> 32 != 0) {
            QV_TRACE(2, "Invalid prefilter priority report index: high part: %u, low part: %u",
                     static_cast<ULONG>(S->Lowest >> 32), static_cast<ULONG>(S->Lowest));
            return STATUS_DFA_PREFILTER_PRIORITY_TOO_LARGE;
        }
        const ULONG index = static_cast<ULONG>(S->Lowest);
        if (index >= C->HeaderData.PrefilterTableCount) {
            QV_TRACE(2, "Prefilter report priority index %u out of bounds (max: %u)", index,
                     C->HeaderData.PrefilterTableCount);
            return STATUS_DFA_PREFILTER_PRIORITY_OOB;
        }
        result->MatchMask = ReadU64(C->HeaderData.PrefilterTable + 8ull * index);
        return STATUS_SUCCESS;
    }

    NTSTATUS Stages()
    {
        const ULONG count = U32(DfaDescNumStages);
        for (ULONG d = 0; d < count; ++d) {
            const ULONG stage = U32(DfaDescStageOffsets + 4ull * d);
            if (!InCode(stage, 8)) {
                QV_TRACE(2, "PrefilterGetStageByNumber failed: stage %u/%u, status: %!STATUS!.", d, count,
                         STATUS_DFA_PREFILTER_STAGE_OOB);
                return STATUS_DFA_PREFILTER_STAGE_OOB;
            }
            const ULONG kind = U32(stage);
            const ULONG index = U32(ULONG64{stage} + DfaStageStringIndex);
            if (index > DfaStageMaxStringIndex) {
                QV_TRACE(2, "PrefilterScanReal: invalid string index %u, stage %u/%u, status: %!STATUS!.", index, d,
                         count, STATUS_DFA_PREFILTER_STRING_INDEX);
                return STATUS_DFA_PREFILTER_STRING_INDEX;
            }
            NTSTATUS status = STATUS_SUCCESS;
            ULONG next = d;
            switch (kind) {
            case DfaStageAnchoredStart:
            case DfaStageAnchoredEnd:
                status = PrefilterScanAnchoredStage(stage, kind);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "PrefilterScanAnchoredStage failed: %!STATUS! (stage %u/%u, string index: %u)", status,
                             d, count, index);
                    return status;
                }
                break;
            case DfaStageFloating:
                status = PrefilterScanFloatingStage(stage);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "PrefilterScanFloatingStage failed: %!STATUS! (stage %u/%u, string index: %u)", status,
                             d, count, index);
                    return status;
                }
                break;
            case DfaStagePca:
                status = PrefilterScanPcaStage(stage);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "PrefilterScanPcaStage failed: %!STATUS! (stage %u/%u, string index: %u)", status, d,
                             count, index);
                    return status;
                }
                break;
            case DfaStageInit: {
                const ULONG start = U32(ULONG64{stage} + Width.OperandA + 4);
                const ULONG high = U32(ULONG64{stage} + Width.OperandA);
                if (!InCode(start, Width.Bytes)) {
                    QV_TRACE(2,
                             "PrefilterGetStateFromOffset failed (in init stage, start state offset): bytecode: %p, "
                             "offset: %u, bytecode size: %u, status: %!STATUS!.",
                             static_cast<const void *>(C->Descriptor), start, C->BytecodeSize,
                             STATUS_DFA_PREFILTER_STAGE_OOB);
                    return STATUS_DFA_PREFILTER_STAGE_OOB;
                }
                LoadVector(At(start), Width.Bytes, S->State);
                if (!InCode(high, Width.Bytes)) {
                    QV_TRACE(2,
                             "PrefilterGetStateFromOffset failed (in init stage, high bits offset): bytecode: %p, "
                             "offset: %u, bytecode size: %u, status: %!STATUS!.",
                             static_cast<const void *>(C->Descriptor), high, C->BytecodeSize,
                             STATUS_DFA_PREFILTER_STAGE_OOB);
                    return STATUS_DFA_PREFILTER_STAGE_OOB;
                }
                LoadVector(At(high), Width.Bytes, S->HighBits);
                continue; // no drain and no mask after an init stage
            }
            case DfaStagePcaIf: {
                const ULONG pca = U32(ULONG64{stage} + Width.OperandA);
                if (!InCode(pca, 8)) {
                    QV_TRACE(2,
                             "PrefilterGetPcaFromOffset failed (in ScanReal, PCA_IF stage): bytecode: %p, offset: %u, "
                             "bytecode size: %u, status: %!STATUS!.",
                             static_cast<const void *>(C->Descriptor), pca, C->BytecodeSize,
                             STATUS_DFA_PREFILTER_PCA_OOB);
                    return STATUS_DFA_PREFILTER_PCA_OOB;
                }
                status = RunPca(pca);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2,
                             "PrefilterDoPreconditionActions failed (in ScanReal, PCA_IF stage): stage: %u/%u, "
                             "string index: %u, status: %!STATUS!.",
                             d, count, index, status);
                    return status;
                }
                if (status == STATUS_SUCCESS) {
                    const ULONG target = U32(ULONG64{stage} + Width.OperandA + 4);
                    if (target < d) {
                        return STATUS_DFA_PREFILTER_INVALID;
                    }
                    next = target;
                }
                break;
            }
            default:
                QV_TRACE(2, "PrefilterScanReal: unreachable code! (stage %u/%u, string index: %u)", d, count, index);
                return STATUS_DFA_PREFILTER_BAD_WIDTH;
            }
            status = Drain(d);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            MaskState(stage);
            d = next;
        }
        return Report();
    }
};

using EntryPoint = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
using InterpolationEntryPoint = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *,
                                             DfaMatchResult *);

// By input type 1 to 4: one string, several strings.
constexpr EntryPoint kEntries[4][2] = {
    {DfaFindMatchUtf8, DfaFindMatchMultipleUtf8Strings},
    {DfaFindMatchLargeString, DfaFindMatchMultipleLargeStrings},
    {DfaFindMatchLargeStringsBinary, DfaFindMatchLargeStringsBinary},
    {DfaFindMatch, DfaFindMatchMultipleStrings},
};
constexpr InterpolationEntryPoint kInterpolationEntries[4][2] = {
    {DfaFindInterpolationMatchUtf8, DfaFindInterpolationMatchMultipleUtf8Strings},
    {DfaFindInterpolationMatchLargeString, DfaFindInterpolationMatchMultipleLargeStrings},
    {DfaFindInterpolationMatchLargeStringsBinary, DfaFindInterpolationMatchLargeStringsBinary},
    {DfaFindInterpolationMatch, DfaFindInterpolationMatchMultipleStrings},
};

// The same entry points on an automaton's cache: the same results.
using CachedEntryPoint = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);
using CachedInterpolationEntryPoint = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *,
                                                   const DfaRunCache *, DfaMatchResult *);
constexpr CachedEntryPoint kCachedEntries[4][2] = {
    {DfaFindMatchUtf8Cached, DfaFindMatchMultipleUtf8StringsCached},
    {DfaFindMatchLargeStringCached, DfaFindMatchMultipleLargeStringsCached},
    {DfaFindMatchLargeStringsBinaryCached, DfaFindMatchLargeStringsBinaryCached},
    {DfaFindMatchCached, DfaFindMatchMultipleStringsCached},
};
constexpr CachedInterpolationEntryPoint kCachedInterpolationEntries[4][2] = {
    {DfaFindInterpolationMatchUtf8Cached, DfaFindInterpolationMatchMultipleUtf8StringsCached},
    {DfaFindInterpolationMatchLargeStringCached, DfaFindInterpolationMatchMultipleLargeStringsCached},
    {DfaFindInterpolationMatchLargeStringsBinaryCached, DfaFindInterpolationMatchLargeStringsBinaryCached},
    {DfaFindInterpolationMatchCached, DfaFindInterpolationMatchMultipleStringsCached},
};

NTSTATUS PrefilterDispatchDfa(PrefilterScanState *scan, const DfaHeader *automaton)
{
    const PrefilterContext *c = scan->Context;
    DfaMatchResult own{};
    own.Flags = DfaResultPrepared;
    own.CaptureSlotCount = std::min<UCHAR>(c->Result->CaptureSlotCount, 9);
    own.Captures = c->Result->CaptureSlotCount != 0 ? c->Result->Captures : nullptr;
    const ULONG type = c->Input->Type;
    if (type < DfaInputUtf8 || type > DfaInputUnicodeString) {
        QV_TRACE(2, "PrefilterDispatchDfa: invalid input strings type: %u", type);
        QV_TRACE(2, "Prefilter: DFA match failed: %!STATUS!", STATUS_DFA_PREFILTER_BAD_WIDTH);
        return STATUS_DFA_PREFILTER_BAD_WIDTH;
    }
    const int several = c->Input->Count == 1 ? 0 : 1;
    const DfaRunCache *cache = DfaRunCacheOfEmbedded(c->Cache, automaton);
    NTSTATUS status;
    if (cache != nullptr) {
        status = c->Interpolants != nullptr
                     ? kCachedInterpolationEntries[type - 1][several](c->Input, c->Interpolants, cache, &own)
                     : kCachedEntries[type - 1][several](c->Input, cache, &own);
    } else {
        status = c->Interpolants != nullptr
                     ? kInterpolationEntries[type - 1][several](c->Input, c->Interpolants, automaton, &own)
                     : kEntries[type - 1][several](c->Input, automaton, &own);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Prefilter: DFA match failed: %!STATUS!", status);
        return status;
    }
    if ((own.Flags & DfaResultMatched) != 0) {
        c->Result->Flags |= DfaResultMatched;
        scan->Lowest = std::min(scan->Lowest, own.MatchMask);
        scan->Or |= own.MatchMask;
    }
    return STATUS_SUCCESS;
}

} // namespace

template <ULONG NumBits>
bool PrefilterLanesPass(const ULONG64 *x, const ULONG64 *low, const ULONG64 *high, const ULONG64 *invert,
                        const ULONG64 *highBits)
{
    if constexpr (NumBits == 32) {
        return UnitPasses<ULONG>(static_cast<ULONG>(x[0]), static_cast<ULONG>(low[0]), static_cast<ULONG>(high[0]),
                                 static_cast<ULONG>(invert[0]), static_cast<ULONG>(highBits[0]));
    } else if constexpr (NumBits == 64) {
        return UnitPasses<ULONG64>(x[0], low[0], high[0], invert[0], highBits[0]);
    } else {
        // 128-bit units over words 0-1 and 2-3; a 192-bit vector ends with a 64-bit unit.
        if (!UnitPasses<U128>(Join(x, 0), Join(low, 0), Join(high, 0), Join(invert, 0), Join(highBits, 0))) {
            return false;
        }
        if constexpr (NumBits == 192) {
            return UnitPasses<ULONG64>(x[2], low[2], high[2], invert[2], highBits[2]);
        } else if constexpr (NumBits == 256) {
            return UnitPasses<U128>(Join(x, 2), Join(low, 2), Join(high, 2), Join(invert, 2), Join(highBits, 2));
        }
        return true;
    }
}

NTSTATUS PrefilterDequePushBack(PrefilterDeque *deque, ULONG offset)
{
    if (((deque->Tail + 1) & deque->Mask) == deque->Head) {
        QV_TRACE(2, "Prefilter deque full (capacity: %u, offset: %u)", deque->Capacity, offset);
        return STATUS_DFA_PREFILTER_DEQUE_FULL;
    }
    deque->Ring[deque->Tail] = offset;
    deque->Tail = (deque->Tail + 1) & deque->Mask;
    return STATUS_SUCCESS;
}

NTSTATUS PrefilterDequePushFront(PrefilterDeque *deque, ULONG offset)
{
    const ULONG head = (deque->Head - 1) & deque->Mask;
    if (head == deque->Tail) {
        QV_TRACE(2, "Prefilter deque full (capacity: %u, offset: %u)", deque->Capacity, offset);
        return STATUS_DFA_PREFILTER_DEQUE_FULL;
    }
    deque->Head = head;
    deque->Ring[head] = offset;
    return STATUS_SUCCESS;
}

bool PrefilterDequePop(PrefilterDeque *deque, ULONG *offset)
{
    if (deque->Capacity == 0 || deque->Head == deque->Tail) {
        return false;
    }
    *offset = deque->Ring[deque->Head];
    deque->Head = (deque->Head + 1) & deque->Mask;
    return true;
}

template <ULONG NumBits>
NTSTATUS PrefilterDoPreconditionActions(PrefilterScanState *scan, ULONG pcaOffset)
{
    constexpr const DfaPrefilterWidth &w = *DfaPrefilterWidthOf(NumBits);
    const PrefilterContext *c = scan->Context;
    const UCHAR *pca = c->Descriptor + pcaOffset;
    ULONG64 low[4], high[4], select[4], invert[4], toggle[4], x[4];
    LoadVector(pca + w.Low, w.Bytes, low);
    LoadVector(pca + w.High, w.Bytes, high);
    LoadVector(pca + w.Select, w.Bytes, select);
    LoadVector(pca + w.Invert, w.Bytes, invert);
    for (int k = 0; k < 4; ++k) {
        x[k] = scan->State[k] & select[k];
    }
    if (!PrefilterLanesPass<NumBits>(x, low, high, invert, scan->HighBits)) {
        return STATUS_DFA_PRECONDITION_FALSE;
    }
    const ULONG first = DfaReadU32(pca, w.ActionStart);
    const ULONG last = DfaReadU32(pca, w.ActionEnd);
    if (last < first) {
        QV_TRACE(2,
                 "PrefilterDoPreconditionActions: invalid start/end deque items (%u vs %u), bytecode: %p (size: %u).",
                 first, last, static_cast<const void *>(c->Descriptor), c->BytecodeSize);
        return STATUS_DFA_PREFILTER_ITEMS_REVERSED;
    }
    LoadVector(pca + w.Toggle, w.Bytes, toggle);
    for (int k = 0; k < 4; ++k) {
        scan->State[k] ^= toggle[k];
    }
    ULONG64 o = first;
    for (; o < last; o += 4) {
        if (o + 4 > c->BytecodeSize) {
            QV_TRACE(2,
                     "PrefilterGetDequeItemFromOffset failed: bytecode: %p, offset: %u, bytecode size: %u, status: "
                     "%!STATUS!.",
                     static_cast<const void *>(c->Descriptor), static_cast<ULONG>(o), c->BytecodeSize,
                     STATUS_DFA_PREFILTER_ITEM_OOB);
            return STATUS_DFA_PREFILTER_ITEM_OOB;
        }
        const ULONG item = DfaReadU32(c->Descriptor, o);
        const ULONG code = item >> 30;
        const ULONG v = item & DfaItemOffsetMask;
        NTSTATUS status = STATUS_SUCCESS;
        switch (code) {
        case DfaItemPushBack:
        case DfaItemPushFront:
            if (scan->Deque.Capacity == 0) {
                QV_TRACE(2, "Prefilter: no deque! (offset: %u, code: %u, real: %u)", static_cast<ULONG>(o), code, v);
                return STATUS_DFA_PREFILTER_NO_DEQUE;
            }
            status = code == DfaItemPushBack ? PrefilterDequePushBack(&scan->Deque, v)
                                             : PrefilterDequePushFront(&scan->Deque, v);
            break;
        case DfaItemRunAutomaton: {
            const uintptr_t base = reinterpret_cast<uintptr_t>(c->Descriptor);
            if (base + v < base || v >= DfaMaxBlobSize) {
                QV_TRACE(2,
                         "PrefilterGetDfaHeaderFromOffset failed: bytecode: %p, offset: %u, bytecode size: %u, DFA "
                         "header size: %u, status: %!STATUS!.",
                         static_cast<const void *>(c->Descriptor), v, c->BytecodeSize, c->HeaderData.BlobSize,
                         STATUS_DFA_BLOB_SIZE_EXCEEDED);
                return STATUS_DFA_BLOB_SIZE_EXCEEDED;
            }
            status = PrefilterDispatchDfa(scan, reinterpret_cast<const DfaHeader *>(c->Descriptor + v));
            break;
        }
        default:
            return STATUS_DFA_PREFILTER_BAD_ITEM;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (o != last) {
        return STATUS_DFA_PREFILTER_INVALID;
    }
    const ULONG64 report = ReadU64(pca + w.ReportValue);
    scan->Lowest = std::min(scan->Lowest, report);
    scan->Or |= report;
    return STATUS_SUCCESS;
}

template <ULONG NumBits>
NTSTATUS PrefilterScanReal(const PrefilterContext *context)
{
    PrefilterScanState scan{};
    scan.Context = context;
    scan.Lowest = ~ULONG64{0};
    const ULONG n = DfaReadU32(context->Descriptor, DfaDescDequeSize);
    bool paged = false;
    if (n != 0) {
        ULONG c = n;
        c |= c >> 1;
        c |= c >> 2;
        c |= c >> 4;
        c |= c >> 8;
        c |= c >> 16;
        c += 1;
        if (c == 0) {
            QV_TRACE(2, "Deque initialization failed: number of elements: %u, status: %!STATUS!", c,
                     STATUS_DFA_PREFILTER_DEQUE_CAPACITY);
            return STATUS_DFA_PREFILTER_DEQUE_CAPACITY;
        }
        if (c <= DfaPrefilterInlineDeque) {
            scan.Deque.Ring = scan.Deque.Inline;
        } else {
            if (c <= DfaPrefilterMaxElements) {
                scan.Deque.Ring = static_cast<ULONG *>(PrefilterAllocatePageDeque(c, DfaPrefilterElementSize));
            }
            if (scan.Deque.Ring == nullptr) {
                QV_TRACE(2, "Failed to allocate DFA prefilter deque array.");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            paged = true;
        }
        scan.Deque.Capacity = c;
        scan.Deque.Mask = c - 1;
    }
    Scan<NumBits> run{&scan, context};
    const NTSTATUS status = run.Stages();
    if (paged) {
        void *ring = scan.Deque.Ring;
        PrefilterFreePageDeque(&ring, scan.Deque.Capacity, DfaPrefilterElementSize);
    }
    return status;
}

namespace {

// The filter of one stage, as ScanHashedWithFilter builds it.
template <ULONG NumBits>
bool BuildStageFilter(const PrefilterContext *context, ULONG stage, DfaPrefilterStageFilter *out)
{
    const Scan<NumBits> run{nullptr, context};
    if (!run.InCode(stage, 8) || run.U32(stage) != DfaStageFloating) {
        return false;
    }
    const auto h = run.Fields(stage);
    const ULONG step = run.U32(ULONG64{stage} + DfaStageStep);
    if (h.Code < 2 || h.HashBits < 1 || h.HashBits > Scan<NumBits>::kFilterMaxHashBits || step != 1) {
        return false;
    }
    const ULONG64 rowBytes = 4ull * h.Slots;
    const ULONG64 rowsInCode =
        rowBytes == 0 || h.Table > context->BytecodeSize ? 0 : (context->BytecodeSize - h.Table) / rowBytes;
    memset(out->Words, 0, sizeof(out->Words));
    for (ULONG f = 0; f < (1u << h.HashBits); ++f) {
        if (!run.FillPairRow(h, f, rowBytes, rowsInCode, out->Words)) {
            return false;
        }
    }
    out->Descriptor = context->Descriptor;
    out->Stage = stage;
    return true;
}

// A context over descriptor `descriptor` without input, checked as
// PrefilterInitializeContext checks it.
bool DescriptorContext(const DfaHeader *header, ULONG descriptor, PrefilterContext *context)
{
    *context = PrefilterContext{};
    context->Header = header;
    if ((DfaHeaderFlags(header) & DfaFlagPrefilter) == 0 ||
        !NT_SUCCESS(DfaExtractHeaderData(header, &context->HeaderData))) {
        return false;
    }
    const DfaHeaderData &data = context->HeaderData;
    context->Descriptor = descriptor == 0                                           ? data.Descriptor
                          : (data.PrefilterFlags & DfaPrefilterTwoDescriptors) != 0 ? data.Utf16Descriptor
                                                                                    : nullptr;
    if (context->Descriptor == nullptr) {
        return false;
    }
    const UCHAR *d = context->Descriptor;
    context->BytecodeSize = DfaReadU32(d, DfaDescBytecodeSize);
    return context->BytecodeSize < data.BlobSize && DfaReadU32(d, DfaDescFlags) <= 2 &&
           DfaPrefilterWidthOf(DfaReadU32(d, DfaDescNumBits)) != nullptr;
}

} // namespace

ULONG DfaPrefilterStageCount(const DfaHeader *header, ULONG descriptor)
{
    PrefilterContext context;
    return DescriptorContext(header, descriptor, &context) ? DfaReadU32(context.Descriptor, DfaDescNumStages) : 0;
}

bool DfaPrefilterBuildStageFilter(const DfaHeader *header, ULONG descriptor, ULONG stage, DfaPrefilterStageFilter *out)
{
    PrefilterContext context;
    if (!DescriptorContext(header, descriptor, &context) || stage >= DfaReadU32(context.Descriptor, DfaDescNumStages)) {
        return false;
    }
    const ULONG offset = DfaReadU32(context.Descriptor, DfaDescStageOffsets + 4ull * stage);
    switch (DfaReadU32(context.Descriptor, DfaDescNumBits)) {
    case 32:
        return BuildStageFilter<32>(&context, offset, out);
    case 64:
        return BuildStageFilter<64>(&context, offset, out);
    case 128:
        return BuildStageFilter<128>(&context, offset, out);
    case 192:
        return BuildStageFilter<192>(&context, offset, out);
    case 256:
        return BuildStageFilter<256>(&context, offset, out);
    default:
        return false;
    }
}

NTSTATUS PrefilterScanDispatch(const PrefilterContext *context)
{
    const ULONG numBits = DfaReadU32(context->Descriptor, DfaDescNumBits);
    switch (numBits) {
    case 32:
        return PrefilterScanReal<32>(context);
    case 64:
        return PrefilterScanReal<64>(context);
    case 128:
        return PrefilterScanReal<128>(context);
    case 192:
        return PrefilterScanReal<192>(context);
    case 256:
        return PrefilterScanReal<256>(context);
    default:
        QV_TRACE(2, "DFA prefilter invalid number of bits: %u", numBits);
        return STATUS_DFA_PREFILTER_BAD_WIDTH;
    }
}

NTSTATUS PrefilterInitializeContext(PrefilterContext *context, const DfaInputStrings *input,
                                    const DfaInputStrings *interpolants, const DfaHeader *header,
                                    DfaMatchResult *result)
{
    *context = PrefilterContext{};
    context->Input = input;
    context->Interpolants = interpolants;
    context->Header = header;
    context->Result = result;
    if (header == nullptr) {
        QV_TRACE(2, "PrefilterInitializeContext failed: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = DfaExtractHeaderData(header, &context->HeaderData);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed extracting data from DfaHeader: 0x%p", static_cast<const void *>(header));
        return status;
    }
    const DfaHeaderData &data = context->HeaderData;
    if ((data.PrefilterFlags & DfaPrefilterTwoDescriptors) != 0 && input != nullptr) {
        if (input->Type == DfaInputUtf8) {
            context->Descriptor = data.Descriptor;
        } else if (input->Type == DfaInputLargeString || input->Type == DfaInputUnicodeString) {
            context->Descriptor = data.Utf16Descriptor;
        } else {
            return STATUS_DFA_PREFILTER_NO_DESCRIPTOR;
        }
    } else {
        context->Descriptor = data.Descriptor;
    }
    if (input == nullptr || result == nullptr || context->Descriptor == nullptr) {
        QV_TRACE(2, "PrefilterInitializeContext failed: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *d = context->Descriptor;
    if (input->Count != DfaReadU32(d, DfaDescExpectedFields)) {
        QV_TRACE(2, "PrefilterInitializeContext failed: %!STATUS!", STATUS_DFA_PREFILTER_FIELD_COUNT);
        return STATUS_DFA_PREFILTER_FIELD_COUNT;
    }
    context->BytecodeSize = DfaReadU32(d, DfaDescBytecodeSize);
    const ULONG flags = DfaReadU32(d, DfaDescFlags);
    const ULONG numBits = DfaReadU32(d, DfaDescNumBits);
    if (context->BytecodeSize >= data.BlobSize || flags > 2 || DfaPrefilterWidthOf(numBits) == nullptr) {
        QV_TRACE(2,
                 "Failed to validate prefilter context: %!STATUS! (num bits: %u, exp. fields: %u, num stages: %u, "
                 "bytecode size in bytes: %u, deque size: %u, flags: %u, DFA blob size: %u)",
                 STATUS_DFA_PREFILTER_INVALID, numBits, DfaReadU32(d, DfaDescExpectedFields),
                 DfaReadU32(d, DfaDescNumStages), context->BytecodeSize, DfaReadU32(d, DfaDescDequeSize), flags,
                 data.BlobSize);
        return STATUS_DFA_PREFILTER_INVALID;
    }
    return STATUS_SUCCESS;
}

bool PrefilterUseVectorPasses(bool use) { return g_FilterAvx2.exchange(use && g_HasAvx2, std::memory_order_relaxed); }

NTSTATUS DfaPrefilterFindMatch(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                               const DfaHeader *header, DfaMatchResult *result)
{
    return DfaPrefilterFindMatchCached(input, interpolants, header, result, nullptr);
}

NTSTATUS DfaPrefilterFindMatchCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                     const DfaHeader *header, DfaMatchResult *result, const DfaRunCache *cache)
{
    PrefilterContext context;
    NTSTATUS status = PrefilterInitializeContext(&context, input, interpolants, header, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (cache != nullptr) {
        context.StageFilters = cache->StageFilters;
        context.StageFilterCount = cache->StageFilterCount;
        context.Cache = cache;
    }
    status = PrefilterScanDispatch(&context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "PrefilterScanDispatch failed: %!STATUS!", status);
    }
    return status;
}

template bool PrefilterLanesPass<32>(const ULONG64 *, const ULONG64 *, const ULONG64 *, const ULONG64 *,
                                     const ULONG64 *);
template bool PrefilterLanesPass<64>(const ULONG64 *, const ULONG64 *, const ULONG64 *, const ULONG64 *,
                                     const ULONG64 *);
template bool PrefilterLanesPass<128>(const ULONG64 *, const ULONG64 *, const ULONG64 *, const ULONG64 *,
                                      const ULONG64 *);
template bool PrefilterLanesPass<192>(const ULONG64 *, const ULONG64 *, const ULONG64 *, const ULONG64 *,
                                      const ULONG64 *);
template bool PrefilterLanesPass<256>(const ULONG64 *, const ULONG64 *, const ULONG64 *, const ULONG64 *,
                                      const ULONG64 *);
template NTSTATUS PrefilterDoPreconditionActions<32>(PrefilterScanState *, ULONG);
template NTSTATUS PrefilterScanReal<32>(const PrefilterContext *);
template NTSTATUS PrefilterDoPreconditionActions<64>(PrefilterScanState *, ULONG);
template NTSTATUS PrefilterScanReal<64>(const PrefilterContext *);
template NTSTATUS PrefilterDoPreconditionActions<128>(PrefilterScanState *, ULONG);
template NTSTATUS PrefilterScanReal<128>(const PrefilterContext *);
template NTSTATUS PrefilterDoPreconditionActions<192>(PrefilterScanState *, ULONG);
template NTSTATUS PrefilterScanReal<192>(const PrefilterContext *);
template NTSTATUS PrefilterDoPreconditionActions<256>(PrefilterScanState *, ULONG);
template NTSTATUS PrefilterScanReal<256>(const PrefilterContext *);
