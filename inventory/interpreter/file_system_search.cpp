#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/file_system_search.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "inventory/interpreter/ruleset_reader.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {

// The sort keys are built and read a word at a time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

namespace {

// A folder's entry as the walk keeps it until the listing is done: its
// names and its sort key lie in the walk's per-folder arenas.
struct WalkEntry {
    size_t NameAt;
    size_t NameLength;
    size_t NarrowAt; // the narrow name, NUL-ended; descents only
    size_t TargetAt; // a linked descent's target in this folder, NUL-ended, or kNoTarget
    size_t KeyAt;    // the name's bytes as in the gather's keys, then '/'
    size_t KeyLength;
    bool Link;
};

constexpr size_t kNoTarget = ~size_t{0};

// One thing the walk does with an entry: add it as an item, or descend
// into it. A descent orders as the name with a '/' after it, so the
// folder's own item comes first and the entries whose names sort between
// the two come between.
struct WalkTurn {
    ULONG64 Digit; // the key's first eight bytes, big-endian, zero-padded
    ULONG Entry;
    bool Descent;
};

// Appends the name's key bytes as the gather builds them (ASCII capitals
// folded, other units as three bytes that keep their order) and a '/'.
void AppendNameKey(const char16_t *units, size_t count, std::string &keys)
{
    const size_t at = keys.size();
    keys.resize(at + 3 * count + 1);
    auto *out = reinterpret_cast<unsigned char *>(keys.data() + at);
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            *out++ = static_cast<unsigned char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit);
        } else {
            *out++ = static_cast<unsigned char>(0x80 | (unit >> 10));
            *out++ = static_cast<unsigned char>((unit >> 5) & 31);
            *out++ = static_cast<unsigned char>(unit & 31);
        }
    }
    *out++ = '/';
    keys.resize(static_cast<size_t>(out - reinterpret_cast<unsigned char *>(keys.data())));
}

// A folder's lists, kept per depth of the walk so that their storage
// serves every folder at that depth.
struct WalkScratch {
    std::vector<WalkEntry> Entries;
    std::vector<WalkTurn> Turns;
    VciWString Names;
    std::string Narrows;
    std::string Keys;
    VciWString Subject;
    VciWString Name;
    std::string Head;
    // The subfolder's subject and narrow subject, kept while it is walked
    // (its own lists are a level deeper).
    VciWString ChildSubject;
    std::string ChildNarrow;
};

ULONG64 KeyDigit(const std::string &keys, size_t at, size_t length)
{
    ULONG64 digit = 0;
    if (length >= 8) {
        memcpy(&digit, keys.data() + at, sizeof(digit));
        return __builtin_bswap64(digit);
    }
    for (size_t k = 0; k < length; ++k) {
        digit |= ULONG64{static_cast<unsigned char>(keys[at + k])} << (56 - 8 * k);
    }
    return digit;
}

} // namespace

struct FileSystemSearch::WalkStep {
    USHORT Kind;
    PathMatcher *Pattern; // none: every folder
    const std::map<USHORT, ULONG> *Ext;
    int StartFd;
    std::string StartNarrow;
    std::vector<std::pair<dev_t, ino_t>> OnPath;
    std::vector<std::unique_ptr<WalkScratch>> Scratch; // by depth
    // Every folder's listing in turn: a folder is listed whole before any
    // of its subfolders is entered.
    std::unique_ptr<char[]> Listing{new char[EnumeratorImpl::kListingBuffer]};
};

SearchKeyBytes::~SearchKeyBytes()
{
    if (m_Data != nullptr) {
        munmap(m_Data, m_Capacity);
        PoolTagCountFree(QV_TAG_VCI_SEARCH_SET, m_Capacity);
    }
}

void SearchKeyBytes::Reserve(size_t needed)
{
    if (needed <= m_Capacity) {
        return;
    }
    // Pages of their own, grown by moving the mapping: the bytes held are
    // neither copied nor faulted in again, as a copy to a larger block would.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (needed > SIZE_MAX - page) {
        throw std::bad_alloc();
    }
    const size_t capacity = (needed + page - 1) / page * page;
    void *data = m_Data == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(m_Data, m_Capacity, capacity, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (m_Data != nullptr) {
        PoolTagCountFree(QV_TAG_VCI_SEARCH_SET, m_Capacity);
    }
    PoolTagCountAllocation(QV_TAG_VCI_SEARCH_SET, capacity);
    m_Data = static_cast<unsigned char *>(data);
    m_Capacity = capacity;
}

SearchItemGather::SearchItemGather(size_t hashFrom)
    : m_HashFrom(hashFrom), m_Items(PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET)),
      m_KeyOf(PoolTagAllocator<std::pair<size_t, size_t>>(QV_TAG_VCI_SEARCH_SET)),
      m_HashOf(PoolTagAllocator<ULONG64>(QV_TAG_VCI_SEARCH_SET)),
      m_Rising(PoolTagAllocator<std::pair<size_t, size_t>>(QV_TAG_VCI_SEARCH_SET)),
      m_Slots(PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET))
{
}

