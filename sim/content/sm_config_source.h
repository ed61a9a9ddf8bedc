#pragma once
// Situational-model configurations for tests, fuzz seeds and benchmarks: a
// description of the schema, queries, event dispositions and identity
// entries, written as the packed version-6 record with its references on the
// channel-file linker's chain, and resolved in place into addresses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::content {

using SmGuid = std::array<uint8_t, 16>;

// A GUID {data1-data2-data3-data4} in its little-endian storage order.
SmGuid MakeSmGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4);
// {00000000-0000-0000-FFFF-000000000001}: the record's tag collection.
SmGuid SmTagCollectionGuid();

struct SmAttributeSpec {
    SmGuid Id{};
    uint16_t Type = 0;
    uint8_t Flags = 0;
};

struct SmCollectionSpec {
    SmGuid Id{};
    SmGuid Mirror{};
    uint16_t Flags = 0;
    std::vector<SmAttributeSpec> Attributes;
    std::vector<SmGuid> SubCollections;
    bool NullAttributes = false;
};

struct SmStoreSpec {
    SmGuid Id{};
    uint16_t Flags = 1;
    std::vector<SmCollectionSpec> Collections;
};

// A chain link: kind 1 Index is the parameter index, kind 2 the field id,
// kind 3 Carried the attribute carried forward, kind 4 Constant the bytes.
struct SmLinkSpec {
    SmGuid Collection{};
    uint16_t Kind = 1;
    uint16_t Index = 0;
    SmGuid Carried{};
    std::vector<uint8_t> Constant;
};

struct SmQuerySpec {
    uint16_t Id = 0;
    uint16_t ParameterCount = 1;
    std::vector<SmLinkSpec> Links;
    std::vector<SmGuid> Attributes;
};

// A field disposition. With HasConstant the source is a constant: for a
// plain attribute {ConstantType, ConstantBytes}, for the tag collection Tags.
struct SmFieldSpec {
    SmGuid Attribute{};
    uint16_t FieldId = 0;
    uint8_t Operation = 0;
    bool HasConstant = false;
    uint16_t ConstantType = 0;
    std::vector<uint8_t> ConstantBytes;
    std::vector<std::vector<uint8_t>> Tags;
};

struct SmRecordSpec {
    uint16_t Marker = 1;
    SmLinkSpec Key;
    uint16_t Type = 1;
    std::vector<SmFieldSpec> Fields;
};

// The enhancer's record (the rollup layout, version 3). A field copy may
// turn a UPID into its tree id; an attribute query is a chain of links whose
// result attributes go to destination fields; a parameter sets constant
// values (for a tag-collection field, each value is a tag).
struct SmFieldCopySpec {
    uint16_t Source = 0;
    uint16_t Destination = 0;
    bool Translate = false;
};
struct SmAttributeQuerySpec {
    std::vector<SmLinkSpec> Links;
    std::vector<SmGuid> Attributes;
    std::vector<uint16_t> Destinations;
    std::vector<uint16_t> Types;
};
struct SmParameterSpec {
    uint16_t Destination = 0;
    uint16_t Type = 0;
    std::vector<std::vector<uint8_t>> Values;
};
// An element entry: each selector (an element selector id of the bounding
// configurations, detect/bounding/bounding.h) picks a value in the Source
// context-collection field for its destination (a field, or a label).
struct SmElementSpec {
    uint16_t Source = 0;
    std::vector<std::pair<uint16_t, uint16_t>> Selectors; // selector id, destination
};
// A context collection of Format built from field copies, constant
// parameters and query attributes (their Destination is the label), nested
// collections (under their own Destination) and elements into the
// Destination field.
struct SmCollectionBuildSpec {
    uint16_t Destination = 0;
    uint64_t Format = 0;
    std::vector<SmParameterSpec> Parameters;
    std::vector<SmFieldCopySpec> Fields;
    std::vector<SmAttributeQuerySpec> Attributes;
    std::vector<SmCollectionBuildSpec> Nested;
    std::vector<SmElementSpec> Elements;
};
// A rollup's inline operation: the destination tag-collection field gets
// the tags of its steps combined in order, each step a source field's tags
// (Source non-zero) or constant tags, by a collection operation.
struct SmInlineStepSpec {
    uint16_t Source = 0;
    uint8_t Operation = 6;
    std::vector<std::vector<uint8_t>> Tags;
};
struct SmInlineOperationSpec {
    uint16_t Type = 0x8817;
    uint16_t Destination = 0;
    std::vector<SmInlineStepSpec> Steps;
};
struct SmEnhancerSpec {
    uint32_t Version = 3;
    std::vector<SmParameterSpec> Parameters;
    std::vector<SmFieldCopySpec> Fields;
    std::vector<SmAttributeQuerySpec> Attributes;
    std::vector<SmCollectionBuildSpec> Collections;
    std::vector<SmInlineOperationSpec> InlineOperations; // rollups only
    std::vector<SmElementSpec> Elements;
};
// A rollup of an event disposition: the enhancer's layout whose first word
// is the id of the event it builds.
using SmRollupSpec = SmEnhancerSpec;

