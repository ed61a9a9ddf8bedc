#pragma once
// The instructions the verifier processed for each program of an object,
// against the baseline checked in beside its tests. With
// QV_BPF_WRITE_VERIFIER_BASELINE=1 the baseline is rewritten instead (the
// case then skips). A baseline of another kernel's major.minor skips too:
// the verifier's counts change between kernels.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qv::testing {

inline std::string KernelMajorMinor(const std::string &release)
{
    const size_t first = release.find('.');
    const size_t second = first == std::string::npos ? first : release.find_first_not_of("0123456789", first + 1);
    return release.substr(0, second);
}

// what names the programs in the file's heading; regenerate names where the
// instructions to regenerate it are. With onlyMeasured, baseline rows of
// programs not in counts are ignored.
inline void ExpectVerifierBaseline(const char *path, const char *what, const char *regenerate,
                                   const std::map<std::string, unsigned> &counts, bool onlyMeasured)
{
    utsname host{};
    uname(&host);
    const char *write = getenv("QV_BPF_WRITE_VERIFIER_BASELINE");
    if (write != nullptr && strcmp(write, "1") == 0) {
        std::ofstream out(path, std::ios::trunc);
        out << "# Instructions the verifier processed for each " << what << ".\n"
            << "# Regenerate: see " << regenerate << ".\n"
            << "kernel " << host.release << "\n";
        for (const auto &[name, count] : counts) {
            out << name << " " << count << "\n";
        }
        ASSERT_TRUE(out.good()) << path;
        GTEST_SKIP() << "baseline written to " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::map<std::string, unsigned> baseline;
    std::string line, kernel;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "kernel") {
            fields >> kernel;
        } else if (!onlyMeasured || counts.count(name) != 0) {
            fields >> baseline[name];
        }
    }
    if (KernelMajorMinor(kernel) != KernelMajorMinor(host.release)) {
        GTEST_SKIP() << "the baseline was measured on " << kernel << ", this kernel is " << host.release;
    }
    EXPECT_EQ(counts, baseline) << "regenerate the baseline when a program changed on purpose";
}

} // namespace qv::testing
