#pragma once
// Bounding configurations for tests and the stand-in: a description of the
// record (id lists, methods with their parameter rows, selectors with their
// expression trees) written as a bounding channel file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::content {

struct BmOpSpec;

// One typed argument. Payload by kind: Immediate/Constant64/IdListIndex the
// number (a UTF-16 immediate its Text), UShorts/ULongs/ULongLongs the
// Numbers, OpArgsList the List, OperatorArg the Op, TagList the Numbers as
// tags, DfaArg the Bytes, CcSelector the Path (label, index) pairs.
struct BmArgSpec {
    uint8_t ArgType = 2;
    uint16_t Id = 0;
    uint16_t OntoType = 0;
    uint64_t Number = 0;
    std::u16string Text;
    std::vector<uint64_t> Numbers;
    std::vector<BmArgSpec> List;
    std::shared_ptr<BmOpSpec> Op;
    std::vector<uint8_t> Bytes;
    std::vector<std::pair<uint16_t, uint32_t>> Path;
    bool NullList = false; // an OpArgsList with a null reference
};

struct BmOpSpec {
    uint8_t Code = 1;
    uint16_t MinArgs = 0;
    std::vector<BmArgSpec> Args;
};

struct BmSelectorSpec {
    std::u16string Name;
    uint16_t Flag = 0;
    uint16_t Class = 0;
    BmOpSpec Root;
    uint32_t IdListIndex = 0;
};

struct BmMethodSpec {
    uint16_t Id = 0;
    std::u16string Name;
    uint32_t ClassId = 0;
    BmArgSpec Parameter; // normally an OpArgsList of rows
};

struct BmConfigSpec {
    uint32_t Version = 1;
    uint32_t StackDepth = 16;
    std::vector<BmArgSpec> IdList;
    std::vector<BmSelectorSpec> Selectors;
    std::vector<BmMethodSpec> Methods;
};

// Helpers for descriptions.
BmArgSpec Immediate(uint64_t value, uint16_t ontoType = 7, uint16_t id = 0);
BmArgSpec Field(uint16_t fieldId, uint16_t ontoType);
BmArgSpec IdIndex(uint32_t index, uint16_t id = 0);
BmArgSpec UShorts(std::vector<uint64_t> values);
BmArgSpec Rows(std::vector<std::vector<BmArgSpec>> rows, uint16_t id = 0);
BmArgSpec OpArg(BmOpSpec op, uint16_t ontoType = 0);

// A channel file of content type 11 (version 1) holding the record.
std::vector<uint8_t> WriteBoundingChannelFile(const BmConfigSpec &config);

// The record as qvconf data blocks, for a component configuration: the
// record is block `name`, the pieces it refers to `name_1`, `name_2`, ...
// (bytes as hex items, references as ptr items).
std::string WriteBoundingQvconf(const BmConfigSpec &config, const std::string &name);

} // namespace qv::content

namespace qv::content {

// Reads a description in JSON:
//   {"stack_depth": 16, "id_lists": [ARG...], "selectors": [{"name": "...",
//    "flag": 1, "class": 0, "ids": 0, "root": OP}], "methods": [{"id": 0,
//    "name": "...", "class": 268435458, "parameter": ARG}]}
//   OP  = {"code": 100, "min": 3, "args": [ARG...]}
//   ARG = {"kind": "immediate"|"field"|"text"|"ushorts"|"index"|"rows"|
//          "list"|"op"|"tags"|"constant"|"host_tags"|"state"|"path",
//          "id": n, "onto": n, "value": n or "text", "values": [n...],
//          "rows": [[ARG...]...], "items": [ARG...], "op": OP,
//          "path": [[label, index]...]}
// Numbers may be given as "0x..." strings. False with a message when the
// text is not such a description.
bool ParseBoundingJson(const std::string &text, BmConfigSpec *config, std::string *error);

} // namespace qv::content
