// FimRuleMatcher::Match per operation at 64, 640 and 6,400 rules over one
// recorded mix of paths, paired with Hyperscan (Vectorscan's hs.h) scanning
// each path against one database of the same base-path patterns. Goals:
// ahead of Hyperscan at 64 rules, at least 0.5x at 640, 0.25x at 6,400.
// The matcher runs the base-path automata (64 rules each) that the
// policy's path filter leaves, through their run tables, and then the
// filters of the rules whose bit is set; the reference only finds the
// lowest matching pattern.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/fim/fim_policy.h"
#include "files/fim/fim_rule_matcher.h"
#include "sim/content/fim_policy_writer.h"

#ifdef QV_HAVE_VECTORSCAN
#include <hs/hs.h>
#endif

namespace {

// Rule i's base path: one of four shapes under its own directory.
std::string BasePath(size_t i)
{
    switch (i % 4) {
    case 0:
        return "/etc/app" + std::to_string(i) + "/**";
    case 1:
        return "/var/lib/svc" + std::to_string(i) + "/*.conf";
    case 2:
        return "/opt/pkg" + std::to_string(i) + "/bin/*";
    default:
        return "/srv/site" + std::to_string(i) + "/**/index.htm?";
    }
}

// The recorded mix: 1,024 paths, a quarter under some rule's base path, the
// rest the ordinary traffic of a host (home directories, libraries, logs).
std::vector<std::u16string> PathMix(size_t rules)
{
    std::mt19937 random(1234);
    std::vector<std::u16string> paths;
    const char *const ordinary[] = {"/home/user/.cache/thumbnails/", "/usr/lib/x86_64-linux-gnu/libfoo.so.",
                                    "/var/log/journal/abc/system@", "/tmp/systemd-private-", "/proc/self/fd/"};
    for (size_t n = 0; n < 1024; ++n) {
        std::string path;
        const size_t i = random() % rules;
        if (n % 4 == 0) {
            switch (i % 4) {
            case 0:
                path = "/etc/app" + std::to_string(i) + "/conf.d/" + std::to_string(n) + ".yaml";
                break;
            case 1:
                path = "/var/lib/svc" + std::to_string(i) + "/main.conf";
                break;
            case 2:
                path = "/opt/pkg" + std::to_string(i) + "/bin/tool" + std::to_string(n);
                break;
            default:
                path = "/srv/site" + std::to_string(i) + "/a/b/index.html";
                break;
            }
        } else {
            path = ordinary[n % 5] + std::to_string(random() % 100000);
        }
        paths.emplace_back(path.begin(), path.end());
    }
    return paths;
}

struct Setup {
    FimPolicy *Policy = nullptr;
    std::vector<std::u16string> Paths;
};

Setup &SetupFor(size_t rules)
{
    static std::map<size_t, std::unique_ptr<Setup>> setups;
    auto &slot = setups[rules];
    if (slot != nullptr) {
        return *slot;
    }
    slot = std::make_unique<Setup>();
    qvsim::FimPolicySpec spec;
    for (size_t i = 0; i < rules; ++i) {
        qvsim::FimRuleSpec rule;
        rule.Id[0] = static_cast<uint8_t>(i);
        rule.BasePath = BasePath(i);
        rule.Exclude = {"\\.swp$"};
        spec.Rules.push_back(rule);
    }
    std::vector<uint8_t> file;
    std::string error;
    if (!qvsim::WriteFimPolicy(spec, &file, &error)) {
        fprintf(stderr, "policy: %s\n", error.c_str());
        return *slot;
    }
    FimParseResult result;
    if (NT_SUCCESS(CheckFimChannelHeader(file.data(), file.size(), FIM_CHANNEL_ID)) &&
        NT_SUCCESS(ParseFimChannelFile(file.data(), file.data() + file.size(), &result))) {
        (void)FimPolicy::Create(&result, &slot->Policy);
    }
    slot->Paths = PathMix(rules);
    return *slot;
}

class NoIdentity final : public IFimMatcherOwner {
public:
    void LookupIdentity(const FimOperationDetails *, FimOperationIdentity *) override {}
    bool IsContentMonitoringEnabled() override { return false; }
};

void BM_FimRuleMatcherMatch(benchmark::State &state)
{
    Setup &setup = SetupFor(static_cast<size_t>(state.range(0)));
    if (setup.Policy == nullptr) {
        state.SkipWithError("the policy did not build");
        return;
    }
    std::vector<FimOperationDetails> operations(setup.Paths.size());
    for (size_t i = 0; i < setup.Paths.size(); ++i) {
        const std::u16string &path = setup.Paths[i];
        UNICODE_STRING view{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                            const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(path.data()))};
        (void)ReferencedUnicodeString::CreateVariant(&view, PagedPool, QV_TAG_FIM_OPERATION, &operations[i].Name);
        operations[i].Operation = FIM_OP_CONTENT_WRITTEN;
        operations[i].ObjectKind = FIM_KIND_FILE;
    }
    NoIdentity owner;
    FimRuleMatcher matcher(&owner);
    size_t matched = 0;
    for (auto _ : state) {
        for (FimOperationDetails &operation : operations) {
            ULONG64 rule = 0;
            matched += matcher.Match(&operation, setup.Policy, &rule) == STATUS_SUCCESS;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * operations.size()));
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FimRuleMatcherMatch)->Arg(64)->Arg(640)->Arg(6400)->Unit(benchmark::kMicrosecond);

