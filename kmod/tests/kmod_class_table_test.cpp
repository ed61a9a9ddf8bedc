// The kernel-module build's class table: the shared rows plus the back
// end's three, each under the catalogue name of its id.

#include <gtest/gtest.h>

#include <string>

#include "core/class_table.h"
#include "kmod/bus_bridge.h"
#include "kmod/module_manager.h"
#include "kmod/procfs_containment.h"

namespace {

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

} // namespace
