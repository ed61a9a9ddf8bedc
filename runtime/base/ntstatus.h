#pragma once
// Every status value of the system, one name per value, in one table.
// Negative values (top bit set) are failures, the 0x8000xxxx warnings
// included. A new status is one row; the table refuses to compile when two
// names share a value.

#include "runtime/base/types.h"

#define QV_NTSTATUS(v) static_cast<NTSTATUS>(static_cast<uint32_t>(v))

inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// X(name, value), in value order within each severity. Aligned by hand: the
// formatter would rewrite the whole table for every new row.
// clang-format off
#define QV_STATUS_TABLE(X)                                                                                             \
    /* success and informational */                                                                                    \
    X(STATUS_SUCCESS, 0x00000000)                                                                                      \
    X(STATUS_ABANDONED_WAIT_0, 0x00000080)                                                                             \
    X(STATUS_ALREADY_COMPLETE, 0x000000FF) /* nothing left to do: already a member, dump ended early */                \
    X(STATUS_TIMEOUT, 0x00000102)                                                                                      \
    X(STATUS_PENDING, 0x00000103)        /* a telemetry notification is already running */                             \
    X(STATUS_MORE_ENTRIES, 0x00000105)   /* more to come (JsonParse: a number had a fraction) */                       \
    X(STATUS_PROCESS_NOT_SIGNALLED, 0x00000122) /* kill: the process was gone or its pid reused */        \
    X(STATUS_DZ_FINISHED, 0x20280005) /* a rule program ran its Finish: later configurations are not run */        \
    X(STATUS_DELETE_DRY_RUN, 0x202A0006) /* DeleteProductFiles dry run: the file would have been deleted */            \
    X(STATUS_EXTENSION_TASK_STARTED, 0x20140001) /* an extension task was started by its owner */                      \
    X(STATUS_SM_TREE_ENDED, 0x200C0002) /* identity: no other process holds the tree id */ \
    X(STATUS_OBJECT_NAME_EXISTS, 0x40000000)                                                                           \
    X(STATUS_NETLINK_TRUNCATED, 0x4000000F)     /* a netlink message was cut short */                                  \
    X(STATUS_CLOUD_REDIRECTED, 0x60020006)      /* the cloud named another endpoint; drop the connection and try it */ \
    X(STATUS_COMMS_LOG_HALF_FULL, 0x6002000E)   /* a frame was queued; its queue holds 10,000 blocks or more */        \
    X(STATUS_LFO_REDIRECTED, 0x60020031)        /* a download server redirected the request */                         \
    X(STATUS_LFO_REDIRECT_GIVEN_UP, 0x60020032) /* a download left its redirect for the origin */                      \
    X(STATUS_QUEUE_REQUEUE_FRONT, 0x60020034)   /* process routine: put the item back at the front of its class */     \
    X(STATUS_QUEUE_REQUEUE_BACK, 0x60020035)    /* process routine: put the item back at the end of its class */       \
    X(STATUS_HEAP_NODE_NOT_IN_HEAP, 0x60110015) /* timer heap: remove of a node that is not in the heap */             \
    X(STATUS_EXTENSION_TASK_ENDED, 0x60140016) /* an extension task's process ended by itself or by a signal */        \
    X(STATUS_EVENT_NOT_NEEDED, 0x60030002)      /* the configuration routes the event nowhere */                       \
    X(STATUS_EVENT_NEEDED, 0x60030003)                                                                                 \
    X(STATUS_SM_NOTHING_TO_UPDATE, 0x600C0009) /* an update-only record change found no record */ \
    X(STATUS_CORRELATOR_BELOW_MINIMUM, 0x600A000D) /* correlator action skipped: accumulator below the minimum */ \
    X(STATUS_CORRELATOR_ABOVE_MAXIMUM, 0x600A000E) /* correlator action skipped: accumulator above the maximum */ \
    X(STATUS_CORRELATOR_MASK_NOT_SET, 0x600A000F)  /* correlator action skipped: not every mask bit set */ \
    X(STATUS_CORRELATOR_MASK_SET, 0x600A0010)      /* correlator action skipped: every mask bit set */ \
    X(STATUS_IPWL_EMPTY, 0x60180019) /* IP whitelist: valid, without records */ \
    X(STATUS_DFA_PREFILTER_ALREADY_INITIALIZED, 0x601F0025) /* automaton prefilter page lists already built */         \
    X(STATUS_DFA_PREFILTER_NOT_INITIALIZED, 0x601F0026)     /* automaton prefilter page lists not built at teardown */ \
    X(STATUS_DFA_PRECONDITION_FALSE, 0x601F0027) /* prefilter precondition did not hold */                             \
    X(STATUS_DFA_INTERPOLATION_ALREADY_INITIALIZED, 0x601F002F) /* automaton interpolation pages already built */      \
    X(STATUS_DFA_INTERPOLATION_NOT_INITIALIZED, 0x601F0030) /* automaton interpolation pages not built at teardown */  \
    /* warnings */                                                                                                     \
    X(STATUS_BUFFER_OVERFLOW, 0x80000005)                                                                              \
    X(STATUS_PARTIAL_COPY, 0x8000000D) /* a check ended before its program did */                                      \
    X(STATUS_NO_MORE_FILES, 0x8000001A)                                                                                \
    X(STATUS_NO_DATA_DETECTED, 0x80000022)                                                                             \
    X(STATUS_EXTENSION_NOTHING_TO_DO, 0x80000032) /* an extension task's restart check found nothing to do */          \
    X(STATUS_KERNEL_MODE_RESTRICTED, 0xA00400D6) /* the module archive restricts kernel mode on this release */        \
    /* errors */                                                                                                       \
    X(STATUS_UNSUCCESSFUL, 0xC0000001)                                                                                 \
    X(STATUS_NOT_IMPLEMENTED, 0xC0000002)                                                                              \
    X(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004)                                                                         \
    X(STATUS_ACCESS_VIOLATION, 0xC0000005)                                                                             \
    X(STATUS_INVALID_HANDLE, 0xC0000008)                                                                               \
    X(STATUS_INVALID_PARAMETER, 0xC000000D)                                                                            \
    X(STATUS_NO_SUCH_FILE, 0xC000000F) /* procfs: the link or file is gone */                                          \
    X(STATUS_END_OF_FILE, 0xC0000011)                                                                                  \
    X(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016) /* BTF nested deeper than a description allows */                   \
    X(STATUS_NO_MEMORY, 0xC0000017)                                                                                    \
    X(STATUS_ILLEGAL_INSTRUCTION, 0xC000001D)                                                                          \
    X(STATUS_CONFLICTING_ADDRESSES, 0xC0000018)                                                                        \
    X(STATUS_ALREADY_COMMITTED, 0xC0000021)                                                                            \
    X(STATUS_PORT_DISCONNECTED, 0xC0000037) /* the kernel port was closed at the other end */                          \
    X(STATUS_ACCESS_DENIED, 0xC0000022)                                                                                \
    X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)                                                                             \
    X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024)                                                                         \
    X(STATUS_INVALID_PARAMETER_MIX, 0xC0000030) /* a connection-state event before ConfigurationLoaded */              \
    X(STATUS_OBJECT_NAME_INVALID, 0xC0000033) /* a D-Bus object path that breaks the path rule */                      \
    X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)                                                                        \
    X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035)                                                                        \
    X(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A)                                                                        \
    X(STATUS_OBJECT_PATH_SYNTAX_BAD, 0xC000003B) /* a cloud-given path that is absolute or holds ".." */               \
    X(STATUS_DATA_LOST, 0xC000003D)              /* a queued configuration switch replaced before it was loaded */     \
    X(STATUS_DATA_ERROR, 0xC000003E)                                                                                   \
    X(STATUS_CRC_ERROR, 0xC000003F)              /* the prediction library found corrupt data */                       \
    X(STATUS_SECTION_NOT_EXTENDED, 0xC0000040) /* an automaton with more states than its table holds */                \
    X(STATUS_QUOTA_EXCEEDED, 0xC0000044) /* a parsed D-Bus message would outgrow its memory bound */                   \
    X(STATUS_LOCK_NOT_GRANTED, 0xC0000055)                                                                             \
    X(STATUS_DELETE_PENDING, 0xC0000056) /* a storage collection whose deletion is committed refuses new work */       \
    X(STATUS_UNKNOWN_REVISION, 0xC0000058) /* a record of an unknown kind */                                           \
    X(STATUS_REVISION_MISMATCH, 0xC0000059)                                                                            \
    X(STATUS_PRIVILEGE_NOT_HELD, 0xC0000061)                                                                           \
    X(STATUS_INVALID_IMAGE_FORMAT, 0xC000007B) /* a PE header that cannot be an image */                               \
    X(STATUS_JSON_ARRAY_LIMIT, 0xC000008C) /* an array held more values than the search's array limit */               \
    X(STATUS_INTEGER_OVERFLOW, 0xC0000095)                                                                             \
    X(STATUS_FILE_INVALID, 0xC0000098)                                                                                 \
    X(STATUS_RESOURCE_DATA_NOT_FOUND, 0xC0000089) /* no line of the expected form in a kernel table */                 \
    X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)                                                                       \
    X(STATUS_MEMORY_NOT_ALLOCATED, 0xC00000A0) /* a D-Bus variant without a value to write */                          \
    X(STATUS_DEVICE_NOT_READY, 0xC00000A3) /* e.g. the uprobe manager is not active or its cache not set up */         \
    X(STATUS_INSTANCE_NOT_AVAILABLE, 0xC00000AB) /* a pipe not created; content not parsed */                          \
    X(STATUS_IO_TIMEOUT, 0xC00000B5)                                                                                   \
    X(STATUS_FILE_IS_A_DIRECTORY, 0xC00000BA)                                                                          \
    X(STATUS_NOT_SUPPORTED, 0xC00000BB) /* also: a runtime service is not installed */                                 \
    X(STATUS_NETWORK_BUSY, 0xC00000BF)                                                                                 \
    X(STATUS_NETWORK_ACCESS_DENIED, 0xC00000CA)                                                                        \
    X(STATUS_INTERNAL_ERROR, 0xC00000E5)                                                                               \
    X(STATUS_INVALID_USER_BUFFER, 0xC00000E8) /* a chunk size line that is not plain hexadecimal */                    \
    X(STATUS_UNEXPECTED_IO_ERROR, 0xC00000E9)                                                                          \
    X(STATUS_INVALID_PARAMETER_1, 0xC00000EF)                                                                          \
    X(STATUS_INVALID_PARAMETER_2, 0xC00000F0)                                                                          \
    X(STATUS_INVALID_PARAMETER_3, 0xC00000F1)                                                                          \
    X(STATUS_INVALID_PARAMETER_4, 0xC00000F2)                                                                          \
    X(STATUS_INVALID_PARAMETER_5, 0xC00000F3)                                                                          \
    X(STATUS_INVALID_PARAMETER_6, 0xC00000F4)                                                                          \
    X(STATUS_INVALID_PARAMETER_7, 0xC00000F5)                                                                          \
    X(STATUS_INVALID_PARAMETER_10, 0xC00000F8)                                                                         \
    X(STATUS_INVALID_PARAMETER_11, 0xC00000F9)                                                                         \
    X(STATUS_INVALID_PARAMETER_12, 0xC00000FA)                                                                         \
    X(STATUS_NO_SUCH_PACKAGE, 0xC00000FE)                                                                                \
    X(STATUS_XZ_FILE_CORRUPT, 0xC0000102) /* decoding failures of xz content */                                        \
    X(STATUS_NOT_A_DIRECTORY, 0xC0000103)                                                                              \
    X(STATUS_NAME_TOO_LONG, 0xC0000106)                                                                                \
    X(STATUS_FILES_OPEN, 0xC0000107)        /* procfs: a process's cgroup file cannot be opened */                     \
    X(STATUS_CONNECTION_IN_USE, 0xC0000108) /* connect on a socket that is already connected */                        \
    X(STATUS_TOO_MANY_OPENED_FILES, 0xC000011F)                                                                        \
    X(STATUS_CANCELLED, 0xC0000120) /* stop event signalled; queue items discarded at destruction */                   \
    X(STATUS_TOO_MANY_THREADS, 0xC0000129) /* a D-Bus signal throttled: too many signal jobs pending */              \
    X(STATUS_NETLINK_NO_BUFFERS, 0xC0000134)                                                                           \
    X(STATUS_REMOTE_DISCONNECT, 0xC000013C) /* the peer closed the connection */                                   \
    X(STATUS_LOCAL_ADDRESS_UNAVAILABLE, 0xC0000141) /* getsockname of a socket failed */                               \
    X(STATUS_UNHANDLED_EXCEPTION, 0xC0000144)                                                                          \
    X(STATUS_APP_INIT_FAILURE, 0xC0000145)          /* a component that failed to initialise answers a request */      \
    X(STATUS_INVALID_MEMBER, 0xC000017B) /* a D-Bus struct or dict entry with a missing member */                      \
    X(STATUS_KEY_DELETED, 0xC000017C)                                                                                  \
    X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)                                                                         \
    X(STATUS_TOO_LATE, 0xC0000189) /* controller deactivated; release of the handle under way */                       \
    X(STATUS_INVALID_BUFFER_SIZE, 0xC0000206)                                                                          \
    X(STATUS_ADDRESS_ALREADY_EXISTS, 0xC000020A)                                                                       \
    X(STATUS_CONNECTION_DISCONNECTED, 0xC000020C)                                                                      \
    X(STATUS_NOT_FOUND, 0xC0000225)                                                                                    \
    X(STATUS_FAIL_CHECK, 0xC0000229) /* a registry file item that cannot be parsed; a second load */                   \
    X(STATUS_CONNECTION_REFUSED, 0xC0000236)                                                                           \
    X(STATUS_ADDRESS_ALREADY_ASSOCIATED, 0xC0000238)                                                                   \
    X(STATUS_ADDRESS_NOT_ASSOCIATED, 0xC0000239)                                                                       \
    X(STATUS_CONNECTION_INVALID, 0xC000023A)                                                                           \
    X(STATUS_NETWORK_UNREACHABLE, 0xC000023C)                                                                          \
    X(STATUS_HOST_UNREACHABLE, 0xC000023D)                                                                             \
    X(STATUS_PROTOCOL_UNREACHABLE, 0xC000023E)                                                                         \
    X(STATUS_PORT_UNREACHABLE, 0xC000023F)                                                                             \
    X(STATUS_REQUEST_ABORTED, 0xC0000240)                                                                              \
    X(STATUS_UNSUPPORTED_COMPRESSION, 0xC000025F)                                                                      \
    X(STATUS_INVALID_ADDRESS, 0xC0000283)         /* a null or empty string handed to a checked capture */             \
    X(STATUS_REINITIALIZATION_NEEDED, 0xC0000287) /* a context-collection traversal read before its start */           \
    X(STATUS_NETLINK_RETRY, 0xC000022D)                                                                                \
    X(STATUS_HASH_TABLE_NEEDS_GROWTH, 0xC000022F)                                                                      \
    X(STATUS_DRIVER_UNABLE_TO_LOAD, 0xC000026C) /* a kernel module could not be inserted */                            \
    X(STATUS_NAMESPACE_NOT_FOUND, 0xC0000272) /* a namespace file could not be opened, not for access */               \
    X(STATUS_NOINTERFACE, 0xC00002B9)                                                                                  \
    X(STATUS_NETLINK_NO_ADDRESS, 0xC00002F1)                                                                           \
    X(STATUS_SHUTDOWN_IN_PROGRESS, 0xC00002FE)                                                                         \
    X(STATUS_DRIVER_BLOCKED, 0xC000036C)     /* a back end the host blocks or cannot use */                            \
    X(STATUS_DRIVER_FAILED_PRIOR_UNLOAD, 0xC000038E) /* a kernel module could not be removed */                        \
    X(STATUS_INVALID_IMAGE_HASH, 0xC0000428) /* a program's digest could not be taken or differs */                    \
    X(STATUS_FILE_NOT_AVAILABLE, 0xC0000467) /* procfs: the file behind a link cannot be examined */                   \
    X(STATUS_PATH_NOT_EXPANDED, 0xC00004B4)  /* DeleteFileCanonical could not expand the path */                       \
    X(STATUS_INDEX_OUT_OF_BOUNDS, 0xC00004D1)                                                                          \
    X(STATUS_INVALID_TASK_STATE, 0xC0000429) /* the scanner is not running or a scan is in progress */                 \
    X(STATUS_STRING_TOO_LONG, 0xC000042B) /* a text too long for a counted UTF-16 string */                              \
    X(STATUS_PROCESS_OBJECT_EXISTS, 0xC0000510)                                                                        \
    X(STATUS_INVALID_FRAME_LENGTH, 0xC0000702) /* a cloud frame header naming no payload */                            \
    X(STATUS_METADATA_REQUEST_REFUSED, 0xC000071A) /* a metadata service did not answer 200 */                         \
    X(STATUS_FILE_NOT_EXPECTED_TYPE, 0xC0000903)                                                                       \
    X(STATUS_FILE_TOO_LARGE, 0xC0000904)     /* ENOSPC from a cgroup file */                                           \
    X(STATUS_INVALID_LOCAL_PORT, 0xC000090B) /* the text does not start with a port of 1..65535 */                     \
    X(STATUS_INVALID_SIGNATURE, 0xC000A000) /* a malformed D-Bus type signature */                                     \
    X(STATUS_LOCK_NOT_INITIALIZED, 0xC000A003)                                                                         \
    X(STATUS_LFO_BAD_MESSAGE, 0xC000A013) /* a download server message of an unknown kind or bad size */               \
    X(STATUS_HASH_NOT_SUPPORTED, 0xC000A100) /* no accepted hash to check content against */                           \
    X(STATUS_PREDICTION_MODEL_FAILURE, 0xC0150026) /* the prediction library's status 11 */                           \
    X(STATUS_INVALID_TRANSACTION, 0xC0190002) /* a stored host migration state out of range */                      \
    X(STATUS_LOG_FULL, 0xC01A001D)                                                                                     \
    X(STATUS_LFO_PREEMPTED, 0xC0510001)                  /* a preemptible download gave way to a more urgent one */    \
    X(STATUS_CONTAINER_RUNTIME_NOT_REPORTED, 0xC0510002) /* a container of a runtime that is not reported */           \
    /* product errors */                                                                                               \
    X(STATUS_BAD_CONFIGURATION, 0xE0000002)    /* a configuration blob or record failed validation */                  \
    X(STATUS_VERSION_MISMATCH, 0xE0000003)     /* a record or serialized form of another version */                    \
    X(STATUS_FIELD_DATA_NOT_FOUND, 0xE0000008) /* no field data or collection entry for a field */                     \
    X(STATUS_BAD_FIELD_TYPE, 0xE0000009)       /* a field type without a storage size */                               \
    X(STATUS_EVENT_INDEX_OUT_OF_RANGE, 0xE000000F)                                                                     \
    X(STATUS_UNKNOWN_FIELD, 0xE0000010)       /* no manifest entry for the field id */                                 \
    X(STATUS_EXTENSION_TASK_FAULT, 0xE0000027) /* the sensor ended an extension task for a fault */                    \
    X(STATUS_MANIFEST_INVALID, 0xE000001E)    /* a manifest of the wrong size, format or magic */                      \
    X(STATUS_RECORD_DATA_CORRUPT, 0xE0010001) /* a stored record or a query answer is not of the expected shape */     \
    X(STATUS_SM_ATTRIBUTE_ABSENT, 0xE0010004) /* a decrement of an attribute the record does not hold */ \
    X(STATUS_ATTRIBUTE_LENGTH_UNEXPECTED, 0xE001001F) /* a query answer's attribute of an unexpected length */         \
    X(STATUS_LFO_SERVER_FAILURE, 0xE0020006)          /* a download server answered with a failure message */          \
    X(STATUS_DIGEST_MISMATCH, 0xE0020007)                                                                              \
    X(STATUS_CERTIFICATE_NOT_PINNED, 0xE0020015) /* no pinned certificate of the active endpoint matches */            \
    X(STATUS_PROXY_RESPONSE_MALFORMED, 0xE0020019)                                                                     \
    X(STATUS_PROXY_REFUSED, 0xE002001A)               /* the proxy answered CONNECT with a status other than 200 */    \
    X(STATUS_CLOUD_DECOMMISSIONED, 0xE002001B)        /* a redirect to CloudId 0: the customer is decommissioned */    \
    X(STATUS_LFO_DOWNLOAD_PROHIBITED, 0xE0020037)     /* downloads of that kind disabled on this host (DCU) */         \
    X(STATUS_REDIRECTED_TO_KNOWN_CLOUD, 0xE002003D)   /* a redirect named the endpoint already known; retry it */      \
    X(STATUS_EVENT_BUS_NOT_ACTIVE, 0xE003000D)        /* no event bus is active, or no configuration manager yet */    \
    X(STATUS_FIELD_ALREADY_SET, 0xE003000E)           /* an event field is set at most once */                         \
    X(STATUS_HARDWARE_PROPERTY_NOT_FOUND, 0xE0040012) /* no hardware property of that id */                            \
    X(STATUS_TUPLE_DIMENSION_EMPTY, 0xE005001C)   /* an empty dimension of a tuple that keys no table */ \
    X(STATUS_CORRELATOR_NO_INSTANCE, 0xE005001D)  /* no live correlator instance was addressed */ \
    X(STATUS_BPF_NOT_USABLE, 0xE00400AC)       /* a program kind not attachable alone; a host where eBPF is blocked */ \
    X(STATUS_BPF_LOAD_FAILED, 0xE00400AD)      /* the event source could not load or register its programs */          \
    X(STATUS_KMOD_BPF_SELECTED, 0xE00400C2) /* the eBPF back end is configured: no modules */                          \
    X(STATUS_PB_BAD_WIRE_TYPE, 0xE008000C)     /* a protobuf wire type that is not 0, 1, 2 or 5 */                     \
    X(STATUS_PB_BAD_FIELD_SIZE, 0xE0080016)    /* a scalar field of a size other than 1, 2, 4 or 8 */                  \
    X(STATUS_PB_MALFORMED, 0xE0080017)         /* malformed varint or protobuf field; missing mandatory field */       \
    X(STATUS_SM_VALUE_ABSENT, 0xE00B0025) /* a query's one value is empty */ \
    X(STATUS_SM_FIELD_ABSENT, 0xE0100031) /* a query value's event field is absent */ \
    X(STATUS_CRITICAL_PROCESS, 0xE00E0028)     /* kill: pid 1, the sensor's own tree or a kernel thread */    \
    X(STATUS_REPORT_SMBIOS_ENTRY_POINT, 0xE0120009) /* error report: an SMBIOS entry point failed its checks */        \
    X(STATUS_REPORT_FIELD_MISSING, 0xE012003B) /* error report: completed without a field */                           \
    X(STATUS_REPORT_FIELD_UNDECLARED, 0xE012003C)  /* error report: field not declared */                              \
    X(STATUS_REPORT_CHANNEL_VALIDATION, 0xE0120046) /* error report: a channel file failed its checks */           \
    X(STATUS_REPORT_NETWORK_SCAN, 0xE012004B) /* error report: the network scanner manager */                          \
    X(STATUS_REPORT_CERTIFICATE_CHECK, 0xE0120051) /* error report: a server certificate was not accepted */           \
    X(STATUS_REPORT_CONTENT_SIZE, 0xE0120056) /* error report: a channel file too small to hold its header */          \
    X(STATUS_REPORT_ACTOR_INIT_FAILED, 0xE0120064) /* error report: an actor could not initialise */                   \
    X(STATUS_CONTENT_HASH_MISMATCH, 0xE01300BA) /* scanner content whose metadata hash the request does not accept */  \
    X(STATUS_HEAP_NODE_IN_HEAP, 0xE0110041)        /* timer heap: insert of a node that is already in the heap */      \
    X(STATUS_EXTENSION_TASK_STOPPED, 0xE014003E) /* an extension task stopped by its owner or disabled */              \
    X(STATUS_IPWL_CONTENT_TOO_SMALL, 0xE0180052) /* IP whitelist: fewer bytes than its header */ \
    X(STATUS_IPWL_RECORDS_IN_HEADER_ONLY, 0xE0180053) /* IP whitelist: records counted in a header-only file */ \
    X(STATUS_IPWL_TOO_MANY_RECORDS, 0xE0180054) /* IP whitelist: more than 4096 records */ \
    X(STATUS_IPWL_CONTENT_TOO_LARGE, 0xE0180055) /* IP whitelist: more bytes than its records can fill */ \
    X(STATUS_IPWL_BAD_RECORD_TYPE, 0xE0180056) /* IP whitelist: a record neither IPv4 nor IPv6 */ \
    X(STATUS_IPWL_BAD_RECORD_SIZE, 0xE0180057) /* IP whitelist: a record's size field wrong for its type */ \
    X(STATUS_IPWL_BAD_IPV4_PREFIX, 0xE0180058) /* IP whitelist: an IPv4 prefix outside 1-32 */ \
    X(STATUS_IPWL_BAD_IPV6_PREFIX, 0xE0180059) /* IP whitelist: an IPv6 prefix outside 1-128 */ \
    X(STATUS_IPWL_RECORD_TRUNCATED, 0xE018005A) /* IP whitelist: a record cut off by the end */ \
    X(STATUS_IPWL_TRAILING_BYTES, 0xE018005B) /* IP whitelist: bytes after the last record */ \
    X(STATUS_CC_FORMAT_NOT_FOUND, 0xE01A005C)      /* no context-collection format with that id */                     \
    X(STATUS_CC_INVALID_LABEL_INDEX, 0xE01A005D)   /* label index at or beyond the label count */                      \
    X(STATUS_CC_LABEL_NOT_POPULATED, 0xE01A005E) /* a required label is empty; a second element for a single label */  \
    X(STATUS_CC_ELEMENT_NOT_FOUND, 0xE01A005F)   /* no element at that position; no label with that field id */        \
    X(STATUS_CC_INTERFACE_NOT_FOUND, 0xE01A00C6) /* no context-collection interface with that id */                    \
    X(STATUS_CC_INVALID_LABEL_TYPE, 0xE01A00C7)  /* the label is of the wrong kind for the operation */                \
    X(STATUS_CC_ELEMENT_TYPE_MISMATCH, 0xE01A00C8)   /* element kind does not match the label */                       \
    X(STATUS_CC_INTERFACE_NOT_FULFILLED, 0xE01A00C9) /* the format has no fulfilment for the interface */              \
    X(STATUS_CC_NOT_EVENT_FORMAT, 0xE01A00D5)        /* a field-id operation on a collection of a non-event format */  \
    X(STATUS_CC_INVALID_WIN_TYPE, 0xE01A00E9)        /* a serialized label of an unknown win type */                   \
    X(STATUS_DFA_BLOB_TOO_LARGE, 0xE01F007B)         /* a blob size above 0x500000 */                                  \
    X(STATUS_DFA_MULTI_NOT_ALLOWED, 0xE01F007C)      /* a version 6 or 7 blob with the multi flag */                   \
    X(STATUS_DFA_GATE_NOT_ALLOWED, 0xE01F007D)       /* a version 6 or 7 blob with the gate-group flag */              \
    X(STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_ZERO, 0xE01F007E)  /* two-descriptor prefilter: first offset 0 */          \
    X(STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_ZERO, 0xE01F007F) /* two-descriptor prefilter: second offset 0 */         \
    X(STATUS_DFA_PREFILTER_DESCRIPTOR_ZERO, 0xE01F0080)        /* one-descriptor prefilter: offset 0 */                \
    X(STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_OOB, 0xE01F0081)   /* first descriptor runs past the blob */               \
    X(STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_OOB, 0xE01F0082)  /* second descriptor runs past the blob */              \
    X(STATUS_DFA_PREFILTER_DESCRIPTORS_UNORDERED, 0xE01F0083)  /* second descriptor before the first */                \
    X(STATUS_DFA_PREFILTER_DESCRIPTORS_EQUAL, 0xE01F0084)      /* both descriptor offsets equal */                     \
    X(STATUS_DFA_PREFILTER_DESCRIPTOR_OOB, 0xE01F0085) /* one-descriptor prefilter: descriptor runs past the blob */   \
    X(STATUS_DFA_PREFILTER_FIELD_COUNT, 0xE01F0089) /* input string count or stage string index wrong */               \
    X(STATUS_DFA_INVALID_INPUT, 0xE01F008A)                                                                            \
    X(STATUS_DFA_PREFILTER_DEQUE_CAPACITY, 0xE01F008B) /* prefilter deque capacity overflows */                        \
    X(STATUS_DFA_PREFILTER_BAD_ITEM, 0xE01F008C) /* prefilter deque item of code 3 */                                  \
    X(STATUS_DFA_PREFILTER_INVALID, 0xE01F008D) /* prefilter descriptor, stage or record inconsistent */               \
    X(STATUS_DFA_PREFILTER_TABLE_UNEXPECTED, 0xE01F008F) /* table offset with a count of 0 */                          \
    X(STATUS_DFA_PREFILTER_TABLE_MISSING, 0xE01F0090)    /* table count with an offset of 0 */                         \
    X(STATUS_DFA_PREFILTER_TABLE_OOB, 0xE01F0091)        /* table starts at or beyond the blob end */                  \
    X(STATUS_DFA_PREFILTER_TABLE_OVERRUN, 0xE01F0092)    /* table runs past the blob end */                            \
    X(STATUS_DFA_PREFILTER_PRIORITY_TOO_LARGE, 0xE01F0093) /* priority report index of 2^32 or more */                 \
    X(STATUS_DFA_PREFILTER_PRIORITY_OOB, 0xE01F0094) /* priority report index beyond the table */                      \
    X(STATUS_DFA_PREFILTER_BAD_WIDTH, 0xE01F0096) /* prefilter bit width, stage kind or input type unknown */          \
    X(STATUS_DFA_PREFILTER_NO_DESCRIPTOR, 0xE01F0097) /* two-descriptor prefilter given binary input */                \
    X(STATUS_DFA_PREFILTER_NO_DEQUE, 0xE01F0098) /* push item in a prefilter without a deque */                        \
    X(STATUS_DFA_PREFILTER_LITERAL_OOB, 0xE01F0099) /* literal-confirm offset outside the bytecode */                  \
    X(STATUS_DFA_PREFILTER_ITEM_OOB, 0xE01F009A) /* deque item outside the bytecode */                                 \
    X(STATUS_DFA_PREFILTER_STAGE_OOB, 0xE01F009B) /* stage or state offset outside the bytecode */                     \
    X(STATUS_DFA_PREFILTER_PCA_OOB, 0xE01F009C) /* PCA offset outside the bytecode */                                  \
    X(STATUS_DFA_BLOB_SIZE_EXCEEDED, 0xE01F009D) /* BlobSize above the size; embedded offset too large */              \
    X(STATUS_DFA_PREFILTER_STRING_INDEX, 0xE01F009E) /* prefilter stage string index above 254 */                      \
    X(STATUS_DFA_PREFILTER_DEQUE_FULL, 0xE01F009F) /* prefilter deque push into a full ring */                         \
    X(STATUS_DFA_UNKNOWN_VERSION, 0xE01F00A2)            /* header size of a version outside 2 to 7 */                 \
    X(STATUS_DFA_PREFILTER_ITEMS_REVERSED, 0xE01F00A3) /* prefilter item run ends before it starts */                  \
    X(STATUS_DFA_PREFILTER_BUCKET_OOB, 0xE01F00A4) /* bucket row outside the bytecode */                               \
    X(STATUS_DFA_OPERAND_OUT_OF_RANGE, 0xE01F00A5) /* instruction operand names an undeclared index */                 \
    X(STATUS_DFA_INTERPOLATION_VERSION, 0xE01F00C3)                                                                    \
    X(STATUS_DFA_TOO_FEW_INTERPOLANTS, 0xE01F00C4)                                                                     \
    X(STATUS_HOST_MIGRATION_CONTAINED, 0xE02300AF)  /* host migration refused while the network is contained */  \
    X(STATUS_HOST_MIGRATION_SAME_CID, 0xE02300B0)   /* host migration to the current customer id */                \
    X(STATUS_HOST_MIGRATION_NOT_APPLIED, 0xE02300B1) /* a stored migration without a usable result */            \
    X(STATUS_HOST_MIGRATION_RECORD_INCOMPLETE, 0xE02300B2) /* a stored migration key missing or malformed */     \
    X(STATUS_CGROUP_FILE_NOT_FOUND, 0xE02700CB) /* ENOENT from a cgroup file or directory */                           \
    X(STATUS_COUNTER_ARRAY_FULL, 0xE01D007A)                                                                           \
    X(STATUS_COPY_WRITE_FAILED, 0xFFFFFFFF) /* QvCopyFileData: writing the destination failed */
