// Validation and fix-up of configuration blobs.

#include "core/config_blob.h"

#include <cstring>
#include <optional>

#include "core/compression.h"
#include "core/filter_graph.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

// The built-in configurations' xz streams (qv_builtin_configurations,
// generated from core/config/*.qvconf at build time).
extern const UCHAR QvConfigZeroStream[];
extern const ULONG QvConfigZeroStreamSize;
extern const UCHAR QvSafemodeStream[];
extern const ULONG QvSafemodeStreamSize;

namespace {

// The stream index 1 gives: ConfigZero, or the program's own form of it.
const UCHAR *g_ConfigZeroData = nullptr;
ULONG g_ConfigZeroLength = 0;

template <typename T>
T ReadAt(const UCHAR *blob, ULONG offset)
{
    T value;
    memcpy(&value, blob + offset, sizeof(value));
    return value;
}

// The checks that follow the chain conversion. Pointers are compared as
// integers against the blob's bounds before anything is read through them,
// and records are copied out with memcpy, so a hostile blob never makes us
// form or follow an address outside it.
class DirectoryChecker {
public:
    DirectoryChecker(const UCHAR *blob, ULONG size) : m_Blob(blob), m_Base(reinterpret_cast<uintptr_t>(blob)), m_Size(size) {}

    NTSTATUS Check();

private:
    // Offset of count records of recordSize at pointer, all inside the blob.
    // Nothing is read for a count of 0, so the pointer may then be anything.
    bool Locate(const void *pointer, ULONG64 count, ULONG recordSize, const char *what, ULONG *offset);
    bool Index(ULONG value, ULONG limit, const char *what);
    bool PushList(const USHORT *list, USHORT count, USHORT byteSize, bool checkIndexes, const char *what);
    bool Components(const ComponentEntry *entries, USHORT count, bool checkPush, const char *what);
    bool Branch(const FilterBranch &branch);
    bool NodeGraph();
    bool Routes();
    bool Manifest();

    template <typename T>
    T Record(ULONG offset, ULONG index) const
    {
        return ReadAt<T>(m_Blob, offset + index * static_cast<ULONG>(sizeof(T)));
    }

    const UCHAR *m_Blob;
    uintptr_t m_Base;
    ULONG m_Size;
    SubConfig m_Sub{};
    UCHAR *m_Scratch = nullptr; // pool block of the filter node check
    std::optional<FilterGraph> m_Graph; // heights of the filter nodes, in m_Scratch
};

bool DirectoryChecker::Locate(const void *pointer, ULONG64 count, ULONG recordSize, const char *what, ULONG *offset)
{
    *offset = 0;
    if (count == 0) {
        return true;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    if (pointer == nullptr || address < m_Base || address - m_Base > m_Size ||
        count * recordSize > m_Size - (address - m_Base)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config %s out of range: %p, %llu x %u bytes", what, pointer,
                 static_cast<unsigned long long>(count), recordSize);
        return false;
    }
    *offset = static_cast<ULONG>(address - m_Base);
    return true;
}

bool DirectoryChecker::Index(ULONG value, ULONG limit, const char *what)
{
    if (value >= limit) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config %s index out of range: %u / %u", what, value, limit);
        return false;
    }
    return true;
}

bool DirectoryChecker::PushList(const USHORT *list, USHORT count, USHORT byteSize, bool checkIndexes, const char *what)
{
    if (byteSize != ULONG{count} * 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config %s push list size mismatch: %u / %u", what, byteSize, count);
        return false;
    }
    ULONG offset;
    if (!Locate(list, count, sizeof(USHORT), "push list", &offset)) {
        return false;
    }
    for (ULONG i = 0; checkIndexes && i < count; ++i) {
        if (!Index(Record<USHORT>(offset, i), m_Sub.RestrictedInterfaceCount, "push")) {
            return false;
        }
    }
    return true;
}