size_t SearchItemGather::BuildKey(const FileSystemItem &item)
{
    const VciWString &path = item.Path.Text;
    const char16_t *units = path.data();
    const size_t count = path.size();
    // Four units a word: paths are mostly ASCII.
    ULONG64 any = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ULONG64 word;
        memcpy(&word, units + i, sizeof(word));
        any |= word;
    }
    for (; i < count; ++i) {
        any |= units[i];
    }
    const bool ascii = (any & 0xFF80FF80FF80FF80ull) == 0;
    size_t length = 2 + count;
    if (!ascii) {
        for (i = 0; i < count; ++i) {
            length += units[i] < 0x80 ? 0 : 2;
        }
    }
    const size_t start = m_KeyBytes;
    if (m_Keys.size() < start + length) {
        m_Keys.Reserve(std::max(2 * m_Keys.size(), start + length + 4096));
    }
    unsigned char *out = m_Keys.data() + start;
    *out++ = static_cast<unsigned char>(item.Type >> 8);
    *out++ = static_cast<unsigned char>(item.Type);
    if (ascii) {
        // Four units at a time: each lane of a capital gets 0x20 added,
        // then the lanes' low bytes are packed.
        for (i = 0; i + 4 <= count; i += 4) {
            ULONG64 word;
            memcpy(&word, units + i, sizeof(word));
            const ULONG64 fromA = word + 0x003F003F003F003Full; // 0x80 set from 'A' on
            const ULONG64 pastZ = word + 0x0025002500250025ull; // 0x80 set past 'Z'
            word += ((fromA & ~pastZ) & 0x0080008000800080ull) >> 2;
            word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
            word = (word | (word >> 16)) & 0x00000000FFFFFFFFull;
            const auto packed = static_cast<ULONG>(word);
            memcpy(out + i, &packed, sizeof(packed));
        }
        for (; i < count; ++i) {
            const char16_t unit = units[i];
            out[i] = static_cast<unsigned char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit);
        }
    } else {
        for (i = 0; i < count; ++i) {
            const char16_t unit = units[i];
            if (unit < 0x80) {
                *out++ = static_cast<unsigned char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit);
            } else {
                // Three bytes, the first above every one-byte unit: the keys
                // compare as the units do.
                *out++ = static_cast<unsigned char>(0x80 | (unit >> 10));
                *out++ = static_cast<unsigned char>((unit >> 5) & 31);
                *out++ = static_cast<unsigned char>(unit & 31);
            }
        }
    }
    m_KeyBytes = start + length;
    return length;
}

namespace {

ULONG64 KeyHash(const unsigned char *key, size_t length)
{
    ULONG64 hash = 0x9E3779B97F4A7C15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        ULONG64 word;
        memcpy(&word, key + i, sizeof(word));
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    ULONG64 tail = 0;
    memcpy(&tail, key + i, length - i);
    hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return hash ^ (hash >> 29);
}

} // namespace

bool SearchItemGather::Find(size_t keyStart, size_t keyLength, ULONG64 hash, const FileSystemItem &item,
                            size_t *slot) const
{
    if (m_Slots.empty()) {
        return false;
    }
    const size_t mask = m_Slots.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
        const size_t entry = m_Slots[at];
        if (entry == 0) {
            *slot = at;
            return false;
        }
        const size_t index = entry - 1;
        if (m_HashOf[index] == hash && m_KeyOf[index].second == keyLength &&
            memcmp(m_Keys.data() + m_KeyOf[index].first, m_Keys.data() + keyStart, keyLength) == 0 &&
            m_Items[index].Ext == item.Ext) {
            *slot = at;
            return true;
        }
    }
}

void SearchItemGather::Grow()
{
    const size_t size = m_Slots.empty() ? 1024 : 2 * m_Slots.size();
    m_Slots.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t index = 0; index < m_Items.size(); ++index) {
        size_t at = static_cast<size_t>(m_HashOf[index]) & mask;
        while (m_Slots[at] != 0) {
            at = (at + 1) & mask;
        }
        m_Slots[at] = index + 1;
    }
}

bool SearchItemGather::Gathered(FileSystemItem &item)
{
    if (m_Hashed) {
        return false;
    }
    // Below the cap every item is kept as it comes, with no key: equal ones
    // are left out at Take, the first of them kept.
    if (m_Items.size() + 1 < m_HashFrom) {
        MakeRoom();
        m_Items.push_back(std::move(item));
        return true;
    }
    Index();
    return false;
}

bool SearchItemGather::Insert(FileSystemItem &&item)
{
    if (Gathered(item)) {
        return true;
    }
    const size_t start = m_KeyBytes;
    return Keep(std::move(item), start, BuildKey(item));
}

bool SearchItemGather::Insert(FileSystemItem &&item, const std::string &head, const char *tail, size_t tailLength)
{
    if (Gathered(item)) {
        return true;
    }
    const size_t start = m_KeyBytes;
    const size_t length = head.size() + tailLength;
    if (m_Keys.size() < start + length) {
        m_Keys.Reserve(std::max(2 * m_Keys.size(), start + length + 4096));
    }
    memcpy(m_Keys.data() + start, head.data(), head.size());
    memcpy(m_Keys.data() + start + head.size(), tail, tailLength);
    m_KeyBytes = start + length;
    return Keep(std::move(item), start, length);
}

bool SearchItemGather::Keep(FileSystemItem &&item, size_t start, size_t length)
{
    const ULONG64 hash = KeyHash(m_Keys.data() + start, length);
    if (2 * (m_Items.size() + 1) > m_Slots.size()) {
        Grow();
    }
    size_t slot = 0;
    if (Find(start, length, hash, item, &slot)) {
        m_KeyBytes = start;
        return false;
    }
    m_Slots[slot] = m_Items.size() + 1;
    MakeRoom();
    m_KeyOf.emplace_back(start, length);
    m_HashOf.push_back(hash);
    m_Items.push_back(std::move(item));
    return true;
}

void SearchItemGather::MakeRoom()
{
    const size_t count = m_Items.size();
    if (count < m_Items.capacity()) {
        return;
    }
    // Past a first block the items grow to the cap at once: a vector that
    // doubles moves every item it holds into fresh pages each time, which
    // was most of a large walk's page faults. The pages of the room not
    // yet used are never touched.
    const size_t room = count < kFirstBlock ? kFirstBlock : std::max(2 * count, std::min(m_HashFrom, size_t{1} << 20));
    m_Items.reserve(room);
}

void SearchItemGather::FitRoom()
{
    // The level keeps the items: no more than twice their room, as a
    // vector that doubles would hold. Only a step of fewer than half the
    // cap moves its items for it.
    if (m_Items.capacity() > 2 * m_Items.size() && m_Items.capacity() > kFirstBlock) {
        m_Items.shrink_to_fit();
    }
}

