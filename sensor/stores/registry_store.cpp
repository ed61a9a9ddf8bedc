// The registry: the whole tree lives in memory under one recursive lock; the
// file is only read at load and rewritten whole on flush. A rewrite goes to a
// temporary file that is synced before it replaces the file by rename, and
// the folder is synced after, so a crash at any point leaves the old or the
// new file whole and a reported success is on disk. The sensor and sarnelctl
// both write the file: each process writes its own temporary file (the
// process id in its name), and a flush holds an flock on a lock file beside
// the registry, so two writers never interleave. Under that lock a flush
// first takes in what another writer changed since this process last read or
// wrote the file (its base image): a key the other writer changed and this
// process did not takes the other's state; a key both changed keeps this
// process's. So writers of different keys never lose each other's changes.
// Every flush counts its write in the lock file, so a flush finds out without
// reading the file whether anybody wrote since its base.
//
// Handles are the nodes themselves, counted: every open, create and
// enumeration step that hands out a store, collection or record adds one,
// its close drops one, and an enumeration context holds the node it walks.
// A deleted node leaves the tree at once (lookups, enumerations and the file
// no longer see it); a store or collection takes its children with it, a
// record keeps its values for its holders. A deleted node nobody holds is
// freed at once, any other at its last close, or when the registry closes.

#define QV_TRACE_FACILITY 5

#include "sensor/stores/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/sync/locks.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kSystemTagFacility = 7;
constexpr int kFlushAttempts = 3;

enum class NodeKind : UCHAR { Store, Collection, Record, Value };

struct RegistryRoot;

struct RegistryNode {
    // The sibling list; a deleted node still held is on the root's detached
    // list through these instead.
    RegistryNode *Previous;
    RegistryNode *Next;
    RegistryNode *Parent; // none for stores and for deleted nodes still held
    RegistryNode *FirstChild;
    NodeKind Kind;
    BOOLEAN Volatile; // collections and records
    BOOLEAN Deleted;  // out of the tree; freed at its last close
    ULONG Handles;    // open handles and enumeration contexts, under the lock
    RegistryRoot *Root;
    GUID Id;             // stores and collections
    UNICODE_STRING Name; // records and values: own copy (tag 905)
    ULONG DataLength;    // values
    PUCHAR Data;         // values: own copy (tag 905)
};

struct RegistryRoot {
    int Fd;
    RegistryNode *FirstStore;
    RecursiveMutex Lock;
    UCHAR Dirty;
    RegistryNode *Detached;   // deleted nodes still held, linked by Next
    LIST_ENTRY Enumerations;  // open enumeration contexts, to move off a node that leaves its list
    std::vector<UCHAR> Base;  // the file as this process last read or wrote it
    ULONG64 BaseSequence;     // the lock file's write count when Base was taken
    BOOLEAN BaseSequenceKnown;
};

struct RegistryEnumeration {
    RegistryNode *Parent;  // held by the context; none once the registry is closed
    RegistryNode *Current; // the child last handed out; none before the first
    BOOLEAN Finished;
    LIST_ENTRY Links; // on the root's list
};

// The module: the loaded root, the file selected by the mode, the paths of
// the current load (tag 2) and the rundown word that guards the root.
std::atomic<RegistryRoot *> g_Root{nullptr};
const char *g_FileName = "Registry.bin";
UNICODE_STRING g_Path = {};
UNICODE_STRING g_TemporaryPath = {};
char *g_Directory = nullptr; // UTF-8 folder of the file, tag 424
char *g_LockPath = nullptr;  // UTF-8 path of the lock file, tag 424
QV_RUNDOWN_REF g_Rundown = {};

class RootLock {
public:
    explicit RootLock(RegistryRoot *root) : m_Root(root) { m_Root->Lock.Acquire(); }
    ~RootLock() { m_Root->Lock.Release(); }
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    RegistryRoot *m_Root;
};

// Holds a rundown reference on the module for one call.
class RundownReference {
public:
    RundownReference() : m_Held(QvAcquireRundown(&g_Rundown) != 0) {}
    ~RundownReference()
    {
        if (m_Held) {
            QvReleaseRundown(&g_Rundown);
        }
    }
    RundownReference(const RundownReference &) = delete;
    RundownReference &operator=(const RundownReference &) = delete;
    bool Held() const { return m_Held; }

private:
    bool m_Held;
};

bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

bool NodeMatches(const RegistryNode *node, const GUID *id, PCUNICODE_STRING name)
{
    if (node->Kind == NodeKind::Store || node->Kind == NodeKind::Collection) {
        return SameGuid(node->Id, *id);
    }
    return RtlCompareUnicodeString(&node->Name, name, FALSE) == 0;
}

RegistryNode *FindChild(RegistryNode *first, const GUID *id, PCUNICODE_STRING name)
{
    for (RegistryNode *node = first; node != nullptr; node = node->Next) {
        if (NodeMatches(node, id, name)) {
            return node;
        }
    }
    return nullptr;
}

void DestroyNode(RegistryNode *node)
{
    ExFreePoolWithTag(node->Name.Buffer, QV_TAG_REGISTRY);
    ExFreePoolWithTag(node->Data, QV_TAG_REGISTRY);
    ExFreePoolWithTag(node, QV_TAG_REGISTRY);
}

void DestroyTree(RegistryNode *first)
{
    while (first != nullptr) {
        RegistryNode *next = first->Next;
        DestroyTree(first->FirstChild);
        DestroyNode(first);
        first = next;
    }
}

// The loader ends at a name of REGISTRY_MAX_NAME_BYTES or more, so such a
// name is refused before it can make the file unloadable.
NTSTATUS CheckName(PCUNICODE_STRING name)
{
    if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid registry name");
        return STATUS_INVALID_PARAMETER;
    }
    if (name->Length >= REGISTRY_MAX_NAME_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry name of %u bytes is too long", static_cast<unsigned>(name->Length));
        return STATUS_NAME_TOO_LONG;
    }
    return STATUS_SUCCESS;
}

// Whether the node is in the tree, that is neither it nor a node above it is
// deleted: only changes there reach the file.
bool InTree(const RegistryNode *node)
{
    for (; node != nullptr; node = node->Parent) {
        if (node->Deleted) {
            return false;
        }
    }
    return true;
}

void MarkDirty(const RegistryNode *node)
{
    if (InTree(node)) {
        node->Root->Dirty = 1;
    }
}

// Appends a new node under parent (or as a store of root) with the key;
// called under the lock.
NTSTATUS AppendNode(RegistryRoot *root, RegistryNode *parent, NodeKind kind, const GUID *id, PCUNICODE_STRING name,
                    BOOLEAN isVolatile, RegistryNode **result)
{
    auto *node = static_cast<RegistryNode *>(ExAllocatePoolWithTag(0, sizeof(RegistryNode), QV_TAG_REGISTRY));
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry node");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(node, 0, sizeof(*node));
    node->Kind = kind;
    node->Root = root;
    node->Parent = parent;
    node->Volatile = isVolatile;
    if (id != nullptr) {
        node->Id = *id;
    }
    if (name != nullptr && name->Length != 0) {
        node->Name.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, name->Length, QV_TAG_REGISTRY));
        if (node->Name.Buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry name");
            ExFreePoolWithTag(node, QV_TAG_REGISTRY);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(node->Name.Buffer, name->Buffer, name->Length);
        node->Name.Length = name->Length;
        node->Name.MaximumLength = name->Length;
    }
    RegistryNode **link = parent == nullptr ? &root->FirstStore : &parent->FirstChild;
    RegistryNode *tail = *link;
    if (tail == nullptr) {
        *link = node;
    } else {
        while (tail->Next != nullptr) {
            tail = tail->Next;
        }
        tail->Next = node;
        node->Previous = tail;
    }
    MarkDirty(node);
    *result = node;
    return STATUS_SUCCESS;
}

