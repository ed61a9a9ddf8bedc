// Bitmaps, CRC-32 and MurmurHash3.

#include "runtime/tables/bits.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr ULONG WordCount(ULONG bits)
{
    return bits / 32 + ((bits % 32) != 0 ? 1 : 0);
}

} // namespace

void RtlInitializeBitMap(RTL_BITMAP *header, PULONG buffer, ULONG sizeOfBitMap)
{
    header->SizeOfBitMap = sizeOfBitMap;
    header->Buffer = buffer;
}

// Out-of-range indexes would touch memory past the caller's buffer.
void RtlSetBit(RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber < header->SizeOfBitMap) {
        header->Buffer[bitNumber / 32] |= 1u << (bitNumber % 32);
    }
}

void RtlClearBit(RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber < header->SizeOfBitMap) {
        header->Buffer[bitNumber / 32] &= ~(1u << (bitNumber % 32));
    }
}

BOOLEAN RtlTestBit(const RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber >= header->SizeOfBitMap) {
        return FALSE;
    }
    return (header->Buffer[bitNumber / 32] >> (bitNumber % 32)) & 1u ? TRUE : FALSE;
}

void RtlClearAllBits(RTL_BITMAP *header)
{
    memset(header->Buffer, 0, static_cast<size_t>(WordCount(header->SizeOfBitMap)) * sizeof(ULONG));
}

void RtlSetAllBits(RTL_BITMAP *header)
{
    memset(header->Buffer, 0xFF, static_cast<size_t>(WordCount(header->SizeOfBitMap)) * sizeof(ULONG));
}