void SearchItemGather::Index()
{
    // From here on Size() must count distinct items: the ones gathered so
    // far are hashed, and a later equal one is dropped (the first stays).
    // The items were gathered without keys; each gets its key here.
    m_Hashed = true;
    m_Rising.clear();
    SearchItemSet items = std::move(m_Items);
    m_Items = SearchItemSet(PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET));
    m_KeyOf.clear();
    m_KeyBytes = 0;
    m_Items.reserve(items.size());
    m_KeyOf.reserve(items.size());
    m_HashOf.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t start = m_KeyBytes;
        const size_t length = BuildKey(items[i]);
        const ULONG64 hash = KeyHash(m_Keys.data() + start, length);
        if (2 * (m_Items.size() + 1) > m_Slots.size()) {
            Grow();
        }
        size_t slot = 0;
        if (Find(start, length, hash, items[i], &slot)) {
            m_KeyBytes = start;
            continue;
        }
        m_Slots[slot] = m_Items.size() + 1;
        m_KeyOf.emplace_back(start, length);
        m_HashOf.push_back(hash);
        m_Items.push_back(std::move(items[i]));
    }
}

bool SearchItemGather::Contains(const FileSystemItem &item)
{
    if (!m_Hashed) {
        Index();
    }
    const size_t start = m_KeyBytes;
    const size_t length = BuildKey(item);
    size_t slot = 0;
    const bool found = Find(start, length, KeyHash(m_Keys.data() + start, length), item, &slot);
    m_KeyBytes = start;
    return found;
}

namespace {

struct SortEntry {
    ULONG64 Digit; // eight key bytes from the range's depth, big-endian, zero-padded
    size_t Index;
    ULONG Avail; // key bytes the digit holds: below 8 where the key ends
    bool Drop;   // equal to an item gathered before it
};

bool DigitBefore(const SortEntry &a, const SortEntry &b)
{
    if (a.Digit != b.Digit) {
        return a.Digit < b.Digit;
    }
    return a.Avail < b.Avail;
}

} // namespace

namespace {

// The first position in [low, high) where `past` holds (it holds from some
// position on): probed 1, 2, 4... ahead, then halved, so a run's long
// stretch before the other's next item costs a few compares, not one per
// item.
template <typename Past>
size_t Gallop(size_t low, size_t high, Past &&past)
{
    size_t step = 1;
    size_t bound = high;
    for (;;) {
        const size_t probe = low + step - 1;
        if (probe >= high) {
            break;
        }
        if (past(probe)) {
            bound = probe;
            break;
        }
        low = probe + 1;
        step *= 2;
    }
    while (low < bound) {
        const size_t middle = low + (bound - low) / 2;
        if (past(middle)) {
            bound = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The runs [xStart, yStart) and [yStart, yEnd) of `order` merged into the
// same places of `merged`; on equal keys the earlier run's item first.
template <typename Compare>
void MergeRunPair(const VciVector<size_t> &order, VciVector<size_t> &merged, size_t xStart, size_t yStart, size_t yEnd,
                  Compare &&compare)
{
    size_t x = xStart, y = yStart, out = xStart;
    const size_t xEnd = yStart;
    while (x < xEnd && y < yEnd) {
        // The earlier run's items not after the other's next...
        const size_t head = order[y];
        const size_t p = Gallop(x, xEnd, [&](size_t at) { return compare(order[at], head) > 0; });
        while (x < p) {
            merged[out++] = order[x++];
        }
        if (x == xEnd) {
            break;
        }
        // ...then the other's items before the earlier run's next.
        const size_t mark = order[x];
        const size_t q = Gallop(y, yEnd, [&](size_t at) { return compare(order[at], mark) >= 0; });
        while (y < q) {
            merged[out++] = order[y++];
        }
    }
    while (x < xEnd) {
        merged[out++] = order[x++];
    }
    while (y < yEnd) {
        merged[out++] = order[y++];
    }
}

} // namespace

int SearchItemGather::CompareItems(size_t a, size_t b) const
{
    // The order of the keys, read from the items themselves: the type, then
    // the path's units with ASCII capitals folded.
    const FileSystemItem &x = m_Items[a];
    const FileSystemItem &y = m_Items[b];
    if (x.Type != y.Type) {
        return x.Type < y.Type ? -1 : 1;
    }
    return CompareWStringsNoCase(x.Path.Text, y.Path.Text);
}

bool SearchItemGather::TakeMerged(SearchItemSet *taken)
{
    // A walk gathers its items in item order but where ASCII-case twins of
    // a folder interleave: the gather is a few rising runs. Merged with
    // equal keys in gathering order, equal items lie together, the first
    // gathered first, and the rest are dropped as the sort would drop them
    // (a run of equal keys whose extensions differ is left to the sort).
    constexpr size_t kMaxRuns = 64;
    constexpr UCHAR kRunStart = 1;
    constexpr UCHAR kEqualToLast = 2;
    const size_t count = m_Items.size();
    VciVector<size_t> bounds{PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET)};
    // Per item: whether a run starts there, and whether it equals the
    // item gathered before it (known for neighbours in one run).
    VciVector<UCHAR> marks(count, 0, PoolTagAllocator<UCHAR>(QV_TAG_VCI_SEARCH_SET));
    bounds.push_back(0);
    // Stretches are told as they end, a folder's after those below it.
    std::sort(m_Rising.begin(), m_Rising.end());
    size_t rising = 0; // the next range known to rise
    for (size_t i = 1; i < count; ++i) {
        while (rising < m_Rising.size() && m_Rising[rising].second <= i) {
            ++rising;
        }
        if (rising < m_Rising.size() && m_Rising[rising].first < i) {
            // Item i - 1 is before item i and not equal to it.
            i = m_Rising[rising].second - 1;
            continue;
        }
        const int order = CompareItems(i - 1, i);
        if (order > 0) {
            if (bounds.size() == kMaxRuns) {
                return false;
            }
            bounds.push_back(i);
            marks[i] = kRunStart;
        } else if (order == 0) {
            marks[i] = kEqualToLast;
        }
    }
    bounds.push_back(count);
    VciVector<size_t> order{PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET)};
    if (bounds.size() > 2) {
        order.resize(count);
        for (size_t i = 0; i < count; ++i) {
            order[i] = i;
        }
        VciVector<size_t> merged(count, 0, PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET));
        VciVector<size_t> next{PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET)};
        while (bounds.size() > 2) {
            next.clear();
            size_t r = 0;
            for (; r + 2 < bounds.size(); r += 2) {
                MergeRunPair(order, merged, bounds[r], bounds[r + 1], bounds[r + 2],
                             [&](size_t a, size_t b) { return CompareItems(a, b); });
                next.push_back(bounds[r]);
            }
            for (; r + 1 < bounds.size(); ++r) {
                for (size_t i = bounds[r]; i < bounds[r + 1]; ++i) {
                    merged[i] = order[i];
                }
                next.push_back(bounds[r]);
            }
            next.push_back(count);
            order.swap(merged);
            bounds.swap(next);
        }
    }
    auto at = [&](size_t i) { return order.empty() ? i : order[i]; };
    // Equal keys: kept when the first of their run; a differing extension
    // is the sort's to order. Neighbours that were neighbours in one run
    // were compared already; the others (where runs meet) are compared.
    VciVector<UCHAR> drop{PoolTagAllocator<UCHAR>(QV_TAG_VCI_SEARCH_SET)};
    size_t dropped = 0;
    for (size_t i = 1, first = 0; i < count; ++i) {
        const size_t a = at(i - 1);
        const size_t b = at(i);
        const bool equal = b == a + 1 && (marks[b] & kRunStart) == 0 ? (marks[b] & kEqualToLast) != 0
                                                                     : CompareItems(a, b) == 0;
        if (!equal) {
            first = i;
            continue;
        }
        if (m_Items[b].Ext != m_Items[at(first)].Ext) {
            return false;
        }
        if (drop.empty()) {
            drop.assign(count, 0);
        }
        drop[i] = 1;
        ++dropped;
    }
    if (order.empty() && dropped == 0) {
        FitRoom();
        *taken = std::move(m_Items);
        m_Items = SearchItemSet(PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET));
        Clear();
        return true;
    }
    VciVector<size_t> from{PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET)};
    from.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (drop.empty() || drop[i] == 0) {
            from.push_back(at(i));
        }
    }
    const size_t kept = from.size();
    for (size_t i = 0; i < count && dropped != 0; ++i) {
        if (drop[i] != 0) {
            from.push_back(at(i));
        }
    }
    *taken = Reorder(from, kept);
    return true;
}

