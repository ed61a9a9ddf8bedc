// The message dispatcher: record checks, back-pressure, ERROR records,
// minimum sizes from the shared kind table, the exclusion check, then the
// kind's handler. Runs on the ring-buffer poll threads, concurrently across
// rings; it takes no lock and allocates nothing before the handler.

#include <cstring>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/container_events.h"
#include "bpf/events/critical_files.h"
#include "bpf/events/exec_decoder.h"
#include "bpf/events/file_events.h"
#include "bpf/events/flow_events.h"
#include "bpf/events/memory_events.h"
#include "bpf/events/module_events.h"
#include "bpf/events/network_events.h"
#include "bpf/events/process_attr_events.h"
#include "bpf/events/process_exit.h"
#include "bpf/shared/bpf_names.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

namespace {

constexpr int kInvalidArguments = -22;

// Kinds with a decoder in this build. ERROR is the dispatcher's own; a kind
// without a row here is counted as dropped in user mode.
struct DefaultHandlers {
    BpfKindHandler Table[SARNEL_MSG_MAX] = {};
    constexpr DefaultHandlers()
    {
        Table[SARNEL_MSG_EXEC] = HandleExecMessage;
        Table[SARNEL_MSG_SHELL_FORK_ONLY] = BpfSensor::HandleShellForkOnly;
        Table[SARNEL_MSG_EXIT] = HandleExitMessage;
        Table[SARNEL_MSG_SETID] = HandleSetIdMessage;
        Table[SARNEL_MSG_CONTAINER_CGROUP] = HandleContainerCgroup;
        Table[SARNEL_MSG_POD] = HandlePod;
        Table[SARNEL_MSG_CRITICAL_FILE_ACCESSED] = HandleCriticalFile;
        Table[SARNEL_MSG_CRITICAL_FILE_MODIFIED] = HandleCriticalFile;
        Table[SARNEL_MSG_FS_ACL] = HandleFsAcl;
        Table[SARNEL_MSG_FS_CHATTR] = HandleFsChattr;
        Table[SARNEL_MSG_FS_CHMOD] = HandleFsChmod;
        Table[SARNEL_MSG_FS_CHOWN] = HandleFsChown;
        Table[SARNEL_MSG_FS_CLOSE] = HandleFsClose;
        Table[SARNEL_MSG_FS_LINK] = HandleFsLink;
        Table[SARNEL_MSG_FS_MKDIR] = HandleFsMkdir;
        Table[SARNEL_MSG_FS_MOUNT] = HandleFsMount;
        Table[SARNEL_MSG_FS_OPEN] = HandleFsOpen;
        Table[SARNEL_MSG_FS_RENAME] = HandleFsRename;
        Table[SARNEL_MSG_FS_RMDIR] = HandleFsRmdir;
        Table[SARNEL_MSG_FS_STATFS] = HandleFsStatfs;
        Table[SARNEL_MSG_FS_UNLINK] = HandleFsUnlink;
        Table[SARNEL_MSG_NET_ACCEPT] = HandleNetworkMessage;
        Table[SARNEL_MSG_NET_BIND] = HandleNetworkMessage;
        Table[SARNEL_MSG_NET_CONNECT] = HandleNetworkMessage;
        Table[SARNEL_MSG_NET_DATA] = HandleNetworkMessage;
        Table[SARNEL_MSG_NET_LISTEN] = HandleNetworkMessage;
        Table[SARNEL_MSG_CREATE_SOCKET] = HandleCreateSocket;
        Table[SARNEL_MSG_NETLINK_SEND] = HandleNetlinkSend;
        Table[SARNEL_MSG_PKT_FILTER_ATTACH] = HandlePacketFilterAttach;
        Table[SARNEL_MSG_FLOW_CONTROL] = HandleFlowControl;
        Table[SARNEL_MSG_FLOW_DATA] = HandleFlowData;
        Table[SARNEL_MSG_HBFW_MATCH] = HandleHbfwMatch;
        Table[SARNEL_MSG_PROG_LOAD] = HandleProgLoadMessage;
        Table[SARNEL_MSG_KERN_MOD_LOAD] = HandleKernModLoad;
        Table[SARNEL_MSG_PHP_BASE64_DECODE] = HandlePhpBase64DecodeMessage;
        Table[SARNEL_MSG_PHP_EXECUTE_SCRIPT] = HandlePhpExecuteScriptMessage;
        Table[SARNEL_MSG_PHP_EVAL_STRING] = HandlePhpEvalStringMessage;
        Table[SARNEL_MSG_SSH_CONN] = HandleSshConnMessage;
        Table[SARNEL_MSG_SURFACE_EXTRACTION] = HandleSurfaceExtractionMessage;
        Table[SARNEL_MSG_ENOEXEC] = HandleEnoexecMessage;
        Table[SARNEL_MSG_CHROOT] = HandleChrootMessage;
        Table[SARNEL_MSG_CAP_CHANGE] = HandleCapChangeMessage;
        Table[SARNEL_MSG_SIGNAL] = HandleSignalMessage;
        Table[SARNEL_MSG_ENV_CRITICAL] = HandleEnvCriticalMessage;
        Table[SARNEL_MSG_ENV_EMPTY] = HandleEnvEmpty;
        Table[SARNEL_MSG_MEM_LOCKED] = HandleMemLocked;
        Table[SARNEL_MSG_MEM_MADVISE] = HandleMemAdvise;
        Table[SARNEL_MSG_MEM_MAP] = HandleMemMap;
        Table[SARNEL_MSG_MEM_PRCTL] = HandleMemPrctl;
        Table[SARNEL_MSG_MEM_PROTECT] = HandleMemProtect;
        Table[SARNEL_MSG_MEM_PTRACE] = HandleMemPtrace;
        Table[SARNEL_MSG_MEM_RLIMIT] = HandleMemRlimit;
        Table[SARNEL_MSG_MEM_SHARED_LIB] = HandleSharedLib;
        Table[SARNEL_MSG_MEM_SHARED_LIB_NOPATH] = HandleSharedLibNoPath;
        Table[SARNEL_MSG_MEM_USER_RW] = HandleMemUserRw;
        Table[SARNEL_MSG_INODE_MMAP] = HandleInodeMmap;
        Table[SARNEL_MSG_INODE_MUNMAP] = HandleInodeMunmap;
        Table[SARNEL_MSG_RUNDOWN_TGID] = HandleRundownTgid;
    }
};
constexpr DefaultHandlers kDefaultHandlers;

// The one kind whose handler answers STATUS_NOT_IMPLEMENTED for a consumer
// this build may lack (the file-written event) rather than for the record,
// and only when no other consumer took it.
inline bool HasConsumerNotBuilt(ULONG kind) { return kind == SARNEL_MSG_FS_CLOSE; }

inline bool IsBackpressureKind(ULONG kind) { return kind < 64 && ((BPF_BACKPRESSURE_KINDS >> kind) & 1) != 0; }

void LogErrorRecord(const UCHAR *record)
{
    sarnel_msg_error_t error{};
    memcpy(&error, record + sizeof(sarnel_msg_header_t), sizeof(error));
    QV_TRACE(TRACE_LEVEL_ERROR, "BPF error %s [%u] - line %u - params %lu %lu %lu", GetBpfErrorName(error.kind),
             error.kind, error.line, static_cast<unsigned long>(error.param1),
             static_cast<unsigned long>(error.param2), static_cast<unsigned long>(error.param3));
}

} // namespace