bool DirectoryChecker::Components(const ComponentEntry *entries, USHORT count, bool checkPush, const char *what)
{
    ULONG offset;
    if (!Locate(entries, count, sizeof(ComponentEntry), what, &offset)) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        const auto entry = Record<ComponentEntry>(offset, i);
        ULONG ignored;
        if (!PushList(entry.PushList, entry.PushCount, entry.PushListSize, checkPush, what) ||
            (entry.Configuration != nullptr &&
             !Locate(entry.Configuration, entry.ConfigurationSize, 1, "component configuration", &ignored))) {
            return false;
        }
    }
    return true;
}

// Op arguments and loop structure of one branch: every loop end closes the
// innermost open loop begin of the same branch, and no loop stays open.
bool DirectoryChecker::Branch(const FilterBranch &branch)
{
    if (branch.OpListSize != ULONG{branch.OpCount} * sizeof(DispatchOp)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config op list size mismatch: %u / %u", branch.OpListSize, branch.OpCount);
        return false;
    }
    ULONG offset;
    if (!Locate(branch.Ops, branch.OpCount, sizeof(DispatchOp), "op list", &offset)) {
        return false;
    }
    ULONG open[DISPATCH_MAX_LOOP_LEVEL];
    ULONG level = 0;
    for (ULONG i = 0; i < branch.OpCount; ++i) {
        const auto op = Record<DispatchOp>(offset, i);
        switch (op.Opcode) {
        case DISPATCH_OP_NOW:
        case DISPATCH_OP_DEFERRED:
            if (!Index(op.Argument, m_Sub.DispatchCount, "dispatch")) {
                return false;
            }
            break;
        case DISPATCH_OP_RUN_NODE:
            if (!Index(op.Argument, m_Sub.FilterNodeCount, "filter node")) {
                return false;
            }
            break;
        case DISPATCH_OP_LOOP_BEGIN:
            if (level == DISPATCH_MAX_LOOP_LEVEL) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Config loops nested deeper than %u", DISPATCH_MAX_LOOP_LEVEL);
                return false;
            }
            open[level++] = i;
            break;
        case DISPATCH_OP_LOOP_END:
            if (level == 0 || open[level - 1] + op.Argument + 1 != i) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Config loop end at op %u matches no loop begin", i);
                return false;
            }
            --level;
            break;
        case DISPATCH_OP_END:
        case DISPATCH_OP_NOP:
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Config opcode unknown: %u", op.Opcode);
            return false;
        }
    }
    if (level != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config loop begin at op %u is never closed", open[level - 1]);
        return false;
    }
    return true;
}

// The filter nodes form no cycle, and the loop levels a node's program
// reaches, counted through the nodes it runs, stay within the four levels of
// a throw context. Computes each node's height for the route depth check.
bool DirectoryChecker::NodeGraph()
{
    const ULONG count = m_Sub.FilterNodeCount;
    if (count == 0) {
        return true;
    }
    ULONG nodesOffset;
    if (!Locate(m_Sub.FilterNodes, count, sizeof(FilterNode), "filter nodes", &nodesOffset)) {
        return false;
    }
    for (ULONG n = 0; n < count; ++n) {
        const auto node = Record<FilterNode>(nodesOffset, n);
        if (!Index(node.FilterIndex, m_Sub.FilterCount, "filter instance") || !Branch(node.Yes) || !Branch(node.No)) {
            return false;
        }
    }

    m_Scratch = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, FilterGraph::ScratchBytes(count), QV_TAG_CONFIG));
    if (m_Scratch == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate filter node check (%u nodes)", count);
        return false;
    }
    m_Graph.emplace(count, m_Scratch);
    auto branchOf = [&](USHORT node, UCHAR branch) {
        const auto record = Record<FilterNode>(nodesOffset, node);
        return branch == 0 ? record.Yes : record.No;
    };
    const FilterGraphResult result = m_Graph->Walk(
        DISPATCH_MAX_LOOP_LEVEL, [&](USHORT node, UCHAR branch) { return ULONG{branchOf(node, branch).OpCount}; },
        [&](USHORT node, UCHAR branch, USHORT op) {
            const FilterBranch ops = branchOf(node, branch);
            ULONG opsOffset;
            Locate(ops.Ops, ops.OpCount, sizeof(DispatchOp), "op list", &opsOffset); // checked above
            return Record<DispatchOp>(opsOffset, op);
        });
    switch (result.Fault) {
    case FilterGraphFault::None:
        return true;
    case FilterGraphFault::RunsItself:
        QV_TRACE(TRACE_LEVEL_ERROR, "Config filter node %u runs itself", static_cast<ULONG>(result.Child));
        return false;
    case FilterGraphFault::LoopsTooDeep:
        QV_TRACE(TRACE_LEVEL_ERROR, "Config loops nested deeper than %u", DISPATCH_MAX_LOOP_LEVEL);
        return false;
    }
    return false;
}