struct SmEventDispositionSpec {
    std::vector<SmRecordSpec> Records;
    std::vector<SmRollupSpec> Rollups;
};

struct SmIdentitySpec {
    uint32_t EventId = 0;
    std::vector<std::pair<uint16_t, uint16_t>> Fields; // field id, identity flags
};

struct SmConfigSpec {
    uint32_t Version = 6;
    std::vector<SmStoreSpec> Stores;
    std::vector<SmEventDispositionSpec> EventDispositions;
    std::vector<SmQuerySpec> Queries;
    std::vector<SmIdentitySpec> Identities;
};

// A linked record and where its chain starts (0 when it has no reference).
struct SmLinkedRecord {
    std::vector<uint8_t> Bytes;
    size_t ChainStart = 0;
};
SmLinkedRecord WriteSmEnhancerRecord(const SmEnhancerSpec &enhancer);

// The tag filter's record (version 2). A value of type 1 holds the 2-byte
// field id, type 2 the constant bytes, type 3 a tag's bytes.
struct TagFilterValueSpec {
    uint16_t Type = 3;
    std::vector<uint8_t> Data;
};
struct TagFilterOperandSpec {
    uint16_t Operation = 0;
    uint16_t QueryId = 0;
    uint16_t FieldId = 0;
    bool HasValues = true;
    std::vector<TagFilterValueSpec> Values;
};
struct TagFilterSpec {
    uint16_t Version = 2;
    uint16_t ResultOnFailure = 0;
    std::vector<TagFilterOperandSpec> Operands;
};
// The chain starts at offset 6 (the operands reference).
SmLinkedRecord WriteTagFilterRecord(const TagFilterSpec &filter);

// The synthetic PR2 actor's record (version 1): its query entries, each a
// query id and the tags of its set. The chain starts at offset 4.
struct SyntheticPr2QuerySpec {
    uint16_t QueryId = 0;
    std::vector<uint64_t> Tags;
};
struct SyntheticPr2Spec {
    uint16_t Version = 1;
    std::vector<SyntheticPr2QuerySpec> Queries;
};
SmLinkedRecord WriteSyntheticPr2Record(const SyntheticPr2Spec &spec);
// The record as qvconf data blocks (`name`, `name_1`, ...).
std::string WriteSyntheticPr2Qvconf(const SyntheticPr2Spec &spec, const std::string &name);

// The records as qvconf data blocks for a component configuration: the
// record is block `name`, the pieces it refers to `name_1`, `name_2`, ...
std::string WriteSmQvconf(const SmConfigSpec &config, const std::string &name);
std::string WriteSmEnhancerQvconf(const SmEnhancerSpec &enhancer, const std::string &name);

// The record at offset 0, its references on the linker's chain (first slot
// at offset 4, the schema reference).
std::vector<uint8_t> WriteSmConfig(const SmConfigSpec &config);

// Turns the chain of a linked blob into addresses into the blob itself,
// walking from the slot at chainStart; false when a slot or target lies
// outside the blob (the blob must then be discarded).
bool ResolveLinkedBlob(std::vector<uint8_t> *blob, size_t chainStart);

} // namespace qv::content
