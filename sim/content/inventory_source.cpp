#include "sim/content/inventory_source.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "sim/content/channel_linker.h"
#include "sim/content/package_source.h"

namespace qvsim {
namespace {

std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool ReadAll(const char *path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteAll(const char *path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

bool BuildInventoryManifest(const InventoryManifestOptions &options, std::vector<uint8_t> *out, std::string *error)
{
    if (options.RulesetName.empty() || options.RulesetName.find_first_of(" \t\n#=") != std::string::npos) {
        *error = "a ruleset name without blanks is needed";
        return false;
    }
    const std::string path = options.DownloadPath.empty() ? "/" + options.RulesetName : options.DownloadPath;
    const std::string source =
        "set channel 602\nset first 0\nset last " + std::to_string(options.Version) + "\npackage inventory\nfile " +
        options.RulesetName + " " + Hex(options.Sha256) + " path=" + path + " target=" + options.RulesetName +
        " completion=" + std::to_string(options.Completion) +
        (options.Server.empty() ? std::string()
                                : " server=" + options.Server + " port=" + std::to_string(options.Port)) +
        "\n";
    return BuildPackageChannel(source, out, error);
}

std::vector<uint8_t> BuildVciPolicyFile(const VciPolicyOptions &options)
{
    qv::content::ChannelLinker linker(48, 28);
    linker.Put<uint32_t>(0, options.Magic);
    linker.Put<uint16_t>(4, options.HeaderVersion);
    linker.Put<uint32_t>(6, options.Channel);
    linker.Put<uint16_t>(10, options.FileType);
    linker.Put<uint16_t>(20, options.FormatVersion);
    linker.Put<uint16_t>(22, options.IntervalMinutes);
    linker.Put<uint32_t>(24, static_cast<uint32_t>(options.Context.size()));
    linker.Put<uint32_t>(36, static_cast<uint32_t>(options.Ruleset.size()));
    const size_t context = linker.Append(options.Context.data(), options.Context.size());
    const size_t ruleset = linker.Append(options.Ruleset.data(), options.Ruleset.size());
    linker.Reference(28, context);
    linker.Reference(40, ruleset);
    return linker.Link();
}

int InventoryCommand(int argc, char **argv)
{
    const bool manifest = strcmp(argv[1], "inventory-manifest") == 0;
    // Positional NAME-or-CHANNEL, RULESET_FILE, OUT, then option pairs.
    std::map<std::string, std::string> flags;
    bool usage = argc < 5 || (argc - 5) % 2 != 0;
    for (int i = 5; !usage && i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        usage = manifest ? flag != "--completion" && flag != "--server" && flag != "--port" : flag != "--interval";
        flags[flag] = argv[i + 1];
    }
    if (usage) {
        fprintf(stderr, manifest ? "usage: qvcontent inventory-manifest NAME RULESET_FILE OUT [--completion ID] "
                                   "[--server HOST --port N]\n"
                                 : "usage: qvcontent inventory-policy CHANNEL RULESET_FILE OUT [--interval MINUTES]\n");
        return 2;
    }
    std::vector<uint8_t> ruleset;
    if (!ReadAll(argv[3], &ruleset)) {
        fprintf(stderr, "qvcontent: cannot read %s\n", argv[3]);
        return 1;
    }
    auto number = [&](const char *flag, unsigned long fallback) {
        auto found = flags.find(flag);
        return found == flags.end() ? fallback : strtoul(found->second.c_str(), nullptr, 0);
    };
    std::vector<uint8_t> bytes;
    if (manifest) {
        InventoryManifestOptions options;
        options.RulesetName = argv[2];
        options.Sha256.resize(SHA256_DIGEST_LENGTH);
        SHA256(ruleset.data(), ruleset.size(), options.Sha256.data());
        options.Completion = static_cast<uint32_t>(number("--completion", options.Completion));
        if (flags.count("--server") != 0) {
            options.Server = flags["--server"];
            options.Port = static_cast<uint16_t>(number("--port", 0));
        }
        std::string error;
        if (!BuildInventoryManifest(options, &bytes, &error)) {
            fprintf(stderr, "qvcontent: %s\n", error.c_str());
            return 1;
        }
    } else {
        VciPolicyOptions options;
        options.Channel = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
        options.Ruleset = ruleset;
        options.IntervalMinutes = static_cast<uint16_t>(number("--interval", options.IntervalMinutes));
        bytes = BuildVciPolicyFile(options);
    }
    if (!WriteAll(argv[4], bytes)) {
        fprintf(stderr, "qvcontent: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}

} // namespace qvsim
