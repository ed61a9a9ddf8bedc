// The stream walk: a table run over a byte stream delivered in chunks,
// carrying only the row offset from one chunk to the next; in the start
// row sixteen bytes a step are compared with its exits.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_walk.h"

namespace {

// The walk of DfaStreamWalk. In the start row, sixteen bytes at a time are
// compared with its exits (the list padded with the first, so four
// compares cover up to four exits); the last few bytes are stepped.
template <int Compares>
size_t StreamWalk(const DfaStreamTable &stream, size_t offset, const UCHAR *bytes, ULONG size)
{
    const ULONG *nextOf = stream.Next;
    const UCHAR *columnOf = stream.ColumnOf;
    ULONG p = 0;
#if defined(__SSE2__)
    const bool skip = stream.StartSkip;
    __m128i exits[Compares];
    for (int i = 0; i < Compares; ++i) {
        exits[i] = _mm_set1_epi8(static_cast<char>(stream.StartExits[i]));
    }
    while (p < size) {
        if (offset == 0 && skip) {
            int bits = 0;
            for (; p + 16 <= size; p += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + p));
                __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, exits[0]), _mm_cmpeq_epi8(v, exits[1])),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, exits[2]), _mm_cmpeq_epi8(v, exits[3])));
                if constexpr (Compares == 8) {
                    hit = _mm_or_si128(
                        hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, exits[4]), _mm_cmpeq_epi8(v, exits[5])),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, exits[6]), _mm_cmpeq_epi8(v, exits[7]))));
                }
                bits = _mm_movemask_epi8(hit);
                if (bits != 0) {
                    break;
                }
            }
            if (bits != 0) {
                p += static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits)));
            } else if (stream.StartExitCount == 0) {
                break; // nothing leaves the start row
            }
            if (p >= size) {
                break;
            }
        }
        offset = ColumnBase(nextOf, columnOf[bytes[p]])[offset];
        ++p;
    }
#else
    for (; p < size; ++p) {
        offset = ColumnBase(nextOf, columnOf[bytes[p]])[offset];
    }
#endif
    return offset;
}

} // namespace

bool DfaStreamWalk(const DfaStreamTable *stream, ULONG *at, const UCHAR *bytes, ULONG size)
{
    const size_t offset = stream->StartExitCount <= 4 ? StreamWalk<4>(*stream, *at, bytes, size)
                                                      : StreamWalk<8>(*stream, *at, bytes, size);
    *at = static_cast<ULONG>(offset);
    return stream->Accepting[offset / stream->Columns] != 0;
}
