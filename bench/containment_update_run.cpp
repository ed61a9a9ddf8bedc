// The containment update runner for containment_update_compare.sh, run
// inside a network namespace of the script's own whose interface IFNAME a
// sysfs fixture tree (made here) marks physical:
//   containment_update_run update IFNAME RULES REPEAT
// contains the host through the containment actor, then times SetRules of
// RULES rules (alternating two sets, so each call really changes the
// enforced set): the store rewrite, the inactive set's map writes, the flip
// and the grace period, until the new set is the one the classifiers read.
// Output lines are "key value"; the install root is a temporary folder.
#include <bpf/libbpf.h>
#include <net/if.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/component_manager.h"
#include "network/containment/bpf_netcontain_mgr.h"
#include "network/containment/netcontain_actor.h"
#include "network/containment/rule_store.h"
#include "network/containment/testing/netcontain_frames.h"
#include "runtime/base/product_roots.h"

using namespace netcontain_testing;

namespace {

std::vector<NfreIpRule> Rules(unsigned count, unsigned third)
{
    std::vector<NfreIpRule> rules;
    for (unsigned i = 0; i < count; ++i) {
        rules.push_back(Rule4(NFRE_ACTION_DENY, NFRE_DIRECTION_INBOUND, 17, 0, 0,
                              Ip4(10, third, (i >> 8) & 0xFF, i & 0xFF), 0xFFFFFFFF, 0, 9));
    }
    return rules;
}

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

// The runner creates its components directly: no class of the table is used.
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return {}; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

int main(int argc, char **argv)
{
    if (argc != 5 || strcmp(argv[1], "update") != 0) {
        fprintf(stderr, "usage: containment_update_run update IFNAME RULES REPEAT\n");
        return 2;
    }
    const char *name = argv[2];
    const unsigned count = static_cast<unsigned>(strtoul(argv[3], nullptr, 0));
    const unsigned repeat = static_cast<unsigned>(strtoul(argv[4], nullptr, 0));
    libbpf_set_print(nullptr);
    char folder[] = "/tmp/ncupdate.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::filesystem::path root(folder);
    for (const char *sub : {"opt", "log", "run"}) {
        std::filesystem::create_directories(root / sub);
    }
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    const std::filesystem::path device = root / "sys/devices/pci0000:00/0000:00:03.0/net" / name;
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(root / "sys/class/net");
    std::ofstream(device / "flags") << "0x1003\n";
    std::filesystem::create_symlink(std::filesystem::path("../../devices/pci0000:00/0000:00:03.0/net") / name,
                                    root / "sys/class/net" / name);
    const std::string classNet = (root / "sys/class/net").string();
    NetSysfs sysfs(classNet.c_str());
    BpfNetContainMgr::SetSysfsForTest(&sysfs);

    IObject *object = nullptr;
    int result = 1;
    if (NT_SUCCESS(CreateNetworkContainmentActorInstance(nullptr, &object))) {
        auto *actor = dynamic_cast<NetworkContainmentActor *>(object);
        actor->SetFeatureEnabledForTest(true);
        const std::vector<NfreIpRule> sets[2] = {Rules(count, 251), Rules(count, 252)};
        if (NT_SUCCESS(actor->SetRules(sets[0].data(), count)) && NT_SUCCESS(actor->Contain())) {
            std::vector<double> times;
            for (unsigned i = 0; i < repeat; ++i) {
                const double start = Now();
                if (!NT_SUCCESS(actor->SetRules(sets[(i + 1) % 2].data(), count))) {
                    break;
                }
                times.push_back(Now() - start);
            }
            // The parts: the map writes with flip and grace period alone,
            // and the store rewrite alone.
            std::vector<double> maps;
            std::vector<double> store;
            for (unsigned i = 0; i < repeat; ++i) {
                double start = Now();
                (void)ReplaceNetContainRules(*actor->Manager(), sets[i % 2].data(), count);
                maps.push_back(Now() - start);
                start = Now();
                (void)PersistNetworkContainmentRules(sets[i % 2].data(), count);
                store.push_back(Now() - start);
            }
            std::sort(maps.begin(), maps.end());
            std::sort(store.begin(), store.end());
            if (!maps.empty()) {
                printf("maps_median_us %.1f\n", maps[maps.size() / 2] * 1e6);
                printf("store_median_us %.1f\n", store[store.size() / 2] * 1e6);
            }
            if (times.size() == repeat && repeat != 0) {
                std::sort(times.begin(), times.end());
                printf("update_median_us %.1f\n", times[times.size() / 2] * 1e6);
                printf("update_min_us %.1f\n", times.front() * 1e6);
                result = 0;
            }
            actor->Uncontain();
        }
        object->Release();
    }
    BpfNetContainMgr::SetSysfsForTest(nullptr);
    std::filesystem::remove_all(root);
    return result;
}
