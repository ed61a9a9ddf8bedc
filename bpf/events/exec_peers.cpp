// The exec decoder's neighbours: the session and group events, the container
// id forms and the shell-pipeline decoder, adapted to the exec decoder's
// service table.

#include "bpf/events/exec_peers.h"

#include "bpf/events/container_ids.h"
#include "bpf/events/exec_decoder.h"
#include "bpf/events/process_exit.h"
#include "bpf/events/procfs_readers.h"
#include "bpf/events/shell_pipeline.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

NTSTATUS CreateSession(IBpfDecoderContext *sensor, IEventBus *bus, LONG, ULONG64 leader, ULONG64 source)
{
    return ThrowCreateSession(sensor, bus, leader, source);
}

NTSTATUS CreateProcessGroup(IBpfDecoderContext *sensor, IEventBus *bus, LONG, ULONG64 leader, ULONG64 source)
{
    return ThrowCreateProcessGroup(sensor, bus, leader, source);
}

NTSTATUS IdToBytes(const char *text, ULONG64 length, UCHAR *bytes32)
{
    if (length > 0xFFFFFFFFull) {
        return STATUS_INVALID_PARAMETER;
    }
    return ConvertContainerIdToBytes(text, static_cast<ULONG>(length), bytes32);
}

ULONG ParsePath(const char *path, ULONG64 length, ULONG64 *idOffset, ULONG64 *idLength, ULONG *form)
{
    const ContainerCgroupMatch match =
        ParseContainerCgroupPath(path, length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(length));
    *idOffset = match.IdOffset;
    *idLength = match.IdLength;
    *form = match.Form;
    return match.Engine;
}

NTSTATUS DecodeId(const char *text, ULONG64 length, ULONG, UCHAR *bytes32) { return IdToBytes(text, length, bytes32); }

// The pipeline state travels through the exec decoder as an opaque pointer.
NTSTATUS ReadPipeline(const sarnel_msg_exec_t *record, const UCHAR **cursor, ULONG64 *remaining, void **state)
{
    *state = nullptr;
    auto parameters =
        PoolHolder<ShellPipelineParameters>::Allocate(sizeof(ShellPipelineParameters), QV_TAG_BPF_PROCFS, NonPagedPool);
    if (!parameters) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *parameters.get() = {};
    const NTSTATUS status = ReadShellPipelineTlvs(nullptr, record->upids.task, record->upids.group_leader, cursor,
                                                  remaining, parameters.get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *state = parameters.release();
    return STATUS_SUCCESS;
}

NTSTATUS ThrowPipeline(IBpfDecoderContext *sensor, IEventBus *bus, const sarnel_msg_exec_t *record, void *state)
{
    return ThrowShellPipelineEvents(sensor, bus, record->upids.task, record->upids.parent, record->upids.group_leader,
                                    record->upids.session_leader, static_cast<ShellPipelineParameters *>(state));
}

void FreePipeline(void *state)
{
    auto *parameters = static_cast<ShellPipelineParameters *>(state);
    if (parameters != nullptr) {
        FreeShellPipelineParameters(parameters);
        ExFreePoolWithTag(parameters, QV_TAG_BPF_PROCFS);
    }
}

constexpr ExecPeerServices kPeers = {
    CreateSession, CreateProcessGroup, IdToBytes, ParsePath, DecodeId, ReadPipeline, ThrowPipeline, FreePipeline,
};

} // namespace

void InstallExecPeerServices() { SetExecPeerServices(&kPeers); }
