#pragma once
// Values of the build that configuration sources may name: numbers written
// $NAME (the cloud port) and the certificates a CommsConfigurations record
// pins, read as PEM from the build's certificate folder. Nothing here is read
// when the sensor runs; the compiled blob holds the values.

#include <string>
#include <vector>

#include "runtime/base/types.h"

// A number the build defines (SARNEL_CLOUD_PORT); false for another name.
bool QvConfigBuildNumber(const std::string &name, ULONG64 *value);

// The DER bytes of the first certificate in the PEM file of that name in the
// build's certificate folder; false with the reason when it cannot be read.
bool QvConfigCertificateDer(const std::string &name, std::vector<UCHAR> *der, std::string *error);

// SHA-256 of the bytes.
std::vector<UCHAR> QvConfigSha256(const std::vector<UCHAR> &bytes);
