#pragma once
// Readable source of template channel files (qvdzasm --migo). Records:
//
//   migo <channel> [type <content type>] [versions <first> <last>]
//   engine <version> [<template version>]   starts an engine record (v3 has one)
//   scope <id> <config>|-                   a scope of the current engine record, its
//                                           configuration by position or none
//   bbid <kind> <value> <behaviour id>      an entry of the current scope's map
//   trigger <event id> <rank>               a ranked trigger event of the current scope
//   triggerraw <hex>                        one trigger entry as written
//
// Every other line belongs to the rule-program configurations, in qvdzasm's
// own grammar (config, registers, behavior, list, ...). The configurations'
// pointer slots are moved into the file's one fix-up chain; maps and
// trigger events are sorted unless kept in source order.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct MigoAssembleOptions {
    bool KeepOrder = false;
};

struct MigoAssembly {
    std::vector<uint8_t> Bytes;
    uint32_t Channel = 0;
    uint32_t First = 0;
    uint32_t Last = 0;
};

bool AssembleMigoText(const std::string &text, const MigoAssembleOptions &options, MigoAssembly *out,
                      std::string *error);

// The trigger entry for an event id and rank (rank below 256).
uint64_t MigoTriggerEntry(uint16_t eventId, uint32_t rank);

} // namespace qvsim
