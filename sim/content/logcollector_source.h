#pragma once
// Test equipment, never linked into the sensor: the log collector's
// configuration channel files (channel 1053, format 60), written from the
// file layout alone: the 40-byte header, the entry array, the key-value
// records and their values, joined by the fix-up chain. Requests can break
// the header, the size field and any record's count on purpose.
//
// The text form (qvcontent logcollector SOURCE OUT), one item a line:
//     # comment
//     version N          the configuration version (1)
//     wanted B           key 5 as one byte value
//     url TEXT | token TEXT | bearer TEXT
//                        keys 10, 18 and 34 as one narrow string each

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct LogCollectorRecordLayout {
    uint64_t Key = 0;
    uint64_t Type = 2;
    // The count written; -1: the number of values given.
    int64_t Count = -1;
    // Fixed-size and unknown types: the values' bytes as written.
    std::vector<uint8_t> Bytes;
    // Types 7 and 8: one element per text (its length declared as given
    // unless DeclaredLengths says otherwise). Type 4097: one blob per text.
    std::vector<std::string> Texts;
    std::vector<int> DeclaredLengths;
    // The values pointer written as null.
    bool NullValues = false;
};

struct LogCollectorChannelLayout {
    // The common channel header: magic, version, id, format, first version.
    uint32_t Magic = 0xAAAAAAAA;
    uint16_t HeaderVersion = 1;
    uint32_t ChannelId = 1053;
    uint16_t Format = 60;
    uint32_t FirstVersion = 0;
    // The last version of the header, read as the configuration's version.
    uint32_t ConfigurationVersion = 1;
    uint32_t FormatVersion = 1;
    // Added to the true size in the ChannelFileSize field.
    int64_t FileSizeDelta = 0;
    // The count field; -1: the number of records.
    int64_t EntryCount = -1;
    std::vector<LogCollectorRecordLayout> Records;
};

std::vector<uint8_t> BuildLogCollectorChannel(const LogCollectorChannelLayout &layout);

LogCollectorRecordLayout LogCollectorWanted(uint8_t value);
LogCollectorRecordLayout LogCollectorString(uint64_t key, const std::string &text);
// A whole configuration: wanted, URL, token and bearer value (empty texts
// are left out).
LogCollectorChannelLayout LogCollectorConfigurationLayout(bool wanted, const std::string &url, const std::string &token,
                                                          const std::string &bearer, uint32_t version = 1);

// The text form above; false with a message naming the line.
bool BuildLogCollectorChannelFromText(const std::string &source, std::vector<uint8_t> *out, std::string *error);

} // namespace qvsim
