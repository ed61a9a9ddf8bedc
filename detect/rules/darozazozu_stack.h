#pragma once
// The frame stack of a rule-program run (the entry list in frame 0, pushed
// jump targets and loop bodies, called function bodies with their register
// window), the parameter rules of imported functions and the run clock.

#include "detect/rules/darozazozu_format.h"
#include "detect/rules/darozazozu_register.h"

// The program has ended (the bottom frame ran out).
inline constexpr NTSTATUS DZ_STATUS_RUN_DONE = 255;
inline constexpr ULONG QV_TAG_COMPUTE_STACK = 322;

struct ComputeFrame {
    const DarozazozuTable *m_List; // {count, DarozazozuInstruction *}; null: empty frame
    USHORT m_ListIndex;
    USHORT m_Position;
    USHORT m_RegisterOffset;
    const DarozazozuExtendedExpression *m_Call; // the Call that made a function frame
};

class ComputeStack {
public:
    ComputeStack() = default;
    ~ComputeStack();
    ComputeStack(const ComputeStack &) = delete;
    ComputeStack &operator=(const ComputeStack &) = delete;

    NTSTATUS Initialize(USHORT depth);
    // Frees the frames; Initialize makes the stack usable again.
    void Release();
    NTSTATUS PushCall(const DarozazozuTable *list, USHORT listIndex, USHORT registerOffset,
                      const DarozazozuExtendedExpression *call);
    NTSTATUS PopCall(USHORT *callerOffset, const DarozazozuExtendedExpression **call);
    // 1 when the stack is empty (the run is finished).
    NTSTATUS GetCurrentInstruction(const DarozazozuInstruction **instruction) const
    {
        if (IsEmpty()) {
            *instruction = nullptr;
            return 1;
        }
        const ComputeFrame &frame = m_Frames[m_Top];
        *instruction = reinterpret_cast<const DarozazozuInstruction *>(frame.m_List->Items) + frame.m_Position;
        return STATUS_SUCCESS;
    }
    void GetCurrentPosition(USHORT *listIndex, USHORT *position) const;
    NTSTATUS UnwindFinishedFrames();
    // The next instruction of the current list; the frames a list ends are
    // unwound by UnwindFinishedFrames.
    NTSTATUS Advance()
    {
        if (!IsEmpty()) {
            ComputeFrame &frame = m_Frames[m_Top];
            ++frame.m_Position;
            if (frame.m_List != nullptr && frame.m_Position < frame.m_List->Count) {
                return STATUS_SUCCESS;
            }
        }
        return UnwindFinishedFrames();
    }
    NTSTATUS PushInstructionList(const DarozazozuTable *list, USHORT listIndex);
    NTSTATUS AdvanceAndPushInstructionList(const DarozazozuTable *list, USHORT listIndex);
    NTSTATUS ReplaceTopInstructionList(const DarozazozuTable *list, USHORT listIndex);

    bool IsEmpty() const { return m_Frames == nullptr || m_Frames[0].m_List == nullptr; }
    USHORT Top() const { return m_Top; }
    USHORT Depth() const { return m_Depth; }
    const ComputeFrame &Frame(USHORT i) const { return m_Frames[i]; }

private:
    NTSTATUS PushFrame(const DarozazozuTable *list, USHORT listIndex, USHORT registerOffset,
                       const DarozazozuExtendedExpression *call);

    // Shallow stacks (most programs) live in the object: a run then
    // allocates no frames.
    static constexpr USHORT kInlineDepth = 4;

    USHORT m_Top = 0;
    USHORT m_Depth = 0;
    ComputeFrame *m_Frames = nullptr;
    ComputeFrame m_Inline[kInlineDepth];
};

// Whether a configured parameter type (0-13) takes values of a register type.
bool IsParameterTypeCompatible(ULONG parameterType, ULONG registerType);
// Cardinality 0 exactly one value, 1 at most one, 2 and 3 at least one, 4
// and 5 any number; another logs and fails.
bool CheckCardinality(const Register *reg, ULONG cardinality);
// 100-nanosecond intervals since 1601-01-01 UTC from the real-time clock.
void GetCurrentSystemTime(ULONG64 *time);