bool DirectoryChecker::Routes()
{
    const ULONG count = m_Sub.RoutedEventCount;
    ULONG idsOffset, routesOffset;
    if (!Locate(m_Sub.RoutedEventIds, count, sizeof(ULONG), "routed event ids", &idsOffset) ||
        !Locate(m_Sub.Routes, count, sizeof(EventRoute), "routes", &routesOffset)) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (i > 0 && Record<ULONG>(idsOffset, i - 1) >= Record<ULONG>(idsOffset, i)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config routed event ids not ascending at %u", i);
            return false;
        }
        const auto route = Record<EventRoute>(routesOffset, i);
        ULONG rootsOffset;
        if (!Locate(route.Roots, route.RootCount, sizeof(USHORT), "route roots", &rootsOffset)) {
            return false;
        }
        for (ULONG r = 0; r < route.RootCount; ++r) {
            const USHORT root = Record<USHORT>(rootsOffset, r);
            if (!Index(root, m_Sub.FilterNodeCount, "route root")) {
                return false;
            }
            if (m_Graph->Height(root) > route.Depth) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Config route of %08x nests %u filter nodes, depth %u",
                         Record<ULONG>(idsOffset, i), static_cast<ULONG>(m_Graph->Height(root)), route.Depth);
                return false;
            }
        }
    }
    return true;
}

bool DirectoryChecker::Manifest()
{
    const EventInfoManifest &manifest = m_Sub.Manifest;
    ULONG fieldsOffset, eventsOffset, commonOffset, indexOffset;
    if (!Locate(manifest.Fields, manifest.FieldCount, sizeof(MANIFEST_FIELD_ENTRY), "field table", &fieldsOffset) ||
        !Locate(manifest.Events, manifest.EventCount, sizeof(MANIFEST_EVENT_ENTRY), "event table", &eventsOffset) ||
        !Locate(manifest.CommonFields, manifest.CommonFieldCount, sizeof(EVENT_FIELD_ENTRY), "common fields",
                &commonOffset) ||
        !Locate(manifest.IndexTable, manifest.IndexCount, sizeof(ULONG64), "index table", &indexOffset)) {
        return false;
    }
    for (ULONG i = 0; i < manifest.CommonFieldCount; ++i) {
        if (!Index(Record<EVENT_FIELD_ENTRY>(commonOffset, i).FieldId, manifest.FieldCount, "common field")) {
            return false;
        }
    }
    for (ULONG i = 0; i < manifest.EventCount; ++i) {
        const auto event = Record<MANIFEST_EVENT_ENTRY>(eventsOffset, i);
        if (i > 0 && Record<MANIFEST_EVENT_ENTRY>(eventsOffset, i - 1).EventId >= event.EventId) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config event table not sorted at %u", i);
            return false;
        }
        const bool wide = (event.Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
        const ULONG entrySize = wide ? sizeof(EVENT_FIELD_ENTRY_WIDE) : sizeof(EVENT_FIELD_ENTRY);
        ULONG listOffset;
        if (!Locate(event.Fields, event.FieldCount, entrySize, "event field list", &listOffset)) {
            return false;
        }
        for (ULONG f = 0; f < event.FieldCount; ++f) {
            const ULONG entryOffset = listOffset + f * entrySize;
            if (!Index(ReadAt<USHORT>(m_Blob, entryOffset + offsetof(EVENT_FIELD_ENTRY, FieldId)), manifest.FieldCount,
                       "event field") ||
                (wide && !Index(ReadAt<EVENT_FIELD_ENTRY_WIDE>(m_Blob, entryOffset).IndexTableIndex,
                                manifest.IndexCount, "index table"))) {
                return false;
            }
        }
    }
    return true;
}

