// Channel-1070 files and their signature blocks for tests.

#include "sim/content/scanner_source.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qvsim {

namespace {

template <typename T>
void Put(std::vector<uint8_t> *out, size_t at, T value)
{
    memcpy(out->data() + at, &value, sizeof(value));
}

void PutSlot(std::vector<uint8_t> *out, size_t at, uint32_t rva, uint32_t next)
{
    Put(out, at, rva);
    Put(out, at + 4, next);
}

std::vector<uint8_t> MultiString(const std::vector<std::string> &names, bool truncate)
{
    std::vector<uint8_t> bytes;
    for (const std::string &name : names) {
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
    }
    if (!truncate) {
        bytes.push_back(0);
    }
    return bytes;
}

uint32_t Crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
}

void Append16(std::vector<uint8_t> *out, uint16_t value)
{
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

void Append32(std::vector<uint8_t> *out, uint32_t value)
{
    Append16(out, static_cast<uint16_t>(value));
    Append16(out, static_cast<uint16_t>(value >> 16));
}

// The fields a local header and its central directory entry share, from
// "version needed" to the extra field's length.
void AppendEntryFields(std::vector<uint8_t> *out, const ArchiveFile &file)
{
    Append16(out, 20);     // version needed: 2.0
    Append16(out, 0);      // flags
    Append16(out, 0);      // stored
    Append16(out, 0);      // time
    Append16(out, 0x0021); // 1980-01-01
    Append32(out, Crc32(file.Content));
    Append32(out, static_cast<uint32_t>(file.Content.size()));
    Append32(out, static_cast<uint32_t>(file.Content.size()));
    Append16(out, static_cast<uint16_t>(file.Name.size()));
    Append16(out, 0);
}

bool ReadWhole(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return true;
}

} // namespace

std::vector<uint8_t> BuildZipArchive(const std::vector<ArchiveFile> &files)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> directory;
    for (const ArchiveFile &file : files) {
        const auto offset = static_cast<uint32_t>(out.size());
        Append32(&out, 0x04034B50);
        AppendEntryFields(&out, file);
        out.insert(out.end(), file.Name.begin(), file.Name.end());
        out.insert(out.end(), file.Content.begin(), file.Content.end());
        Append32(&directory, 0x02014B50);
        Append16(&directory, 20); // made by 2.0
        AppendEntryFields(&directory, file);
        Append16(&directory, 0); // comment
        Append16(&directory, 0); // disk
        Append16(&directory, 0); // internal attributes
        Append32(&directory, 0); // external attributes
        Append32(&directory, offset);
        directory.insert(directory.end(), file.Name.begin(), file.Name.end());
    }
    const auto directoryOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    Append32(&out, 0x06054B50);
    Append16(&out, 0);
    Append16(&out, 0);
    Append16(&out, static_cast<uint16_t>(files.size()));
    Append16(&out, static_cast<uint16_t>(files.size()));
    Append32(&out, static_cast<uint32_t>(directory.size()));
    Append32(&out, directoryOffset);
    Append16(&out, 0);
    return out;
}

bool BuildScannerChannelFromSource(const std::string &source, const std::string &folder, const std::string &keyPemPath,
                                   const std::string &certificatePemPath, std::vector<uint8_t> *file,
                                   std::string *error)
{
    ScannerChannelSpec spec;
    uint32_t rootCaIndex = 0;
    std::vector<ArchiveFile> scripts;
    std::istringstream lines(source);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const size_t hash = line.find('#');
        std::istringstream words(line.substr(0, hash));
        std::string keyword, name, path;
        if (!(words >> keyword)) {
            continue;
        }
        std::string rest;
        bool ok = false;
        if (keyword == "content-version") {
            ok = static_cast<bool>(words >> spec.ContentVersion);
        } else if (keyword == "root-ca-index") {
            ok = static_cast<bool>(words >> rootCaIndex);
        } else if (keyword == "script" && words >> name >> path) {
            ArchiveFile script{"scripts/" + name, ""};
            if (!ReadWhole(folder + "/" + path, &script.Content)) {
                *error = "line " + std::to_string(number) + ": cannot read " + path;
                return false;
            }
            scripts.push_back(std::move(script));
            spec.Metadata.Scripts.push_back(name);
            ok = true;
        } else if (keyword == "allow" && words >> name) {
            spec.Metadata.AllowList.push_back(name);
            ok = true;
        }
        if (!ok || words >> rest) {
            *error = "line " + std::to_string(number) + ": not a statement: " + line;
            return false;
        }
    }
    spec.Archive = BuildZipArchive(scripts);
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> signature;
    if (!SignScannerContent(keyPemPath, certificatePemPath, spec.Archive, &certificate, &signature, error)) {
        return false;
    }
    spec.SignatureBlock = BuildScannerSignatureBlock(rootCaIndex, certificate, signature);
    *file = BuildScannerChannel(spec);
    // The channel manager's header: plain data (format 0, no fix-up of its
    // own), channel 1070, versions 0 to 1 as the drop-folder name gives them.
    std::fill(file->begin(), file->begin() + 20, 0);
    Put<uint32_t>(file, 0, 0xAAAAAAAA);
    Put<uint16_t>(file, 4, 1);
    Put<uint32_t>(file, 6, 1070);
    Put<uint32_t>(file, 12, 0);
    Put<uint32_t>(file, 16, 1);
    return true;
}

