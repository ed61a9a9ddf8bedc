#pragma once
// The three roots under which every product file lives. The defaults are the
// installed locations; tests point them at a temporary folder before use.

#include <string>
#include <string_view>

#include "runtime/base/types.h"

// Each root ends with a slash.
const std::string &QvInstallRoot(); // "/opt/Velmonquist/"
const std::string &QvLogRoot();     // "/var/log/"
const std::string &QvRunRoot();     // "/var/run/"

// Replaces the roots (a missing trailing slash is added). Call before any
// thread or component reads them.
void QvSetProductRoots(std::string_view install, std::string_view log, std::string_view run);
void QvResetProductRoots();

// For tests of whole programs: when the variable names a folder (an absolute
// path) holding opt/, log/ and run/, those become the three roots. The
// installed programs never see it set. Returns whether the roots changed.
inline constexpr char QV_TEST_ROOT_VARIABLE[] = "SARNEL_TEST_ROOT";
bool QvApplyTestRootFromEnvironment();

// The install root as a counted UTF-16 string (terminated, MaximumLength =
// Length + 2).
PCUNICODE_STRING QvProductRootString();

std::string QvInstallPath(std::string_view name);
std::string QvLogPath(std::string_view name);
std::string QvRunPath(std::string_view name);
