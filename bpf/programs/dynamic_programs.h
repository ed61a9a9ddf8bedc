#pragma once
// Per-program load types for libbpf objects, on the public libbpf 1.1
// interface only.
//
// libbpf knows one autoload flag per program. Here a program has one of
// three load types: DISABLED (not loaded with the object), AUTO (loaded with
// the object) and DYNAMIC (not loaded with the object; loaded and unloaded
// on its own later, while the object stays loaded).
//
// A dynamic load opens a companion object from the same ELF bytes as the
// main object, makes every companion map reuse the main object's map
// descriptor (bpf_map__reuse_fd; the global-data maps .rodata, .data, .bss
// and .kconfig included, so both sides see the same globals and tables),
// marks only that program for loading and loads the companion. Closing the
// companion unloads the program. The main object's own bpf_program__fd of
// a dynamic program therefore stays negative: every user of a dynamic
// program's descriptor or attachment goes through BpfProgramFd and the
// attach operations below.
//
// A loaded dynamic program keeps its companion open: the program, its BTF and
// one descriptor per map the program uses; the companion's other maps are
// not created. The first load of a program learns which maps it uses from
// the kernel, with a companion that binds every map, and then loads it again
// with those alone (so a first load verifies the program twice).
//
// Results are 0 or a negative errno, like libbpf's. The operations are safe
// from several threads at once; one program's load and unload are
// serialised with each other.

#include <cstddef>

struct bpf_link;
struct bpf_object;
struct bpf_program;
struct bpf_uprobe_opts;

enum BpfProgLoadType : int {
    BPF_PROG_LOAD_TYPE_DISABLED = 0,
    BPF_PROG_LOAD_TYPE_AUTO = 1,
    BPF_PROG_LOAD_TYPE_DYNAMIC = 2,
};

// "BPF_PROG_LOAD_TYPE_DISABLED", ...; "BPF_PROG_LOAD_TYPE_UNKNOWN" otherwise.
const char *BpfProgLoadTypeName(int type);

// Registers the ELF bytes an opened, not yet loaded object was opened from;
// they must stay valid until BpfObjectForgetSource. Without it the object's
// programs cannot be made DYNAMIC (-EOPNOTSUPP). -EINVAL for a null object
// or empty bytes, -EEXIST when the object is registered already.
int BpfObjectRegisterSource(bpf_object *object, const void *elf, size_t size);

// Unloads every dynamic program of the object and forgets it. Call before
// bpf_object__close of the object; a no-op for an unregistered object.
void BpfObjectForgetSource(bpf_object *object);

// Sets the program's load type. DISABLED and AUTO: before the object is
// loaded (else -EINVAL). DYNAMIC: before the object is loaded, not for the
// object's main text (".text"), and only when the section name has a "/"
// with no ":" after it; otherwise -EINVAL. Another value: -EINVAL. On a
// failure the program keeps its former load type.
int BpfProgramSetLoadType(bpf_program *program, int type);

// The program's load type: the one set here, else AUTO when libbpf will load
// the program with the object (bpf_program__autoload) and DISABLED when not
// (a "?" section, for example).
int BpfProgramGetLoadType(const bpf_program *program);

// Loads one DYNAMIC program after its object was loaded. 0 when loaded (also
// when it was loaded already); -EINVAL when the load type is not DYNAMIC or
// the object is not loaded yet; otherwise libbpf's error, reported to the
// libbpf log as "libbpf: prog '%s': failed to dynamically load: %d".
int BpfProgramLoadDynamic(bpf_program *program);

// Unloads one DYNAMIC program: its descriptor is closed and is negative
// again. 0 (also when it was not loaded); -EINVAL when the load type is not
// DYNAMIC. Links made from the program keep it in the kernel until they are
// destroyed.
int BpfProgramUnloadDynamic(bpf_program *program);

// The program's descriptor: the dynamically loaded one for a DYNAMIC
// program (negative while unloaded), bpf_program__fd otherwise.
int BpfProgramFd(const bpf_program *program);

// bpf_program__attach and bpf_program__attach_uprobe_opts on the loaded form
// of the program (the companion's for a DYNAMIC program). Null with errno set
// on failure, as libbpf does; -ENOENT... come through libbpf_get_error.
bpf_link *BpfProgramAttach(const bpf_program *program);
bpf_link *BpfProgramAttachUprobe(const bpf_program *program, int pid, const char *binaryPath, size_t funcOffset,
                                 const bpf_uprobe_opts *opts);
