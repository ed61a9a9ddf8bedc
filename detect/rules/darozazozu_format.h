#pragma once
// The stored form of rule programs. A channel file holds a set of engine
// configurations, each wrapping one encoded configuration of a version and
// the maps from behaviour keys to behaviour ids. Records are packed and
// little-endian; every 8-byte pointer field holds a fix-up slot {u32 offset,
// u32 distance to the next slot} until its chain is walked, and the address
// afterwards. Fields are read through these packed records only after the
// range check that covers them.

#include <cstddef>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG DAROZAZOZU_MAGIC = 0xAAAAAAAA;
inline constexpr USHORT DAROZAZOZU_HEADER_VERSION = 1;
inline constexpr USHORT DAROZAZOZU_CONTENT_TYPE = 25;
inline constexpr ULONG DAROZAZOZU_FILE_CHAIN_OFFSET = 22;
inline constexpr ULONG DAROZAZOZU_CONFIG_CHAIN_OFFSET = 14;

// Pool tag indexes: the slot array of a list, the private file copy and the
// configuration object.
inline constexpr ULONG DAROZAZOZU_TAG_LIST = 259;
inline constexpr ULONG DAROZAZOZU_TAG_FILE = 265;
inline constexpr ULONG DAROZAZOZU_TAG_OBJECT = 271;

// Header sizes by validation level.
inline constexpr ULONG DAROZAZOZU_HEADER_SIZE_V2 = 100;
inline constexpr ULONG DAROZAZOZU_HEADER_SIZE_V4 = 130;
inline constexpr ULONG DAROZAZOZU_HEADER_SIZE_V6 = 148;
inline constexpr ULONG DAROZAZOZU_HEADER_SIZE_V7 = 210;

#pragma pack(push, 1)

struct DAROZAZOZU_CHANNEL_FILE_HEADER {
    ULONG Magic;
    USHORT HeaderVersion;
    ULONG ChannelId;
    USHORT ContentType;
    UCHAR Opaque[8]; // carried unchanged
    USHORT EngineConfigCount;
    ULONG64 EngineConfigs; // array of EngineConfigCount pointers
};

struct DarozazozuEngineConfig {
    ULONG Version;
    ULONG EncodedConfigSize;
    ULONG64 EncodedConfig;
    ULONG64 ForwardBehaviorMap;
    ULONG64 BackwardBehaviorMap;
};

struct DarozazozuBehaviorKey {
    ULONG First;
    ULONG64 Second;
    ULONG Third;
};

struct DarozazozuBehaviorMapEntry {
    DarozazozuBehaviorKey Key;
    ULONG BehaviorId;
};

struct DarozazozuBehaviorMap {
    ULONG Count;
    ULONG64 Entries;
};

struct DarozazozuPublishMapping {
    ULONG First;
    UCHAR Middle[8];
    ULONG Last;
};

// {u16 count, pointer}: tables, counted strings and byte runs.
struct DarozazozuTable {
    USHORT Count;
    ULONG64 Items;
};

// {u32 count, pointer}: buffers and automata.
struct DarozazozuLongTable {
    ULONG Count;
    ULONG64 Items;
};

struct DarozazozuValue {
    USHORT ValueType;
    ULONG64 Payload;
};

struct DarozazozuInstruction {
    USHORT Kind;
    USHORT Operand;
};

struct DarozazozuBranch { // IfElses and ConditionalJumps
    USHORT Condition;
    USHORT TrueList;
    USHORT FalseList;
};

struct DarozazozuConstructor {
    ULONG64 FormatId;
    USHORT MapCount;
    ULONG64 Map;
    USHORT Destination;
};

struct DarozazozuConstructorMapEntry {
    DarozazozuValue Value;
    USHORT Opaque0; // carried unchanged
    USHORT Label;
    ULONG Opaque1; // carried unchanged
};

struct DarozazozuBehaviorOperand { // RunBehaviors and Publishers
    USHORT Behavior;
    DarozazozuValue Value;
};

struct DarozazozuCondition {
    USHORT Operator;
    DarozazozuValue Left;
    DarozazozuValue Right;
};

struct DarozazozuExpression {
    USHORT Operator;
    DarozazozuValue Left;
    DarozazozuValue Right;
    USHORT DestinationOperand;
};

struct DarozazozuInserter {
    DarozazozuTable CompositionId;
    USHORT CompositionInsertMode;
    LONG64 RelativeExpiry;
    DarozazozuValue Expiration;
    DarozazozuValue RallyValue;
    USHORT RallyKeyCount;
    ULONG64 RallyKey;
    USHORT Behavior;
};

struct DarozazozuDeleter {
    USHORT CompositionIdCount;
    ULONG64 CompositionIds;
    USHORT RallyKeyCount;
    ULONG64 RallyKey;
    USHORT WildcardColumns;
};

