#pragma once
// Readable source of rule-program channel files and its assembler and
// disassembler (qvdzasm). One record per line:
//
//   channel <id>                      the file's channel id
//   dfa <name> <hex>                  an automaton blob (qvdfac/qvdfasm output)
//   engine <version> <config>         an engine record naming a config by position
//   fmap|bmap <first> <second> <third> <behaviour id>   its forward/backward map
//   config <version>                  starts an encoded configuration
//   registers|stack|loopstack|mutatestack <n>
//   behavior <id> <list> [<budget>] [<interface id>]   budget from 6, interface from 7
//   list <Kind>:<operand> ...         one instruction list
//   ifelse|cjump <condition> <true list> <false list>
//   construct <format id> <register> <label>=<operand> ...
//   runbehavior|publish <behaviour> <operand>
//   condition <operator> <left> <right>
//   expression <OperatorName> <left> <right> <register>
//   inserter <id hex> <mode> <expiry> <expiration> <rally value> <behaviour> <key> ...
//   deleter <wildcards> <id hex>,... | - <key> ...
//   composer <id hex> <type> <max> <mode> <behaviour> <retry> <wildcards> <8 u16 and u32 by ,>|- <key> ...
//   loopinit <id> <max> <operand>     loopstep <id> <element> <body> <done>
//   external <name> <card/type>,...|- <card/type>,...|-
//   extended <OperatorName> <register>,...|- <operand> ...
//   mutate <register> <opaque> <source> <src>/<result>/<list>/<label>.<label>... ...
//
// Operands: <type>:<number> for inline types; 4:<text>; 5:[a,b]; 6:x<hex>
// and 15:x<hex>; 7:@<dfa>; 9:x<hex> (6-byte path elements); 10:<reg>/x<hex>;
// 12:[<type>/x<hex>,...]; 16:[x<hex>,...] and 17; 23:[<label>,...] and 26;
// 24:<reg>/[<label>,...] and 27. Pointer slots of the file and of every
// configuration are linked into their fix-up chains; maps are sorted.

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct DzAssembleOptions {
    // Keeps maps and behaviour ids in source order (refusal tests).
    bool KeepOrder = false;
};

struct DzAssembly {
    std::vector<uint8_t> Bytes;
    std::vector<uint32_t> ConfigOffsets;       // each encoded configuration in the file
    std::vector<uint32_t> EngineRecordOffsets; // each engine record in the file
};

bool AssembleDzText(const std::string &text, const DzAssembleOptions &options, DzAssembly *out, std::string *error);
bool AssembleDzText(const std::string &text, std::vector<uint8_t> *bytes, std::string *error);

// Prints a channel file back as source; the file is not changed.
bool DisassembleDz(const std::vector<uint8_t> &bytes, std::string *text, std::string *error);

} // namespace qvsim
