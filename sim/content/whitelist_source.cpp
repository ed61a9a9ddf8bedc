#include "sim/content/whitelist_source.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "cloud/channels/tests/channel_fixtures.h"

namespace qvsim {

namespace {

bool ParseNumber(const std::string &text, uint32_t *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

void Put16(std::vector<uint8_t> *out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

// "address/prefix" into the address bytes (network order) and the prefix.
bool ParseNetwork(const std::string &text, int family, uint8_t *address, uint32_t *prefix)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos || !ParseNumber(text.substr(slash + 1), prefix) || *prefix > 255) {
        return false;
    }
    return inet_pton(family, text.substr(0, slash).c_str(), address) == 1;
}

} // namespace

bool BuildWhitelistChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    std::map<std::string, uint32_t> header{
        {"channel", 12}, {"kind", 0}, {"first", 0}, {"last", 1}, {"signature", 0xAAAAAAAA}};
    bool countSet = false;
    uint32_t count = 0;
    uint32_t spare = 0;
    std::vector<uint8_t> records;
    uint32_t recordCount = 0;
    std::istringstream lines(source);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        uint32_t value = 0;
        if (w[0] == "set" && w.size() == 3 && ParseNumber(w[2], &value)) {
            if (w[1] == "count") {
                count = value;
                countSet = true;
            } else if (header.count(w[1]) != 0) {
                header[w[1]] = value;
            } else {
                *error = where + "unknown field " + w[1];
                return false;
            }
        } else if ((w[0] == "ipv4" || w[0] == "ipv6") && w.size() == 2) {
            const bool v4 = w[0] == "ipv4";
            uint8_t address[16] = {};
            uint32_t prefix = 0;
            if (!ParseNetwork(w[1], v4 ? AF_INET : AF_INET6, address, &prefix)) {
                *error = where + "bad network " + w[1];
                return false;
            }
            Put16(&records, v4 ? 1 : 2);
            Put16(&records, v4 ? 9 : 21);
            if (v4) {
                // Stored as the number whose most significant byte is the
                // first octet, little-endian.
                for (int i = 3; i >= 0; --i) {
                    records.push_back(address[i]);
                }
            } else {
                records.insert(records.end(), address, address + 16);
            }
            records.push_back(static_cast<uint8_t>(prefix));
            ++recordCount;
        } else if (w[0] == "record" && w.size() >= 3) {
            uint32_t type = 0;
            uint32_t size = 0;
            if (!ParseNumber(w[1], &type) || !ParseNumber(w[2], &size) || type > 0xFFFF || size > 0xFFFF) {
                *error = where + "bad record";
                return false;
            }
            Put16(&records, static_cast<uint16_t>(type));
            Put16(&records, static_cast<uint16_t>(size));
            const std::string hex = w.size() > 3 ? w[3] : "";
            if (hex.size() % 2 != 0) {
                *error = where + "odd number of hex digits";
                return false;
            }
            for (size_t i = 0; i < hex.size(); i += 2) {
                uint32_t byte = 0;
                if (!ParseNumber("0x" + hex.substr(i, 2), &byte)) {
                    *error = where + "bad bytes " + hex;
                    return false;
                }
                records.push_back(static_cast<uint8_t>(byte));
            }
            ++recordCount;
        } else if (w[0] == "spare" && w.size() == 2 && ParseNumber(w[1], &value) && value <= 1024) {
            spare = value;
        } else {
            *error = where + "cannot read: " + line;
            return false;
        }
    }
    qv::testing::ChannelFileBuilder file(header["channel"], static_cast<uint16_t>(header["kind"]), header["first"],
                                         header["last"], header["signature"]);
    file.Put32(countSet ? count : recordCount);
    file.PutBytes(records);
    file.PutBytes(std::vector<uint8_t>(spare, 0));
    *out = file.Finish();
    return true;
}

} // namespace qvsim
