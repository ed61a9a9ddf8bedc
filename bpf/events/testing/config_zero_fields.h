#pragma once
// ConfigZero's blocks share fields: a field is declared once, in the first
// block that names it. A test that compiles some blocks alone takes the
// declarations its text lacks from the whole source, and the declarations
// of the events it needs from other blocks.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::testing {

// The "field" lines of ConfigZero whose id and name the text does not
// declare yet; declaring a field no event names is harmless.
inline std::string ConfigZeroFieldsMissingFrom(const std::string &text)
{
    std::set<std::string> ids, names;
    auto scan = [](const std::string &source, auto visit) {
        std::istringstream lines(source);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string keyword, id, name;
            if (words >> keyword >> id >> name && keyword == "field") {
                visit(line, id, name);
            }
        }
    };
    scan(text, [&](const std::string &, const std::string &id, const std::string &name) {
        ids.insert(id);
        names.insert(name);
    });
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream all;
    all << in.rdbuf();
    std::string missing;
    scan(all.str(), [&](const std::string &line, const std::string &id, const std::string &name) {
        if (ids.count(id) == 0 && names.count(name) == 0) {
            missing += line + "\n";
        }
    });
    return missing;
}

// ConfigZero's "event" declarations of the named events, as written there
// (a declaration ends with the line that closes its brace).
inline std::string ConfigZeroEvents(const std::vector<std::string> &names)
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::string out;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, id, name;
        if (!inside && words >> keyword >> id >> name && keyword == "event") {
            for (const std::string &wanted : names) {
                inside = inside || name == wanted;
            }
        }
        if (inside) {
            out += line + "\n";
            inside = line.find('}') == std::string::npos;
        }
    }
    return out;
}

} // namespace qv::testing
