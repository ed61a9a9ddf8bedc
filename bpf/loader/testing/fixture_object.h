#pragma once
// The loader fixture object opened from its embedded bytes for one test, with
// its source registered for dynamic programs, and access to its globals.

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bpf/loader/testing/loader_fixture.h"
#include "bpf/programs/dynamic_programs.h"

namespace qv::testing {

class FixtureObject {
public:
    FixtureObject() : FixtureObject(true) {}
    explicit FixtureObject(bool registerSource) : m_Register(registerSource)
    {
        LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "loader_fixture");
        m_Object = bpf_object__open_mem(LoaderFixtureData(), LoaderFixtureSize(), &opts);
        if (m_Object != nullptr && m_Register) {
            m_RegisterResult = BpfObjectRegisterSource(m_Object, LoaderFixtureData(), LoaderFixtureSize());
        }
    }
    ~FixtureObject()
    {
        if (m_Object != nullptr) {
            BpfObjectForgetSource(m_Object);
            bpf_object__close(m_Object);
        }
    }
    FixtureObject(const FixtureObject &) = delete;
    FixtureObject &operator=(const FixtureObject &) = delete;

    bpf_object *Object() const { return m_Object; }
    int RegisterResult() const { return m_RegisterResult; }
    bpf_program *Program(const char *name) const { return bpf_object__find_program_by_name(m_Object, name); }

    // The map of a global-data section (".rodata", ".data", ".bss").
    bpf_map *SectionMap(const char *section) const
    {
        bpf_map *map = nullptr;
        bpf_object__for_each_map(map, m_Object)
        {
            const char *name = bpf_map__name(map);
            const size_t n = std::strlen(name), s = std::strlen(section);
            if (bpf_map__is_internal(map) && n >= s && std::strcmp(name + n - s, section) == 0) {
                return map;
            }
        }
        return nullptr;
    }

    // Offset of a global in its section, from the object's BTF; -1 if absent.
    long GlobalOffset(const char *section, const char *name) const
    {
        const btf *types = bpf_object__btf(m_Object);
        const int id = btf__find_by_name_kind(types, section, BTF_KIND_DATASEC);
        if (id < 0) {
            return -1;
        }
        const btf_type *sec = btf__type_by_id(types, static_cast<__u32>(id));
        const btf_var_secinfo *vars = btf_var_secinfos(sec);
        for (int i = 0; i < btf_vlen(sec); ++i) {
            const btf_type *var = btf__type_by_id(types, vars[i].type);
            if (std::strcmp(btf__name_by_offset(types, var->name_off), name) == 0) {
                return static_cast<long>(vars[i].offset);
            }
        }
        return -1;
    }

    // Before the load: the section's initial image.
    bool SetInitial(const char *section, const char *name, const void *value, size_t size) const
    {
        bpf_map *map = SectionMap(section);
        const long offset = GlobalOffset(section, name);
        size_t length = 0;
        const void *current = map != nullptr ? bpf_map__initial_value(map, &length) : nullptr;
        if (current == nullptr || offset < 0 || static_cast<size_t>(offset) + size > length) {
            return false;
        }
        std::vector<char> image(static_cast<const char *>(current), static_cast<const char *>(current) + length);
        std::memcpy(image.data() + offset, value, size);
        return bpf_map__set_initial_value(map, image.data(), image.size()) == 0;
    }

    // After the load: the section map's one value, read and written whole.
    bool ReadGlobal(const char *section, const char *name, void *value, size_t size) const
    {
        std::vector<char> image;
        const long offset = GlobalOffset(section, name);
        if (offset < 0 || !ReadSection(section, &image) || static_cast<size_t>(offset) + size > image.size()) {
            return false;
        }
        std::memcpy(value, image.data() + offset, size);
        return true;
    }
    bool WriteGlobal(const char *section, const char *name, const void *value, size_t size) const
    {
        std::vector<char> image;
        const long offset = GlobalOffset(section, name);
        if (offset < 0 || !ReadSection(section, &image) || static_cast<size_t>(offset) + size > image.size()) {
            return false;
        }
        std::memcpy(image.data() + offset, value, size);
        const __u32 zero = 0;
        return bpf_map_update_elem(bpf_map__fd(SectionMap(section)), &zero, image.data(), BPF_ANY) == 0;
    }

    __u64 Counter(unsigned slot) const
    {
        __u64 value = 0;
        bpf_map *map = bpf_object__find_map_by_name(m_Object, "counters");
        if (map == nullptr || bpf_map_lookup_elem(bpf_map__fd(map), &slot, &value) != 0) {
            return ~0ull;
        }
        return value;
    }

private:
    bool ReadSection(const char *section, std::vector<char> *image) const
    {
        bpf_map *map = SectionMap(section);
        if (map == nullptr || bpf_map__fd(map) < 0) {
            return false;
        }
        image->assign(bpf_map__value_size(map), 0);
        const __u32 zero = 0;
        return bpf_map_lookup_elem(bpf_map__fd(map), &zero, image->data()) == 0;
    }

    bool m_Register = true;
    int m_RegisterResult = -EINVAL;
    bpf_object *m_Object = nullptr;
};

} // namespace qv::testing
