#pragma once
// Moving values between context collections and registers: the element
// append of a collection being built, and the per-element callbacks that
// traversals over a selector's elements call (register append, existence,
// tags, interfaces).

#include "core/collections/cc_interfaces.h"
#include "core/tag_collection.h"
#include "detect/rules/darozazozu_register.h"

// A traversal callback: a failure (or the existence answer) stops the walk.
using DzElementCallback = NTSTATUS (*)(void *context, const CC_ELEMENT *element);

// Mode asking for collections to be appended as interfaces.
inline constexpr ULONG DZ_APPEND_COLLECTIONS_AS_INTERFACES = 2;

struct DzElementAppendContext {
    ComponentContext *m_Context;
    USHORT m_Label;
    ULONG m_Mode;
    ULONG64 m_InterfaceId; // the interface collections are viewed through in mode 2
    IPopulateCollection *m_Populate;
};

struct DzTagPopulationContext {
    ITagSet *m_TagSet;
};

struct DzInterfaceRegisterContext {
    ComponentContext *m_Context;
    ULONG64 m_InterfaceId;
    Register *m_Register;
};

struct DzInterfaceCheckContext {
    ICcInterface *m_Definition;
    UCHAR *m_Result;
};

// The element at the label, keeping only its kind's bytes; a collection
// becomes a view through interfaceId when convertCollections is set.
NTSTATUS AppendElement(ComponentContext *context, USHORT label, bool convertCollections, ULONG64 interfaceId,
                       const CC_ELEMENT *element, IPopulateCollection *populate);
NTSTATUS AppendElementCallback(void *context, const CC_ELEMENT *element);  // DzElementAppendContext
NTSTATUS RegisterAppendCallback(void *context, const CC_ELEMENT *element); // Register
// STATUS_CANCELLED for the first element: at least one exists.
NTSTATUS ExistenceCallback(void *context, const CC_ELEMENT *element);
NTSTATUS TagCallback(void *context, const CC_ELEMENT *element); // DzTagPopulationContext
NTSTATUS AppendInterfaceToRegister(ComponentContext *context, IContextCollection *collection, ULONG64 interfaceId,
                                   Register *reg);
NTSTATUS InterfaceToRegisterCallback(void *context, const CC_ELEMENT *element); // DzInterfaceRegisterContext
NTSTATUS InterfaceCheckCallback(void *context, const CC_ELEMENT *element);      // DzInterfaceCheckContext
// A tag collection of a configuration's tag values (the caller owns it), and
// a tag set holding a collection's tags (the caller owns it); both sets come
// from the component's class table.
NTSTATUS CreateTagCollectionFromValues(ComponentContext *context, const TypedValueList *values,
                                       ITagCollection **collection);
NTSTATUS CreateTagSetFromCollection(ComponentContext *context, ITagCollection *collection, ITagSet **set);
NTSTATUS CreateEmptyTagSet(ComponentContext *context, ITagSet **set);
// The shared refusal of automaton resolution: the automaton is set to null.
NTSTATUS FailAutomatonResolution(const void **automaton);