#ifdef QV_HAVE_VECTORSCAN
std::string HyperscanPattern(const std::string &glob)
{
    std::string out = "^";
    for (size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
            out += ".*";
            ++i;
        } else if (glob[i] == '*') {
            out += "[^/]*";
        } else if (glob[i] == '?') {
            out += "[^/]";
        } else if (glob[i] == '.') {
            out += "\\.";
        } else {
            out += glob[i];
        }
    }
    return out + "$";
}

int LowestMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context)
{
    auto *lowest = static_cast<unsigned int *>(context);
    if (id < *lowest) {
        *lowest = id;
    }
    return 0;
}

void BM_HyperscanBasePaths(benchmark::State &state)
{
    const size_t rules = static_cast<size_t>(state.range(0));
    Setup &setup = SetupFor(rules);
    std::vector<std::string> patterns;
    std::vector<const char *> expressions;
    std::vector<unsigned int> flags(rules, HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
    std::vector<unsigned int> ids(rules);
    for (size_t i = 0; i < rules; ++i) {
        patterns.push_back(HyperscanPattern(BasePath(i)));
        ids[i] = static_cast<unsigned int>(i);
    }
    for (const std::string &pattern : patterns) {
        expressions.push_back(pattern.c_str());
    }
    hs_database_t *database = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned int>(rules), HS_MODE_BLOCK,
                         nullptr, &database, &error) != HS_SUCCESS) {
        state.SkipWithError(error != nullptr ? error->message : "hs_compile_multi failed");
        hs_free_compile_error(error);
        return;
    }
    hs_scratch_t *scratch = nullptr;
    hs_alloc_scratch(database, &scratch);
    std::vector<std::string> paths;
    for (const std::u16string &path : setup.Paths) {
        paths.emplace_back(path.begin(), path.end());
    }
    size_t matched = 0;
    for (auto _ : state) {
        for (const std::string &path : paths) {
            unsigned int lowest = ~0u;
            hs_scan(database, path.data(), static_cast<unsigned int>(path.size()), 0, scratch, LowestMatch, &lowest);
            matched += lowest != ~0u;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
    hs_free_scratch(scratch);
    hs_free_database(database);
}
BENCHMARK(BM_HyperscanBasePaths)->Arg(64)->Arg(640)->Arg(6400)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