void SearchItemGather::BuildKeys()
{
    if (m_Hashed) {
        return; // each kept item got its key as it came
    }
    m_KeyOf.clear();
    m_KeyOf.reserve(m_Items.size());
    m_KeyBytes = 0;
    for (const FileSystemItem &item : m_Items) {
        const size_t start = m_KeyBytes;
        m_KeyOf.emplace_back(start, BuildKey(item));
    }
}

SearchItemSet SearchItemGather::Take()
{
    SearchItemSet inOrder{PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET)};
    if (TakeMerged(&inOrder)) {
        return inOrder;
    }
    BuildKeys();
    // Keys are sorted eight bytes at a time: each range of equal digits is
    // sorted again on the next eight, so paths with long shared prefixes
    // compare as integers, not byte by byte.
    VciVector<SortEntry> entries(m_Items.size(), SortEntry{}, PoolTagAllocator<SortEntry>(QV_TAG_VCI_SEARCH_SET));
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].Index = i;
    }
    const unsigned char *keys = m_Keys.data();
    auto digitOf = [&](SortEntry &entry, size_t depth) {
        const auto &[start, length] = m_KeyOf[entry.Index];
        const size_t avail = std::min<size_t>(8, length - depth);
        ULONG64 digit = 0;
        if (avail == 8) {
            memcpy(&digit, keys + start + depth, sizeof(digit));
            digit = __builtin_bswap64(digit);
        } else {
            for (size_t k = 0; k < avail; ++k) {
                digit |= ULONG64{keys[start + depth + k]} << (56 - 8 * k);
            }
        }
        entry.Digit = digit;
        entry.Avail = static_cast<ULONG>(avail);
    };
    struct Range {
        size_t Low, High, Depth;
    };
    VciVector<Range> pending{PoolTagAllocator<Range>(QV_TAG_VCI_SEARCH_SET)};
    if (entries.size() > 1) {
        pending.push_back({0, entries.size(), 0});
    }
    while (!pending.empty()) {
        const Range range = pending.back();
        pending.pop_back();
        auto low = entries.begin() + static_cast<ptrdiff_t>(range.Low);
        auto high = entries.begin() + static_cast<ptrdiff_t>(range.High);
        for (auto it = low; it != high; ++it) {
            digitOf(*it, range.Depth);
        }
        bool same = true;
        for (auto it = low + 1; it != high && same; ++it) {
            same = it->Digit == low->Digit && it->Avail == low->Avail;
        }
        if (!same) {
            std::sort(low, high, DigitBefore);
        }
        for (auto run = low; run != high;) {
            auto end = run + 1;
            while (end != high && end->Digit == run->Digit && end->Avail == run->Avail) {
                ++end;
            }
            if (end - run > 1) {
                if (run->Avail == 8) {
                    pending.push_back({static_cast<size_t>(run - entries.begin()),
                                       static_cast<size_t>(end - entries.begin()), range.Depth + 8});
                } else {
                    // Equal keys: by the rest of the item, then the first
                    // gathered first; an equal item after it is dropped.
                    std::sort(run, end, [&](const SortEntry &a, const SortEntry &b) {
                        const auto &aExt = m_Items[a.Index].Ext;
                        const auto &bExt = m_Items[b.Index].Ext;
                        return aExt != bExt ? aExt < bExt : a.Index < b.Index;
                    });
                    for (auto it = run + 1; it != end; ++it) {
                        it->Drop = m_Items[it->Index].Ext == m_Items[(it - 1)->Index].Ext;
                    }
                }
            }
            run = end;
        }
    }
    // The items are put in order where they lie (a second array of them
    // would be as large again, in fresh pages): position i takes item
    // from[i], the kept ones in order, then the dropped ones, cut off.
    VciVector<size_t> from{PoolTagAllocator<size_t>(QV_TAG_VCI_SEARCH_SET)};
    from.reserve(entries.size());
    for (const SortEntry &entry : entries) {
        if (!entry.Drop) {
            from.push_back(entry.Index);
        }
    }
    const size_t kept = from.size();
    for (const SortEntry &entry : entries) {
        if (entry.Drop) {
            from.push_back(entry.Index);
        }
    }
    return Reorder(from, kept);
}