// Finds the child of parent with the key (a store of root when parent is
// none) or appends one. A deleted store or collection takes no new children;
// a deleted record still takes values, for its holders. Under the lock.
NTSTATUS FindOrAppend(RegistryRoot *root, RegistryNode *parent, NodeKind kind, const GUID *id, PCUNICODE_STRING name,
                      BOOLEAN isVolatile, RegistryNode **result, BOOLEAN *created)
{
    if (parent != nullptr && parent->Deleted && parent->Kind != NodeKind::Record) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry node is deleted: %!STATUS!", STATUS_KEY_DELETED);
        return STATUS_KEY_DELETED;
    }
    RegistryNode *node = FindChild(parent == nullptr ? root->FirstStore : parent->FirstChild, id, name);
    if (node == nullptr) {
        NTSTATUS status = AppendNode(root, parent, kind, id, name, isVolatile, &node);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (created != nullptr) {
            *created = TRUE;
        }
    }
    *result = node;
    return STATUS_SUCCESS;
}

// Takes the node out of its list; an enumeration standing on it steps back to
// its previous sibling, so that it goes on with the next one. Under the lock.
void UnlinkNode(RegistryNode *node)
{
    RegistryRoot *root = node->Root;
    MarkDirty(node);
    for (LIST_ENTRY *links = root->Enumerations.Flink; links != &root->Enumerations; links = links->Flink) {
        auto *context = CONTAINING_RECORD(links, RegistryEnumeration, Links);
        if (context->Current == node) {
            context->Current = node->Previous;
        }
    }
    if (node->Previous != nullptr) {
        node->Previous->Next = node->Next;
    } else if (node->Parent == nullptr) {
        root->FirstStore = node->Next;
    } else {
        node->Parent->FirstChild = node->Next;
    }
    if (node->Next != nullptr) {
        node->Next->Previous = node->Previous;
    }
    node->Previous = nullptr;
    node->Next = nullptr;
    node->Parent = nullptr;
}

void DiscardNode(RegistryNode *node);

// Frees a node nobody holds, with what is left under it. Under the lock.
void FreeNode(RegistryNode *node)
{
    while (node->FirstChild != nullptr) {
        DiscardNode(node->FirstChild);
    }
    DestroyNode(node);
}

// Takes a node out of the tree and marks it deleted; a held one waits on the
// detached list for its last close. Under the lock.
void DiscardNode(RegistryNode *node)
{
    UnlinkNode(node);
    node->Deleted = TRUE;
    if (node->Kind == NodeKind::Store || node->Kind == NodeKind::Collection) {
        while (node->FirstChild != nullptr) {
            DiscardNode(node->FirstChild);
        }
    }
    if (node->Handles == 0) {
        FreeNode(node);
        return;
    }
    RegistryRoot *root = node->Root;
    node->Next = root->Detached;
    if (root->Detached != nullptr) {
        root->Detached->Previous = node;
    }
    root->Detached = node;
}

// Drops one handle; the last one of a deleted node frees it. A close without
// an open changes nothing. Under the lock.
void ReleaseNode(RegistryNode *node)
{
    if (node->Handles == 0 || --node->Handles != 0 || !node->Deleted) {
        return;
    }
    RegistryRoot *root = node->Root;
    if (node->Previous != nullptr) {
        node->Previous->Next = node->Next;
    } else {
        root->Detached = node->Next;
    }
    if (node->Next != nullptr) {
        node->Next->Previous = node->Previous;
    }
    node->Previous = nullptr;
    node->Next = nullptr;
    FreeNode(node);
}

// Deleting a deleted node again succeeds and changes nothing.
NTSTATUS DeleteNode(RegistryNode *node)
{
    RootLock lock(node->Root);
    if (!node->Deleted) {
        DiscardNode(node);
    }
    return STATUS_SUCCESS;
}

bool IsKind(STM_HANDLE handle, NodeKind kind)
{
    return handle != nullptr && static_cast<const RegistryNode *>(handle)->Kind == kind;
}

NTSTATUS WrongHandle()
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid registry handle");
    return STATUS_INVALID_PARAMETER;
}

// ---- Writing the tree -------------------------------------------------------

class ImageWriter {
public:
    explicit ImageWriter(PUCHAR buffer) : m_Buffer(buffer) {}
    void Byte(UCHAR value) { Bytes(&value, 1); }
    void U16(USHORT value)
    {
        UCHAR b[2] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8)};
        Bytes(b, 2);
    }
    void U32(ULONG value)
    {
        UCHAR b[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                      static_cast<UCHAR>(value >> 24)};
        Bytes(b, 4);
    }
    void Guid(const GUID &id)
    {
        U32(id.Data1);
        U16(id.Data2);
        U16(id.Data3);
        Bytes(id.Data4, sizeof(id.Data4));
    }
    void Bytes(const void *data, size_t length)
    {
        if (m_Buffer != nullptr && length != 0) {
            memcpy(m_Buffer + m_Size, data, length);
        }
        m_Size += length;
    }
    size_t Size() const { return m_Size; }

private:
    PUCHAR m_Buffer;
    size_t m_Size = 0;
};

void WriteNode(ImageWriter &out, const RegistryNode *node)
{
    switch (node->Kind) {
    case NodeKind::Store:
        out.Byte(REGISTRY_TAG_STORE);
        out.Guid(node->Id);
        break;
    case NodeKind::Collection:
        out.Byte(REGISTRY_TAG_COLLECTION);
        out.Guid(node->Id);
        break;
    case NodeKind::Record:
        out.Byte(REGISTRY_TAG_RECORD);
        out.U16(node->Name.Length);
        out.Bytes(node->Name.Buffer, node->Name.Length);
        break;
    case NodeKind::Value:
        out.Byte(REGISTRY_TAG_VALUE);
        out.U16(node->Name.Length);
        out.Bytes(node->Name.Buffer, node->Name.Length);
        out.U32(node->DataLength);
        out.Bytes(node->Data, node->DataLength);
        break;
    }
}

// Volatile collections and records are left out with everything under them.
void WriteTree(ImageWriter &out, const RegistryNode *first)
{
    for (const RegistryNode *node = first; node != nullptr; node = node->Next) {
        if (node->Volatile) {
            continue;
        }
        WriteNode(out, node);
        WriteTree(out, node->FirstChild);
    }
}

NTSTATUS SyncDirectory()
{
    int fd = open(g_Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sync registry folder: %!ERRNO!", error);
        if (fd >= 0) {
            close(fd);
        }
        return STATUS_UNSUCCESSFUL;
    }
    close(fd);
    return STATUS_SUCCESS;
}

bool ReadLockSequence(int fd, ULONG64 *sequence)
{
    UCHAR bytes[8] = {};
    const ssize_t got = pread(fd, bytes, sizeof(bytes), 0);
    if (got != 0 && got != static_cast<ssize_t>(sizeof(bytes))) {
        return false;
    }
    *sequence = 0;
    for (int i = 0; i < 8; i++) {
        *sequence |= static_cast<ULONG64>(bytes[i]) << (8 * i);
    }
    return true;
}

// The registry's lock between processes, held for one flush. The lock file
// is never replaced, unlike the registry file, so every writer locks the
// same inode.
class ProcessLock {
public:
    ProcessLock() = default;
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;
    ~ProcessLock()
    {
        if (m_Fd >= 0) {
            close(m_Fd); // releases the flock
        }
    }

