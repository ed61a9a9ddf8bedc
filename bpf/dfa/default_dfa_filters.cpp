// Four filters are fixed blobs; fs_open_path_filter is compiled at build time
// from fs_open_path_filter.patterns beside this file.
//
// Blob layout (version 6, little-endian): a 32-byte header {u16 version,
// u16 flags, u32 blob size, u16 range count, u8 x2 capture counts, u32 ranges,
// u32 class data, u32 target table, u32 first edge, u32 edge end}, the byte
// ranges, the class data, the edges {u8 op, u8 byte, u16 target}, then the
// instruction records (none in these filters). Edge ops: 1 last of its state,
// 2 accept, 4 default; a target is the index of the first edge of a state.

#include "bpf/dfa/default_dfa_filters.h"

#define DFA_U16(v) static_cast<UCHAR>((v) & 0xFF), static_cast<UCHAR>(((v) >> 8) & 0xFF)
#define DFA_U32(v) DFA_U16((v) & 0xFFFF), DFA_U16(((v) >> 16) & 0xFFFF)
#define DFA_V6_HEADER(size, rangeCount, ranges, classData, firstEdge, edgeEnd)                                        \
    DFA_U16(6), DFA_U16(0), DFA_U32(size), DFA_U16(rangeCount), 0, 0, DFA_U32(ranges), DFA_U32(classData),             \
        DFA_U32(0), DFA_U32(firstEdge), DFA_U32(edgeEnd)
#define DFA_EDGE(op, byte, target) static_cast<UCHAR>(op), static_cast<UCHAR>(byte), DFA_U16(target)

extern const UCHAR g_FsOpenPathFilterBlob[];
extern const ULONG64 g_FsOpenPathFilterBlobSize;

namespace {

// Accepts every input: state 1 accepts and loops on every byte.
constexpr UCHAR kFsDeletePathFilter[] = {
    DFA_V6_HEADER(60, 0, 32, 32, 32, 40),
    /* 1 */ DFA_EDGE(2, 0, 1), DFA_EDGE(5, 0, 0),
    /* instruction records */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
static_assert(sizeof(kFsDeletePathFilter) == 60);

// Accepts from the byte after a "/." on: 1 start, 2 after '/', 3 after "/.",
// 4 accepting for good.
constexpr UCHAR kFsMkdirPathFilter[] = {
    DFA_V6_HEADER(72, 0, 32, 32, 32, 64),
    /* 1 */ DFA_EDGE(0, '/', 2), DFA_EDGE(5, 0, 0),
    /* 2 */ DFA_EDGE(0, '.', 5), DFA_EDGE(0, '/', 2), DFA_EDGE(5, 0, 0),
    /* 3 */ DFA_EDGE(5, 0, 6),
    /* 4 */ DFA_EDGE(2, 0, 1), DFA_EDGE(5, 0, 6),
    /* instruction records */ 0, 0, 0, 0, 0, 0, 0, 0,
};
static_assert(sizeof(kFsMkdirPathFilter) == 72);

// Compiled from these patterns ('*' any bytes but '/', "**" any bytes, '?'
// one byte but '/'), upper-case letters folded onto lower case:
//     **/.?*
//     /tmp/?*  /var/tmp/?*  /dev/shm/?*  /var/lock/?*  /var/mail/?*  /var/spool/mail/?*
// 31 states beside the dead state.
constexpr UCHAR kFsSetattrPathFilter[] = {
    DFA_V6_HEADER(448, 1, 32, 38, 64, 444),
    /* range 'A'..'Z' from class data 0 */ DFA_U16('A'), DFA_U16('Z' + 1), DFA_U16(0),
    /* class data */ 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
    /*  1 */ DFA_EDGE(0, '/', 4), DFA_EDGE(5, 0, 2),
    /*  2 */ DFA_EDGE(0, '/', 10), DFA_EDGE(5, 0, 2),
    /*  3 */ DFA_EDGE(0, '.', 13), DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'd', 15), DFA_EDGE(0, 't', 18), DFA_EDGE(0, 'v', 21), DFA_EDGE(5, 0, 2),
    /*  4 */ DFA_EDGE(0, '.', 13), DFA_EDGE(0, '/', 10), DFA_EDGE(5, 0, 2),
    /*  5 */ DFA_EDGE(0, '/', 10), DFA_EDGE(5, 0, 24),
    /*  6 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'e', 27), DFA_EDGE(5, 0, 2),
    /*  7 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'm', 30), DFA_EDGE(5, 0, 2),
    /*  8 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'a', 33), DFA_EDGE(5, 0, 2),
    /*  9 */ DFA_EDGE(2, 0, 1), DFA_EDGE(0, '/', 10), DFA_EDGE(5, 0, 24),
    /* 10 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'v', 36), DFA_EDGE(5, 0, 2),
    /* 11 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'p', 38), DFA_EDGE(5, 0, 2),
    /* 12 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'r', 40), DFA_EDGE(5, 0, 2),
    /* 13 */ DFA_EDGE(0, '/', 42), DFA_EDGE(5, 0, 2),
    /* 14 */ DFA_EDGE(0, '/', 13), DFA_EDGE(5, 0, 2),
    /* 15 */ DFA_EDGE(0, '/', 46), DFA_EDGE(5, 0, 2),
    /* 16 */ DFA_EDGE(0, '.', 13), DFA_EDGE(0, '/', 10), DFA_EDGE(0, 's', 53), DFA_EDGE(5, 0, 2),
    /* 17 */ DFA_EDGE(0, '.', 13), DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'l', 56), DFA_EDGE(0, 'm', 59), DFA_EDGE(0, 's', 62), DFA_EDGE(0, 't', 18), DFA_EDGE(5, 0, 2),
    /* 18 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'h', 65), DFA_EDGE(5, 0, 2),
    /* 19 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'o', 68), DFA_EDGE(5, 0, 2),
    /* 20 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'a', 71), DFA_EDGE(5, 0, 2),
    /* 21 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'p', 74), DFA_EDGE(5, 0, 2),
    /* 22 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'm', 38), DFA_EDGE(5, 0, 2),
    /* 23 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'c', 77), DFA_EDGE(5, 0, 2),
    /* 24 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'i', 80), DFA_EDGE(5, 0, 2),
    /* 25 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'o', 83), DFA_EDGE(5, 0, 2),
    /* 26 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'k', 38), DFA_EDGE(5, 0, 2),
    /* 27 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'l', 38), DFA_EDGE(5, 0, 2),
    /* 28 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'o', 86), DFA_EDGE(5, 0, 2),
    /* 29 */ DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'l', 89), DFA_EDGE(5, 0, 2),
    /* 30 */ DFA_EDGE(0, '/', 91), DFA_EDGE(5, 0, 2),
    /* 31 */ DFA_EDGE(0, '.', 13), DFA_EDGE(0, '/', 10), DFA_EDGE(0, 'm', 59), DFA_EDGE(5, 0, 2),
    /* instruction records */ 0, 0, 0, 0,
};
static_assert(sizeof(kFsSetattrPathFilter) == 448);

