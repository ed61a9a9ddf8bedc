#pragma once
// A temporary folder that stands in for the product roots during one test.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/base/product_roots.h"

namespace qv::testing {

class TempRoot {
public:
    TempRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_Path = pattern;
        std::filesystem::create_directories(m_Path / "opt");
        std::filesystem::create_directories(m_Path / "log");
        std::filesystem::create_directories(m_Path / "run");
        QvSetProductRoots((m_Path / "opt").string(), (m_Path / "log").string(), (m_Path / "run").string());
    }
    ~TempRoot()
    {
        QvResetProductRoots();
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::filesystem::path &Path() const { return m_Path; }

private:
    std::filesystem::path m_Path;
};

} // namespace qv::testing
