#include "sim/content/package_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace qvsim {
namespace {

constexpr uint32_t kMagic = 0xEEABEDFE;
constexpr uint32_t kHeaderSize = 22;
constexpr uint32_t kRecordV1 = 112;
constexpr uint32_t kRecordV2 = 120;

struct Record {
    std::string Package;
    std::string Name;
    std::string Digest; // 32 bytes
    std::string Server;
    uint16_t Port = 0xFFFF;
    std::string Path;
    std::string Target;
    uint32_t LowBuild = 0;
    uint32_t HighBuild = 0xFFFFFFFF;
    bool Levels = false;
    uint32_t LowLevel = 0;
    uint32_t HighLevel = 0;
    uint32_t Completion = 0x30800B98;
    uint32_t Flags = 8;
    std::string Encrypted;
    std::string Key = std::string(1, '\0');
    std::string Iv = std::string(1, '\0');
};

bool Number(const std::string &text, uint64_t *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    *value = strtoull(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

bool Hex(const std::string &text, std::string *bytes)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const long v = strtol(pair, &end, 16);
        if (*end != '\0') {
            return false;
        }
        bytes->push_back(static_cast<char>(v));
    }
    return true;
}

std::string ToHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool Range(const std::string &text, uint32_t *low, uint32_t *high)
{
    const size_t colon = text.find(':');
    uint64_t a = 0;
    uint64_t b = 0;
    if (colon == std::string::npos || !Number(text.substr(0, colon), &a) || !Number(text.substr(colon + 1), &b) ||
        a > 0xFFFFFFFF || b > 0xFFFFFFFF) {
        return false;
    }
    *low = static_cast<uint32_t>(a);
    *high = static_cast<uint32_t>(b);
    return true;
}

bool Parse(const std::string &source, std::map<std::string, uint32_t> *header, std::vector<Record> *records,
           std::string *error)
{
    std::istringstream in(source);
    std::string line;
    std::string package;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (w.empty()) {
            continue;
        }
        if (w[0] == "set") {
            uint64_t value = 0;
            if (w.size() != 3 || !Number(w[2], &value) || value > 0xFFFFFFFF) {
                return fail("set FIELD VALUE");
            }
            (*header)[w[1]] = static_cast<uint32_t>(value);
        } else if (w[0] == "package") {
            if (w.size() != 2) {
                return fail("package ID");
            }
            package = w[1];
        } else if (w[0] == "file") {
            Record r;
            if (w.size() < 3 || !Hex(w[2], &r.Digest) || r.Digest.size() != 32) {
                return fail("file NAME DIGEST: 64 hex digits");
            }
            r.Package = package;
            r.Name = w[1];
            r.Encrypted = r.Digest;
            const std::string hex = ToHex(r.Digest);
            r.Path = "/package-manager/" + hex;
            r.Target = "Packages/" + r.Name + "/" + hex + "/" + r.Name;
            for (size_t i = 3; i < w.size(); ++i) {
                const size_t eq = w[i].find('=');
                if (eq == std::string::npos) {
                    return fail("KEY=VALUE expected: " + w[i]);
                }
                const std::string key = w[i].substr(0, eq);
                const std::string value = w[i].substr(eq + 1);
                uint64_t n = 0;
                bool ok = true;
                if (key == "server") {
                    r.Server = value;
                } else if (key == "port") {
                    ok = Number(value, &n) && n <= 0xFFFF;
                    r.Port = static_cast<uint16_t>(n);
                } else if (key == "path") {
                    r.Path = value;
                } else if (key == "target") {
                    r.Target = value;
                } else if (key == "builds") {
                    ok = Range(value, &r.LowBuild, &r.HighBuild);
                } else if (key == "levels") {
                    ok = Range(value, &r.LowLevel, &r.HighLevel);
                    r.Levels = true;
                } else if (key == "completion" || key == "flags") {
                    ok = Number(value, &n) && n <= 0xFFFFFFFF;
                    (key == "completion" ? r.Completion : r.Flags) = static_cast<uint32_t>(n);
                } else if (key == "encrypted") {
                    ok = Hex(value, &r.Encrypted);
                } else if (key == "key") {
                    ok = Hex(value, &r.Key);
                } else if (key == "iv") {
                    ok = Hex(value, &r.Iv);
                } else {
                    return fail("unknown key " + key);
                }
                if (!ok) {
                    return fail("bad value for " + key);
                }
            }
            if (r.Package.empty()) {
                return fail("file before any package");
            }
            records->push_back(r);
        } else {
            return fail("unknown word " + w[0]);
        }
    }
    if (records->size() > 0xFFFF) {
        *error = "too many records";
        return false;
    }
    return true;
}

void Put(std::vector<uint8_t> &out, size_t at, const void *value, size_t size) { memcpy(&out[at], value, size); }