struct DarozazozuComposer {
    DarozazozuTable CompositionId;
    USHORT RallyKeyCount;
    ULONG64 RallyKey;
    USHORT WildcardColumns;
    USHORT ComposeOperationType;
    ULONG64 ComposeOperation;
    USHORT MaximumComposeCount;
    USHORT ComposeMode;
    USHORT Behavior;
    LONG64 RetryWindow;
};

struct DarozazozuComposeOperation {
    USHORT InputExpiry;
    USHORT InputNow;
    USHORT InputStoredCc;
    USHORT OutputAction;
    USHORT OutputQueuedCc;
    USHORT OutputExpiry;
    USHORT OutputStoredCc;
    USHORT PostProcessorInstructions;
    ULONG MaximumInstructionCount; // from version 6
};

struct DarozazozuLoopInit {
    USHORT LoopId;
    USHORT MaximumIterations;
    DarozazozuValue Iterable;
};

struct DarozazozuLoopStep {
    USHORT LoopId;
    USHORT Element;
    USHORT Body;
    USHORT Done;
};

struct DarozazozuExternalFunction {
    ULONG64 Name; // DarozazozuTable of UTF-16 characters
    USHORT ArgumentCount;
    ULONG64 Arguments;
    USHORT ReturnCount;
    ULONG64 Returns;
};

struct DarozazozuParameter {
    USHORT Cardinality;
    USHORT Type;
    UCHAR Opaque[8];
};

struct DarozazozuExtendedExpression {
    USHORT Operator;
    USHORT OperandCount;
    ULONG64 Operands;
    USHORT DestinationCount;
    ULONG64 Destinations;
};

struct DarozazozuMutateCcInit {
    USHORT MutateLabelCount;
    ULONG64 MutateLabels;
    USHORT Opaque; // carried unchanged
    USHORT Destination;
    DarozazozuValue SourceCc;
};

struct MUTATE_CC_LABEL {
    USHORT SourceLabelRegister;
    USHORT ResultLabelRegister;
    USHORT MutateInstructions;
    ULONG64 LabelPath; // DarozazozuTable of u16 labels
};

struct DarozazozuTagValue {
    USHORT ValueType;
    USHORT ByteCount;
    ULONG64 Data;
};

struct DarozazozuRegSelector {
    USHORT Register;
    ULONG64 Selector;
};

struct DarozazozuConfig {
    ULONG Version;
    ULONG ConfigSize;
    USHORT RegisterCount;
    USHORT InstructionStackDepth;
    USHORT BehaviorCount;
    ULONG64 BehaviorIds;
    ULONG64 BehaviorHandlers;
    DarozazozuTable InstructionLists;
    DarozazozuTable IfElses;
    DarozazozuTable Constructors;
    DarozazozuTable RunBehaviors;
    DarozazozuTable Publishers;
    DarozazozuTable Conditions;
    DarozazozuTable Expressions;
    // version 4
    DarozazozuTable Inserters;
    DarozazozuTable Deleters;
    DarozazozuTable Composers;
    // version 6
    DarozazozuTable ConditionalJumps;
    ULONG64 MaximumInstructionCountPerBehavior;
    // version 7
    USHORT LoopStackSize;
    DarozazozuTable LoopInits;
    DarozazozuTable LoopSteps;
    DarozazozuTable ExternalFunctions;
    DarozazozuTable ExtendedExpressions;
    ULONG64 BehaviorInterfaceIds;
    USHORT MutateCcStackSize;
    DarozazozuTable MutateCcInits;
};

#pragma pack(pop)

