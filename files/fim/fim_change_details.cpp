// The change-detail fields of a matched file-integrity operation.

#define QV_TRACE_FACILITY 11
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "files/fim/fim_actor.h"
#include "runtime/base/trace.h"

NTSTATUS AddFimChangeDetails(const FimOperationDetails *details, IPopulateEvent *event)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (details->Operation == FIM_OP_SECURITY_CHANGE) {
        bool added = false;
        switch (details->SecurityKind) {
        case FIM_SECURITY_OWNER:
            if (details->OldUid != details->NewUid) {
                status = event->FastPopulateField(FIELD_FIM_OLD_OWNER, &details->OldUid, ULONG{FIELD_FIM_NEW_OWNER},
                                                  &details->NewUid, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Owner change information in Fim event: %!STATUS!",
                             status);
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process Owner change info in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            if (details->OldGid != details->NewGid) {
                status = event->FastPopulateField(FIELD_FIM_OLD_GROUP, &details->OldGid, ULONG{FIELD_FIM_NEW_GROUP},
                                                  &details->NewGid, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Group change information in Fim event: %!STATUS!",
                             status);
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process Group change info in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            break;
        case FIM_SECURITY_DEFAULT_ACL:
            // The ACL change collection is not built here: nothing to add.
            break;
        case FIM_SECURITY_MODE_AND_ACL:
            if (details->OldMode != details->NewMode) {
                status = event->FastPopulateField(FIELD_FIM_OLD_MODE, &details->OldMode, ULONG{FIELD_FIM_NEW_MODE},
                                                  &details->NewMode, ULONG{0});
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Basic Permissions in Fim event: %!STATUS!", status);
                    return status;
                }
                added = true;
            }
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid security information");
            return STATUS_NOT_SUPPORTED;
        }
        if (!added) {
            return STATUS_NOT_SUPPORTED;
        }
        status = event->SetFieldData(FIELD_FIM_SECURITY_CHANGE_KIND, &details->SecurityKind);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate Security Information in Fim event: %!STATUS!", status);
            return status;
        }
    } else if (details->Operation == FIM_OP_ATTRIBUTE_CHANGE) {
        if (details->OldAttributes == details->NewAttributes) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid attribute change operation received in Fim");
            return STATUS_INVALID_PARAMETER;
        }
        status = event->FastPopulateField(FIELD_FIM_OLD_ATTRIBUTES, &details->OldAttributes,
                                          ULONG{FIELD_FIM_NEW_ATTRIBUTES}, &details->NewAttributes, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate attribute change info in Fim event: %!STATUS!", status);
            return status;
        }
    }
    return event->FastPopulateField(FIELD_USER_ID, &details->Euid, ULONG{FIELD_REAL_USER_ID}, &details->Uid,
                                    ULONG{FIELD_FIM_MOUNT_NAMESPACE_FLAG}, &details->MountNamespaceFlag, ULONG{0});
}
