#pragma once
// Ruleset images for the tests, assembled from source by the content
// equipment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/content/ruleset_source.h"

namespace qv::testing {

inline std::vector<uint8_t> Assemble(const std::string &source)
{
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleRuleset(source, &file, &error)) << error << "\n" << source;
    return file;
}

} // namespace qv::testing