// clang-format on

#define QV_STATUS_DEFINE(name, value) inline constexpr NTSTATUS name = QV_NTSTATUS(value);
QV_STATUS_TABLE(QV_STATUS_DEFINE)
#undef QV_STATUS_DEFINE

// 0x80000032 also tells that a telemetry report holds its cutoff size.
inline constexpr NTSTATUS STATUS_TELEMETRY_CUTOFF_REACHED = STATUS_EXTENSION_NOTHING_TO_DO;

// One row of the table, for code that lists or checks it.
struct QV_STATUS_NAME {
    const char *Name;
    NTSTATUS Value;
};

#define QV_STATUS_ROW(name, value) QV_STATUS_NAME{#name, QV_NTSTATUS(value)},
inline constexpr QV_STATUS_NAME kQvStatusNames[] = {QV_STATUS_TABLE(QV_STATUS_ROW)};
#undef QV_STATUS_ROW

// True when no two rows of the table share a value.
constexpr bool QvStatusValuesAreUnique()
{
    constexpr size_t count = sizeof(kQvStatusNames) / sizeof(kQvStatusNames[0]);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j) {
            if (kQvStatusNames[i].Value == kQvStatusNames[j].Value) {
                return false;
            }
        }
    }
    return true;
}
static_assert(QvStatusValuesAreUnique(), "two status names share one value");
