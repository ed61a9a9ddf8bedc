// Per-program load types over the public libbpf interface: dynamic programs
// are loaded through a companion object opened from the main object's bytes,
// whose maps reuse the main object's descriptors.

#include "bpf/programs/dynamic_programs.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpf/programs/libbpf_init.h"

namespace {

struct SourceObject {
    bpf_object *Object;
    const void *Elf;
    size_t Size;
    std::string Name;
};

// One program whose load type is DYNAMIC.
struct DynamicProgram {
    SourceObject *Source;
    bpf_program *Program;
    // Serialises this program's load, unload and attach.
    std::mutex Lock;
    // Negative while unloaded; read without Lock.
    std::atomic<int> Fd{-1};
    bpf_object *Companion = nullptr;
    bpf_program *CompanionProgram = nullptr;
    // The maps the loaded program uses, by position in the object, learnt
    // from the kernel after the first load; empty until then. Later
    // companions bind only these, so a loaded program holds a descriptor per
    // map it uses rather than one per map of the object.
    std::vector<bool> UsedMaps;
    // A companion with only the used maps failed to load: keep whole ones.
    bool WholeCompanions = false;
};

// The registry. Loads and unloads hold it shared (programs of one object load
// in parallel); registering, forgetting and setting load types hold it
// exclusively, so an entry never goes away under a user.
std::shared_mutex g_RegistryLock;
std::unordered_map<const bpf_object *, std::unique_ptr<SourceObject>> g_Sources;
std::unordered_map<const bpf_program *, std::unique_ptr<DynamicProgram>> g_Programs;

DynamicProgram *FindDynamic(const bpf_program *program)
{
    auto it = g_Programs.find(program);
    return it != g_Programs.end() ? it->second.get() : nullptr;
}

// The registered object the program belongs to (libbpf 1.1 offers no way
// from a program to its object; few objects are registered).
SourceObject *FindSourceOf(const bpf_program *program)
{
    const char *name = bpf_program__name(program);
    for (auto &entry : g_Sources) {
        if (bpf_object__find_program_by_name(entry.second->Object, name) == program) {
            return entry.second.get();
        }
    }
    return nullptr;
}

// The section may name a dynamic program: it has a "/" with no ":" after it
// (a ":" means a target that only the object's own attach resolves).
bool IsDynamicSection(const char *section)
{
    if (section == nullptr || std::strcmp(section, ".text") == 0) {
        return false;
    }
    const char *slash = std::strchr(section, '/');
    return slash != nullptr && std::strchr(slash, ':') == nullptr;
}

// Closes the companion; the descriptor turns negative first, so readers never
// see one that is being closed.
void CloseCompanion(DynamicProgram *dynamic)
{
    dynamic->Fd.store(-1);
    bpf_object__close(dynamic->Companion);
    dynamic->Companion = nullptr;
    dynamic->CompanionProgram = nullptr;
}

// Opens a companion with only this program marked for loading and loads it.
// Its maps are bound to the main object's: all of them, or with `used` only
// those it marks (the rest are not created, which libbpf allows for maps no
// loaded program refers to).
int OpenAndLoadCompanion(const DynamicProgram *dynamic, const std::vector<bool> *used, bpf_object **loaded,
                         bpf_program **loadedProgram)
{
    const SourceObject *source = dynamic->Source;
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = source->Name.c_str());
    bpf_object *companion = bpf_object__open_mem(source->Elf, source->Size, &opts);
    if (companion == nullptr) {
        return -errno;
    }

    int err = 0;
    size_t index = 0;
    bpf_map *mainMap = bpf_object__next_map(source->Object, nullptr);
    bpf_map *map = bpf_object__next_map(companion, nullptr);
    for (; map != nullptr && mainMap != nullptr; map = bpf_object__next_map(companion, map),
                                                 mainMap = bpf_object__next_map(source->Object, mainMap), ++index) {
        if (std::strcmp(bpf_map__name(map), bpf_map__name(mainMap)) != 0) {
            err = -EINVAL; // not the bytes the main object was opened from
            break;
        }
        const int fd = bpf_map__fd(mainMap);
        const bool wanted = used == nullptr || (index < used->size() && (*used)[index]);
        err = fd >= 0 && wanted ? bpf_map__reuse_fd(map, fd) : bpf_map__set_autocreate(map, false);
        if (err != 0) {
            break;
        }
    }
    if (err == 0 && (map != nullptr || mainMap != nullptr)) {
        err = -EINVAL;
    }

