// The pool tag table: four characters per tag index, in memory order.

#include <array>

#include "runtime/base/pool.h"

namespace {

constexpr ULONG Pack(const char *s)
{
    return static_cast<ULONG>(static_cast<UCHAR>(s[0])) | static_cast<ULONG>(static_cast<UCHAR>(s[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(s[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(s[3])) << 24;
}

struct NamedTag {
    ULONG Index;
    const char *Name;
};

// Tags that components name by index.
constexpr NamedTag kNamed[] = {
    {0, "????"},    {1, "Se  "},    {2, "Strg"},    {3, "QVOb"},    {6, "MQth"},    {10, "QV04"},   {14, "QVcm"},
    {19, "QVcp"},   {21, "QVSm"},   {22, "CaBu"},   {33, "ustr"},   {34, "QVdb"},   {61, "LocH"},   {203, "Lmxl"},
    {204, "Lexl"},  {414, "CT00"},  {415, "TLSh"},  {416, "TLSm"},  {424, "QVut"},  {670, "CB01"},  {671, "CB02"},
    {905, "Creg"},  {933, "USLN"},  {936, "QVBA"},  {937, "QVBu"},  {938, "QVNG"},  {939, "QVTb"},  {1110, "SM00"},
    {1319, "SLCA"}, {1470, "DfP1"}, {1471, "DfP2"}, {1472, "DfP3"}, {1473, "DfP4"}, {1474, "DfP5"}, {1475, "DfP6"},
    {1476, "DfPr"}, {1477, "DfBS"}, {1478, "Df16"}, {1479, "DfaS"}, {1480, "Tapk"}, {1481, "BPsp"}, {1482, "DfaB"},
    {1483, "DfBB"}, {1486, "BPit"}, {1487, "BPrw"}, {1488, "BPFt"}, {1489, "BPjb"}, {1490, "BPpr"}, {1491, "BPpl"},
    {1492, "BPbt"}, {1493, "BPdp"}, {1500, "PBDS"}, {1501, "PBD1"}, {1502, "PBD2"}, {1503, "PBE1"}, {1560, "QVDB"},
    {1653, "PtT0"}, {1662, "Rnew"}, {1760, "QvEM"}, {1761, "Elog"}, {1812, "SRP0"}, {1990, "QVcf"}, {1991, "CCMP"},
    {1993, "MClG"}, {2070, "Pkg1"}, {2072, "Pkg3"}, {2073, "Pkg4"}, {2074, "Pkg5"}, {2076, "Pkg7"}, {2077, "Pkg8"},
    {2078, "Pkg9"}, {2079, "Pkga"}, {2080, "Pkgb"}, {2081, "Pkgc"}, {2082, "Pkgd"}, {2083, "DIA0"}, {2084, "DIA1"},
    {2089, "DIA2"}, {2090, "SRNA"}, {2091, "DIA3"}, {2092, "DIA4"}, {2093, "DIA5"}, {2094, "DIA6"}, {2096, "EsBD"},
    {2097, "ShW0"}, {2098, "ShQS"}, {2099, "ShEt"}, {2101, "CLSS"},
};

// Numbered families: two letters and a two-character number.
struct TagFamily {
    ULONG First;
    ULONG Last;
    char Prefix[3];
    ULONG Base; // number of the first index
    bool Hex;
    bool HighNibble; // the number is one hex digit followed by '0'
};

constexpr TagFamily kFamilies[] = {
    {259, 322, "BR", 0, true, false},   {377, 403, "cC", 1, false, false}, {945, 947, "ST", 0, false, false},
    {954, 959, "SP", 0, true, true},    {1336, 1340, "Lg", 0, false, false}, {1698, 1720, "CT", 1, false, false},
    {1630, 1652, "Te", 0, false, false}, {1100, 1104, "TG", 0, false, false},
};

constexpr char Digit(ULONG v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10)); }

constexpr std::array<ULONG, QV_POOL_TAG_COUNT> BuildTable()
{
    std::array<ULONG, QV_POOL_TAG_COUNT> table{};
    // Every other index gets "P" and three hex digits of the index.
    for (ULONG i = 0; i < QV_POOL_TAG_COUNT; ++i) {
        char name[5] = {'P', Digit((i >> 8) & 0xF), Digit((i >> 4) & 0xF), Digit(i & 0xF), 0};
        table[i] = Pack(name);
    }
    for (const TagFamily &family : kFamilies) {
        for (ULONG i = family.First; i <= family.Last; ++i) {
            ULONG n = family.Base + (i - family.First);
            char name[5] = {family.Prefix[0], family.Prefix[1], 0, 0, 0};
            if (family.HighNibble) {
                name[2] = Digit(n & 0xF);
                name[3] = '0';
            } else if (family.Hex) {
                name[2] = Digit((n >> 4) & 0xF);
                name[3] = Digit(n & 0xF);
            } else {
                name[2] = Digit((n / 10) % 10);
                name[3] = Digit(n % 10);
            }
            table[i] = Pack(name);
        }
    }
    for (const NamedTag &named : kNamed) {
        table[named.Index] = Pack(named.Name);
    }
    return table;
}

constexpr std::array<ULONG, QV_POOL_TAG_COUNT> kTagTable = BuildTable();

static_assert(kTagTable[2] == Pack("Strg"));
static_assert(kTagTable[269] == Pack("BR0A"));
static_assert(kTagTable[388] == Pack("cC12"));
static_assert(kTagTable[1717] == Pack("CT20"));
static_assert(kTagTable[1338] == Pack("Lg02"));
static_assert(kTagTable[956] == Pack("SP20"));
static_assert(kTagTable[1652] == Pack("Te22"));
static_assert(kTagTable[1104] == Pack("TG04"));
static_assert(kTagTable[1500] == Pack("PBDS"));

} // namespace

ULONG GetPoolTagFromIndex(ULONG tagIndex)
{
    return tagIndex < QV_POOL_TAG_COUNT ? kTagTable[tagIndex] : kTagTable[0];
}
