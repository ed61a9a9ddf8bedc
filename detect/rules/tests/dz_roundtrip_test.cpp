// The checked-in set, one source per configuration version: each assembles,
// loads, validates and disassembles to the same source; two are compared
// byte for byte with golden files.

#include <gtest/gtest.h>

#include "detect/rules/tests/dz_test_support.h"
#include "runtime/testing/pool_counters.h"

using namespace dztest;

namespace {

// The source without comments and blank lines, as the disassembler prints.
std::string Canonical(const std::string &text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

class RoundTrip : public ::testing::TestWithParam<std::pair<const char *, ULONG>> {};

TEST_P(RoundTrip, AssemblesLoadsAndDisassemblesToItsSource)
{
    qv::testing::PoolCounters counters;
    const std::string source = ReadText(SourcePath(GetParam().first));
    ASSERT_FALSE(source.empty());
    const qvsim::DzAssembly assembly = Assemble(source);
    EXPECT_EQ(Load(assembly.Bytes, GetParam().second), STATUS_SUCCESS);
    std::string text, error;
    ASSERT_TRUE(qvsim::DisassembleDz(assembly.Bytes, &text, &error)) << error;
    EXPECT_EQ(text, Canonical(source));
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip,
                         ::testing::Values(std::pair{"v2.dz", 2u}, std::pair{"v3.dz", 3u}, std::pair{"v4.dz", 4u},
                                           std::pair{"v5.dz", 5u}, std::pair{"v6.dz", 6u}, std::pair{"v7.dz", 7u}));

TEST(RoundTripGolden, BytesMatchTheCheckedInFiles)
{
    for (const char *name : {"v2", "v7"}) {
        const qvsim::DzAssembly assembly = Assemble(ReadText(SourcePath(std::string(name) + ".dz")));
        const std::string golden = ReadText(std::string(QV_DZ_GOLDEN) + "/" + name + ".bin");
        EXPECT_EQ(std::string(assembly.Bytes.begin(), assembly.Bytes.end()), golden) << name;
    }
}

} // namespace
