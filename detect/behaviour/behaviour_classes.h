#pragma once
// The class-table rows of the behaviour compositions, their enhancers and the
// shell command-line reconstructor, in catalogue order.

#include "core/class_table.h"
#include "detect/behaviour/composition_enhancers.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/session_composition.h"
#include "detect/behaviour/shell_reconstructor.h"

inline constexpr CLASS_TABLE_ENTRY BehaviourClassRows[] = {
    {CLID_SessionBehaviorComposition, CreateSessionBehaviorComposition},
    {CLID_ProcessBehaviorComposition, CreateProcessBehaviorComposition},
    {CLID_ContainerBehaviorComposition, CreateContainerBehaviorComposition},
    {CLID_SessionBehaviorCompositionEnhancer, CreateSessionBehaviorCompositionEnhancer},
    {CLID_ProcessBehaviorCompositionEnhancer, CreateProcessBehaviorCompositionEnhancer},
    {CLID_ShellCommandLineReconstructor, CreateShellCommandLineReconstructor},
};
static_assert(IsClassTableInCatalogueOrder(BehaviourClassRows));
