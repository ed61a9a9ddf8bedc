#pragma once
// The walk over a configuration's filter nodes that the blob loader and the
// bus's route set-up both make: whether a node runs itself, how many loop
// levels a node's programs open (nested nodes included), and each node's
// height (filter nodes on the longest path from it) for the route depth
// check. Depth-first without recursion, so a hostile chain of 65535 nodes
// cannot exhaust the stack. The caller reads the ops (in place or copied out
// of a blob) and has checked each branch's loop structure first.

#include <cstring>

#include "core/config_blob.h"

enum class FilterGraphFault {
    None,
    RunsItself,   // Child is reached again from Node while still being walked
    LoopsTooDeep, // running Child from Node nests more than the allowed levels
};

struct FilterGraphResult {
    FilterGraphFault Fault;
    USHORT Node;
    USHORT Child;
};

class FilterGraph {
public:
    // Bytes of scratch memory a walk over count nodes needs; the caller owns
    // the block (its own pool tag), and the heights live in it.
    static size_t ScratchBytes(ULONG count) { return size_t{count} * (sizeof(Frame) + sizeof(USHORT) + 2); }

    FilterGraph(ULONG count, UCHAR *scratch)
        : m_Count(count), m_Stack(reinterpret_cast<Frame *>(scratch)),
          m_Height(reinterpret_cast<USHORT *>(m_Stack + count)), m_LoopNeed(reinterpret_cast<UCHAR *>(m_Height + count)),
          m_State(m_LoopNeed + count)
    {
        static_assert(alignof(Frame) >= alignof(USHORT));
        memset(m_LoopNeed, 0, size_t{count} * 2);
    }

    USHORT Height(ULONG node) const { return m_Height[node]; }
    UCHAR LoopNeed(ULONG node) const { return m_LoopNeed[node]; }

    // opCount(node, branch) gives the op count of a node's yes (0) or no (1)
    // branch and opAt(node, branch, index) one of its ops. Run-node ops that
    // name no node are skipped, as the route interpreter skips them.
    template <typename OpCountFn, typename OpAtFn>
    FilterGraphResult Walk(ULONG maxLoopLevels, OpCountFn opCount, OpAtFn opAt)
    {
        for (ULONG start = 0; start < m_Count; ++start) {
            if (m_State[start] != 0) {
                continue;
            }
            ULONG depth = 0;
            m_Stack[depth++] = Frame{static_cast<USHORT>(start), 0, 0, 0, 1, 0};
            m_State[start] = 1;
            while (depth > 0) {
                Frame &frame = m_Stack[depth - 1];
                if (frame.Op >= opCount(frame.Node, frame.BranchIndex)) {
                    if (frame.BranchIndex == 0) {
                        frame.BranchIndex = 1;
                        frame.Op = 0;
                        frame.Level = 0;
                        continue;
                    }
                    m_State[frame.Node] = 2;
                    m_Height[frame.Node] = frame.Height;
                    m_LoopNeed[frame.Node] = frame.LoopNeed;
                    --depth;
                    continue;
                }
                const DispatchOp op = opAt(frame.Node, frame.BranchIndex, frame.Op);
                if (op.Opcode == DISPATCH_OP_LOOP_BEGIN) {
                    ++frame.Level;
                    frame.LoopNeed = frame.LoopNeed > frame.Level ? frame.LoopNeed : frame.Level;
                } else if (op.Opcode == DISPATCH_OP_LOOP_END) {
                    --frame.Level;
                } else if (op.Opcode == DISPATCH_OP_RUN_NODE && op.Argument < m_Count) {
                    const USHORT child = op.Argument;
                    if (m_State[child] == 1) {
                        return {FilterGraphFault::RunsItself, frame.Node, child};
                    }
                    if (m_State[child] == 0) {
                        // The child first; this op is looked at again afterwards.
                        m_State[child] = 1;
                        m_Stack[depth++] = Frame{child, 0, 0, 0, 1, 0};
                        continue;
                    }
                    const ULONG need = ULONG{frame.Level} + m_LoopNeed[child];
                    if (need > maxLoopLevels) {
                        return {FilterGraphFault::LoopsTooDeep, frame.Node, child};
                    }
                    frame.LoopNeed = frame.LoopNeed > need ? frame.LoopNeed : static_cast<UCHAR>(need);
                    const ULONG height = ULONG{m_Height[child]} + 1;
                    frame.Height = frame.Height > height ? frame.Height : static_cast<USHORT>(height);
                }
                ++frame.Op;
            }
        }
        return {FilterGraphFault::None, 0, 0};
    }

private:
    struct Frame {
        USHORT Node;
        UCHAR BranchIndex; // 0 yes, 1 no
        UCHAR Level;       // loop level before the next op
        USHORT Op;
        USHORT Height;
        UCHAR LoopNeed;
    };

    ULONG m_Count;
    Frame *m_Stack;
    USHORT *m_Height;
    UCHAR *m_LoopNeed;
    UCHAR *m_State; // 0 new, 1 on the stack, 2 done
};