// Accepts exactly "/": state 1 goes to 2 on '/', state 2 accepts and has no
// way on.
constexpr UCHAR kFsStatfsPathFilter[] = {
    DFA_V6_HEADER(48, 0, 32, 32, 32, 40),
    /* 1 */ DFA_EDGE(1, '/', 1),
    /* 2 */ DFA_EDGE(3, 0, 1),
    /* instruction records */ 0, 0, 0, 0, 0, 0, 0, 0,
};
static_assert(sizeof(kFsStatfsPathFilter) == 48);

constexpr size_t kDefaultDfaFilterCount = 5;

// Built on first use: the generated blob's size lives in another file.
const DefaultDfaFilter *DefaultDfaFilters()
{
    static const DefaultDfaFilter filters[kDefaultDfaFilterCount] = {
        {"fs_open_path_filter", g_FsOpenPathFilterBlob, g_FsOpenPathFilterBlobSize, 8192},
        {"fs_delete_path_filter", kFsDeletePathFilter, sizeof(kFsDeletePathFilter), 4096},
        {"fs_mkdir_path_filter", kFsMkdirPathFilter, sizeof(kFsMkdirPathFilter), 4096},
        {"fs_setattr_path_filter", kFsSetattrPathFilter, sizeof(kFsSetattrPathFilter), 4096},
        {"fs_statfs_path_filter", kFsStatfsPathFilter, sizeof(kFsStatfsPathFilter), 4096},
    };
    return filters;
}

} // namespace

const DefaultDfaFilter *GetDefaultDfaFilterA() { return DefaultDfaFilters(); }

const DefaultDfaFilter *GetDefaultDfaFilterB() { return DefaultDfaFilters() + kDefaultDfaFilterCount; }
