#pragma once
// The direct file search: stacked result levels refined by name, pattern,
// variable and all-folders steps, collected as objects of file items.
// Walks go by descriptor below each step's start folder: a folder already
// on the walk's path is never entered again, and a link is entered only
// when its target lies inside the start folder.

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/directory.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

inline constexpr ULONG QV_TAG_VCI_SEARCH_SET = 1705;

enum : USHORT {
    FILE_SYSTEM_ITEM_FOLDER = 1,
    FILE_SYSTEM_ITEM_FILE = 2,
    SEARCH_LEVEL_KIND_NONE = 0xFFFF,
};

// A direct search, by the operations the instructions call.
class IDirectSearch {
public:
    virtual ~IDirectSearch() = default;
    virtual void Reset() = 0;
    virtual Object Collect() = 0;
    virtual void SetIntegerParameter(USHORT id, ULONG value) = 0;
    virtual void PushLevel() = 0;
    virtual void PopLevel() = 0;
    virtual void SearchByName(USHORT kind, const VciWString &name) = 0;
    virtual void SearchByPattern(USHORT kind, const ByteVector &pattern, UCHAR depth) = 0;
    virtual void SearchByVariable(USHORT kind, const Variable &variable) = 0;
    virtual void SearchAllFolders(USHORT kind, UCHAR depth) = 0;
    virtual void SetOptionParameter(USHORT id, UCHAR value) = 0;
    // The record of the running instruction, for error records; null after.
    virtual void SetInstruction(const InstructionRecord *record) = 0;
};

// A level's items: distinct, in item order.
using SearchItemSet = VciVector<FileSystemItem>;

struct SearchLevel {
    SearchLevel() : Items(PoolTagAllocator<FileSystemItem>(QV_TAG_VCI_SEARCH_SET)) {}
    SearchItemSet Items;
    USHORT Kind = SEARCH_LEVEL_KIND_NONE;
    UCHAR Complete = 1;
};

// Bytes that grow without being zeroed or copied: a step's keys touch only
// the pages they are written to, once.
class SearchKeyBytes {
public:
    SearchKeyBytes() = default;
    ~SearchKeyBytes();
    SearchKeyBytes(const SearchKeyBytes &) = delete;
    SearchKeyBytes &operator=(const SearchKeyBytes &) = delete;

    unsigned char *data() { return m_Data; }
    const unsigned char *data() const { return m_Data; }
    size_t size() const { return m_Capacity; }
    // Room for `needed` bytes, those held kept.
    void Reserve(size_t needed);

private:
    unsigned char *m_Data = nullptr;
    size_t m_Capacity = 0;
};

// The items a step finds, gathered as they come and put in item order
// once: an ordered insert per item costs a tree node and a path compare
// per level of the tree. Walks gather a few rising runs, which are merged
// by comparing the items; anything else is sorted by a key per item (its
// type, then its path with the ASCII capitals folded, each unit as bytes
// that keep the units' order), built only then. Equal items are dropped at
// the sort, the first kept; from `hashFrom` items on (the cap, where the
// count must be exact) they are dropped as they come, by the keys' hashes.
class SearchItemGather {
public:
    explicit SearchItemGather(size_t hashFrom);
    // Items held, equal ones counted once from `hashFrom` on.
    size_t Size() const { return m_Items.size(); }
    // False, with nothing kept, for an item equal to one already held.
    bool Insert(FileSystemItem &&item);
    // The same for an item whose key the caller built in two parts, as
    // BuildKey would: the walk's folder part and the name's.
    bool Insert(FileSystemItem &&item, const std::string &head, const char *tail, size_t tailLength);
    bool Contains(const FileSystemItem &item);
    // The items [from, to) were gathered strictly rising in item order (no
    // two equal), as a walk can tell: Take need not compare them. Stretches
    // told do not overlap.
    void MarkRising(size_t from, size_t to);
    // The items in item order; the gather is empty after.
    SearchItemSet Take();
    void Clear();

private:
    size_t BuildKey(const FileSystemItem &item);
    bool Keep(FileSystemItem &&item, size_t start, size_t length);
    // Room for one more item.
    void MakeRoom();
    // The items' room cut down to what they use, before they are taken.
    void FitRoom();
    static constexpr size_t kFirstBlock = 1024;
    int CompareItems(size_t a, size_t b) const;
    // True when the item was kept as it came, below the cap.
    bool Gathered(FileSystemItem &item);
    // Every item's key, for the sort.
    void BuildKeys();
    // Take for a gather of a few rising runs of keys; false (nothing
    // changed) for any other.
    bool TakeMerged(SearchItemSet *taken);
    SearchItemSet Reorder(VciVector<size_t> &from, size_t kept);
    bool Find(size_t keyStart, size_t keyLength, ULONG64 hash, const FileSystemItem &item, size_t *slot) const;
    void Grow();
    void Index();