    bpf_program *target = nullptr;
    if (err == 0) {
        const char *name = bpf_program__name(dynamic->Program);
        bpf_program *program = nullptr;
        bpf_object__for_each_program(program, companion)
        {
            const bool wanted = std::strcmp(bpf_program__name(program), name) == 0;
            err = bpf_program__set_autoload(program, wanted);
            if (err != 0) {
                break;
            }
            if (wanted) {
                target = program;
            }
        }
    }
    if (err == 0 && target == nullptr) {
        err = -ENOENT;
    }
    if (err == 0) {
        // What the caller may have set on the main object's program.
        err = bpf_program__set_type(target, bpf_program__type(dynamic->Program));
    }
    if (err == 0) {
        err = bpf_program__set_expected_attach_type(target, bpf_program__expected_attach_type(dynamic->Program));
    }
    if (err == 0) {
        err = bpf_program__set_flags(target, bpf_program__flags(dynamic->Program));
    }
    if (err == 0) {
        err = bpf_program__set_log_level(target, bpf_program__log_level(dynamic->Program));
    }
    if (err == 0) {
        err = bpf_object__load(companion);
    }
    if (err == 0 && bpf_program__fd(target) < 0) {
        err = -EINVAL;
    }
    if (err != 0) {
        bpf_object__close(companion);
        return err < 0 ? err : -err;
    }
    *loaded = companion;
    *loadedProgram = target;
    return 0;
}

// The id of a map descriptor; 0 when the kernel does not say.
__u32 MapId(int fd)
{
    bpf_map_info info = {};
    __u32 length = sizeof(info);
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

// Which of the companion's maps the loaded program holds, by position; empty
// when the kernel does not tell.
std::vector<bool> LearnUsedMaps(bpf_object *companion, int programFd)
{
    bpf_prog_info info = {};
    __u32 length = sizeof(info);
    if (bpf_obj_get_info_by_fd(programFd, &info, &length) != 0) {
        return {};
    }
    std::vector<__u32> ids(info.nr_map_ids);
    if (!ids.empty()) {
        const __u32 count = info.nr_map_ids;
        info = {};
        info.nr_map_ids = count;
        info.map_ids = reinterpret_cast<__u64>(ids.data());
        length = sizeof(info);
        if (bpf_obj_get_info_by_fd(programFd, &info, &length) != 0 || info.nr_map_ids != count) {
            return {};
        }
    }
    std::vector<bool> used;
    size_t found = 0;
    bpf_map *map = nullptr;
    bpf_object__for_each_map(map, companion)
    {
        const int fd = bpf_map__fd(map);
        const __u32 id = fd >= 0 ? MapId(fd) : 0;
        const bool wanted = id != 0 && std::find(ids.begin(), ids.end(), id) != ids.end();
        found += wanted ? 1 : 0;
        used.push_back(wanted);
    }
    if (found != ids.size()) {
        return {}; // a map the companion does not bind (an inner map, say)
    }
    return used;
}

// Loads the program in a companion that binds only the maps the program
// uses. The first load of a program learns them from a companion that binds
// every map, then replaces it with a lean one (one more verification per
// program and process); later loads go to a lean one directly. Should a lean
// load fail where a whole one works, the program keeps whole companions.
int LoadCompanion(DynamicProgram *dynamic)
{
    const char *name = bpf_program__name(dynamic->Program);
    bpf_object *companion = nullptr;
    bpf_program *target = nullptr;
    int err = 0;
    if (!dynamic->UsedMaps.empty() && !dynamic->WholeCompanions) {
        err = OpenAndLoadCompanion(dynamic, &dynamic->UsedMaps, &companion, &target);
        if (err == 0) {
            dynamic->Companion = companion;
            dynamic->CompanionProgram = target;
            dynamic->Fd.store(bpf_program__fd(target));
            return 0;
        }
    }
    err = OpenAndLoadCompanion(dynamic, nullptr, &companion, &target);
    if (err != 0) {
        return err;
    }
    if (!dynamic->UsedMaps.empty() && !dynamic->WholeCompanions) {
        // The lean load above failed where the whole one works.
        LibbpfPrint(LIBBPF_WARN, "libbpf: prog '%s': dynamic load with its maps only failed, binding all\n", name);
        dynamic->WholeCompanions = true;
    } else if (dynamic->UsedMaps.empty() && !dynamic->WholeCompanions) {
        dynamic->UsedMaps = LearnUsedMaps(companion, bpf_program__fd(target));
        bpf_object *lean = nullptr;
        bpf_program *leanTarget = nullptr;
        err = dynamic->UsedMaps.empty() ? -ENOENT
                                        : OpenAndLoadCompanion(dynamic, &dynamic->UsedMaps, &lean, &leanTarget);
        if (err == 0) {
            bpf_object__close(companion);
            companion = lean;
            target = leanTarget;
        } else {
            LibbpfPrint(LIBBPF_WARN, "libbpf: prog '%s': dynamic load with its maps only failed: %d, binding all\n",
                        name, err);
            dynamic->WholeCompanions = true;
        }
    }
    dynamic->Companion = companion;
    dynamic->CompanionProgram = target;
    dynamic->Fd.store(bpf_program__fd(target));
    return 0;
}

} // namespace

