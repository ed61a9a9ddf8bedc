// Stand-in for the interface views until their class is built: no view can
// be made, so appending to an interface label through a collection fails.
// The interface-view sources replace this file.

#include "core/collections/cc_interfaces.h"
#include "runtime/base/trace.h"

NTSTATUS ContextCollectionToInterface(ComponentContext *, IContextCollection *, ULONG64, IContextInterface **view)
{
    *view = nullptr;
    QV_TRACE(TRACE_LEVEL_ERROR, "CcPopulateInterface create instance failed: %d",
             static_cast<int>(STATUS_NOT_IMPLEMENTED));
    return STATUS_NOT_IMPLEMENTED;
}