SearchItemSet SearchItemGather::Reorder(VciVector<size_t> &from, size_t kept)
{
    for (size_t i = 0; i < from.size(); ++i) {
        if (from[i] == i) {
            continue;
        }
        // One cycle of the permutation; each position is marked done by
        // pointing at itself.
        FileSystemItem held = std::move(m_Items[i]);
        size_t at = i;
        while (from[at] != i) {
            const size_t next = from[at];
            m_Items[at] = std::move(m_Items[next]);
            from[at] = at;
            at = next;
        }
        m_Items[at] = std::move(held);
        from[at] = at;
    }
    m_Items.erase(m_Items.begin() + static_cast<ptrdiff_t>(kept), m_Items.end());
    FitRoom();
    SearchItemSet sorted = std::move(m_Items);
    m_Items = SearchItemSet(PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET));
    Clear();
    return sorted;
}

void SearchItemGather::MarkRising(size_t from, size_t to)
{
    // Hashing renumbers the items; the cap is rare enough to compare there.
    if (!m_Hashed && from + 1 < to && to <= m_Items.size()) {
        m_Rising.emplace_back(from, to);
    }
}

void SearchItemGather::Clear()
{
    m_Rising.clear();
    m_Hashed = false;
    m_Items.clear();
    m_KeyBytes = 0;
    m_KeyOf.clear();
    m_HashOf.clear();
    m_Slots.clear();
}

FileSystemSearch::FileSystemSearch(LogStream *log, const SearchRoot &root)
    : m_Stack(PoolTagAllocator<SearchLevel>(QV_TAG_VCI_VECTOR)), m_Log(log), m_Root(root)
{
    m_Parameters = m_Defaults;
}

void FileSystemSearch::Reset()
{
    m_Base = SearchLevel();
    m_Stack.clear();
    m_Pending = SearchLevel();
    m_Gather.Clear();
    m_Parameters = m_Defaults;
    m_Started = false;
}

SearchLevel &FileSystemSearch::CurrentLevel() { return m_Stack.empty() ? m_Base : m_Stack.back(); }
const SearchLevel &FileSystemSearch::Current() const { return m_Stack.empty() ? m_Base : m_Stack.back(); }

Object FileSystemSearch::Collect()
{
    const SearchLevel &level = Current();
    Object object;
    object.SetType(1);
    object.Reserve(level.Items.size());
    object.Resize(level.Items.size());
    size_t i = 0;
    for (const FileSystemItem &item : level.Items) {
        object.Item(i++) = item;
    }
    object.SetStatus(level.Complete);
    return object;
}

void FileSystemSearch::SetIntegerParameter(USHORT id, ULONG value)
{
    if (m_Started) {
        ThrowVciException(3);
    }
    if (id != 0) {
        ThrowVciException(4);
    }
    if (!NT_SUCCESS(CheckWindowsView(value))) {
        ThrowVciException(5);
    }
    m_Parameters[0] = value;
}

void FileSystemSearch::PushLevel()
{
    if (m_Stack.size() >= kMaxStack) {
        ThrowVciException(1);
    }
    SearchLevel copy = CurrentLevel();
    m_Stack.push_back(std::move(copy));
    m_Started = true;
}

void FileSystemSearch::PopLevel()
{
    if (m_Stack.empty()) {
        ThrowVciException(2);
    }
    m_Stack.pop_back();
    m_Started = true;
}

void FileSystemSearch::SetOptionParameter(USHORT, UCHAR) { ThrowVciException(19); }

void FileSystemSearch::CheckKind(USHORT kind) const
{
    if (m_Accepted.count(kind) == 0) {
        ThrowVciException(18);
    }
}

void FileSystemSearch::Begin(USHORT kind, UCHAR inputComplete)
{
    const SearchLevel &current = CurrentLevel();
    switch (current.Kind) {
    case FILE_SYSTEM_ITEM_FILE:
        ThrowVciException(3);
    case 0:
    case FILE_SYSTEM_ITEM_FOLDER:
        if (kind != FILE_SYSTEM_ITEM_FOLDER && kind != FILE_SYSTEM_ITEM_FILE) {
            ThrowVciException(3);
        }
        break;
    case SEARCH_LEVEL_KIND_NONE:
        if (kind > 2) {
            ThrowVciException(3);
        }
        break;
    default:
        ThrowVciException(18);
    }
    m_Pending = SearchLevel();
    m_Gather.Clear();
    m_Pending.Kind = kind;
    m_Pending.Complete = current.Complete == 1 && inputComplete == 1 ? 1 : 0;
}

void FileSystemSearch::Add(FileSystemItem &&item, const std::string &head, const char *tail, size_t tailLength)
{
    if (m_Gather.Size() < kMaxItems) {
        m_Gather.Insert(std::move(item), head, tail, tailLength);
    } else if (!m_Gather.Contains(item)) {
        m_Pending.Complete = 0;
    }
}

void FileSystemSearch::Add(FileSystemItem &&item)
{
    if (m_Gather.Size() < kMaxItems) {
        m_Gather.Insert(std::move(item));
    } else if (!m_Gather.Contains(item)) {
        m_Pending.Complete = 0;
    }
}

bool FileSystemSearch::StopEarly() const { return m_Gather.Size() > kMaxItems - 1 && m_Pending.Complete == 0; }

void FileSystemSearch::Commit()
{
    SearchLevel &current = CurrentLevel();
    current.Items = m_Gather.Take();
    current.Kind = m_Pending.Kind;
    current.Complete = m_Pending.Complete;
    m_Pending = SearchLevel();
    m_Started = true;
}

bool FileSystemSearch::IsFolderAt(const FileSystemItem &item)
{
    std::optional<std::string> narrow = WideToUtf8(item.Path.Text);
    int error = EILSEQ;
    struct stat status {};
    if (narrow) {
        error = m_Root.Stat(*narrow, &status);
    }
    if (error == 0) {
        return S_ISDIR(status.st_mode);
    }
    if (error != ENOENT && error != ENOTDIR) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] Directory::Directory (error=%s)",
                 std::generic_category().message(error).c_str());
        LogPathError(static_cast<ULONG>(error), item, VCI_FUNC_STATUS_CHECK);
    }
    return false;
}