static_assert(sizeof(DAROZAZOZU_CHANNEL_FILE_HEADER) == 30);
static_assert(offsetof(DAROZAZOZU_CHANNEL_FILE_HEADER, EngineConfigs) == DAROZAZOZU_FILE_CHAIN_OFFSET);
static_assert(sizeof(DarozazozuEngineConfig) == 32);
static_assert(sizeof(DarozazozuBehaviorKey) == 16 && sizeof(DarozazozuBehaviorMapEntry) == 20);
static_assert(sizeof(DarozazozuBehaviorMap) == 12 && sizeof(DarozazozuPublishMapping) == 16);
static_assert(sizeof(DarozazozuTable) == 10 && sizeof(DarozazozuLongTable) == 12 && sizeof(DarozazozuValue) == 10);
static_assert(sizeof(DarozazozuBranch) == 6 && sizeof(DarozazozuConstructor) == 20);
static_assert(sizeof(DarozazozuConstructorMapEntry) == 18 && offsetof(DarozazozuConstructorMapEntry, Label) == 12);
static_assert(sizeof(DarozazozuBehaviorOperand) == 12 && sizeof(DarozazozuCondition) == 22);
static_assert(sizeof(DarozazozuExpression) == 24 && sizeof(DarozazozuInserter) == 52);
static_assert(offsetof(DarozazozuInserter, RallyKeyCount) == 40 && offsetof(DarozazozuInserter, Behavior) == 50);
static_assert(sizeof(DarozazozuDeleter) == 22 && sizeof(DarozazozuComposer) == 46);
static_assert(offsetof(DarozazozuComposer, ComposeOperation) == 24 && offsetof(DarozazozuComposer, RetryWindow) == 38);
static_assert(sizeof(DarozazozuComposeOperation) == 20);
static_assert(sizeof(DarozazozuLoopInit) == 14 && sizeof(DarozazozuLoopStep) == 8);
static_assert(sizeof(DarozazozuExternalFunction) == 28 && sizeof(DarozazozuParameter) == 12);
static_assert(sizeof(DarozazozuExtendedExpression) == 22 && sizeof(DarozazozuMutateCcInit) == 24);
static_assert(offsetof(DarozazozuMutateCcInit, SourceCc) == 14 && sizeof(MUTATE_CC_LABEL) == 14);
static_assert(sizeof(DarozazozuTagValue) == 12 && sizeof(DarozazozuRegSelector) == 10);
static_assert(offsetof(DarozazozuConfig, Inserters) == DAROZAZOZU_HEADER_SIZE_V2);
static_assert(offsetof(DarozazozuConfig, ConditionalJumps) == DAROZAZOZU_HEADER_SIZE_V4);
static_assert(offsetof(DarozazozuConfig, LoopStackSize) == DAROZAZOZU_HEADER_SIZE_V6);
static_assert(offsetof(DarozazozuConfig, BehaviorInterfaceIds) == 190 &&
              offsetof(DarozazozuConfig, MutateCcInits) == 200);
static_assert(sizeof(DarozazozuConfig) == DAROZAZOZU_HEADER_SIZE_V7);

// Operand value types.
enum : USHORT {
    DzValueUint8 = 0,
    DzValueUint16 = 1,
    DzValueUint32 = 2,
    DzValueUint64 = 3,
    DzValueString = 4,
    DzValueStringVector = 5,
    DzValueBuffer = 6,
    DzValueDfa = 7,
    DzValueRegister = 8,
    DzValueContextSelector = 9,
    DzValueRegSelector = 10,
    DzValueIncomingCc = 11,
    DzValueTagValueBuffer = 12,
    DzValueBuffer15 = 15,
    DzValueBufferVector = 16,
    DzValueBufferVector17 = 17,
    DzValueContextSelectorV7 = 23,
    DzValueRegCcSelectorV7 = 24,
    DzValueIncomingInterface = 25,
    DzValueContextSelectorV7b = 26,
    DzValueRegCcSelectorV7b = 27,
    DzValueTypeCount = 28,
};

// Instruction kinds.
enum : USHORT {
    DzIfElse = 0,
    DzExpression = 1,
    DzConstructCC = 2,
    DzRunBehavior = 3,
    DzPublish = 4,
    DzFinish = 5,
    DzNone6 = 6,
    DzInsertRallyPoint = 7,
    DzDeleteRallyPoints = 8,
    DzCompose = 9,
    DzConditionalJump = 10,
    DzJump = 11,
    DzClearRegister = 12,
    DzLoopInit = 13,
    DzLoopStep = 14,
    DzLoopBreak = 15,
    DzExpressionExtended = 16,
    DzMutateCcInit = 17,
    DzMutateCcLabel = 18,
    DzPanic = 19,
    DzInstructionKindCount = 20,
};

inline constexpr USHORT DzLastV2ExpressionOperator = 18;
inline constexpr USHORT DzLastExpressionOperator = 61;
inline constexpr USHORT DzLastExtendedOperator = 28;

// Expression operator codes the validator names.
enum : USHORT {
    DzOpRegexSubmatch = 3,
    DzOpRegexSubmatchLargeUnicode = 8,
    DzOpRegexSubmatchBinary = 9,
    DzOpJoinStrings = 59,
    DzOpJoinBinaries = 61,
};

// Extended operator codes the validator names.
enum : USHORT {
    DzExtAsciiToInteger = 2,
    DzExtCall = 6,
    DzExtCallExternal = 7,
    DzExtMultiMatchInterpolate = 19,
    DzExtDfaMatchInterpolateBinary = 24,
    DzExtRegexSubmatch7 = 25,
    DzExtRegexSubmatchBinary7 = 27,
};

// Names printed in messages; "UNKNOWN" above the table.
const char *DarozazozuOperatorName(ULONG code);
const char *DarozazozuExtendedOperatorName(ULONG code);
// Instruction kind names for tools; null for kinds without a name.
const char *DarozazozuInstructionName(ULONG kind);

// The header size a configuration of this version is validated with.
ULONG DarozazozuHeaderSize(ULONG version);
