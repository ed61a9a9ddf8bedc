#include "core/confc/build_values.h"

#include <openssl/evp.h>

#include <fstream>

// Set by the build (core/confc/CMakeLists.txt).
#ifndef QV_CONFIG_CERTIFICATE_DIR
#define QV_CONFIG_CERTIFICATE_DIR ""
#endif
#ifndef QV_CONFIG_CLOUD_PORT
#define QV_CONFIG_CLOUD_PORT 28443
#endif

bool QvConfigBuildNumber(const std::string &name, ULONG64 *value)
{
    if (name == "SARNEL_CLOUD_PORT") {
        *value = QV_CONFIG_CLOUD_PORT;
        return true;
    }
    return false;
}

bool QvConfigCertificateDer(const std::string &name, std::vector<UCHAR> *der, std::string *error)
{
    der->clear();
    // Plain names only: the folder is the build's, never somewhere else.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
        *error = "certificate name '" + name + "' is not a plain file name";
        return false;
    }
    const std::string path = std::string(QV_CONFIG_CERTIFICATE_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read certificate " + path;
        return false;
    }
    std::string line;
    std::string base64;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "-----BEGIN CERTIFICATE-----") {
            inside = true;
        } else if (line == "-----END CERTIFICATE-----") {
            if (inside) {
                break;
            }
        } else if (inside) {
            base64 += line;
        }
    }
    if (!inside || base64.empty() || base64.size() % 4 != 0) {
        *error = "no PEM certificate in " + path;
        return false;
    }
    der->resize(base64.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(der->data(), reinterpret_cast<const unsigned char *>(base64.data()),
                                        static_cast<int>(base64.size()));
    if (decoded < 0) {
        *error = "bad base64 in " + path;
        return false;
    }
    size_t size = static_cast<size_t>(decoded);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) {
        --size;
    }
    der->resize(size);
    if (size == 0 || size > 0xFFFF) {
        *error = "certificate " + path + " has " + std::to_string(size) + " DER bytes";
        return false;
    }
    return true;
}

std::vector<UCHAR> QvConfigSha256(const std::vector<UCHAR> &bytes)
{
    std::vector<UCHAR> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    digest.resize(size);
    return digest;
}