bool FileSystemSearch::Keeps(const FileSystemItem &item)
{
    return item.Type == FILE_SYSTEM_ITEM_FOLDER ? IsFolderAt(item) : FileExists(item, *this, m_Root);
}

void FileSystemSearch::SearchByName(USHORT kind, const VciWString &name)
{
    CheckKind(kind);
    Begin(kind, 1);
    VciWString scratch;
    const VciWString &normal = GetNormalPath(name, scratch);
    const SearchLevel &current = CurrentLevel();
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        FileSystemItem candidate;
        candidate.Type = kind;
        candidate.Path.Text = normal;
        candidate.Ext = m_Parameters;
        if (Keeps(candidate)) {
            Add(std::move(candidate));
        }
    } else {
        for (const FileSystemItem &folder : current.Items) {
            if (StopEarly()) {
                break;
            }
            FileSystemItem candidate;
            candidate.Type = kind;
            candidate.Path.Text = folder.Path.Text;
            JoinPath(candidate.Path.Text, normal);
            candidate.Ext = folder.Ext;
            if (Keeps(candidate)) {
                Add(std::move(candidate));
            }
        }
    }
    Commit();
}

void FileSystemSearch::SearchByVariable(USHORT kind, const Variable &variable)
{
    CheckKind(kind);
    Begin(kind, variable.GetFlag());
    const SearchLevel &current = CurrentLevel();
    auto each = [&](const VciWString *base, const std::map<USHORT, ULONG> &ext) {
        for (size_t i = 0; i < variable.GetCount(); ++i) {
            if (StopEarly()) {
                return;
            }
            const VciWString *text = variable.GetString(i);
            if (text == nullptr) {
                m_Pending.Complete = 0;
                continue;
            }
            VciWString scratch;
            const VciWString &normal = GetNormalPath(*text, scratch);
            FileSystemItem candidate;
            candidate.Type = kind;
            if (base != nullptr) {
                candidate.Path.Text = *base;
                JoinPath(candidate.Path.Text, normal);
            } else {
                candidate.Path.Text = normal;
            }
            candidate.Ext = ext;
            if (Keeps(candidate)) {
                Add(std::move(candidate));
            }
        }
    };
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        each(nullptr, m_Parameters);
    } else {
        for (const FileSystemItem &folder : current.Items) {
            if (StopEarly()) {
                break;
            }
            if (IsFolderAt(folder)) {
                each(&folder.Path.Text, folder.Ext);
            }
        }
    }
    Commit();
}

void FileSystemSearch::SearchByPattern(USHORT kind, const ByteVector &pattern, UCHAR depth)
{
    CheckKind(kind);
    Begin(kind, 1);
    const SearchLevel &current = CurrentLevel();
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        ThrowVciException(19);
    }
    // An automaton that does not validate fails every match: nothing is
    // found and the level is incomplete.
    NTSTATUS valid = ValidatePattern(pattern);
    if (!NT_SUCCESS(valid)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Search pattern refused: %!STATUS!", valid);
        m_Pending.Complete = 0;
        Commit();
        return;
    }
    UCHAR remaining = MapSearchDepth(depth);
    PathMatcher matcher(pattern);
    for (const FileSystemItem &folder : current.Items) {
        if (StopEarly()) {
            break;
        }
        WalkStart(folder, kind, &matcher, remaining);
    }
    Commit();
}

void FileSystemSearch::SearchAllFolders(USHORT kind, UCHAR depth)
{
    CheckKind(kind);
    if (kind == FILE_SYSTEM_ITEM_FILE) {
        ThrowVciException(19);
    }
    Begin(FILE_SYSTEM_ITEM_FOLDER, 1);
    UCHAR remaining = MapSearchDepth(depth);
    for (const FileSystemItem &folder : CurrentLevel().Items) {
        if (StopEarly()) {
            break;
        }
        WalkStart(folder, FILE_SYSTEM_ITEM_FOLDER, nullptr, remaining);
    }
    Commit();
}

void FileSystemSearch::WalkStart(const FileSystemItem &folder, USHORT kind, PathMatcher *pattern, UCHAR remaining)
{
    Directory start(folder.Path.Text, *this, m_Root);
    if (start.Fd() < 0) {
        return;
    }
    struct stat status {};
    if (fstat(start.Fd(), &status) != 0) {
        LogError(static_cast<ULONG>(errno), VCI_FUNC_ENUMERATION);
        return;
    }
    WalkStep step{kind, pattern, &folder.Ext, start.Fd(), NormalNarrowPath(start.NarrowPath()), {}};
    step.OnPath.emplace_back(status.st_dev, status.st_ino);
    const size_t from = m_Gather.Size();
    if (Walk(step, start, VciWString(), std::string(), remaining)) {
        m_Gather.MarkRising(from, m_Gather.Size());
    }
}

