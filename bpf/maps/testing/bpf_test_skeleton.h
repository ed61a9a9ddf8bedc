#pragma once
// A libbpf skeleton over an eBPF object file of a test, with a map table laid
// out as the test says (every slot not named gets one filler map), opened
// and loaded the way the loader does it, and a map-access object over it.

#include <bpf/libbpf.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bpf/maps/bpf_maps.h"

namespace qv::testing {

class BpfTestSkeleton {
public:
    // count slots; slots[index] names a map of the object, the rest name filler.
    BpfTestSkeleton(const char *objectPath, int count, const std::map<int, std::string> &slots,
                    const std::string &filler, const char *objectName = "maps_test")
    {
        std::ifstream in(objectPath, std::ios::binary);
        m_Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_Names.resize(static_cast<size_t>(count), filler);
        for (const auto &[index, name] : slots) {
            m_Names[static_cast<size_t>(index)] = name;
        }
        Describe(objectName);
    }

    // Every map of the object in its own order, the way a generated skeleton
    // lists them; the object name prefixes the section maps' names.
    BpfTestSkeleton(const char *objectPath, const char *objectName)
    {
        std::ifstream in(objectPath, std::ios::binary);
        m_Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = objectName);
        bpf_object *probe = m_Data.empty() ? nullptr : bpf_object__open_mem(m_Data.data(), m_Data.size(), &options);
        if (probe != nullptr) {
            bpf_map *map = nullptr;
            bpf_object__for_each_map(map, probe) { m_Names.push_back(bpf_map__name(map)); }
            bpf_object__close(probe);
        }
        Describe(objectName);
    }

    ~BpfTestSkeleton()
    {
        if (m_Object != nullptr) {
            bpf_object__close(m_Object);
        }
    }
    BpfTestSkeleton(const BpfTestSkeleton &) = delete;
    BpfTestSkeleton &operator=(const BpfTestSkeleton &) = delete;

    // libbpf results: 0 or minus an error number.
    int Open() { return m_Data.empty() || m_Names.empty() ? -ENOENT : bpf_object__open_skeleton(&m_Skeleton, nullptr); }
    int Load() { return bpf_object__load_skeleton(&m_Skeleton); }

    const bpf_object_skeleton *Skeleton() const { return &m_Skeleton; }
    bpf_object *Object() const { return m_Object; }
    bpf_map *Map(const char *name) const { return bpf_object__find_map_by_name(m_Object, name); }
    int MapCount() const { return static_cast<int>(m_Names.size()); }

private:
    void Describe(const char *objectName)
    {
        const int count = static_cast<int>(m_Names.size());
        m_Handles.resize(static_cast<size_t>(count), nullptr);
        m_Descriptors.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < m_Descriptors.size(); ++i) {
            m_Descriptors[i] = {m_Names[i].c_str(), &m_Handles[i], nullptr};
        }
        m_Skeleton.sz = sizeof(m_Skeleton);
        m_Skeleton.name = objectName;
        m_Skeleton.data = m_Data.data();
        m_Skeleton.data_sz = m_Data.size();
        m_Skeleton.obj = &m_Object;
        m_Skeleton.map_cnt = count;
        m_Skeleton.map_skel_sz = sizeof(bpf_map_skeleton);
        m_Skeleton.maps = m_Descriptors.data();
    }

    std::vector<char> m_Data;
    std::vector<std::string> m_Names;
    std::vector<bpf_map *> m_Handles;
    std::vector<bpf_map_skeleton> m_Descriptors;
    bpf_object_skeleton m_Skeleton{};
    bpf_object *m_Object = nullptr;
};

// BpfMapAccess as a component object, the way the loader carries it.
class TestBpfMaps final : public SharedObjectBase, public BpfMapAccess {
public:
    TestBpfMaps() : SharedObjectBase(nullptr) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface<IObject>(this, object);
        }
        if (interfaceId == IID_IBpfMaps) {
            return GiveInterface<IBpfMaps>(this, object);
        }
        return RefuseInterface(object);
    }
};

} // namespace qv::testing