const char *BpfProgLoadTypeName(int type)
{
    switch (type) {
    case BPF_PROG_LOAD_TYPE_DISABLED:
        return "BPF_PROG_LOAD_TYPE_DISABLED";
    case BPF_PROG_LOAD_TYPE_AUTO:
        return "BPF_PROG_LOAD_TYPE_AUTO";
    case BPF_PROG_LOAD_TYPE_DYNAMIC:
        return "BPF_PROG_LOAD_TYPE_DYNAMIC";
    default:
        return "BPF_PROG_LOAD_TYPE_UNKNOWN";
    }
}

int BpfObjectRegisterSource(bpf_object *object, const void *elf, size_t size)
{
    if (object == nullptr || elf == nullptr || size == 0) {
        return -EINVAL;
    }
    std::unique_lock lock(g_RegistryLock);
    if (g_Sources.count(object) != 0) {
        return -EEXIST;
    }
    auto source = std::make_unique<SourceObject>();
    source->Object = object;
    source->Elf = elf;
    source->Size = size;
    source->Name = bpf_object__name(object);
    g_Sources.emplace(object, std::move(source));
    return 0;
}

void BpfObjectForgetSource(bpf_object *object)
{
    std::unique_lock lock(g_RegistryLock);
    auto source = g_Sources.find(object);
    if (source == g_Sources.end()) {
        return;
    }
    for (auto it = g_Programs.begin(); it != g_Programs.end();) {
        DynamicProgram *dynamic = it->second.get();
        if (dynamic->Source != source->second.get()) {
            ++it;
            continue;
        }
        {
            std::lock_guard programLock(dynamic->Lock);
            if (dynamic->Companion != nullptr) {
                CloseCompanion(dynamic);
            }
        }
        it = g_Programs.erase(it);
    }
    g_Sources.erase(source);
}