int FileSystemSearch::OpenChild(WalkStep &step, const Directory &folder, const char *name, bool link,
                                const char *nearby, std::string &narrowSubject)
{
    int fd = -1;
    if (!link || nearby != nullptr) {
        // No link is followed here: a folder swapped for one since the
        // listing is left out. A link whose target the listing found to be
        // a plain entry of this folder leads to that entry, which lies
        // inside the start folder as this one does; its subject stays the
        // link's own path, which resolves to the same folder.
        do {
            fd = openat(folder.Fd(), link ? nearby : name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    } else {
        std::string below = narrowSubject;
        char target[4096];
        ssize_t n = readlinkat(folder.Fd(), name, target, sizeof(target) - 1);
        if (n < 0) {
            return -1;
        }
        target[n] = 0;
        if (target[0] == '/') {
            // Absolute targets name paths of the root; only those inside
            // the start folder are entered.
            std::string normal = NormalNarrowPath(target);
            const std::string &start = step.StartNarrow;
            if (start == "/") {
                below = normal.substr(1);
            } else if (normal == start) {
                below = ".";
            } else if (normal.size() > start.size() && normal.compare(0, start.size(), start) == 0 &&
                       normal[start.size()] == '/') {
                below = normal.substr(start.size() + 1);
            } else {
                return -1;
            }
            if (below.empty()) {
                below = ".";
            }
            // The folder's children resolve from where the link leads: a
            // relative link below it must not be resolved through this
            // absolute one, which the walk beneath the start refuses.
            narrowSubject = below;
        }
        fd = OpenResolved(step.StartFd, below.c_str(), O_RDONLY | O_DIRECTORY, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    }
    if (fd < 0) {
        int error = errno;
        // Gone, swapped, or leading out of the start folder: not entered.
        if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EXDEV) {
            QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] EnumeratorImpl::EnumeratorImpl(): (error=%s)",
                     std::generic_category().message(error).c_str());
            LogError(static_cast<ULONG>(error), VCI_FUNC_ENUMERATION);
        }
    }
    return fd;
}

namespace {

// The lists of a folder at this depth, emptied for it (their storage is
// kept).
WalkScratch &ScratchAtDepth(std::vector<std::unique_ptr<WalkScratch>> &byDepth, size_t depth)
{
    if (byDepth.size() <= depth) {
        byDepth.resize(depth + 1);
    }
    if (!byDepth[depth]) {
        byDepth[depth] = std::make_unique<WalkScratch>();
    }
    WalkScratch &scratch = *byDepth[depth];
    scratch.Entries.clear();
    scratch.Turns.clear();
    scratch.Names.clear();
    scratch.Narrows.clear();
    scratch.Keys.clear();
    return scratch;
}

// The key a turn orders by: its entry's, without the '/' unless it descends.
size_t TurnKeyLength(const WalkScratch &scratch, const WalkTurn &turn)
{
    return scratch.Entries[turn.Entry].KeyLength - (turn.Descent ? 0 : 1);
}

// Item order within the folder: by key, equal keys (ASCII-case twins) in
// listing order.
void SortTurns(WalkScratch &scratch)
{
    const std::vector<WalkEntry> &entries = scratch.Entries;
    const std::string &keys = scratch.Keys;
    std::sort(scratch.Turns.begin(), scratch.Turns.end(), [&](const WalkTurn &a, const WalkTurn &b) {
        if (a.Digit != b.Digit) {
            return a.Digit < b.Digit;
        }
        const size_t xLength = TurnKeyLength(scratch, a);
        const size_t yLength = TurnKeyLength(scratch, b);
        const int order = memcmp(keys.data() + entries[a.Entry].KeyAt, keys.data() + entries[b.Entry].KeyAt,
                                 std::min(xLength, yLength));
        if (order != 0) {
            return order < 0;
        }
        if (xLength != yLength) {
            return xLength < yLength;
        }
        return a.Entry != b.Entry ? a.Entry < b.Entry : !a.Descent && b.Descent;
    });
}

// Whether two neighbouring turns of the sorted list have one key.
bool HasTwinTurns(const WalkScratch &scratch)
{
    const std::vector<WalkTurn> &turns = scratch.Turns;
    for (size_t i = 1; i < turns.size(); ++i) {
        const WalkTurn &a = turns[i - 1];
        const WalkTurn &b = turns[i];
        if (a.Digit != b.Digit) {
            continue;
        }
        const size_t xLength = TurnKeyLength(scratch, a);
        const size_t yLength = TurnKeyLength(scratch, b);
        if (xLength == yLength && memcmp(scratch.Keys.data() + scratch.Entries[a.Entry].KeyAt,
                                         scratch.Keys.data() + scratch.Entries[b.Entry].KeyAt, xLength) == 0) {
            return true;
        }
    }
    return false;
}

// An entry as an item, its path built in the item's own storage: the
// folder's path joined with the name, as JoinPath would.
FileSystemItem ItemOf(USHORT kind, const VciWString &base, const VciWString &names, const WalkEntry &entry,
                      const std::map<USHORT, ULONG> &ext)
{
    FileSystemItem item;
    item.Type = kind;
    VciWString &text = item.Path.Text;
    const bool bare = base.empty() || base == u"/";
    text.reserve((bare ? 0 : base.size() + 1) + entry.NameLength);
    if (!bare) {
        text.assign(base);
        text.push_back(u'/');
    }
    text.append(names, entry.NameAt, entry.NameLength);
    if (!ext.empty()) {
        item.Ext = ext; // a map's copy costs a call even when empty
    }
    return item;
}

// The prefix and its '/' as the start of every name's pattern subject
// (none for the root).
void StartSubject(VciWString &subject, const VciWString &prefix)
{
    subject.assign(prefix);
    if (!subject.empty() && subject != u"/") {
        subject.push_back(u'/');
    } else {
        subject.clear();
    }
}

// The gather's key of an item here starts with its type and the folder's
// path and a '/' as the path is joined (none after the root).
void StartGatherKey(std::string &head, USHORT kind, const VciWString &path)
{
    head.assign({static_cast<char>(kind >> 8), static_cast<char>(kind)});
    if (!path.empty() && path != u"/") {
        AppendNameKey(path.data(), path.size(), head);
    }
}

std::string ChildNarrowPath(const std::string &folder, const char *name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    path += name;
    return path;
}

// A folder already on the walk's path (a link back up): not entered again.
bool IsOnPath(const std::vector<std::pair<dev_t, ino_t>> &onPath, const struct stat &status)
{
    bool seen = false;
    for (const auto &node : onPath) {
        seen = seen || (node.first == status.st_dev && node.second == status.st_ino);
    }
    return seen;
}

} // namespace

