#pragma once
// The bounding configuration: the packed record as configurations and
// channel files carry it, and its checked copy that the engine evaluates.
// A record from a channel file is read only inside [start, end); every count
// and size is checked as integers before anything behind it is read.

#include <atomic>

#include "detect/bounding/bounding.h"

class ITagCollection;

// Pool tag indexes of the copies.
enum : ULONG {
    QV_TAG_BM_EVENT_SELECTOR = 206,
    QV_TAG_BM_SELECTOR_REFS = 207,
    QV_TAG_BM_SELECTORS = 208,
    QV_TAG_BM_METHODS = 209,
    QV_TAG_BM_ARGS = 210,
    QV_TAG_BM_OPERATOR = 211,
    QV_TAG_BM_DFA = 212,
    QV_TAG_BM_DFA_DATA = 213,
    QV_TAG_BM_USHORTS = 214,
    QV_TAG_BM_USHORTS_DATA = 215,
    QV_TAG_BM_ULONGS = 216,
    QV_TAG_BM_ULONGS_DATA = 217,
    QV_TAG_BM_ULONGLONGS = 218,
    QV_TAG_BM_ULONGLONGS_DATA = 219,
    QV_TAG_BM_ARGS_LIST = 220,
    QV_TAG_BM_RESULT = 221,
    QV_TAG_BM_STACK = 224,
    QV_TAG_BM_SM_PARAMETERS = 227,
    QV_TAG_BM_CONFIG = 228,
    QV_TAG_BM_ENGINE = 229,
    QV_TAG_BM_SELECTOR_TABLE = 230,
    QV_TAG_BM_STACK_HEAP = 234,
    QV_TAG_BM_CC_SELECTOR = 235,
    QV_TAG_BM_CC_ELEMENTS = 236,
    QV_TAG_BM_CC_LABEL_SELECTION = 238,
    QV_TAG_BM_CC_LABEL_ELEMENTS = 239,
    QV_TAG_BM_CC_PATH_FLAGS = 240,
};

// A record refused as a whole (bad version, range, id list, event id), and
// an evaluation that met a selector table other than the one it started on.
inline constexpr NTSTATUS STATUS_BM_CONFIG_INVALID = STATUS_VERSION_MISMATCH;
inline constexpr NTSTATUS STATUS_BM_SELECTOR_TABLE_CHANGED = static_cast<NTSTATUS>(0xC000090Bu);

// Sizes of the packed records.
inline constexpr ULONG BM_CONFIG_SIZE = 44;
inline constexpr ULONG BM_SELECTOR_SIZE = 42;
inline constexpr ULONG BM_METHOD_SIZE = 29;
inline constexpr ULONG BM_OPERATOR_SIZE = 15;
inline constexpr ULONG BMC_TYPED_ARG_SIZE = 13;

// Argument kinds.
enum : UCHAR {
    BM_ARG_OPERATOR = 0,
    BM_ARG_EVENT_FIELD = 1,
    BM_ARG_IMMEDIATE = 2,
    BM_ARG_DFA = 3,
    BM_ARG_USHORTS = 4,
    BM_ARG_ULONGS = 5,
    BM_ARG_ULONGLONGS = 6,
    BM_ARG_LIST = 7,
    BM_ARG_ID_LIST_INDEX = 8,
    BM_ARG_CONSTANT64 = 9,
    BM_ARG_TAG_LIST = 10,
    BM_ARG_HOST_TAGS = 11,
    BM_ARG_BOUNDING_STATE = 12,
    BM_ARG_CC_SELECTOR = 13,
    BM_ARG_CC_LABEL_SELECTION = 14,
    BM_ARG_TYPE_COUNT = 15,
};

// Nested operators and lists a record may reach, and the arguments one
// record may copy in all: a channel file whose references loop or share
// subtrees is refused instead of copied without end.
inline constexpr ULONG BM_MAX_NESTING = 64;
// The deepest evaluation stack a record may ask for (frames).
inline constexpr ULONG BM_MAX_STACK_DEPTH = 4096;
inline constexpr ULONG BM_MAX_COPIED_ARGS = 1u << 20;

