#include "runtime/base/product_roots.h"

#include <unistd.h>

#include <cstdlib>

namespace {

struct Roots {
    std::string Install = "/opt/Velmonquist/";
    std::string Log = "/var/log/";
    std::string Run = "/var/run/";
    std::u16string InstallWide = u"/opt/Velmonquist/";
    UNICODE_STRING InstallString{};

    void Refresh()
    {
        // Roots are ASCII paths in practice; anything else is widened bytewise
        // only for the product-path builder and stays exact in the 8-bit form.
        InstallWide.assign(Install.begin(), Install.end());
        InstallString.Buffer = InstallWide.data();
        InstallString.Length = static_cast<USHORT>(InstallWide.size() * sizeof(WCHAR));
        InstallString.MaximumLength = static_cast<USHORT>(InstallString.Length + sizeof(WCHAR));
    }
};

Roots &TheRoots()
{
    static Roots roots = [] {
        Roots r;
        r.Refresh();
        return r;
    }();
    return roots;
}

std::string WithSlash(std::string_view path)
{
    std::string result(path);
    if (result.empty() || result.back() != '/') {
        result.push_back('/');
    }
    return result;
}

} // namespace

const std::string &QvInstallRoot() { return TheRoots().Install; }
const std::string &QvLogRoot() { return TheRoots().Log; }
const std::string &QvRunRoot() { return TheRoots().Run; }

void QvSetProductRoots(std::string_view install, std::string_view log, std::string_view run)
{
    Roots &roots = TheRoots();
    roots.Install = WithSlash(install);
    roots.Log = WithSlash(log);
    roots.Run = WithSlash(run);
    roots.Refresh();
}

void QvResetProductRoots() { QvSetProductRoots("/opt/Velmonquist/", "/var/log/", "/var/run/"); }

PCUNICODE_STRING QvProductRootString() { return &TheRoots().InstallString; }

std::string QvInstallPath(std::string_view name) { return QvInstallRoot() + std::string(name); }
std::string QvLogPath(std::string_view name) { return QvLogRoot() + std::string(name); }
std::string QvRunPath(std::string_view name) { return QvRunRoot() + std::string(name); }

bool QvApplyTestRootFromEnvironment()
{
    const char *root = getenv(QV_TEST_ROOT_VARIABLE);
    if (root == nullptr || root[0] != '/') {
        return false;
    }
    const std::string base(root);
    const std::string install = base + "/opt";
    const std::string log = base + "/log";
    const std::string run = base + "/run";
    if (access(install.c_str(), F_OK) != 0 || access(log.c_str(), F_OK) != 0 || access(run.c_str(), F_OK) != 0) {
        return false;
    }
    QvSetProductRoots(install, log, run);
    return true;
}