    // Exclusive for a flush; shared for a load, which must not see the
    // count of a write whose file is not in place yet.
    NTSTATUS Acquire(int operation = LOCK_EX)
    {
        m_Fd = open(g_LockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (m_Fd < 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open registry lock %s: %!ERRNO!", g_LockPath, error);
            return STATUS_UNSUCCESSFUL;
        }
        int result;
        do {
            result = flock(m_Fd, operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to lock registry: %!ERRNO!", error);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }

    // The count of flushes any writer made, kept in the lock file's first 8
    // bytes (an empty file: 0). False when it cannot be read.
    bool ReadSequence(ULONG64 *sequence) const { return ReadLockSequence(m_Fd, sequence); }
    NTSTATUS WriteSequence(ULONG64 sequence) const
    {
        UCHAR bytes[8];
        for (int i = 0; i < 8; i++) {
            bytes[i] = static_cast<UCHAR>(sequence >> (8 * i));
        }
        if (pwrite(m_Fd, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to count the registry write: %!ERRNO!", error);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }

private:
    int m_Fd = -1;
};

// Under the lock between processes no other writer is half-way: any other
// "<file>.tmp.<pid>" is what a killed writer left, and goes.
void RemoveStaleTemporaryFiles()
{
    DIR *folder = opendir(g_Directory);
    if (folder == nullptr) {
        return;
    }
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "%s.tmp.", g_FileName);
    const size_t prefixLength = strlen(prefix);
    char own[80];
    snprintf(own, sizeof(own), "%s%u", prefix, static_cast<unsigned>(getpid()));
    while (const dirent *entry = readdir(folder)) {
        if (strncmp(entry->d_name, prefix, prefixLength) == 0 && strcmp(entry->d_name, own) != 0) {
            (void)unlinkat(dirfd(folder), entry->d_name, 0);
        }
    }
    closedir(folder);
}

class ImageReader {
public:
    ImageReader(const UCHAR *data, size_t size) : m_Data(data), m_Size(size) {}
    size_t Left() const { return m_Size - m_Offset; }
    bool AtTag(UCHAR tag) const { return Left() > 0 && m_Data[m_Offset] == tag; }
    void Skip(size_t count) { m_Offset += count; }
    USHORT U16() const { return static_cast<USHORT>(m_Data[m_Offset] | (m_Data[m_Offset + 1] << 8)); }
    ULONG U32() const
    {
        ULONG value;
        memcpy(&value, m_Data + m_Offset, sizeof(value));
        return le32toh(value);
    }
    GUID Guid() const
    {
        GUID id;
        id.Data1 = U32();
        id.Data2 = static_cast<USHORT>(m_Data[m_Offset + 4] | (m_Data[m_Offset + 5] << 8));
        id.Data3 = static_cast<USHORT>(m_Data[m_Offset + 6] | (m_Data[m_Offset + 7] << 8));
        memcpy(id.Data4, m_Data + m_Offset + 8, sizeof(id.Data4));
        return id;
    }
    const UCHAR *Here() const { return m_Data + m_Offset; }
    size_t Offset() const { return m_Offset; }

private:
    const UCHAR *m_Data;
    size_t m_Size;
    size_t m_Offset = 0;
};

NTSTATUS ReadRegistryFile(RegistryRoot *root, PUCHAR *image, size_t *size);

// ---- Taking in another writer's changes ---------------------------------------

// One node of a tree in flat form, keyed by its path: the parent's key, the
// kind and the node's own key (a GUID, or a name with its length, so that no
// key is the beginning of a sibling's). A parent's key sorts before its
// children's, and a node's subtree is the run of keys it begins.
struct FlatNode {
    NodeKind Kind;
    GUID Id;
    std::u16string Name;
    std::string Data;
    std::string Parent;
};
using FlatTree = std::map<std::string, FlatNode>;

std::string FlatKey(const std::string &parent, NodeKind kind, const GUID *id, const UCHAR *name, USHORT nameBytes)
{
    std::string key = parent;
    key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
    if (id != nullptr) {
        key.append(reinterpret_cast<const char *>(id), sizeof(GUID));
    } else {
        key.push_back(static_cast<char>(nameBytes & 0xFF));
        key.push_back(static_cast<char>(nameBytes >> 8));
        key.append(reinterpret_cast<const char *>(name), nameBytes);
    }
    return key;
}

FlatNode *AddFlat(FlatTree &tree, const std::string &key, NodeKind kind, const std::string &parent, const GUID *id,
                  const UCHAR *name, USHORT nameBytes)
{
    FlatNode &node = tree[key];
    node.Kind = kind;
    node.Id = id != nullptr ? *id : GUID{};
    // Names in an image are not aligned: copied out by bytes.
    node.Name.resize(nameBytes / sizeof(char16_t));
    if (!node.Name.empty()) {
        memcpy(node.Name.data(), name, node.Name.size() * sizeof(char16_t));
    }
    node.Parent = parent;
    return &node;
}

// The image in flat form, read as the loader reads it: up to the first
// damaged item, a repeated item merged into the first.
void FlattenImage(const UCHAR *image, size_t size, FlatTree *tree)
{
    ImageReader in(image, size);
    auto name = [&in](USHORT *bytes, const UCHAR **text) {
        in.Skip(1);
        if (in.Left() < 2) {
            return false;
        }
        *bytes = in.U16();
        in.Skip(2);
        if (*bytes >= REGISTRY_MAX_NAME_BYTES || *bytes > in.Left()) {
            return false;
        }
        *text = in.Here();
        in.Skip(*bytes);
        return true;
    };
    while (in.AtTag(REGISTRY_TAG_STORE) && in.Left() >= 1 + sizeof(GUID)) {
        in.Skip(1);
        const GUID storeId = in.Guid();
        in.Skip(sizeof(GUID));
        const std::string store = FlatKey("", NodeKind::Store, &storeId, nullptr, 0);
        AddFlat(*tree, store, NodeKind::Store, "", &storeId, nullptr, 0);
        while (in.AtTag(REGISTRY_TAG_COLLECTION)) {
            in.Skip(1);
            if (in.Left() < sizeof(GUID)) {
                return;
            }
            const GUID collectionId = in.Guid();
            in.Skip(sizeof(GUID));
            const std::string collection = FlatKey(store, NodeKind::Collection, &collectionId, nullptr, 0);
            AddFlat(*tree, collection, NodeKind::Collection, store, &collectionId, nullptr, 0);
            while (in.AtTag(REGISTRY_TAG_RECORD)) {
                USHORT bytes = 0;
                const UCHAR *text = nullptr;
                if (!name(&bytes, &text)) {
                    return;
                }
                const std::string record = FlatKey(collection, NodeKind::Record, nullptr, text, bytes);
                AddFlat(*tree, record, NodeKind::Record, collection, nullptr, text, bytes);
                while (in.AtTag(REGISTRY_TAG_VALUE)) {
                    if (!name(&bytes, &text)) {
                        return;
                    }
                    if (in.Left() < 4 || in.U32() > in.Left() - 4) {
                        return;
                    }
                    const ULONG length = in.U32();
                    FlatNode *value = AddFlat(*tree, FlatKey(record, NodeKind::Value, nullptr, text, bytes),
                                              NodeKind::Value, record, nullptr, text, bytes);
                    value->Data.assign(reinterpret_cast<const char *>(in.Here() + 4), length);
                    in.Skip(4 + length);
                }
            }
        }
    }
}

// The tree as the file would hold it (no volatile nodes), with its nodes by key.
void FlattenNodes(RegistryNode *first, const std::string &parent, FlatTree *tree,
                  std::map<std::string, RegistryNode *> *nodes)
{
    for (RegistryNode *node = first; node != nullptr; node = node->Next) {
        if (node->Volatile) {
            continue;
        }
        const bool keyed = node->Kind == NodeKind::Store || node->Kind == NodeKind::Collection;
        const std::string key = FlatKey(parent, node->Kind, keyed ? &node->Id : nullptr,
                                        reinterpret_cast<const UCHAR *>(node->Name.Buffer), node->Name.Length);
        FlatNode *flat = AddFlat(*tree, key, node->Kind, parent, keyed ? &node->Id : nullptr,
                                 reinterpret_cast<const UCHAR *>(node->Name.Buffer), node->Name.Length);
        if (node->Kind == NodeKind::Value) {
            flat->Data.assign(reinterpret_cast<const char *>(node->Data), node->DataLength);
        }
        (*nodes)[key] = node;
        FlattenNodes(node->FirstChild, key, tree, nodes);
    }
}

bool SameAt(const FlatTree &a, const FlatTree &b, const std::string &key)
{
    const auto x = a.find(key);
    const auto y = b.find(key);
    if (x == a.end() || y == b.end()) {
        return x == a.end() && y == b.end();
    }
    return x->second.Data == y->second.Data;
}

// Whether a node below key differs between a and b.
bool ChangedBelow(const FlatTree &a, const FlatTree &b, const std::string &key)
{
    for (const FlatTree *tree : {&a, &b}) {
        for (auto at = tree->upper_bound(key); at != tree->end() && at->first.compare(0, key.size(), key) == 0; ++at) {
            if (!SameAt(a, b, at->first)) {
                return true;
            }
        }
    }
    return false;
}

// Under the registry lock and the lock between processes: what the file
// holds now that differs from the base image, and that this process has not
// changed itself, is taken into the tree. Additions and changes go parents
// first; removals children first, and a node under which this process changed
// anything stays. A file that cannot be read is taken as unchanged.
void TakeInOtherWriters(RegistryRoot *root)
{
    PUCHAR image = nullptr;
    size_t size = 0;
    NTSTATUS status = QvOpenFile(&g_Path, QV_FILE_ACCESS_READ, 0, &root->Fd);
    if (NT_SUCCESS(status)) {
        status = ReadRegistryFile(root, &image, &size);
        QvCloseFile(root->Fd);
        root->Fd = -1;
    }
    if (!NT_SUCCESS(status)) {
        return;
    }
    const bool unchanged = size == root->Base.size() && (size == 0 || memcmp(image, root->Base.data(), size) == 0);
    if (unchanged) {
        ExFreePoolWithTag(image, QV_TAG_REGISTRY);
        return;
    }
    FlatTree base;
    FlatTree theirs;
    FlatTree ours;
    std::map<std::string, RegistryNode *> nodes;
    FlattenImage(root->Base.data(), root->Base.size(), &base);
    FlattenImage(image, size, &theirs);
    ExFreePoolWithTag(image, QV_TAG_REGISTRY);
    FlattenNodes(root->FirstStore, "", &ours, &nodes);
    for (const auto &[key, flat] : theirs) {
        if (SameAt(base, theirs, key) || !SameAt(ours, base, key)) {
            continue;
        }
        RegistryNode *parent = nullptr;
        if (!flat.Parent.empty()) {
            const auto found = nodes.find(flat.Parent);
            if (found == nodes.end()) {
                continue; // this process removed the parent: its removal stands
            }
            parent = found->second;
        }
        const UNICODE_STRING name = {static_cast<USHORT>(flat.Name.size() * sizeof(WCHAR)),
                                     static_cast<USHORT>(flat.Name.size() * sizeof(WCHAR)),
                                     const_cast<PWSTR>(reinterpret_cast<PCWSTR>(flat.Name.data()))};
        const bool keyed = flat.Kind == NodeKind::Store || flat.Kind == NodeKind::Collection;
        RegistryNode *node = nullptr;
        if (!NT_SUCCESS(FindOrAppend(root, parent, flat.Kind, keyed ? &flat.Id : nullptr, keyed ? nullptr : &name,
                                     FALSE, &node, nullptr))) {
            continue;
        }
        nodes[key] = node;
        if (flat.Kind == NodeKind::Value) {
            auto *data = static_cast<PUCHAR>(
                flat.Data.empty() ? nullptr : ExAllocatePoolWithTag(0, flat.Data.size(), QV_TAG_REGISTRY));
            if (!flat.Data.empty() && data == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry value data");
                continue;
            }
            if (data != nullptr) {
                memcpy(data, flat.Data.data(), flat.Data.size());
            }
            ExFreePoolWithTag(node->Data, QV_TAG_REGISTRY);
            node->Data = data;
            node->DataLength = static_cast<ULONG>(flat.Data.size());
            MarkDirty(node);
        }
    }
    for (auto at = base.rbegin(); at != base.rend(); ++at) {
        const std::string &key = at->first;
        if (theirs.count(key) != 0 || !SameAt(ours, base, key) || ChangedBelow(ours, base, key)) {
            continue;
        }
        const auto found = nodes.find(key);
        if (found != nodes.end() && !found->second->Deleted) {
            DiscardNode(found->second);
            nodes.erase(found);
        }
    }
}

NTSTATUS WriteAttempt(RegistryRoot *root, const UCHAR *image, size_t size)
{
    NTSTATUS status = QvOpenFile(&g_TemporaryPath, QV_FILE_ACCESS_READ_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE,
                                 &root->Fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvWriteFile(root->Fd, image, static_cast<ULONG>(size), nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed write: %!STATUS!", status);
    } else {
        status = QvFlushFile(root->Fd);
    }
    NTSTATUS closeStatus = QvCloseFile(root->Fd);
    root->Fd = -1;
    if (NT_SUCCESS(status)) {
        status = closeStatus;
    }
    if (NT_SUCCESS(status)) {
        status = RenameFile(&g_TemporaryPath, &g_Path, TRUE);
    }
    if (NT_SUCCESS(status)) {
        status = SyncDirectory();
    }
    return status;
}

NTSTATUS FlushRegistry()
{
    RegistryRoot *root = g_Root.load();
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry is not loaded");
        return STATUS_INVALID_HANDLE;
    }
    RundownReference reference;
    if (!reference.Held()) {
        return STATUS_TOO_LATE;
    }
    RootLock lock(root);
    if (!root->Dirty) {
        return STATUS_SUCCESS;
    }
    ProcessLock processLock;
    NTSTATUS status = processLock.Acquire();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed flush store: %!STATUS!", status);
        return status;
    }
    // Every writer counts its writes in the lock file: an unchanged count
    // means nobody wrote since this process's base, and the file is not read.
    ULONG64 sequence = 0;
    const bool counted = processLock.ReadSequence(&sequence);
    if (!counted || !root->BaseSequenceKnown || sequence != root->BaseSequence) {
        TakeInOtherWriters(root);
    }
    // The count goes up before the file is replaced, so that no reader can
    // take a changed file for its base.
    ++sequence;
    status = processLock.WriteSequence(sequence);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed flush store: %!STATUS!", status);
        return status;
    }
    ImageWriter sizer(nullptr);
    WriteTree(sizer, root->FirstStore);
    if (sizer.Size() > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry of %zu bytes is too large to write", sizer.Size());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *image = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, sizer.Size() + 1, QV_TAG_REGISTRY));
    if (image == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry image");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ImageWriter writer(image);
    WriteTree(writer, root->FirstStore);
    RemoveStaleTemporaryFiles();
    status = STATUS_UNSUCCESSFUL;
    for (int attempt = 0; attempt < kFlushAttempts && !NT_SUCCESS(status); attempt++) {
        status = WriteAttempt(root, image, writer.Size());
    }
    if (NT_SUCCESS(status)) {
        // What was written is the base the next flush compares the file with.
        root->Base.assign(image, image + writer.Size());
        root->BaseSequence = sequence;
        root->BaseSequenceKnown = TRUE;
    }
    ExFreePoolWithTag(image, QV_TAG_REGISTRY);
    if (!NT_SUCCESS(status)) {
        // The last good file stays; the tree stays dirty, so the next flush
        // tries again.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed flush store: %!STATUS!", status);
        QvDeleteFile(&g_TemporaryPath);
        return status;
    }
    root->Dirty = 0;
    return STATUS_SUCCESS;
}

// ---- The operations table ---------------------------------------------------

// The kinds whose handles are closed through the table and therefore counted.
bool IsCounted(const RegistryNode *node)
{
    return node->Kind == NodeKind::Store || node->Kind == NodeKind::Collection || node->Kind == NodeKind::Record;
}

NTSTATUS RegOpenStore(const GUID *storeId, BOOLEAN *created, STM_HANDLE *store)
{
    if (created != nullptr) {
        *created = FALSE;
    }
    if (storeId == nullptr || store == nullptr) {
        return WrongHandle();
    }
    RegistryRoot *root = g_Root.load();
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry is not loaded");
        return STATUS_INVALID_HANDLE;
    }
    RundownReference reference;
    if (!reference.Held()) {
        return STATUS_TOO_LATE;
    }
    RootLock lock(root);
    RegistryNode *node = nullptr;
    NTSTATUS status = FindOrAppend(root, nullptr, NodeKind::Store, storeId, nullptr, FALSE, &node, created);
    if (NT_SUCCESS(status)) {
        node->Handles++;
        *store = node;
    }
    return status;
}

NTSTATUS RegFlush(STM_HANDLE) { return FlushRegistry(); }

// Drops the handle, then flushes the registry.
NTSTATUS CloseHandle(STM_HANDLE handle, NodeKind kind)
{
    if (IsKind(handle, kind)) {
        auto *node = static_cast<RegistryNode *>(handle);
        RootLock lock(node->Root);
        ReleaseNode(node);
    }
    return FlushRegistry();
}

NTSTATUS RegCloseStore(STM_HANDLE store) { return CloseHandle(store, NodeKind::Store); }
NTSTATUS RegCloseCollection(STM_HANDLE collection) { return CloseHandle(collection, NodeKind::Collection); }
NTSTATUS RegCloseRecord(STM_HANDLE record) { return CloseHandle(record, NodeKind::Record); }

NTSTATUS RegDeleteStore(STM_HANDLE store)
{
    if (!IsKind(store, NodeKind::Store)) {
        return WrongHandle();
    }
    return DeleteNode(static_cast<RegistryNode *>(store));
}

// Finds or creates a child of a store or collection; the handle is counted.
NTSTATUS OpenChild(RegistryNode *parent, NodeKind kind, const GUID *id, PCUNICODE_STRING name, BOOLEAN isVolatile,
                   RegistryNode **child, BOOLEAN *created)
{
    RootLock lock(parent->Root);
    NTSTATUS status = FindOrAppend(parent->Root, parent, kind, id, name, isVolatile, child, created);
    if (NT_SUCCESS(status)) {
        (*child)->Handles++;
    }
    return status;
}

NTSTATUS RegOpenCollection(STM_HANDLE store, BOOLEAN isVolatile, const GUID *collectionId, STM_HANDLE *collection)
{
    if (!IsKind(store, NodeKind::Store) || collectionId == nullptr || collection == nullptr) {
        return WrongHandle();
    }
    RegistryNode *node = nullptr;
    NTSTATUS status = OpenChild(static_cast<RegistryNode *>(store), NodeKind::Collection, collectionId, nullptr,
                                isVolatile, &node, nullptr);
    if (NT_SUCCESS(status)) {
        *collection = node;
    }
    return status;
}

NTSTATUS RegCreateCollection(STM_HANDLE store, BOOLEAN isVolatile, const GUID *collectionId, ULONG,
                             STM_HANDLE *collection)
{
    return RegOpenCollection(store, isVolatile, collectionId, collection);
}

NTSTATUS RegDeleteCollection(STM_HANDLE collection)
{
    if (!IsKind(collection, NodeKind::Collection)) {
        return WrongHandle();
    }
    return DeleteNode(static_cast<RegistryNode *>(collection));
}

// A registry collection is its own single partition.
NTSTATUS RegOpenPartition(STM_HANDLE collection, ULONG, STM_HANDLE *partition)
{
    if (!IsKind(collection, NodeKind::Collection) || partition == nullptr) {
        return WrongHandle();
    }
    *partition = collection;
    return STATUS_SUCCESS;
}

NTSTATUS RegClosePartition(STM_HANDLE) { return STATUS_SUCCESS; }

NTSTATUS RegCreateRecord(STM_HANDLE partition, PCUNICODE_STRING name, BOOLEAN isVolatile, STM_HANDLE *record,
                         BOOLEAN *created)
{
    if (created != nullptr) {
        *created = FALSE;
    }
    if (!IsKind(partition, NodeKind::Collection) || record == nullptr) {
        return WrongHandle();
    }
    NTSTATUS status = CheckName(name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegistryNode *node = nullptr;
    status =
        OpenChild(static_cast<RegistryNode *>(partition), NodeKind::Record, nullptr, name, isVolatile, &node, created);
    if (NT_SUCCESS(status)) {
        *record = node;
    }
    return status;
}

NTSTATUS RegOpenRecord(STM_HANDLE partition, PCUNICODE_STRING name, STM_HANDLE *record)
{
    if (!IsKind(partition, NodeKind::Collection) || name == nullptr || record == nullptr) {
        return WrongHandle();
    }
    auto *parent = static_cast<RegistryNode *>(partition);
    RootLock lock(parent->Root);
    if (parent->Deleted) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry node is deleted: %!STATUS!", STATUS_KEY_DELETED);
        return STATUS_KEY_DELETED;
    }
    RegistryNode *node = FindChild(parent->FirstChild, nullptr, name);
    if (node == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    node->Handles++;
    *record = node;
    return STATUS_SUCCESS;
}

NTSTATUS RegDeleteRecord(STM_HANDLE record)
{
    if (!IsKind(record, NodeKind::Record)) {
        return WrongHandle();
    }
    return DeleteNode(static_cast<RegistryNode *>(record));
}

NTSTATUS RegWriteValue(STM_HANDLE record, PCUNICODE_STRING name, ValueBuffer *value)
{
    if (!IsKind(record, NodeKind::Record) || value == nullptr || (value->Length != 0 && value->Data == nullptr)) {
        return WrongHandle();
    }
    NTSTATUS status = CheckName(name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *parent = static_cast<RegistryNode *>(record);
    RootLock lock(parent->Root);
    RegistryNode *node = nullptr;
    status = FindOrAppend(parent->Root, parent, NodeKind::Value, nullptr, name, FALSE, &node, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ExFreePoolWithTag(node->Data, QV_TAG_REGISTRY);
    node->Data = nullptr;
    node->DataLength = 0;
    MarkDirty(node);
    if (value->Length != 0) {
        node->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, value->Length, QV_TAG_REGISTRY));
        if (node->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry value data");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(node->Data, value->Data, value->Length);
        node->DataLength = value->Length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RegReadValue(STM_HANDLE record, PCUNICODE_STRING name, ValueBuffer *value)
{
    if (!IsKind(record, NodeKind::Record) || name == nullptr || value == nullptr) {
        return WrongHandle();
    }
    auto *parent = static_cast<RegistryNode *>(record);
    RootLock lock(parent->Root);
    const RegistryNode *node = FindChild(parent->FirstChild, nullptr, name);
    if (node == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    value->ReturnedLength = node->DataLength;
    if (value->Length < node->DataLength || (node->DataLength != 0 && value->Data == nullptr)) {
        value->Status = STATUS_BUFFER_TOO_SMALL;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (node->DataLength != 0) {
        memcpy(value->Data, node->Data, node->DataLength);
    }
    value->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS RegDeleteValue(STM_HANDLE record, PCUNICODE_STRING name)
{
    if (!IsKind(record, NodeKind::Record) || name == nullptr) {
        return WrongHandle();
    }
    auto *parent = static_cast<RegistryNode *>(record);
    RootLock lock(parent->Root);
    RegistryNode *node = FindChild(parent->FirstChild, nullptr, name);
    if (node != nullptr) {
        DiscardNode(node);
    }
    return STATUS_SUCCESS;
}

// The context holds the node it walks, so that the node outlives a deletion
// while the context is open.
NTSTATUS RegOpenEnumeration(STM_HANDLE node, ULONG, STM_HANDLE *enumeration)
{
    if (node == nullptr || enumeration == nullptr) {
        return WrongHandle();
    }
    auto *context =
        static_cast<RegistryEnumeration *>(ExAllocatePoolWithTag(0, sizeof(RegistryEnumeration), QV_TAG_REGISTRY));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry enumeration");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *parent = static_cast<RegistryNode *>(node);
    *context = {parent, nullptr, FALSE, {}};
    RootLock lock(parent->Root);
    parent->Handles++;
    InsertTailList(&parent->Root->Enumerations, &context->Links);
    *enumeration = context;
    return STATUS_SUCCESS;
}

NTSTATUS RegCloseEnumeration(STM_HANDLE enumeration)
{
    auto *context = static_cast<RegistryEnumeration *>(enumeration);
    if (context != nullptr && context->Parent != nullptr) {
        RootLock lock(context->Parent->Root);
        RemoveEntryList(&context->Links);
        ReleaseNode(context->Parent);
    }
    ExFreePoolWithTag(context, QV_TAG_REGISTRY);
    return STATUS_SUCCESS;
}

NTSTATUS RegEnumerateNext(STM_HANDLE enumeration, STM_HANDLE *node)
{
    if (enumeration == nullptr || node == nullptr) {
        return WrongHandle();
    }
    auto *context = static_cast<RegistryEnumeration *>(enumeration);
    if (context->Finished || context->Parent == nullptr) {
        return STATUS_NOT_FOUND;
    }
    RootLock lock(context->Parent->Root);
    context->Current = context->Current == nullptr ? context->Parent->FirstChild : context->Current->Next;
    if (context->Current == nullptr) {
        context->Finished = TRUE;
        return STATUS_NOT_FOUND;
    }
    if (IsCounted(context->Current)) {
        context->Current->Handles++;
    }
    *node = context->Current;
    return STATUS_SUCCESS;
}

const StmCallbacks g_RegistryInterface = {
    2,
    0,
    RegOpenStore,
    RegCloseStore,
    RegFlush,
    RegDeleteStore,
    RegCreateCollection,
    RegOpenCollection,
    RegCloseCollection,
    RegDeleteCollection,
    RegOpenPartition,
    RegClosePartition,
    RegCreateRecord,
    RegOpenRecord,
    RegCloseRecord,
    RegDeleteRecord,
    RegWriteValue,
    RegReadValue,
    RegDeleteValue,
    RegOpenEnumeration,
    RegCloseEnumeration,
    nullptr, // EnumerateFirst: EnumerateNext on a fresh context gives the first child
    RegEnumerateNext,
};

// ---- Loading ----------------------------------------------------------------


// Takes a tag byte and a name; the name copy (tag 2) is the caller's.
NTSTATUS ReadName(ImageReader &in, UNICODE_STRING *name)
{
    in.Skip(1);
    if (in.Left() < 2) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    USHORT length = in.U16();
    in.Skip(2);
    if (length >= REGISTRY_MAX_NAME_BYTES || length > in.Left()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    name->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, length + 1u, QV_TAG_REGISTRY_NAME));
    if (name->Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry name");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(name->Buffer, in.Here(), length);
    name->Length = length;
    name->MaximumLength = length;
    in.Skip(length);
    return STATUS_SUCCESS;
}

NTSTATUS ParseValues(ImageReader &in, RegistryNode *record)
{
    while (in.AtTag(REGISTRY_TAG_VALUE)) {
        UNICODE_STRING name = {};
        NTSTATUS status = ReadName(in, &name);
        if (NT_SUCCESS(status)) {
            if (in.Left() < 4 || in.U32() > in.Left() - 4) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ValueBuffer value = {const_cast<UCHAR *>(in.Here() + 4), in.U32(), 0, 0, 0};
                in.Skip(4 + value.Length);
                status = RegWriteValue(record, &name, &value);
            }
        }
        ExFreePoolWithTag(name.Buffer, QV_TAG_REGISTRY_NAME);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The loader's find-or-create: its nodes are not handed out, so not counted.
NTSTATUS LoadNode(RegistryRoot *root, RegistryNode *parent, NodeKind kind, const GUID *id, PCUNICODE_STRING name,
                  RegistryNode **node)
{
    RootLock lock(root);
    return FindOrAppend(root, parent, kind, id, name, FALSE, node, nullptr);
}

NTSTATUS ParseRecords(ImageReader &in, RegistryNode *collection)
{
    while (in.AtTag(REGISTRY_TAG_RECORD)) {
        UNICODE_STRING name = {};
        NTSTATUS status = ReadName(in, &name);
        if (NT_SUCCESS(status)) {
            RegistryNode *record = nullptr;
            status = LoadNode(collection->Root, collection, NodeKind::Record, nullptr, &name, &record);
            if (NT_SUCCESS(status)) {
                status = ParseValues(in, record);
            }
        }
        ExFreePoolWithTag(name.Buffer, QV_TAG_REGISTRY_NAME);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRegistry(RegistryRoot *root, ImageReader &in)
{
    while (in.Left() > 0) {
        if (!in.AtTag(REGISTRY_TAG_STORE) || in.Left() < 1 + sizeof(GUID)) {
            return STATUS_FAIL_CHECK;
        }
        in.Skip(1);
        GUID storeId = in.Guid();
        in.Skip(sizeof(GUID));
        RegistryNode *store = nullptr;
        NTSTATUS status = LoadNode(root, nullptr, NodeKind::Store, &storeId, nullptr, &store);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        while (in.AtTag(REGISTRY_TAG_COLLECTION)) {
            in.Skip(1);
            if (in.Left() < sizeof(GUID)) {
                return STATUS_FAIL_CHECK;
            }
            GUID collectionId = in.Guid();
            in.Skip(sizeof(GUID));
            RegistryNode *collection = nullptr;
            status = LoadNode(root, store, NodeKind::Collection, &collectionId, nullptr, &collection);
            if (NT_SUCCESS(status)) {
                status = ParseRecords(in, collection);
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

void FreePaths()
{
    ExFreePoolWithTag(g_Path.Buffer, QV_TAG_REGISTRY_NAME);
    ExFreePoolWithTag(g_TemporaryPath.Buffer, QV_TAG_REGISTRY_NAME);
    ExFreePoolWithTag(g_Directory, QV_TAG_UTF8_TEMP);
    ExFreePoolWithTag(g_LockPath, QV_TAG_UTF8_TEMP);
    g_Path = {};
    g_TemporaryPath = {};
    g_Directory = nullptr;
    g_LockPath = nullptr;
}

// The file's path under the install root, this process's temporary path
// beside it ("<path>.tmp.<pid>"), the lock file's path ("<path>.lock") and
// the folder to sync.
NTSTATUS BuildPaths()
{
    static const UNICODE_STRING kTemporarySuffix = RTL_CONSTANT_STRING(u".tmp.");
    static constexpr ULONG kProcessDigits = 10;
    WCHAR processText[kProcessDigits + 1] = {};
    {
        char digits[kProcessDigits + 2];
        const int count = snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(getpid()));
        for (int i = 0; i < count && i < static_cast<int>(kProcessDigits); i++) {
            processText[i] = static_cast<WCHAR>(digits[i]);
        }
    }
    UNICODE_STRING processSuffix = {};
    RtlInitUnicodeString(&processSuffix, processText);
    FreePaths();
    PCUNICODE_STRING installRoot = QvProductRootString();
    const size_t nameLength = strlen(g_FileName);
    const size_t pathBytes = installRoot->Length + nameLength * sizeof(WCHAR);
    if (pathBytes >= 0xFFF5) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry path is too long");
        return STATUS_INVALID_PARAMETER;
    }
    g_Path.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, pathBytes + 2, QV_TAG_REGISTRY_NAME));
    const size_t temporaryBytes = pathBytes + kTemporarySuffix.Length + kProcessDigits * sizeof(WCHAR) + 2;
    g_TemporaryPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, temporaryBytes, QV_TAG_REGISTRY_NAME));
    if (g_Path.Buffer == nullptr || g_TemporaryPath.Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry paths");
        FreePaths();
        return STATUS_NO_MEMORY;
    }
    memcpy(g_Path.Buffer, installRoot->Buffer, installRoot->Length);
    for (size_t i = 0; i < nameLength; i++) {
        g_Path.Buffer[installRoot->Length / sizeof(WCHAR) + i] = static_cast<WCHAR>(g_FileName[i]);
    }
    g_Path.Length = static_cast<USHORT>(pathBytes);
    g_Path.MaximumLength = static_cast<USHORT>(pathBytes + 2);
    g_Path.Buffer[pathBytes / sizeof(WCHAR)] = 0;
    g_TemporaryPath.Length = 0;
    g_TemporaryPath.MaximumLength = static_cast<USHORT>(temporaryBytes);
    NTSTATUS status = RtlAppendUnicodeStringToString(&g_TemporaryPath, &g_Path);
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(&g_TemporaryPath, &kTemporarySuffix);
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(&g_TemporaryPath, &processSuffix);
    }
    UNICODE_STRING folder = *installRoot;
    if (NT_SUCCESS(status)) {
        status = UnicodeStringToUTF8String(&g_Directory, nullptr, &folder);
    }
    if (NT_SUCCESS(status)) {
        const size_t lockBytes = strlen(g_Directory) + nameLength + sizeof(".lock");
        g_LockPath = static_cast<char *>(ExAllocatePoolWithTag(0, lockBytes, QV_TAG_UTF8_TEMP));
        if (g_LockPath == nullptr) {
            status = STATUS_NO_MEMORY;
        } else {
            snprintf(g_LockPath, lockBytes, "%s%s.lock", g_Directory, g_FileName);
        }
    }

    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build registry paths: %!STATUS!", status);
        FreePaths();
    }
    return status;
}

// Reads the whole file. Anything less than its size fails the load, so that
// a partly read file is never taken for the registry and written back short.
NTSTATUS ReadRegistryFile(RegistryRoot *root, PUCHAR *image, size_t *size)
{
    *image = nullptr;
    *size = 0;
    ULONG64 fileSize = 0;
    NTSTATUS status = QvGetFileSize(root->Fd, &fileSize);
    if (!NT_SUCCESS(status) || fileSize == 0) {
        return status;
    }
    if (fileSize > SIZE_MAX - 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry file too large: %llu", static_cast<unsigned long long>(fileSize));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, static_cast<size_t>(fileSize), QV_TAG_REGISTRY));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %llu bytes for the registry file",
                 static_cast<unsigned long long>(fileSize));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 count = 0;
    status = QvReadFileFully(root->Fd, buffer, fileSize, &count);
    if (NT_SUCCESS(status) && count != fileSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Short read of registry file: %llu of %llu bytes",
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(fileSize));
        status = STATUS_END_OF_FILE;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, QV_TAG_REGISTRY);
        return status;
    }
    *image = buffer;
    *size = static_cast<size_t>(fileSize);
    return STATUS_SUCCESS;
}

NTSTATUS LoadRegistry()
{
    if (g_Root.load() != nullptr) {
        return STATUS_FAIL_CHECK;
    }
    NTSTATUS status = BuildPaths();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    QvInitializeRundown(&g_Rundown);
    RundownReference reference;
    if (!reference.Held()) {
        return STATUS_TOO_LATE;
    }
    void *block = ExAllocatePoolWithTag(0, sizeof(RegistryRoot), QV_TAG_REGISTRY);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate registry root");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(block, 0, sizeof(RegistryRoot));
    auto *root = new (block) RegistryRoot();
    root->Fd = -1;
    InitializeListHead(&root->Enumerations);
    auto freeRoot = [root]() {
        root->Lock.Destroy();
        root->~RegistryRoot();
        ExFreePoolWithTag(root, QV_TAG_REGISTRY);
    };
    status = root->Lock.Initialize();
    PUCHAR image = nullptr;
    size_t size = 0;
    {
        // The file and the write count that goes with it are read together:
        // a flush counts its write before it puts the file in place. Without
        // the count every flush compares the file.
        ProcessLock loadLock;
        if (NT_SUCCESS(status) && NT_SUCCESS(loadLock.Acquire(LOCK_SH))) {
            root->BaseSequenceKnown = loadLock.ReadSequence(&root->BaseSequence);
        }
        if (NT_SUCCESS(status)) {
            status = QvOpenFile(&g_Path, QV_FILE_ACCESS_READ_WRITE, QV_FILE_CREATE, &root->Fd);
        }
        if (NT_SUCCESS(status)) {
            status = ReadRegistryFile(root, &image, &size);
            QvCloseFile(root->Fd);
            root->Fd = -1;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load registry %wZ: %!STATUS!", &g_Path, status);
        freeRoot();
        FreePaths();
        return status;
    }
    if (image != nullptr) {
        ImageReader in(image, size);
        NTSTATUS parse = ParseRegistry(root, in);
        if (!NT_SUCCESS(parse)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Registry file damaged at offset %zu: %!STATUS!", in.Offset(), parse);
        }
    }
    if (image != nullptr) {
        root->Base.assign(image, image + size); // what another writer's changes are told apart from
        ExFreePoolWithTag(image, QV_TAG_REGISTRY);
    }
    g_Root.store(root);
    return STATUS_SUCCESS;
}

void CloseRegistry()
{
    RegistryRoot *root = g_Root.load();
    if (root == nullptr) {
        return;
    }
    FlushRegistry();
    QvWaitForRundown(&g_Rundown);
    {
        RootLock lock(root);
        DestroyTree(root->FirstStore);
        root->FirstStore = nullptr;
        DestroyTree(root->Detached); // deleted nodes still held
        root->Detached = nullptr;
        // Open contexts stay their owners' to close; they no longer reach the tree.
        while (!IsListEmpty(&root->Enumerations)) {
            auto *context = CONTAINING_RECORD(root->Enumerations.Flink, RegistryEnumeration, Links);
            RemoveEntryList(&context->Links);
            *context = {nullptr, nullptr, TRUE, {}};
            InitializeListHead(&context->Links);
        }
    }
    g_Root.store(nullptr);
    root->Lock.Destroy();
    root->~RegistryRoot();
    ExFreePoolWithTag(root, QV_TAG_REGISTRY);
    FreePaths();
}

// Runs a module function on the loaded root with a rundown reference and the lock.
template <typename Body> NTSTATUS WithRegistry(Body body)
{
    RegistryRoot *root = g_Root.load();
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Registry is not loaded");
        return STATUS_INVALID_HANDLE;
    }
    RundownReference reference;
    if (!reference.Held()) {
        return STATUS_TOO_LATE;
    }
    RootLock lock(root);
    return body(root);
}

// ---- The dump ---------------------------------------------------------------

using PrintRoutine = int (*)(const char *Format, ...);

void PrintIndent(PrintRoutine print, int level)
{
    print("|");
    for (int i = 0; i < level; i++) {
        print("     ");
    }
}

void PrintGuid(PrintRoutine print, const char *label, const GUID &id)
{
    print("%s GUID: {0x%08X, 0x%04X, 0x%04X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}", label,
          id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
          id.Data4[6], id.Data4[7]);
}

void PrintNode(PrintRoutine print, const RegistryNode *node, int level)
{
    PrintIndent(print, level);
    ANSI_STRING narrow = {};
    switch (node->Kind) {
    case NodeKind::Store:
        PrintGuid(print, "(Store)", node->Id);
        print("\n");
        break;
    case NodeKind::Collection:
        PrintGuid(print, "(Collection)", node->Id);
        print(" Volatile: %d\n", node->Volatile);
        break;
    case NodeKind::Record:
        if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&narrow, &node->Name, TRUE))) {
            print("(Record) IndexName: %s Volatile: %d\n", narrow.Buffer, node->Volatile);
            RtlFreeAnsiString(&narrow);
        } else {
            print("(Record) IndexName Volatile: %d\n", node->Volatile);
        }
        break;
    case NodeKind::Value: {
        NTSTATUS status = RtlUnicodeStringToAnsiString(&narrow, &node->Name, TRUE);
        if (NT_SUCCESS(status)) {
            print("(Attribute) AttributeName: %s Length: %d Data: ", narrow.Buffer, node->DataLength);
            RtlFreeAnsiString(&narrow);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate AttributeName: %!STATUS!", status);
            print("(Attribute) AttributeName Length: %d Data: ", node->DataLength);
        }
        for (ULONG i = 0; i < node->DataLength; i++) {
            print("%02X", node->Data[i]);
        }
        print("\n");
        break;
    }
    }
}

void PrintTree(PrintRoutine print, const RegistryNode *first, int level)
{
    for (const RegistryNode *node = first; node != nullptr; node = node->Next) {
        PrintNode(print, node, level);
        PrintTree(print, node->FirstChild, level + 1);
    }
}

// ---- System tags ------------------------------------------------------------

const UNICODE_STRING kSystemTagRecord = RTL_CONSTANT_STRING(u"00:00:00:00");
const UNICODE_STRING kSystemTagBitmap = RTL_CONSTANT_STRING(u"{f8e11898-7dc7-4025-abc3-b930753f2911}");
const UNICODE_STRING kSystemTagList = RTL_CONSTANT_STRING(u"{c68df783-ec90-43ab-b6b3-03001700cc2b}");
constexpr ULONG kSystemTagBitmapBytes = 64;

NTSTATUS EnumerateSystemTagValues(const StmCallbacks *table, STM_HANDLE record, SYSTEM_TAG_CALLBACK callback,
                                  PVOID context)
{
    UCHAR bitmap[kSystemTagBitmapBytes];
    ValueBuffer value = {bitmap, sizeof(bitmap), 0, 0, 0};
    NTSTATUS status = table->ReadValue(record, &kSystemTagBitmap, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (value.ReturnedLength != 0) {
        if (value.ReturnedLength != kSystemTagBitmapBytes) {
            return STATUS_INTERNAL_ERROR;
        }
        for (ULONG i = 0; i < kSystemTagBitmapBytes; i++) {
            for (ULONG b = 0; b < 8; b++) {
                if ((bitmap[i] >> b) & 1) {
                    status = callback(8ull * i + b, context);
                    if (!NT_SUCCESS(status)) {
                        return status;
                    }
                }
            }
        }
    }
    ValueBuffer probe = {nullptr, 0, 0, 0, 0};
    status = table->ReadValue(record, &kSystemTagList, &probe);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    if (probe.ReturnedLength == 0) {
        return STATUS_SUCCESS;
    }
    auto *list = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, probe.ReturnedLength, QV_TAG_REGISTRY_SYSTEM_TAGS));
    if (list == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate the system tag list");
        return STATUS_NO_MEMORY;
    }
    ValueBuffer full = {list, probe.ReturnedLength, 0, 0, 0};
    status = table->ReadValue(record, &kSystemTagList, &full);
    for (ULONG offset = 0; NT_SUCCESS(status) && offset + 8 <= full.ReturnedLength; offset += 8) {
        ULONG64 tag;
        memcpy(&tag, list + offset, sizeof(tag));
        status = callback(le64toh(tag), context);
    }
    ExFreePoolWithTag(list, QV_TAG_REGISTRY_SYSTEM_TAGS);
    return status;
}

NTSTATUS MatchSystemTag(ULONG64 tag, PVOID context)
{
    return tag == *static_cast<const ULONG64 *>(context) ? STATUS_CANCELLED : STATUS_SUCCESS;
}

NTSTATUS PrintSystemTag(ULONG64 tag, PVOID)
{
    printf("%lu\n", static_cast<unsigned long>(tag));
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS QvRegistryInitialize()
{
    if (g_Root.load() != nullptr) {
        return STATUS_SUCCESS;
    }
    return LoadRegistry();
}

void QvRegistryUninitialize() { CloseRegistry(); }

NTSTATUS QvRegistryReinitialize(ULONG Mode)
{
    CloseRegistry();
    switch (Mode) {
    case REGISTRY_MODE_DEFAULT:
        g_FileName = "Registry.bin";
        break;
    case REGISTRY_MODE_TEST:
        g_FileName = "TestRegistry.bin";
        break;
    case REGISTRY_MODE_KM:
        if (REGISTRY_ACCEPTS_KM_MODE) {
            g_FileName = "Registry_km.bin";
            break;
        }
        [[fallthrough]];
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to re-initialize registry in mode %d: %!STATUS!", static_cast<int>(Mode),
                 STATUS_OBJECT_NAME_NOT_FOUND);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = LoadRegistry();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to re-initialize registry in mode %d: %!STATUS!", static_cast<int>(Mode),
                 status);
    }
    return status;
}

NTSTATUS QvRegistryFlushStore(STM_HANDLE) { return FlushRegistry(); }

NTSTATUS QvRegistryReplaceStore(const GUID *Target, const GUID *Replacement)
{
    return WithRegistry([&](RegistryRoot *root) {
        if (root->FirstStore == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No stores in registry");
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        RegistryNode *replacement = FindChild(root->FirstStore, Replacement, nullptr);
        if (replacement == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find replacement store: %!STATUS!", STATUS_OBJECT_NAME_NOT_FOUND);
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (SameGuid(*Target, *Replacement)) {
            return STATUS_SUCCESS; // already under the target's GUID; deleting it would lose it
        }
        RegistryNode *target = FindChild(root->FirstStore, Target, nullptr);
        if (target != nullptr) {
            NTSTATUS status = DeleteNode(target);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete original store: %!STATUS!", status);
                return status;
            }
        }
        replacement->Id = *Target;
        root->Dirty = 1;
        return STATUS_SUCCESS;
    });
}

NTSTATUS QvRegistryDeleteCollectionsExcept(const GUID *Store, ULONG Count, const GUID *const *Keep)
{
    return WithRegistry([&](RegistryRoot *root) {
        if (root->FirstStore == nullptr) {
            return STATUS_SUCCESS;
        }
        RegistryNode *store = FindChild(root->FirstStore, Store, nullptr);
        if (store == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find store: %!STATUS!", STATUS_OBJECT_NAME_NOT_FOUND);
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        NTSTATUS result = STATUS_SUCCESS;
        for (RegistryNode *collection = store->FirstChild; collection != nullptr;) {
            RegistryNode *next = collection->Next;
            bool kept = false;
            for (ULONG i = 0; Keep != nullptr && i < Count && !kept; i++) {
                kept = Keep[i] != nullptr && SameGuid(collection->Id, *Keep[i]);
            }
            if (!kept) {
                NTSTATUS status = DeleteNode(collection);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete collection: %!STATUS!", status);
                    result = status;
                }
            }
            collection = next;
        }
        return result;
    });
}

NTSTATUS QvRegistryDeleteStore(const GUID *Store)
{
    return WithRegistry([&](RegistryRoot *root) {
        if (root->FirstStore == nullptr) {
            return STATUS_SUCCESS;
        }
        RegistryNode *store = FindChild(root->FirstStore, Store, nullptr);
        if (store == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        NTSTATUS status = DeleteNode(store);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete store: %!STATUS!", status);
        }
        return status;
    });
}

void QvRegistryDump(int (*Print)(const char *Format, ...))
{
    RegistryRoot *root = g_Root.load();
    if (root == nullptr) {
        Print("Registry is null\n");
        return;
    }
    RundownReference reference;
    if (!reference.Held()) {
        return;
    }
    Print("Registry\n");
    Print("%s\n", "--------------------------------------------------------------------------------------------");
    RootLock lock(root);
    PrintTree(Print, root->FirstStore, 1);
}

const StmCallbacks *GetRegistryInterface() { return &g_RegistryInterface; }

NTSTATUS EnumerateSystemTags(SYSTEM_TAG_CALLBACK Callback, PVOID Context)
{
    const StmCallbacks *table = GetRegistryInterface();
    if (table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    STM_HANDLE store = nullptr;
    STM_HANDLE collection = nullptr;
    STM_HANDLE record = nullptr;
    NTSTATUS status = table->OpenStore(&REGISTRY_PERSISTENT_STORE_ID, nullptr, &store);
    if (NT_SUCCESS(status)) {
        status = table->OpenCollection(store, FALSE, &REGISTRY_SYSTEM_TAG_COLLECTION_ID, &collection);
    }
    if (NT_SUCCESS(status)) {
        status = table->OpenRecord(collection, &kSystemTagRecord, &record);
    }
    if (NT_SUCCESS(status)) {
        status = EnumerateSystemTagValues(table, record, Callback, Context);
    }
    if (record != nullptr) {
        table->CloseRecord(record);
    }
    if (collection != nullptr) {
        table->CloseCollection(collection);
    }
    if (store != nullptr) {
        table->CloseStore(store);
    }
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        QvTrace(TRACE_LEVEL_ERROR, kSystemTagFacility, nullptr, nullptr, 0, "Could not enumerate system tags: %!STATUS!",
                status);
    }
    return status;
}

bool IsSystemTagSet(const ULONG64 *Tag)
{
    return EnumerateSystemTags(MatchSystemTag, const_cast<ULONG64 *>(Tag)) == STATUS_CANCELLED;
}

void PrintSystemTags() { EnumerateSystemTags(PrintSystemTag, nullptr); }