struct BmOperator;

// A copied argument. Value and Second by kind: OperatorArg a BmOperator*,
// a string immediate Length | MaximumLength << 16 and the buffer, DfaArg a
// BmBlob*, lists a BmList*, OpArgsList a BmArgList*, TagList an
// ITagCollection*, context-collection kinds a BmCcSelector*.
struct BmTypedArg {
    UCHAR ArgType;
    USHORT Id;
    USHORT OntoType;
    ULONG64 Value;
    ULONG64 Second;
};

struct BmOperator {
    UCHAR Code;
    USHORT MinArgs;
    ULONG ArgCount;
    BmTypedArg *Args;
};

struct DfaRunCache;

struct BmBlob {
    ULONG Size;
    UCHAR *Data;
    // Data's run cache, built with the configuration and freed with it;
    // null when it could not be built (the automaton runs uncached).
    DfaRunCache *Cache;
};

// UShorts, ULongs, ULongLongs: Count as carried (for UShorts the low 31 bits
// count the elements).
struct BmList {
    ULONG Count;
    void *Data;
};

struct BmArgList {
    ULONG Count;
    BmTypedArg *Args;
};

struct BmPathElement {
    USHORT Label;
    ULONG Index;
    USHORT PathFlagSlot; // 1-based, 0 = none
    ULONG64 InterfaceId;
};

struct BmCcSelector {
    USHORT Count;
    BmPathElement *Elements;
    USHORT *PathFlags; // label selections only; null when absent
};

struct BmSelector {
    ULONG Slot;
    UNICODE_STRING Name;
    bool Flag;
    USHORT Class;
    BmOperator Root;
    UCHAR AttributeA;
    USHORT AttributeB;
    USHORT AttributeC;
    ULONG64 IdListIndex;
};

struct BmMethod {
    USHORT Id;
    UNICODE_STRING Name;
    ULONG ClassId;
    IBoundingMethod *Instance;
    BmTypedArg *Parameter; // one argument
};

// Reference-counted; the last release frees the copies and releases the
// method instances.
struct BoundingConfig {
    ULONG TagIndex;
    std::atomic<LONG> References;
    ULONG Version;
    ULONG StackDepth;
    ULONG SelectorCount;
    BmSelector *Selectors;
    ULONG MethodCount;
    BmMethod *Methods;
    ULONG IdCount;
    BmTypedArg *IdList;
};

// Where a record may be read. Without bounds (a trusted record of the
// component configuration) only null references are refused.
struct BmBounds {
    const UCHAR *Start;
    const UCHAR *End;

    bool Contains(ULONG64 address, ULONG64 length) const
    {
        if (Start == nullptr) {
            return address != 0 || length == 0;
        }
        const auto start = reinterpret_cast<ULONG64>(Start);
        const auto end = reinterpret_cast<ULONG64>(End);
        return address >= start && address <= end && length <= end - address;
    }
    // count elements of size bytes each, without overflow.
    bool ContainsArray(ULONG64 address, ULONG64 count, ULONG64 size) const
    {
        if (count != 0 && size > ~0ull / count) {
            return false;
        }
        return Contains(address, count * size);
    }
};

// Allocates a BoundingConfig with one reference and copies the record into
// it; on failure nothing is left.
NTSTATUS CopyBoundingConfig(const UCHAR *record, IEventBus *bus, ComponentContext *context, ULONG slot,
                            const BmBounds &bounds, BoundingConfig **out);
void ReferenceBoundingConfig(BoundingConfig *config);
void ReleaseBoundingConfig(BoundingConfig *config);

// Copies count packed arguments at source; a null source gives a null array.
NTSTATUS CopyTypedArgs(ComponentContext *context, const BmBounds &bounds, ULONG64 source, ULONG count,
                       BmTypedArg **out);
void FreeTypedArgs(BmTypedArg *args, ULONG count);

// Little-endian reads of a packed record.
template <typename T>
inline T BmRead(const UCHAR *base, SIZE_T offset)
{
    T value;
    __builtin_memcpy(&value, base + offset, sizeof(T));
    return value;
}
