#pragma once
// The one intrusive doubly linked list of the system. A record carries a
// LIST_ENTRY; a list head is an entry of its own whose Flink is the first and
// Blink the last element (the head itself when the list is empty). Nothing is
// allocated and nothing is locked: the owner of the list serialises access.

#include <cstddef>

#include "runtime/base/types.h"

struct LIST_ENTRY {
    LIST_ENTRY *Flink;
    LIST_ENTRY *Blink;
};
using PLIST_ENTRY = LIST_ENTRY *;
static_assert(sizeof(LIST_ENTRY) == 2 * sizeof(void *));

// The record of type Type whose member Field is at Address.
#define CONTAINING_RECORD(Address, Type, Field)                                                                     \
    (reinterpret_cast<Type *>(reinterpret_cast<char *>(Address) - offsetof(Type, Field)))

inline void InitializeListHead(LIST_ENTRY *Head)
{
    Head->Flink = Head;
    Head->Blink = Head;
}

inline bool IsListEmpty(const LIST_ENTRY *Head) { return Head->Flink == Head; }

inline void InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry)
{
    LIST_ENTRY *last = Head->Blink;
    Entry->Flink = Head;
    Entry->Blink = last;
    last->Flink = Entry;
    Head->Blink = Entry;
}

inline void InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry)
{
    LIST_ENTRY *first = Head->Flink;
    Entry->Flink = first;
    Entry->Blink = Head;
    first->Blink = Entry;
    Head->Flink = Entry;
}

// Links Entry directly after Position (which may be a head or an element).
inline void InsertAfterList(LIST_ENTRY *Position, LIST_ENTRY *Entry) { InsertHeadList(Position, Entry); }
// Links Entry directly before Position.
inline void InsertBeforeList(LIST_ENTRY *Position, LIST_ENTRY *Entry) { InsertTailList(Position, Entry); }

// Unlinks the entry and leaves it pointing at itself, so that unlinking it
// again, or asking whether it is linked, is harmless. True when the list it
// left is now empty.
inline bool RemoveEntryList(LIST_ENTRY *Entry)
{
    LIST_ENTRY *next = Entry->Flink;
    LIST_ENTRY *previous = Entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    Entry->Flink = Entry;
    Entry->Blink = Entry;
    return next == previous;
}

// Unlinks and returns the first element, or null when the list is empty.
inline LIST_ENTRY *RemoveHeadList(LIST_ENTRY *Head)
{
    if (IsListEmpty(Head)) {
        return nullptr;
    }
    LIST_ENTRY *entry = Head->Flink;
    RemoveEntryList(entry);
    return entry;
}

// Unlinks and returns the last element, or null when the list is empty.
inline LIST_ENTRY *RemoveTailList(LIST_ENTRY *Head)
{
    if (IsListEmpty(Head)) {
        return nullptr;
    }
    LIST_ENTRY *entry = Head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// Moves every element of Source to the end of Head; Source is left empty.
inline void AppendTailList(LIST_ENTRY *Head, LIST_ENTRY *Source)
{
    if (IsListEmpty(Source)) {
        return;
    }
    LIST_ENTRY *first = Source->Flink;
    LIST_ENTRY *last = Source->Blink;
    LIST_ENTRY *tail = Head->Blink;
    tail->Flink = first;
    first->Blink = tail;
    last->Flink = Head;
    Head->Blink = last;
    InitializeListHead(Source);
}