std::vector<uint8_t> BuildScannerMetadata(const ScannerMetadataSpec &spec)
{
    const std::vector<uint8_t> scripts = MultiString(spec.Scripts, spec.TruncateScriptList);
    const std::vector<uint8_t> allow = MultiString(spec.AllowList, false);
    std::vector<uint8_t> out(58, 0);
    Put<uint16_t>(&out, 0, spec.Version);
    for (int i = 0; i < 32; ++i) {
        out[2 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    Put<uint32_t>(&out, 34, static_cast<uint32_t>(scripts.size()));
    PutSlot(&out, 38, 58, 12);
    Put<uint32_t>(&out, 46, spec.OmitAllowList ? 0 : static_cast<uint32_t>(allow.size()));
    PutSlot(&out, 50, spec.OmitAllowList ? 0 : static_cast<uint32_t>(58 + scripts.size()), 0);
    out.insert(out.end(), scripts.begin(), scripts.end());
    if (!spec.OmitAllowList) {
        out.insert(out.end(), allow.begin(), allow.end());
    }
    return out;
}

std::vector<uint8_t> BuildScannerChannel(const ScannerChannelSpec &spec)
{
    const std::vector<uint8_t> metadata = spec.HasMetadata ? BuildScannerMetadata(spec.Metadata)
                                                           : std::vector<uint8_t>();
    std::vector<uint8_t> out(66, 0);
    memcpy(out.data(), "sarnel-test-channel\0", 20);
    Put<uint16_t>(&out, 20, spec.Version);
    Put<uint64_t>(&out, 22, spec.ContentVersion);
    const std::vector<uint8_t> *members[] = {&spec.Archive, &metadata, &spec.SignatureBlock};
    const size_t sizeAt[] = {30, 42, 54};
    const size_t slotAt[] = {34, 46, 58};
    size_t end = out.size();
    for (int i = 0; i < 3; ++i) {
        end += members[i]->size();
    }
    size_t at = out.size();
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> &member = *members[i];
        uint32_t size = static_cast<uint32_t>(member.size());
        const uint32_t rva = member.empty() ? 0 : static_cast<uint32_t>(at);
        if (spec.BadRange == i) {
            size = static_cast<uint32_t>(end - at + 1);
        }
        Put<uint32_t>(&out, sizeAt[i], size);
        PutSlot(&out, slotAt[i], rva, i < 2 ? 12 : 0);
        at += member.size();
    }
    for (const auto *member : members) {
        out.insert(out.end(), member->begin(), member->end());
    }
    return out;
}

std::vector<uint8_t> BuildScannerSignatureBlock(uint32_t rootCaIndex, const std::vector<uint8_t> &certificate,
                                                const std::vector<uint8_t> &signature, uint32_t magic)
{
    std::vector<uint8_t> out(18, 0);
    Put<uint16_t>(&out, 0, 1);
    Put<uint32_t>(&out, 2, magic);
    Put<uint32_t>(&out, 6, rootCaIndex);
    Put<uint32_t>(&out, 10, static_cast<uint32_t>(certificate.size()));
    Put<uint32_t>(&out, 14, static_cast<uint32_t>(signature.size()));
    out.insert(out.end(), certificate.begin(), certificate.end());
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

bool SignScannerContent(const std::string &keyPemPath, const std::string &certificatePemPath,
                        const std::vector<uint8_t> &data, std::vector<uint8_t> *certificateDer,
                        std::vector<uint8_t> *signature, std::string *error)
{
    FILE *keyFile = fopen(keyPemPath.c_str(), "r");
    FILE *certificateFile = fopen(certificatePemPath.c_str(), "r");
    EVP_PKEY *key = keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    X509 *certificate = certificateFile != nullptr ? PEM_read_X509(certificateFile, nullptr, nullptr, nullptr)
                                                   : nullptr;
    if (keyFile != nullptr) {
        fclose(keyFile);
    }
    if (certificateFile != nullptr) {
        fclose(certificateFile);
    }
    bool ok = key != nullptr && certificate != nullptr;
    if (!ok) {
        *error = "cannot read " + keyPemPath + " or " + certificatePemPath;
    }
    if (ok) {
        unsigned char *der = nullptr;
        const int length = i2d_X509(certificate, &der);
        ok = length > 0;
        if (ok) {
            certificateDer->assign(der, der + length);
            OPENSSL_free(der);
        }
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t length = 0;
    if (ok) {
        ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1;
    }
    if (ok) {
        signature->resize(length);
        ok = EVP_DigestSign(context, signature->data(), &length, data.data(), data.size()) == 1;
        signature->resize(length);
    }
    if (!ok && error->empty()) {
        *error = "signing failed";
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

} // namespace qvsim
