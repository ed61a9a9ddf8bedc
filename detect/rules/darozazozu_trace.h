#pragma once
// The execution trace a caller hands to a run: a circular doubly linked
// list of entries, each in a node of its own, in the order they were added.
// One run at a time uses a trace; it has no lock.

#include "detect/rules/darozazozu_context.h"

inline constexpr ULONG QV_TAG_DZ_TRACE_NODE = 269; // "BR0A"

class DzExecutionTrace final : public IDzExecutionTrace {
public:
    DzExecutionTrace();
    ~DzExecutionTrace() override { Clear(); }
    DzExecutionTrace(const DzExecutionTrace &) = delete;
    DzExecutionTrace &operator=(const DzExecutionTrace &) = delete;

    // A copy at the tail (the collection gets one more reference).
    NTSTATUS AddEntry(const DzTraceEntry *entry) override;
    // The entry moved to the tail; the source is left zeroed.
    NTSTATUS AddMovedEntry(DzTraceEntry *entry);
    void Clear();
    ULONG Count() const { return m_Count; }
    // The entry at position i from the front, or null.
    const DzTraceEntry *At(ULONG i) const;

private:
    struct Node {
        Node *m_Next;
        Node *m_Previous;
        DzTraceEntry m_Entry;
    };
    Node *NewNode();
    void Link(Node *node);

    Node m_Head; // the list's head; its entry is unused
    ULONG m_Count = 0;
};
