#pragma once
// Test equipment, never linked into the sensor: the inventory's channel
// files. The ruleset manifest of channel 602 (one download record naming the
// ruleset file, its SHA-256 and the completion event, laid out by the
// package manifest writer) and the policy files of channels 905 and 1311 (a
// 48-byte policy header whose context and ruleset sections are linked through
// the channel linker's fix-up chain at offset 28).

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

inline constexpr uint32_t kInventoryCompletionEvent = 0x30800653; // event 1619

struct InventoryManifestOptions {
    std::string RulesetName;     // "GlintwardVCI-00000001.bin"
    std::vector<uint8_t> Sha256; // 32 bytes
    uint32_t Completion = kInventoryCompletionEvent;
    std::string DownloadPath; // "/" + the name when empty
    std::string Server;       // the record's download server; none when empty
    uint16_t Port = 0xFFFF;
    uint32_t Version = 1; // the channel file's last version
};

// The channel-602 file; false with a message.
bool BuildInventoryManifest(const InventoryManifestOptions &options, std::vector<uint8_t> *out, std::string *error);

struct VciPolicyOptions {
    uint32_t Magic = 0xAAAAAAAA;
    uint16_t HeaderVersion = 1;
    uint32_t Channel = 905;
    uint16_t FileType = 0x25;
    uint16_t FormatVersion = 1;
    uint16_t IntervalMinutes = 240;
    std::vector<uint8_t> Context;
    std::vector<uint8_t> Ruleset;
};

// The policy file: header, then the context section, then the ruleset section.
std::vector<uint8_t> BuildVciPolicyFile(const VciPolicyOptions &options);

// qvcontent inventory-manifest NAME RULESET_FILE OUT [--completion ID] [--server HOST --port N]
//   the manifest naming NAME with the SHA-256 of RULESET_FILE
// qvcontent inventory-policy CHANNEL RULESET_FILE OUT [--interval MINUTES]
//   a policy file carrying RULESET_FILE
// argv[1] is the command; returns the exit code.
int InventoryCommand(int argc, char **argv);

} // namespace qvsim