bool FileSystemSearch::Walk(WalkStep &step, Directory &folder, const VciWString &prefix,
                            const std::string &narrowPrefix, UCHAR remaining)
{
    // The folder is listed whole, then its items are added and its
    // subfolders entered in item order: a walk that keeps to one start
    // folder gathers its items already sorted, and the gather's sort has
    // nothing to do.
    WalkScratch &scratch = ScratchAtDepth(step.Scratch, step.OnPath.size() - 1);
    std::vector<WalkEntry> &entries = scratch.Entries;
    std::vector<WalkTurn> &turns = scratch.Turns;
    VciWString &names = scratch.Names;
    std::string &narrows = scratch.Narrows;
    std::string &keys = scratch.Keys;
    bool descents = false;
    {
        EnumeratorImpl listing(folder, ENTRY_FILTER_BOTH, true, step.Listing.get());
        // The pattern's subject: the prefix joined with each name, the
        // prefix and its '/' written once per folder (a listed name is
        // never empty and holds no '/').
        VciWString &subject = scratch.Subject;
        StartSubject(subject, prefix);
        const size_t subjectBase = subject.size();
        while (!StopEarly() && listing.Next()) {
            const bool isFolder = listing.CurrentIsFolder();
            const bool wanted = isFolder ? step.Kind == FILE_SYSTEM_ITEM_FOLDER : step.Kind == FILE_SYSTEM_ITEM_FILE;
            bool matched = false;
            if (wanted) {
                matched = true;
                if (step.Pattern != nullptr) {
                    subject.resize(subjectBase);
                    subject += listing.CurrentName();
                    matched = false;
                    if (!NT_SUCCESS(step.Pattern->Match(subject, &matched))) {
                        m_Pending.Complete = 0;
                        matched = false;
                    }
                }
            }
            const bool descend = isFolder && remaining != 0;
            if (!matched && !descend) {
                continue;
            }
            const VciWString &name = listing.CurrentName();
            WalkEntry entry{names.size(), name.size(), 0, kNoTarget, keys.size(), 0, listing.CurrentIsLink()};
            names += name;
            AppendNameKey(name.data(), name.size(), keys);
            entry.KeyLength = keys.size() - entry.KeyAt;
            if (descend) {
                entry.NarrowAt = narrows.size();
                narrows += listing.CurrentNarrowName();
                narrows.push_back(0);
                if (const char *target = listing.CurrentNearbyTarget(); target != nullptr) {
                    entry.TargetAt = narrows.size();
                    narrows += target;
                    narrows.push_back(0);
                }
            }
            const auto index = static_cast<ULONG>(entries.size());
            entries.push_back(entry);
            if (matched) {
                turns.push_back({KeyDigit(keys, entry.KeyAt, entry.KeyLength - 1), index, false});
            }
            if (descend) {
                turns.push_back({KeyDigit(keys, entry.KeyAt, entry.KeyLength), index, true});
                descents = true;
            }
        }
    }
    SortTurns(scratch);
    // With no two turns of one key (ASCII-case twins) every turn's items
    // lie between those of its neighbours (a name holds no '/', whose byte
    // no other unit's key bytes take): where no folder below has twins
    // either, the folder's items are gathered strictly rising.
    const bool ties = HasTwinTurns(scratch);
    if (m_BeforeDescent && descents) {
        m_BeforeDescent(folder.NarrowPath());
    }
    // Then the name's key.
    std::string &head = scratch.Head;
    StartGatherKey(head, step.Kind, folder.Path());
    VciWString &name = scratch.Name;
    // Rising stretches are told to the gather where a folder below has
    // twins, and where this one has, each subfolder's own.
    bool rising = !ties;
    size_t stretch = m_Gather.Size();
    for (const WalkTurn &turn : turns) {
        if (StopEarly()) {
            break;
        }
        const WalkEntry &entry = entries[turn.Entry];
        if (!turn.Descent) {
            Add(ItemOf(step.Kind, folder.Path(), names, entry, *step.Ext), head, keys.data() + entry.KeyAt,
                entry.KeyLength - 1);
            continue;
        }
        name.assign(names, entry.NameAt, entry.NameLength);
        const char *narrowName = narrows.c_str() + entry.NarrowAt;
        std::string &narrowSubject = scratch.ChildNarrow;
        narrowSubject.assign(narrowPrefix);
        if (!narrowSubject.empty()) {
            narrowSubject.push_back('/');
        }
        narrowSubject += narrowName;
        const char *nearby = entry.TargetAt == kNoTarget ? nullptr : narrows.c_str() + entry.TargetAt;
        int fd = OpenChild(step, folder, narrowName, entry.Link, nearby, narrowSubject);
        if (fd < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            close(fd);
            continue;
        }
        if (IsOnPath(step.OnPath, status)) {
            close(fd);
            continue;
        }
        VciWString path = folder.Path();
        JoinPath(path, name);
        Directory next(std::move(path), ChildNarrowPath(folder.NarrowPath(), narrowName), fd, *this, m_Root);
        VciWString &subject = scratch.ChildSubject;
        subject.assign(prefix);
        JoinPath(subject, name);
        step.OnPath.emplace_back(status.st_dev, status.st_ino);
        const size_t from = m_Gather.Size();
        const bool below = Walk(step, next, subject, narrowSubject, static_cast<UCHAR>(remaining - 1));
        step.OnPath.pop_back();
        if (ties) {
            if (below) {
                m_Gather.MarkRising(from, m_Gather.Size());
            }
        } else if (!below) {
            m_Gather.MarkRising(stretch, from);
            stretch = m_Gather.Size();
            rising = false;
        }
    }
    if (!ties && !rising) {
        m_Gather.MarkRising(stretch, m_Gather.Size());
    }
    return rising;
}

void FileSystemSearch::LogError(ULONG errorValue, USHORT vciFunc)
{
    m_Log->AppendError(0, VCI_ERROR_TYPE_ERRNO, errorValue, VciWString(), vciFunc, m_Instruction, MakeErrorDetails());
    m_Pending.Complete = 0;
}

void FileSystemSearch::LogPathError(ULONG errorValue, const FileSystemItem &item, USHORT vciFunc)
{
    VciWString text;
    try {
        text = FileItemText(item);
    } catch (...) {
        (void)CurrentExceptionToStatus();
        text.clear();
    }
    m_Log->AppendError(0, VCI_ERROR_TYPE_ERRNO, errorValue, std::move(text), vciFunc, m_Instruction,
                       MakeErrorDetails());
    m_Pending.Complete = 0;
}

} // namespace VCI
