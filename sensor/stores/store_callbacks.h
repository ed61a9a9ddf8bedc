#pragma once
// The operations table shared by the storage back ends (the registry store
// and the volatile store); its value buffer comes with the record shapes.

#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"

// Handles are the back end's own node objects.
using STM_HANDLE = PVOID;

// The operations of a storage back end, revision 2.0. Every operation returns
// an NTSTATUS; optional out flags may be null.
struct StmCallbacks {
    USHORT MajorRevision;
    USHORT MinorRevision;
    NTSTATUS (*OpenStore)(const GUID *StoreId, BOOLEAN *Created, STM_HANDLE *Store);
    NTSTATUS (*CloseStore)(STM_HANDLE Store);
    NTSTATUS (*FlushStore)(STM_HANDLE Store);
    NTSTATUS (*DeleteStore)(STM_HANDLE Store);
    NTSTATUS (*CreateCollection)(STM_HANDLE Store, BOOLEAN Volatile, const GUID *CollectionId, ULONG PartitionCount,
                                 STM_HANDLE *Collection);
    NTSTATUS (*OpenCollection)(STM_HANDLE Store, BOOLEAN Volatile, const GUID *CollectionId, STM_HANDLE *Collection);
    NTSTATUS (*CloseCollection)(STM_HANDLE Collection);
    NTSTATUS (*DeleteCollection)(STM_HANDLE Collection);
    NTSTATUS (*OpenPartition)(STM_HANDLE Collection, ULONG Index, STM_HANDLE *Partition);
    NTSTATUS (*ClosePartition)(STM_HANDLE Partition);
    NTSTATUS (*CreateRecord)(STM_HANDLE Partition, PCUNICODE_STRING Name, BOOLEAN Volatile, STM_HANDLE *Record,
                             BOOLEAN *Created);
    NTSTATUS (*OpenRecord)(STM_HANDLE Partition, PCUNICODE_STRING Name, STM_HANDLE *Record);
    NTSTATUS (*CloseRecord)(STM_HANDLE Record);
    NTSTATUS (*DeleteRecord)(STM_HANDLE Record);
    NTSTATUS (*WriteValue)(STM_HANDLE Record, PCUNICODE_STRING Name, ValueBuffer *Value);
    NTSTATUS (*ReadValue)(STM_HANDLE Record, PCUNICODE_STRING Name, ValueBuffer *Value);
    NTSTATUS (*DeleteValue)(STM_HANDLE Record, PCUNICODE_STRING Name);
    NTSTATUS (*OpenEnumeration)(STM_HANDLE Node, ULONG Reserved, STM_HANDLE *Enumeration);
    NTSTATUS (*CloseEnumeration)(STM_HANDLE Enumeration);
    NTSTATUS (*EnumerateFirst)(STM_HANDLE Enumeration, STM_HANDLE *Record);
    NTSTATUS (*EnumerateNext)(STM_HANDLE Enumeration, STM_HANDLE *Node);
};
