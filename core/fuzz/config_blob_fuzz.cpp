// Configuration blobs through PrepareConfiguration (raw or xz), then a walk
// of everything the directory reaches, reading every byte of every record,
// list and component configuration and following every index, the way the
// component manager and the event bus do. ASan reports any read outside the
// prepared block.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/config_blob.h"
#include "core/event.h"
#include "core/event_manifest.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

volatile UCHAR g_Sink;

void Touch(const void *data, size_t bytes)
{
    UCHAR sum = 0;
    const auto *p = static_cast<const UCHAR *>(data);
    for (size_t i = 0; i < bytes; ++i) {
        sum ^= p[i];
    }
    g_Sink = sum;
}

void WalkComponents(const SubConfig &sub, const ComponentEntry *entries, USHORT count)
{
    for (USHORT i = 0; i < count; ++i) {
        const ComponentEntry entry = entries[i];
        for (USHORT p = 0; p < entry.PushCount; ++p) {
            Touch(&entry.PushList[p], sizeof(USHORT));
        }
        if (entry.Configuration != nullptr) {
            Touch(entry.Configuration, entry.ConfigurationSize);
        }
    }
    (void)sub;
}

void WalkBranch(const SubConfig &sub, const FilterBranch &branch)
{
    for (USHORT i = 0; i < branch.OpCount; ++i) {
        const DispatchOp op = branch.Ops[i];
        if (op.Opcode == DISPATCH_OP_NOW || op.Opcode == DISPATCH_OP_DEFERRED) {
            QV_FUZZ_CHECK(op.Argument < sub.DispatchCount);
            const DispatchEntry dispatch = sub.Dispatches[op.Argument];
            QV_FUZZ_CHECK(dispatch.ReceiverIndex < sub.ReceiverCount);
            Touch(&sub.Receivers[dispatch.ReceiverIndex], sizeof(ComponentEntry));
        } else if (op.Opcode == DISPATCH_OP_RUN_NODE) {
            QV_FUZZ_CHECK(op.Argument < sub.FilterNodeCount);
            Touch(&sub.FilterNodes[op.Argument], sizeof(FilterNode));
        }
        QV_FUZZ_CHECK(op.Opcode <= DISPATCH_OP_LAST);
    }
}

void Walk(const SubConfig &sub)
{
    for (USHORT i = 0; i < sub.ModuleCount; ++i) {
        const COMPONENT_MODULE_ENTRY module = sub.Modules[i];
        Touch(module.Name, module.NameSize);
        Touch(module.Version, module.VersionSize);
        Touch(module.ClassIds, size_t{module.ClassCount} * sizeof(ULONG));
    }
    Touch(sub.Channels, size_t{sub.ChannelCount} * sizeof(ChannelRequirement));
    Touch(sub.RestrictedInterfaces, size_t{sub.RestrictedInterfaceCount} * sizeof(RestrictedInterface));
    WalkComponents(sub, sub.EarlyComponents, sub.EarlyComponentCount);
    for (USHORT i = 0; i < sub.SourceCount; ++i) {
        const SourceEntry source = sub.Sources[i];
        for (USHORT p = 0; p < source.PushCount; ++p) {
            QV_FUZZ_CHECK(source.PushList[p] < sub.RestrictedInterfaceCount);
        }
    }
    WalkComponents(sub, sub.Receivers, sub.ReceiverCount);
    WalkComponents(sub, sub.Filters, sub.FilterCount);
    for (USHORT i = 0; i < sub.FilterNodeCount; ++i) {
        const FilterNode node = sub.FilterNodes[i];
        QV_FUZZ_CHECK(node.FilterIndex < sub.FilterCount);
        WalkBranch(sub, node.Yes);
        WalkBranch(sub, node.No);
    }
    for (USHORT i = 0; i < sub.RoutedEventCount; ++i) {
        QV_FUZZ_CHECK(i == 0 || sub.RoutedEventIds[i - 1] < sub.RoutedEventIds[i]);
        const EventRoute route = sub.Routes[i];
        for (USHORT r = 0; r < route.RootCount; ++r) {
            QV_FUZZ_CHECK(route.Roots[r] < sub.FilterNodeCount);
        }
    }
    const EventInfoManifest &manifest = sub.Manifest;
    Touch(manifest.Fields, size_t{manifest.FieldCount} * sizeof(MANIFEST_FIELD_ENTRY));
    Touch(manifest.CommonFields, size_t{manifest.CommonFieldCount} * sizeof(EVENT_FIELD_ENTRY));
    Touch(manifest.IndexTable, size_t{manifest.IndexCount} * sizeof(ULONG64));
    for (USHORT i = 0; i < manifest.EventCount; ++i) {
        const MANIFEST_EVENT_ENTRY event = manifest.Events[i];
        QV_FUZZ_CHECK(i == 0 || manifest.Events[i - 1].EventId < event.EventId);
        const bool wide = (event.Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
        for (USHORT f = 0; f < event.FieldCount; ++f) {
            if (wide) {
                const EVENT_FIELD_ENTRY_WIDE entry = static_cast<const EVENT_FIELD_ENTRY_WIDE *>(event.Fields)[f];
                QV_FUZZ_CHECK(entry.FieldId < manifest.FieldCount && entry.IndexTableIndex < manifest.IndexCount);
                ULONG64 requirement;
                std::memcpy(&requirement, manifest.IndexTable + entry.IndexTableIndex, sizeof(requirement));
                g_Sink = static_cast<UCHAR>(requirement);
            } else {
                const EVENT_FIELD_ENTRY entry = static_cast<const EVENT_FIELD_ENTRY *>(event.Fields)[f];
                QV_FUZZ_CHECK(entry.FieldId < manifest.FieldCount);
                g_Sink = static_cast<UCHAR>(manifest.Fields[entry.FieldId].Type);
            }
        }
    }
    // What an event reads of the manifest: every descriptor and its fields.
    for (USHORT i = 0; i < ManifestEventCount(&manifest); ++i) {
        EventTypeDescriptor descriptor;
        QV_FUZZ_CHECK(NT_SUCCESS(ManifestGetEventFieldDataByIndex(&manifest, i, &descriptor)));
        for (USHORT f = 0; f < descriptor.GetFieldCount(); ++f) {
            FieldDescriptor field;
            if (NT_SUCCESS(descriptor.GetFieldDescriptorAt(f, &field))) {
                // Validation keeps every declared id below the field count.
                QV_FUZZ_CHECK(field.FieldId == 0 || ManifestFieldEntry(&manifest, field.FieldId) != nullptr);
                g_Sink = static_cast<UCHAR>(descriptor.IsFieldOptional(field.FieldId));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (8u << 20)) {
        return -1;
    }
    void *blob = reinterpret_cast<void *>(1);
    const NTSTATUS status = PrepareConfiguration(data, static_cast<ULONG>(size), &blob);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(blob == nullptr);
        return 0;
    }
    QV_FUZZ_CHECK(blob != nullptr && QvGetPoolHeader(blob)->TagIndex == QV_TAG_CONFIG);
    if (const SubConfig *sub = GetSubConfig(blob)) {
        Walk(*sub);
    }
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
    return 0;
}