const BpfKindHandler *GetDefaultBpfKindHandlers() { return kDefaultHandlers.Table; }

void BpfSensor::CountUnhandledKind(ULONG kind)
{
    if (m_Loader != nullptr) {
        m_Loader->CountUmMessageDropped(kind);
    }
    if (kind < SARNEL_MSG_MAX && m_UnhandledKindLogged[kind].exchange(1) == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No decoder for message '%s' [%u] in this build: its records are counted as dropped",
                 GetBpfMessageKindName(kind), kind);
    }
}

int BpfSensor::HandleBpfMessage(ULONG ringIndex, void *context, const void *data, ULONG64 size)
{
    auto *sensor = static_cast<BpfSensor *>(context);
    if (data == nullptr || size <= sizeof(sarnel_msg_header_t) || sensor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid arguments: Ctx=%p Data=%p Size=%lu", context, data,
                 static_cast<unsigned long>(size));
        return kInvalidArguments;
    }
    if (sensor->m_Stopping.load(std::memory_order_relaxed) != 0) {
        return RING_HANDLER_SHUTDOWN;
    }
    const auto *record = static_cast<const UCHAR *>(data);
    ULONG kind = 0;
    memcpy(&kind, record, sizeof(kind));

    if (IsBackpressureKind(kind)) {
        RefHolder<IEventBus> bus;
        if (NT_SUCCESS(sensor->AskForBus(bus.put())) && bus) {
            const ULONG64 depth = bus->GetQueueDepth(0);
            if (depth >= sensor->m_BackpressureThreshold) {
                if (sensor->m_Loader != nullptr) {
                    sensor->m_Loader->CountUmMessageDropped(kind);
                }
                return 0;
            }
        }
    }
    if (kind > SARNEL_MSG_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unknown message kind '%x'h (size %zu)", kind, static_cast<size_t>(size));
        return 0;
    }
    if (kind == SARNEL_MSG_MAX) {
        return 0;
    }
    const BpfMessageKindInfo *info = GetBpfMessageKindInfo(kind);
    if (info == nullptr) {
        // The unused kind: no handler ever takes it, but it is not lost silently.
        sensor->CountUnhandledKind(kind);
        return 0;
    }

    NTSTATUS result = STATUS_SUCCESS;
    if (size < info->MinimumSize) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Received entry size '%zu' is smaller than the minimum expected entry size '%zu' for the message",
                 static_cast<size_t>(size), static_cast<size_t>(info->MinimumSize));
        result = STATUS_INTERNAL_ERROR;
    } else if (kind == SARNEL_MSG_ERROR) {
        LogErrorRecord(record);
        return 0;
    } else {
        const UCHAR *payload = record + sizeof(sarnel_msg_header_t);
        if (info->UpidOffset != SARNEL_MSG_NO_UPID) {
            ULONG64 upid = 0;
            memcpy(&upid, payload + info->UpidOffset, sizeof(upid));
            if (sensor->IsProcessExcluded(upid)) {
                if (kind == SARNEL_MSG_SETID && sensor->m_Loader != nullptr) {
                    // Its number is acknowledged all the same: recovered
                    // exits wait for the consumed count to pass theirs.
                    sarnel_msg_setid_t setid{};
                    memcpy(&setid, record, sizeof(setid));
                    (void)sensor->m_Loader->CheckRingbufSeqno(ringIndex, setid.ringbuf_seqno);
                }
                return 0;
            }
        }
        const BpfKindHandler handler = sensor->m_Handlers[kind];
        if (handler == nullptr) {
            sensor->CountUnhandledKind(kind);
            return 0;
        }
        result = handler(sensor, ringIndex, payload, size - sizeof(sarnel_msg_header_t), kind);
        if (result == STATUS_NOT_IMPLEMENTED && HasConsumerNotBuilt(kind)) {
            // Nothing in this build took the record: counted and warned once
            // as a kind without a decoder is, not an error. Elsewhere the
            // status is a handler's refusal of the record.
            sensor->CountUnhandledKind(kind);
            return 0;
        }
    }

    if (NT_SUCCESS(result)) {
        return 0;
    }
    if (result == STATUS_CANCELLED) {
        if (sensor->m_Loader != nullptr) {
            sensor->m_Loader->CountUmMessageDropped(kind);
        }
        return 0;
    }
    if (result == STATUS_CONTAINER_RUNTIME_NOT_REPORTED && kind == SARNEL_MSG_CONTAINER_CGROUP) {
        return 0;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle message '%s' [%d] (size %zu): %!STATUS!", GetBpfMessageKindName(kind),
             static_cast<int>(kind), static_cast<size_t>(size), result);
    return 0;
}