ULONG PopulationCount64(ULONG64 value)
{
    value = value - ((value >> 1) & 0x5555555555555555ull);
    value = (value & 0x3333333333333333ull) + ((value >> 2) & 0x3333333333333333ull);
    value = (value + (value >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<ULONG>((value * 0x0101010101010101ull) >> 56);
}

ULONG RtlNumberOfSetBits(const RTL_BITMAP *header)
{
    ULONG size = header->SizeOfBitMap;
    ULONG full = size / 32;
    ULONG count = 0;
    for (ULONG i = 0; i < full; i++) {
        count += PopulationCount64(header->Buffer[i]);
    }
    if ((size % 32) != 0) {
        ULONG mask = (1u << (size % 32)) - 1;
        count += PopulationCount64(header->Buffer[full] & mask);
    }
    return count;
}

namespace {

// First set bit in [from, to), or QV_BITMAP_NOT_FOUND. Reads whole words of
// the caller's buffer only; positions are 64-bit so that stepping past the
// last word of a map of 2^32 - 1 bits cannot wrap.
ULONG FindSetBitInRange(const RTL_BITMAP *header, ULONG64 from, ULONG64 to)
{
    while (from < to) {
        ULONG word = header->Buffer[from / 32] >> (from % 32);
        if (word != 0) {
            ULONG64 index = from + static_cast<ULONG64>(std::countr_zero(word));
            return index < to ? static_cast<ULONG>(index) : QV_BITMAP_NOT_FOUND;
        }
        from = (from / 32 + 1) * 32;
    }
    return QV_BITMAP_NOT_FOUND;
}

} // namespace

ULONG RtlFindSetBits(const RTL_BITMAP *header, ULONG numberToFind, ULONG hintIndex)
{
    if (numberToFind != 1) {
        return QV_BITMAP_NOT_FOUND;
    }
    ULONG size = header->SizeOfBitMap;
    if (hintIndex >= size) {
        hintIndex = 0;
    }
    ULONG found = FindSetBitInRange(header, hintIndex, size);
    if (found == QV_BITMAP_NOT_FOUND && hintIndex != 0) {
        found = FindSetBitInRange(header, 0, hintIndex);
    }
    return found;
}

namespace {

constexpr std::array<ULONG, 256> MakeCrc32Table()
{
    std::array<ULONG, 256> table{};
    for (ULONG i = 0; i < 256; i++) {
        ULONG crc = i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<ULONG, 256> g_Crc32Table = MakeCrc32Table();

} // namespace

ULONG RtlComputeCrc32(ULONG partialCrc, const UCHAR *buffer, ULONG length)
{
    ULONG crc = ~partialCrc;
    for (ULONG i = 0; i < length; i++) {
        crc = g_Crc32Table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

ULONG RtlComputeCrc32(ULONG partialCrc, const void *buffer, ULONG length)
{
    return RtlComputeCrc32(partialCrc, static_cast<const UCHAR *>(buffer), length);
}

namespace {

inline uint32_t Load32(const UCHAR *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline uint64_t Load64(const UCHAR *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline uint32_t Fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

inline uint64_t Fmix64(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// The reference code would run off the end of memory for a negative length.
inline int UsableLength(int length)
{
    return length < 0 ? 0 : length;
}

constexpr uint32_t kX86_32_C1 = 0xcc9e2d51u;
constexpr uint32_t kX86_32_C2 = 0x1b873593u;

} // namespace

ULONG MurmurHash3_x86_32_Blocks(const void *key, int length, ULONG seed, ULONG *out)
{
    length = UsableLength(length);
    const UCHAR *data = static_cast<const UCHAR *>(key);
    const int nblocks = length / 4;
    uint32_t h1 = seed;

    for (int i = 0; i < nblocks; i++) {
        uint32_t k1 = Load32(data + static_cast<size_t>(i) * 4);
        k1 *= kX86_32_C1;
        k1 = std::rotl(k1, 15);
        k1 *= kX86_32_C2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64u;
    }

    const UCHAR *tail = data + static_cast<size_t>(nblocks) * 4;
    uint32_t k1 = 0;
    switch (length & 3) {
    case 3:
        k1 ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= kX86_32_C1;
        k1 = std::rotl(k1, 15);
        k1 *= kX86_32_C2;
        h1 ^= k1;
    }

    if (out != nullptr) {
        *out = h1;
    }
    return h1;
}

ULONG MurmurHash3_x86_32_Finalize(ULONG state, int length, ULONG *out)
{
    uint32_t h1 = Fmix32(state ^ static_cast<uint32_t>(UsableLength(length)));
    if (out != nullptr) {
        *out = h1;
    }
    return h1;
}

ULONG MurmurHash3_x86_32(const void *key, int length, ULONG seed, ULONG *out)
{
    return MurmurHash3_x86_32_Finalize(MurmurHash3_x86_32_Blocks(key, length, seed, nullptr), length, out);
}

void MurmurHash3_x86_128(const void *key, int length, ULONG seed, ULONG out[4])
{
    length = UsableLength(length);
    const UCHAR *data = static_cast<const UCHAR *>(key);
    const int nblocks = length / 16;

    uint32_t h1 = seed;
    uint32_t h2 = seed;
    uint32_t h3 = seed;
    uint32_t h4 = seed;

    constexpr uint32_t c1 = 0x239b961bu;
    constexpr uint32_t c2 = 0xab0e9789u;
    constexpr uint32_t c3 = 0x38b34ae5u;
    constexpr uint32_t c4 = 0xa1e38b93u;

    for (int i = 0; i < nblocks; i++) {
        const UCHAR *block = data + static_cast<size_t>(i) * 16;
        uint32_t k1 = Load32(block);
        uint32_t k2 = Load32(block + 4);
        uint32_t k3 = Load32(block + 8);
        uint32_t k4 = Load32(block + 12);

        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 19);
        h1 += h2;
        h1 = h1 * 5 + 0x561ccd1bu;

        k2 *= c2;
        k2 = std::rotl(k2, 16);
        k2 *= c3;
        h2 ^= k2;
        h2 = std::rotl(h2, 17);
        h2 += h3;
        h2 = h2 * 5 + 0x0bcaa747u;

        k3 *= c3;
        k3 = std::rotl(k3, 17);
        k3 *= c4;
        h3 ^= k3;
        h3 = std::rotl(h3, 15);
        h3 += h4;
        h3 = h3 * 5 + 0x96cd1c35u;

        k4 *= c4;
        k4 = std::rotl(k4, 18);
        k4 *= c1;
        h4 ^= k4;
        h4 = std::rotl(h4, 13);
        h4 += h1;
        h4 = h4 * 5 + 0x32ac3b17u;
    }

    const UCHAR *tail = data + static_cast<size_t>(nblocks) * 16;
    uint32_t k1 = 0;
    uint32_t k2 = 0;
    uint32_t k3 = 0;
    uint32_t k4 = 0;

    switch (length & 15) {
    case 15:
        k4 ^= static_cast<uint32_t>(tail[14]) << 16;
        [[fallthrough]];
    case 14:
        k4 ^= static_cast<uint32_t>(tail[13]) << 8;
        [[fallthrough]];
    case 13:
        k4 ^= static_cast<uint32_t>(tail[12]);
        k4 *= c4;
        k4 = std::rotl(k4, 18);
        k4 *= c1;
        h4 ^= k4;
        [[fallthrough]];
    case 12:
        k3 ^= static_cast<uint32_t>(tail[11]) << 24;
        [[fallthrough]];
    case 11:
        k3 ^= static_cast<uint32_t>(tail[10]) << 16;
        [[fallthrough]];
    case 10:
        k3 ^= static_cast<uint32_t>(tail[9]) << 8;
        [[fallthrough]];
    case 9:
        k3 ^= static_cast<uint32_t>(tail[8]);
        k3 *= c3;
        k3 = std::rotl(k3, 17);
        k3 *= c4;
        h3 ^= k3;
        [[fallthrough]];
    case 8:
        k2 ^= static_cast<uint32_t>(tail[7]) << 24;
        [[fallthrough]];
    case 7:
        k2 ^= static_cast<uint32_t>(tail[6]) << 16;
        [[fallthrough]];
    case 6:
        k2 ^= static_cast<uint32_t>(tail[5]) << 8;
        [[fallthrough]];
    case 5:
        k2 ^= static_cast<uint32_t>(tail[4]);
        k2 *= c2;
        k2 = std::rotl(k2, 16);
        k2 *= c3;
        h2 ^= k2;
        [[fallthrough]];
    case 4:
        k1 ^= static_cast<uint32_t>(tail[3]) << 24;
        [[fallthrough]];
    case 3:
        k1 ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= static_cast<uint32_t>(tail[0]);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    const uint32_t len = static_cast<uint32_t>(length);
    h1 ^= len;
    h2 ^= len;
    h3 ^= len;
    h4 ^= len;

    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;

    h1 = Fmix32(h1);
    h2 = Fmix32(h2);
    h3 = Fmix32(h3);
    h4 = Fmix32(h4);

    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;

    if (out != nullptr) {
        out[0] = h1;
        out[1] = h2;
        out[2] = h3;
        out[3] = h4;
    }
}

void MurmurHash3_x64_128(const void *key, int length, ULONG seed, ULONG64 out[2])
{
    length = UsableLength(length);
    const UCHAR *data = static_cast<const UCHAR *>(key);
    const int nblocks = length / 16;

    uint64_t h1 = seed;
    uint64_t h2 = seed;

    constexpr uint64_t c1 = 0x87c37b91114253d5ull;
    constexpr uint64_t c2 = 0x4cf5ad432745937full;

    for (int i = 0; i < nblocks; i++) {
        const UCHAR *block = data + static_cast<size_t>(i) * 16;
        uint64_t k1 = Load64(block);
        uint64_t k2 = Load64(block + 8);

        k1 *= c1;
        k1 = std::rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729u;

        k2 *= c2;
        k2 = std::rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = std::rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5u;
    }

    const UCHAR *tail = data + static_cast<size_t>(nblocks) * 16;
    uint64_t k1 = 0;
    uint64_t k2 = 0;

    switch (length & 15) {
    case 15:
        k2 ^= static_cast<uint64_t>(tail[14]) << 48;
        [[fallthrough]];
    case 14:
        k2 ^= static_cast<uint64_t>(tail[13]) << 40;
        [[fallthrough]];
    case 13:
        k2 ^= static_cast<uint64_t>(tail[12]) << 32;
        [[fallthrough]];
    case 12:
        k2 ^= static_cast<uint64_t>(tail[11]) << 24;
        [[fallthrough]];
    case 11:
        k2 ^= static_cast<uint64_t>(tail[10]) << 16;
        [[fallthrough]];
    case 10:
        k2 ^= static_cast<uint64_t>(tail[9]) << 8;
        [[fallthrough]];
    case 9:
        k2 ^= static_cast<uint64_t>(tail[8]);
        k2 *= c2;
        k2 = std::rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        [[fallthrough]];
    case 8:
        k1 ^= static_cast<uint64_t>(tail[7]) << 56;
        [[fallthrough]];
    case 7:
        k1 ^= static_cast<uint64_t>(tail[6]) << 48;
        [[fallthrough]];
    case 6:
        k1 ^= static_cast<uint64_t>(tail[5]) << 40;
        [[fallthrough]];
    case 5:
        k1 ^= static_cast<uint64_t>(tail[4]) << 32;
        [[fallthrough]];
    case 4:
        k1 ^= static_cast<uint64_t>(tail[3]) << 24;
        [[fallthrough]];
    case 3:
        k1 ^= static_cast<uint64_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= static_cast<uint64_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= static_cast<uint64_t>(tail[0]);
        k1 *= c1;
        k1 = std::rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
    }

    const uint64_t len = static_cast<uint64_t>(length);
    h1 ^= len;
    h2 ^= len;

    h1 += h2;
    h2 += h1;

    h1 = Fmix64(h1);
    h2 = Fmix64(h2);

    h1 += h2;
    h2 += h1;

    if (out != nullptr) {
        out[0] = h1;
        out[1] = h2;
    }
}
