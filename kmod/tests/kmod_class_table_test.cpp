// The kernel-module build's class table: the shared rows plus the back
// end's three, each under the catalogue name of its id; and the build's own
// ConfigZero, whose classes that table holds and whose event manifest is
// ConfigZero's.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cloud/link/comms_factory.h"
#include "cloud/net/socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config_blob.h"
#include "kmod/bus_bridge.h"
#include "kmod/kernel_comms.h"
#include "kmod/module_manager.h"
#include "kmod/procfs_containment.h"
#include "runtime/base/pool.h"

extern const UCHAR QvConfigZeroKernelStream[];
extern const ULONG QvConfigZeroKernelStreamSize;

namespace {

std::string ReadFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KmodClassTable, TheKernelBuildsTableHoldsTheBackEndsRows)
{
    const auto table = GetClassTable();
    EXPECT_TRUE(IsClassTableInCatalogueOrder(table));
    const std::pair<ULONG, const char *> rows[] = {
        {CLID_KernelModuleManager, "KernelModuleManager"},
        {CLID_BusBridge, "BusBridge"},
        {CLID_ProcfsContainmentBackend, "ProcfsContainmentBackend"},
    };
    for (const auto &[id, name] : rows) {
        const CLASS_CATALOGUE_ENTRY *entry = FindCatalogueEntry(id);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_STREQ(entry->Name, name);
        EXPECT_EQ(entry->Subsystem, 24);
        bool found = false;
        for (const CLASS_TABLE_ENTRY &row : table) {
            found = found || (row.ClassId == id && row.Factory != nullptr);
        }
        EXPECT_TRUE(found) << name;
    }
}

// The cloud link of this build runs the back end's kernel path: its row is
// the one that hands Comms the path's factory.
TEST(KmodClassTable, TheKernelBuildsLinkRowRunsTheKernelPath)
{
    CLASS_FACTORY comms = nullptr;
    for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
        if (row.ClassId == CLID_Comms) {
            comms = row.Factory;
        }
    }
    EXPECT_EQ(comms, &CreateCommsWithKernelPath<MakeKernelCommsPath>);
}

TEST(KmodClassTable, TheKernelBuildsConfigZeroLoadsWithThisTableAndKeepsTheManifest)
{
    SetEmbeddedConfigZero(QvConfigZeroKernelStream, QvConfigZeroKernelStreamSize);
    const UCHAR *data = nullptr;
    ULONG length = 0;
    const NTSTATUS read = ReadEmbeddedConfiguration(EMBEDDED_CONFIG_ZERO, &data, &length);
    SetEmbeddedConfigZero(nullptr, 0);
    ASSERT_EQ(read, STATUS_SUCCESS);
    EXPECT_EQ(data, QvConfigZeroKernelStream);
    void *blob = nullptr;
    ASSERT_EQ(PrepareConfiguration(data, length, &blob), STATUS_SUCCESS);

    // Every class of its module has its row: the components context builds.
    ComponentModelInitHook();
    IComponentManager *manager = nullptr;
    ModuleHandle handle = nullptr;
    ASSERT_EQ(CreateComponentManager(&manager, &handle), STATUS_SUCCESS);
    ComponentContext *context = nullptr;
    EXPECT_EQ(manager->InitializeComponents(GetSubConfig(blob), &context), STATUS_SUCCESS);
    if (context != nullptr) {
        manager->UninitializeComponents(context);
    }
    manager->Release();
    ComponentModelUninitHook();
    // The state reports keep their time, order and ids; the configuration
    // state and the shared objects' hashes are the eBPF build's (this build
    // sets no configuration-state flags and has no private file hash cache).
    std::set<ULONG> receivers;
    const SubConfig *sub = GetSubConfig(blob);
    for (USHORT i = 0; i < sub->ReceiverCount; ++i) {
        receivers.insert(ULONG{sub->Receivers[i].ClassId}); // packed: copied out
    }
    for (const ULONG kept : {0x80003EEu, 0x8000407u, 0x80003ECu}) {
        EXPECT_EQ(receivers.count(kept), 1u) << std::hex << kept;
    }
    for (const ULONG dropped : {0x8000441u, 0x800040Eu}) {
        EXPECT_EQ(receivers.count(dropped), 0u) << std::hex << dropped;
    }
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);

    // The stand-in cloud and the event ids read ConfigZero's manifest.
    const std::string kernel = ReadFile(QV_KERNEL_CONFIG_MANIFEST);
    EXPECT_FALSE(kernel.empty());
    EXPECT_EQ(kernel, ReadFile(QV_CONFIG_ZERO_MANIFEST));
}

} // namespace
