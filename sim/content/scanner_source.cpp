// Channel-1070 files and their signature blocks for tests.

#include "sim/content/scanner_source.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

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

} // namespace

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