    size_t m_HashFrom;
    bool m_Hashed = false;
    SearchItemSet m_Items;
    SearchKeyBytes m_Keys;                        // the items' keys, one after another, when built
    size_t m_KeyBytes = 0;                        // of m_Keys in use
    VciVector<std::pair<size_t, size_t>> m_KeyOf; // offset and length in m_Keys, per item
    VciVector<ULONG64> m_HashOf;
    VciVector<std::pair<size_t, size_t>> m_Rising; // [from, to) of items known to rise, in order
    VciVector<size_t> m_Slots; // open addressing: item index + 1, 0 free
};

class FileSystemSearch final : public IDirectSearch, public ISearchErrorSink {
public:
    static constexpr size_t kMaxItems = 65536;
    static constexpr size_t kMaxStack = 4;

    FileSystemSearch(LogStream *log, const SearchRoot &root = HostSearchRoot());

    void Reset() override;
    Object Collect() override;
    void SetIntegerParameter(USHORT id, ULONG value) override;
    void PushLevel() override;
    void PopLevel() override;
    void SearchByName(USHORT kind, const VciWString &name) override;
    void SearchByPattern(USHORT kind, const ByteVector &pattern, UCHAR depth) override;
    void SearchByVariable(USHORT kind, const Variable &variable) override;
    void SearchAllFolders(USHORT kind, UCHAR depth) override;
    void SetOptionParameter(USHORT id, UCHAR value) override;
    void SetInstruction(const InstructionRecord *record) override { m_Instruction = record; }

    void LogError(ULONG errorValue, USHORT vciFunc) override;
    void LogPathError(ULONG errorValue, const FileSystemItem &item, USHORT vciFunc) override;

    const SearchLevel &Current() const;
    size_t StackDepth() const { return m_Stack.size(); }
    // Tests: runs after a folder was listed, before its children are entered.
    void SetBeforeDescent(std::function<void(const std::string &folder)> hook) { m_BeforeDescent = std::move(hook); }

private:
    struct WalkStep;
    SearchLevel &CurrentLevel();
    void CheckKind(USHORT kind) const;
    void Begin(USHORT kind, UCHAR inputComplete);
    void Add(FileSystemItem &&item);
    void Add(FileSystemItem &&item, const std::string &head, const char *tail, size_t tailLength);
    bool StopEarly() const;
    void Commit();
    bool IsFolderAt(const FileSystemItem &item);
    bool Keeps(const FileSystemItem &item);
    void WalkStart(const FileSystemItem &folder, USHORT kind, PathMatcher *pattern, UCHAR remaining);
    // True when the folder's items, those below it included, were gathered
    // strictly rising (no ASCII-case twins anywhere below).
    bool Walk(WalkStep &step, Directory &folder, const VciWString &prefix, const std::string &narrowPrefix,
              UCHAR remaining);
    // `narrowSubject`: the child's path below the start, through no
    // absolute link; an absolute link's is replaced by its target's.
    int OpenChild(WalkStep &step, const Directory &folder, const char *name, bool link, const char *nearby,
                  std::string &narrowSubject);

    const InstructionRecord *m_Instruction = nullptr;
    SearchLevel m_Base;
    VciVector<SearchLevel> m_Stack;
    SearchLevel m_Pending;
    SearchItemGather m_Gather{kMaxItems}; // the pending level's items
    std::map<USHORT, ULONG> m_Parameters;
    bool m_Started = false;
    LogStream *m_Log;
    std::map<USHORT, ULONG> m_Defaults;
    std::set<USHORT> m_Accepted{FILE_SYSTEM_ITEM_FOLDER, FILE_SYSTEM_ITEM_FILE};
    const SearchRoot &m_Root;
    std::function<void(const std::string &)> m_BeforeDescent;
};

} // namespace VCI