std::vector<uint8_t> Layout(const std::vector<Record> &records)
{
    std::vector<uint8_t> out;
    if (records.empty()) {
        return out;
    }
    uint32_t size = kHeaderSize;
    for (const Record &r : records) {
        size += r.Levels ? kRecordV2 : kRecordV1;
    }
    out.assign(size, 0);
    const uint16_t format = 2;
    const uint16_t minor = 1;
    const uint16_t count = static_cast<uint16_t>(records.size());
    Put(out, 2, &format, 2);
    Put(out, 4, &minor, 2);
    Put(out, 6, &kMagic, 4);
    Put(out, 10, &count, 2);
    Put(out, 14, &kHeaderSize, 4);
    auto field = [&](size_t at, const std::string &data) {
        const uint16_t length = static_cast<uint16_t>(data.size());
        const uint32_t offset = data.empty() ? 0 : static_cast<uint32_t>(out.size());
        Put(out, at, &length, 2);
        Put(out, at + 2, &offset, 4);
        out.insert(out.end(), data.begin(), data.end());
    };
    size_t at = kHeaderSize;
    for (const Record &r : records) {
        const uint16_t version = r.Levels ? 2 : 1;
        const uint16_t next = static_cast<uint16_t>(r.Levels ? kRecordV2 : kRecordV1);
        Put(out, at, &version, 2);
        Put(out, at + 2, &next, 2);
        Put(out, at + 4, &r.Flags, 4);
        Put(out, at + 8, &r.Completion, 4);
        Put(out, at + 22, &r.Port, 2);
        field(at + 12, r.Server);
        field(at + 24, r.Path);
        field(at + 34, r.Target);
        field(at + 44, r.Encrypted);
        field(at + 54, r.Digest);
        field(at + 64, r.Key);
        field(at + 74, r.Iv);
        Put(out, at + 94, &r.LowBuild, 4);
        Put(out, at + 98, &r.HighBuild, 4);
        field(at + 102, r.Package);
        if (r.Levels) {
            Put(out, at + 112, &r.LowLevel, 4);
            Put(out, at + 116, &r.HighLevel, 4);
        }
        at += next;
    }
    return out;
}

} // namespace

bool BuildPackageManifest(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    std::map<std::string, uint32_t> header;
    std::vector<Record> records;
    if (!Parse(source, &header, &records, error)) {
        return false;
    }
    *out = Layout(records);
    return true;
}

bool BuildPackageChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    std::map<std::string, uint32_t> header{{"channel", 1036}, {"first", 0}, {"last", 1}};
    std::vector<Record> records;
    if (!Parse(source, &header, &records, error)) {
        return false;
    }
    const std::vector<uint8_t> body = Layout(records);
    out->assign(20, 0);
    const uint32_t magic = 0xAAAAAAAA;
    const uint16_t kind = 2;
    Put(*out, 0, &magic, 4);
    Put(*out, 6, &header["channel"], 4);
    Put(*out, 10, &kind, 2);
    Put(*out, 12, &header["first"], 4);
    Put(*out, 16, &header["last"], 4);
    out->insert(out->end(), body.begin(), body.end());
    return true;
}

std::string PackageManifestAsSource(const std::vector<uint8_t> &body)
{
    std::string text = "// Generated from the built-in package source; do not edit.\n"
                       "#include \"companions/packages/package_manager.h\"\n\n"
                       "alignas(8) const UCHAR PackageBuiltinManifest[] = {";
    for (size_t i = 0; i < body.size(); ++i) {
        text += (i % 16 == 0 ? "\n    " : " ") + std::to_string(body[i]) + ",";
    }
    text += body.empty() ? "0};\n" : "\n};\n";
    text += "const ULONG PackageBuiltinManifestSize = " + std::to_string(body.size()) + ";\n";
    return text;
}

} // namespace qvsim

namespace qvsim {

int PackagesCommand(int argc, char **argv)
{
    const bool builtin = argc == 5 && strcmp(argv[2], "--builtin") == 0;
    if (argc != 4 && !builtin) {
        fprintf(stderr, "usage: qvcontent packages [--builtin] SOURCE OUT\n");
        return 2;
    }
    const char *sourcePath = argv[builtin ? 3 : 2];
    const char *outPath = argv[builtin ? 4 : 3];
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvcontent: cannot read %s\n", sourcePath);
        return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    std::string error;
    const bool built = builtin ? BuildPackageManifest(source, &bytes, &error)
                               : BuildPackageChannel(source, &bytes, &error);
    if (!built) {
        fprintf(stderr, "qvcontent: %s: %s\n", sourcePath, error.c_str());
        return 1;
    }
    std::ofstream out(outPath, std::ios::binary);
    if (builtin) {
        out << PackageManifestAsSource(bytes);
    } else {
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) {
        fprintf(stderr, "qvcontent: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

} // namespace qvsim
