#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_stack.h"

#include <time.h>

#include <cstring>

#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr ULONG64 kEpochDifference = 0x019DB1DED53E8000ull;

USHORT ListCount(const DarozazozuTable *list) { return list == nullptr ? 0 : list->Count; }

} // namespace

ComputeStack::~ComputeStack() { Release(); }

QV_HOT_PATH void ComputeStack::Release()
{
    if (m_Frames != m_Inline) {
        ExFreePoolWithTag(m_Frames, QV_TAG_COMPUTE_STACK);
    }
    m_Frames = nullptr;
    m_Depth = 0;
    m_Top = 0;
}

QV_HOT_PATH NTSTATUS ComputeStack::Initialize(USHORT depth)
{
    if (depth == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid Darozazozu instruction stack depth. Need to be at least 1. Check Darozazozu config!");
        return STATUS_INVALID_PARAMETER;
    }
    ComputeFrame *frames = m_Inline;
    if (depth > kInlineDepth) {
        frames = static_cast<ComputeFrame *>(
            ExAllocatePoolWithTag(1, size_t{depth} * sizeof(ComputeFrame), QV_TAG_COMPUTE_STACK));
        if (frames == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate ComputeStack: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    std::memset(frames, 0, size_t{depth} * sizeof(ComputeFrame));
    if (m_Frames != nullptr && m_Frames != m_Inline && m_Frames != frames) {
        ExFreePoolWithTag(m_Frames, QV_TAG_COMPUTE_STACK);
    }
    m_Frames = frames;
    m_Depth = depth;
    m_Top = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ComputeStack::PushFrame(const DarozazozuTable *list, USHORT listIndex, USHORT registerOffset,
                                 const DarozazozuExtendedExpression *call)
{
    if (m_Top + 1 >= m_Depth) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Instruction exceeded ComputeStack stack depth");
        return STATUS_BUFFER_TOO_SMALL;
    }
    m_Frames[++m_Top] = {list, listIndex, 0, registerOffset, call};
    return STATUS_SUCCESS;
}

NTSTATUS ComputeStack::PushCall(const DarozazozuTable *list, USHORT listIndex, USHORT registerOffset,
                                const DarozazozuExtendedExpression *call)
{
    return PushFrame(list, listIndex, registerOffset, call);
}

NTSTATUS ComputeStack::PopCall(USHORT *callerOffset, const DarozazozuExtendedExpression **call)
{
    if (m_Top == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid Darozazozu instruction stack. Encountered a Return at the top of the stack. Current "
                 "instruction list: %hu",
                 m_Frames[0].m_ListIndex);
        return STATUS_BAD_CONFIGURATION;
    }
    ComputeFrame &frame = m_Frames[m_Top];
    if (frame.m_Call == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid Darozazozu instruction stack. Encountered a Return when not in a call. Current instruction "
                 "list: %hu",
                 frame.m_ListIndex);
        return STATUS_BAD_CONFIGURATION;
    }
    *call = frame.m_Call;
    frame = {};
    --m_Top;
    *callerOffset = m_Frames[m_Top].m_RegisterOffset;
    return STATUS_SUCCESS;
}

void ComputeStack::GetCurrentPosition(USHORT *listIndex, USHORT *position) const
{
    *listIndex = m_Frames[m_Top].m_ListIndex;
    *position = m_Frames[m_Top].m_Position;
}

QV_HOT_PATH NTSTATUS ComputeStack::UnwindFinishedFrames()
{
    if (IsEmpty()) {
        return DZ_STATUS_RUN_DONE;
    }
    while (m_Frames[m_Top].m_Position >= ListCount(m_Frames[m_Top].m_List)) {
        ComputeFrame &frame = m_Frames[m_Top];
        if (m_Top == 0) {
            return DZ_STATUS_RUN_DONE;
        }
        if (frame.m_Call != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Function ran out of instructions without calling Return in instruction list %hu",
                     frame.m_ListIndex);
            return STATUS_BAD_CONFIGURATION;
        }
        frame = {};
        --m_Top;
    }
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS ComputeStack::PushInstructionList(const DarozazozuTable *list, USHORT listIndex)
{
    if (ListCount(list) == 0 || (!IsEmpty() && m_Frames[m_Top].m_List == list)) {
        return UnwindFinishedFrames();
    }
    if (IsEmpty()) {
        m_Top = 0;
        m_Frames[0] = {list, listIndex, 0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    return PushFrame(list, listIndex, m_Frames[m_Top].m_RegisterOffset, nullptr);
}

NTSTATUS ComputeStack::AdvanceAndPushInstructionList(const DarozazozuTable *list, USHORT listIndex)
{
    if (!IsEmpty()) {
        ++m_Frames[m_Top].m_Position;
    }
    return PushInstructionList(list, listIndex);
}

NTSTATUS ComputeStack::ReplaceTopInstructionList(const DarozazozuTable *list, USHORT listIndex)
{
    if (IsEmpty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to replace the top of an empty stack");
        return STATUS_INVALID_ADDRESS;
    }
    ComputeFrame &frame = m_Frames[m_Top];
    ++frame.m_Position;
    if (ListCount(list) == 0) {
        return UnwindFinishedFrames();
    }
    frame.m_List = list;
    frame.m_ListIndex = listIndex;
    frame.m_Position = 0;
    return STATUS_SUCCESS;
}

bool IsParameterTypeCompatible(ULONG parameterType, ULONG registerType)
{
    static constexpr ULONG kTypes[14] = {
        RegisterTypeUInt8,  RegisterTypeUInt16,        RegisterTypeUInt32,     RegisterTypeUInt64,   RegisterTypeInt8,
        RegisterTypeInt16,  RegisterTypeInt32,         RegisterTypeInt64,      RegisterTypeString,   RegisterTypeBuffer,
        RegisterTypeBuffer, RegisterTypeTagCollection, RegisterTypeCollection, RegisterTypeInterface};
    return parameterType < 14 && kTypes[parameterType] == registerType;
}

bool CheckCardinality(const Register *reg, ULONG cardinality)
{
    const ULONG64 count = reg->m_Count;
    switch (cardinality) {
    case 0:
        return count == 1;
    case 1:
        return count <= 1;
    case 2:
    case 3:
        return count >= 1;
    case 4:
    case 5:
        return true;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid cardinality type: %u", cardinality);
        return false;
    }
}

void GetCurrentSystemTime(ULONG64 *time)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *time =
        (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 + kEpochDifference;
}