int BpfProgramSetLoadType(bpf_program *program, int type)
{
    if (program == nullptr) {
        return -EINVAL;
    }
    std::unique_lock lock(g_RegistryLock);
    switch (type) {
    case BPF_PROG_LOAD_TYPE_DISABLED:
    case BPF_PROG_LOAD_TYPE_AUTO: {
        // libbpf refuses the change once the object is loaded.
        const int err = bpf_program__set_autoload(program, type == BPF_PROG_LOAD_TYPE_AUTO);
        if (err == 0) {
            g_Programs.erase(program);
        }
        return err;
    }
    case BPF_PROG_LOAD_TYPE_DYNAMIC: {
        if (!IsDynamicSection(bpf_program__section_name(program))) {
            return -EINVAL;
        }
        if (FindDynamic(program) != nullptr) {
            return bpf_program__set_autoload(program, false);
        }
        SourceObject *source = FindSourceOf(program);
        if (source == nullptr) {
            return -EOPNOTSUPP;
        }
        const int err = bpf_program__set_autoload(program, false);
        if (err != 0) {
            return err;
        }
        auto dynamic = std::make_unique<DynamicProgram>();
        dynamic->Source = source;
        dynamic->Program = program;
        g_Programs.emplace(program, std::move(dynamic));
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int BpfProgramGetLoadType(const bpf_program *program)
{
    {
        std::shared_lock lock(g_RegistryLock);
        if (FindDynamic(program) != nullptr) {
            return BPF_PROG_LOAD_TYPE_DYNAMIC;
        }
    }
    return bpf_program__autoload(program) ? BPF_PROG_LOAD_TYPE_AUTO : BPF_PROG_LOAD_TYPE_DISABLED;
}

int BpfProgramLoadDynamic(bpf_program *program)
{
    std::shared_lock lock(g_RegistryLock);
    DynamicProgram *dynamic = FindDynamic(program);
    if (dynamic == nullptr) {
        return -EINVAL;
    }
    std::lock_guard programLock(dynamic->Lock);
    if (dynamic->Companion != nullptr) {
        return 0;
    }
    // libbpf refuses autoload changes exactly when the object is loaded; the
    // program's autoload is off already, so the probe changes nothing.
    if (bpf_program__set_autoload(program, false) == 0) {
        return -EINVAL;
    }
    const int err = LoadCompanion(dynamic);
    if (err != 0) {
        LibbpfPrint(LIBBPF_WARN, "libbpf: prog '%s': failed to dynamically load: %d\n", bpf_program__name(program),
                    err);
    }
    return err;
}

int BpfProgramUnloadDynamic(bpf_program *program)
{
    std::shared_lock lock(g_RegistryLock);
    DynamicProgram *dynamic = FindDynamic(program);
    if (dynamic == nullptr) {
        return -EINVAL;
    }
    std::lock_guard programLock(dynamic->Lock);
    if (dynamic->Companion != nullptr) {
        CloseCompanion(dynamic);
    }
    return 0;
}

int BpfProgramFd(const bpf_program *program)
{
    {
        std::shared_lock lock(g_RegistryLock);
        DynamicProgram *dynamic = FindDynamic(program);
        if (dynamic != nullptr) {
            return dynamic->Fd.load();
        }
    }
    return bpf_program__fd(program);
}

namespace {

// Runs attach on the loaded form of the program: the companion's program of
// a dynamic one (EINVAL while unloaded, as libbpf answers for a program
// without descriptor), the program itself otherwise.
template <typename AttachFn>
bpf_link *AttachLoadedForm(const bpf_program *program, AttachFn attach)
{
    {
        std::shared_lock lock(g_RegistryLock);
        DynamicProgram *dynamic = FindDynamic(program);
        if (dynamic != nullptr) {
            std::lock_guard programLock(dynamic->Lock);
            if (dynamic->CompanionProgram == nullptr) {
                errno = EINVAL;
                return nullptr;
            }
            return attach(dynamic->CompanionProgram);
        }
    }
    return attach(program);
}

} // namespace

bpf_link *BpfProgramAttach(const bpf_program *program)
{
    return AttachLoadedForm(program, [](const bpf_program *loaded) { return bpf_program__attach(loaded); });
}

bpf_link *BpfProgramAttachUprobe(const bpf_program *program, int pid, const char *binaryPath, size_t funcOffset,
                                 const bpf_uprobe_opts *opts)
{
    return AttachLoadedForm(program, [&](const bpf_program *loaded) {
        return bpf_program__attach_uprobe_opts(loaded, pid, binaryPath, funcOffset, opts);
    });
}