NTSTATUS DirectoryChecker::Check()
{
    const SubConfig *sub = ReadAt<ConfigBlobHeader>(m_Blob, 0).Sub;
    if (sub == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG subOffset;
    if (!Locate(sub, 1, sizeof(SubConfig), "directory", &subOffset)) {
        return STATUS_BAD_CONFIGURATION;
    }
    m_Sub = ReadAt<SubConfig>(m_Blob, subOffset);

    ULONG offset;
    bool ok = Locate(m_Sub.Modules, m_Sub.ModuleCount, sizeof(COMPONENT_MODULE_ENTRY), "modules", &offset);
    for (ULONG i = 0; ok && i < m_Sub.ModuleCount; ++i) {
        const auto module = Record<COMPONENT_MODULE_ENTRY>(offset, i);
        ULONG ignored;
        ok = Locate(module.Name, module.NameSize, 1, "module name", &ignored) &&
             Locate(module.Version, module.VersionSize, 1, "module version", &ignored) &&
             Locate(module.ClassIds, module.ClassCount, sizeof(ULONG), "module classes", &ignored);
    }
    ok = ok && Locate(m_Sub.Channels, m_Sub.ChannelCount, sizeof(ChannelRequirement), "channels", &offset) &&
         Locate(m_Sub.RestrictedInterfaces, m_Sub.RestrictedInterfaceCount, sizeof(RestrictedInterface),
                "restricted interfaces", &offset) &&
         Components(m_Sub.EarlyComponents, m_Sub.EarlyComponentCount, false, "early components");
    ok = ok && Locate(m_Sub.Sources, m_Sub.SourceCount, sizeof(SourceEntry), "event sources", &offset);
    for (ULONG i = 0; ok && i < m_Sub.SourceCount; ++i) {
        const auto source = Record<SourceEntry>(offset, i);
        ok = PushList(source.PushList, source.PushCount, source.PushListSize, true, "event sources");
    }
    ok = ok && Components(m_Sub.Receivers, m_Sub.ReceiverCount, true, "event receivers") &&
         Components(m_Sub.Filters, m_Sub.FilterCount, true, "filter instances");
    ok = ok && Locate(m_Sub.Dispatches, m_Sub.DispatchCount, sizeof(DispatchEntry), "dispatches", &offset);
    for (ULONG i = 0; ok && i < m_Sub.DispatchCount; ++i) {
        ok = Index(Record<DispatchEntry>(offset, i).ReceiverIndex, m_Sub.ReceiverCount, "receiver");
    }
    ok = ok && NodeGraph() && Routes() && Manifest();
    if (m_Scratch != nullptr) {
        ExFreePoolWithTag(m_Scratch, QV_TAG_CONFIG);
        m_Scratch = nullptr;
    }
    return ok ? STATUS_SUCCESS : STATUS_BAD_CONFIGURATION;
}

} // namespace

