// CRC-32, MurmurHash3 and the lookup3 hashword.

#include "runtime/tables/checksums.h"
#include "runtime/base/hot_path.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Eight tables: table k maps a byte to its CRC contribution when k bytes
// follow it, so eight bytes fold in at once (the storage manager computes
// one CRC of each record key on every lookup).
using Crc32Tables = std::array<std::array<ULONG, 256>, 8>;

constexpr Crc32Tables MakeCrc32Tables()
{
    Crc32Tables tables{};
    for (ULONG i = 0; i < 256; i++) {
        ULONG crc = i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        tables[0][i] = crc;
    }
    for (ULONG i = 0; i < 256; i++) {
        for (size_t k = 1; k < tables.size(); k++) {
            const ULONG previous = tables[k - 1][i];
            tables[k][i] = tables[0][previous & 0xFF] ^ (previous >> 8);
        }
    }
    return tables;
}

constexpr Crc32Tables g_Crc32Tables = MakeCrc32Tables();

} // namespace

QV_HOT_PATH ULONG RtlComputeCrc32(ULONG partialCrc, const UCHAR *buffer, ULONG length)
{
    const auto &t = g_Crc32Tables;
    ULONG crc = ~partialCrc;
    ULONG i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= length; i += 8) {
            uint32_t low;
            uint32_t high;
            memcpy(&low, buffer + i, sizeof(low));
            memcpy(&high, buffer + i + 4, sizeof(high));
            low ^= crc;
            crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
                  t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        }
    }
    for (; i < length; i++) {
        crc = t[0][(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

QV_HOT_PATH ULONG RtlComputeCrc32(ULONG partialCrc, const void *buffer, ULONG length)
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

// ---- lookup3 hashword --------------------------------------------------------

namespace {

inline ULONG Rotate(ULONG x, int k)
{
    return (x << k) | (x >> (32 - k));
}

// clang-format off
inline void Mix(ULONG &a, ULONG &b, ULONG &c)
{
    a -= c; a ^= Rotate(c, 4);  c += b;
    b -= a; b ^= Rotate(a, 6);  a += c;
    c -= b; c ^= Rotate(b, 8);  b += a;
    a -= c; a ^= Rotate(c, 16); c += b;
    b -= a; b ^= Rotate(a, 19); a += c;
    c -= b; c ^= Rotate(b, 4);  b += a;
}

inline void Final(ULONG &a, ULONG &b, ULONG &c)
{
    c ^= b; c -= Rotate(b, 14);
    a ^= c; a -= Rotate(c, 11);
    b ^= a; b -= Rotate(a, 25);
    c ^= b; c -= Rotate(b, 16);
    a ^= c; a -= Rotate(c, 4);
    b ^= a; b -= Rotate(a, 14);
    c ^= b; c -= Rotate(b, 24);
}
// clang-format on

} // namespace

ULONG JenkinsHash(const ULONG *Words, size_t Count, ULONG Seed)
{
    ULONG a = 0xDEADBEEF + (static_cast<ULONG>(Count) << 2) + Seed;
    ULONG b = a;
    ULONG c = a;
    while (Count > 3) {
        a += Words[0];
        b += Words[1];
        c += Words[2];
        Mix(a, b, c);
        Count -= 3;
        Words += 3;
    }
    switch (Count) {
    case 3:
        c += Words[2];
        [[fallthrough]];
    case 2:
        b += Words[1];
        [[fallthrough]];
    case 1:
        a += Words[0];
        Final(a, b, c);
        break;
    default:
        break;
    }
    return c;
}
