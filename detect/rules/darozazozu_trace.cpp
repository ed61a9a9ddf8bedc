#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_trace.h"

#include <new>

#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

void DzCopyTraceEntry(DzTraceEntry *destination, const DzTraceEntry *source)
{
    if (destination == source) {
        return;
    }
    if (source->m_Collection != nullptr) {
        source->m_Collection->AddRef();
    }
    DzDestroyTraceEntry(destination);
    *destination = *source;
}

void DzMoveTraceEntry(DzTraceEntry *destination, DzTraceEntry *source)
{
    if (destination == source) {
        return;
    }
    DzDestroyTraceEntry(destination);
    *destination = *source;
    *source = DzTraceEntry{};
}

QV_HOT_PATH void DzDestroyTraceEntry(DzTraceEntry *entry)
{
    if (entry->m_Collection != nullptr) {
        entry->m_Collection->Release();
        entry->m_Collection = nullptr;
    }
}

DzExecutionTrace::DzExecutionTrace() : m_Head{&m_Head, &m_Head, DzTraceEntry{}} {}

DzExecutionTrace::Node *DzExecutionTrace::NewNode()
{
    void *block = ExAllocatePoolWithTag(1, sizeof(Node), QV_TAG_DZ_TRACE_NODE);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate execution trace entry");
        return nullptr;
    }
    return new (block) Node{nullptr, nullptr, DzTraceEntry{}};
}

void DzExecutionTrace::Link(Node *node)
{
    node->m_Previous = m_Head.m_Previous;
    node->m_Next = &m_Head;
    m_Head.m_Previous->m_Next = node;
    m_Head.m_Previous = node;
    ++m_Count;
}

NTSTATUS DzExecutionTrace::AddEntry(const DzTraceEntry *entry)
{
    Node *node = NewNode();
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DzCopyTraceEntry(&node->m_Entry, entry);
    Link(node);
    return STATUS_SUCCESS;
}

NTSTATUS DzExecutionTrace::AddMovedEntry(DzTraceEntry *entry)
{
    Node *node = NewNode();
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DzMoveTraceEntry(&node->m_Entry, entry);
    Link(node);
    return STATUS_SUCCESS;
}

void DzExecutionTrace::Clear()
{
    while (m_Head.m_Next != &m_Head) {
        Node *node = m_Head.m_Next;
        m_Head.m_Next = node->m_Next;
        node->m_Next->m_Previous = &m_Head;
        DzDestroyTraceEntry(&node->m_Entry);
        node->~Node();
        ExFreePoolWithTag(node, QV_TAG_DZ_TRACE_NODE);
    }
    m_Count = 0;
}

const DzTraceEntry *DzExecutionTrace::At(ULONG i) const
{
    const Node *node = m_Head.m_Next;
    for (; node != &m_Head && i > 0; --i) {
        node = node->m_Next;
    }
    return node == &m_Head ? nullptr : &node->m_Entry;
}
