#pragma once
// The format factory of a component context (class 0x448) with its formats
// (CcFormat) and interfaces (CcInterface). Every context has at most one
// factory; the process-wide factory list finds it. Definitions last while
// somebody holds the factory.

#include "core/collections/cc_interfaces.h"

// Steps of the core start and teardown chains ("Context Collections"): make
// the process-wide factory list usable, and retire it. Neither can fail; the
// list holds no reference on its factories.
void InitializeContextCollections();
void UninitializeContextCollections();

// The class-table factory of class 0x448: the context's factory (its IObject,
// one reference), created on first use. Two threads asking at once for the
// same context get the same factory.
NTSTATUS CreateContextCollectionFormatFactory(ComponentContext *context, IObject **object);

// A format from its definition record (copied); the out value holds the only
// reference. STATUS_BAD_CONFIGURATION for id 0 or no labels.
NTSTATUS CcFormatCreateInstance(const CcFormatConfig *config, IContextCollectionFormat **format);
// An interface from its definition record (copied), without fulfilments.
// STATUS_CC_INTERFACE_NOT_FOUND for id 0, STATUS_CC_INVALID_LABEL_TYPE for a
// label of kind 1.
NTSTATUS CcInterfaceCreateInstance(const CcInterfaceConfig *config, ICcInterface **iface);