NTSTATUS ValidateAndFixupConfig(void *blob, ULONG size)
{
    auto *bytes = static_cast<UCHAR *>(blob);
    if (blob == nullptr || size < CONFIG_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config too small (%08x bytes)", size);
        return STATUS_BAD_CONFIGURATION;
    }
    const auto header = ReadAt<ConfigBlobHeader>(bytes, 0);
    if (header.Magic != CONFIG_BLOB_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid magic: %08x", header.Magic);
        return STATUS_BAD_CONFIGURATION;
    }
    if (header.Version != CONFIG_BLOB_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config version mismatch: %08x / %08x", header.Version, CONFIG_BLOB_VERSION);
        return STATUS_BAD_CONFIGURATION;
    }
    if (header.Size != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sizes don't match: %08x / %08x", header.Size, size);
        return STATUS_BAD_CONFIGURATION;
    }
    if (header.SubConfigCount != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SubConfigCount != 1: %d", static_cast<int>(header.SubConfigCount));
        return STATUS_BAD_CONFIGURATION;
    }

    ULONG slot = CONFIG_FIRST_SLOT_OFFSET;
    for (;;) {
        const ULONG64 stored = ReadAt<ULONG64>(bytes, slot);
        const auto target = static_cast<ULONG>(stored);
        const auto distance = static_cast<ULONG>(stored >> 32);
        if (target >= size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Low offset too large: %08x", target);
            return STATUS_BAD_CONFIGURATION;
        }
        const void *address = target == 0 ? nullptr : bytes + target;
        if (distance != 0) {
            if (distance < 8 || distance >= size - 8) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad high offset: %08x", distance);
                return STATUS_BAD_CONFIGURATION;
            }
            if (ULONG64{slot} + distance + 8 > size) {
                // The address is only printed, never formed inside the blob.
                QV_TRACE(TRACE_LEVEL_ERROR, "Next pointer out of valid range: %p",
                         reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(bytes) + slot + distance));
                return STATUS_BAD_CONFIGURATION;
            }
        }
        memcpy(bytes + slot, &address, sizeof(address));
        if (distance == 0) {
            break;
        }
        slot += distance;
    }
    return DirectoryChecker(bytes, size).Check();
}

const SubConfig *GetSubConfig(const void *fixedUpBlob)
{
    if (fixedUpBlob == nullptr) {
        return nullptr;
    }
    return ReadAt<ConfigBlobHeader>(static_cast<const UCHAR *>(fixedUpBlob), 0).Sub;
}

NTSTATUS PrepareConfiguration(const void *data, ULONG length, void **blob)
{
    *blob = nullptr;
    if (data == nullptr || length < CONFIG_HEADER_SIZE) {
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *bytes = static_cast<const UCHAR *>(data);
    void *block = nullptr;
    ULONG size = 0;
    if (ReadAt<ULONG>(bytes, 0) == CONFIG_XZ_MAGIC) {
        CompressObject *compressor = nullptr;
        NTSTATUS status = CreateCompressObject(&compressor);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create compress object: %!STATUS!", status);
            return status;
        }
        status = UncompressBuffer(compressor, QV_COMPRESSION_LZMA2, data, length, &block, &size, QV_TAG_CONFIG);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't decompress new config: %!STATUS!", status);
            return status;
        }
    } else {
        size = ReadAt<ULONG>(bytes, offsetof(ConfigBlobHeader, Size));
        if (size > length) {
            return STATUS_BAD_CONFIGURATION;
        }
        // Only the header's size is taken; bytes after it are not the blob's.
        block = ExAllocatePoolWithTag(PagedPool, size, QV_TAG_CONFIG);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate space for new config!\n");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(block, data, size);
    }
    const NTSTATUS status = ValidateAndFixupConfig(block, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't validate / fixup config: %!STATUS!", status);
        ExFreePoolWithTag(block, QV_TAG_CONFIG);
        return status;
    }
    *blob = block;
    return STATUS_SUCCESS;
}

void SetEmbeddedConfigZero(const UCHAR *data, ULONG length)
{
    g_ConfigZeroData = data;
    g_ConfigZeroLength = data != nullptr ? length : 0;
}

NTSTATUS ReadEmbeddedConfiguration(ULONG index, const UCHAR **data, ULONG *length)
{
    switch (index) {
    case EMBEDDED_CONFIG_ZERO:
        *data = g_ConfigZeroData != nullptr ? g_ConfigZeroData : QvConfigZeroStream;
        *length = g_ConfigZeroData != nullptr ? g_ConfigZeroLength : QvConfigZeroStreamSize;
        return STATUS_SUCCESS;
    case EMBEDDED_CONFIG_SAFEMODE:
        *data = QvSafemodeStream;
        *length = QvSafemodeStreamSize;
        return STATUS_SUCCESS;
    case 2:
        // A configuration index that names no built-in stream; callers know it.
        return STATUS_INVALID_PARAMETER;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad embedded config index: %d", static_cast<int>(index));
        return STATUS_INVALID_PARAMETER;
    }
}
