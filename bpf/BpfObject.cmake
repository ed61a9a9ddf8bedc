# Building eBPF objects: clang compiles each .bpf.c for the BPF target against
# the build tree's vmlinux.h, `bpftool gen object` links the objects into one,
# and qv_embed_bpf_object() puts the result into a library's read-only data.
# The BPF compile never sees the host flags (sanitizers, coverage, warnings of
# the C++ build): it is a plain custom command.

find_program(QV_BPF_CLANG NAMES clang-14 clang)
find_program(QV_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
find_program(QV_BPF_READELF NAMES readelf llvm-readelf)
if(NOT QV_BPF_CLANG)
  message(FATAL_ERROR "clang is needed to compile the eBPF programs (Debian package clang)")
endif()
if(NOT QV_BPFTOOL)
  message(FATAL_ERROR "bpftool is needed to make vmlinux.h and link the eBPF object (Debian package bpftool)")
endif()

# vmlinux.h: from this machine's kernel BTF, or from a header made on a kernel
# with BTF. Never from an old copy: the rule below re-runs when the kernel's BTF
# file changes (every boot of a new kernel).
set(QV_VMLINUX_H "" CACHE FILEPATH
  "vmlinux.h made on a kernel with BTF, for machines without /sys/kernel/btf/vmlinux")
set(QV_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "The running kernel's BTF, from which vmlinux.h is made")
set(QV_BPF_INCLUDE_DIR ${CMAKE_BINARY_DIR}/bpf/include)
set(QV_VMLINUX_OUT ${QV_BPF_INCLUDE_DIR}/vmlinux.h)
file(MAKE_DIRECTORY ${QV_BPF_INCLUDE_DIR})
if(QV_VMLINUX_H)
  if(NOT EXISTS ${QV_VMLINUX_H})
    message(FATAL_ERROR "QV_VMLINUX_H names ${QV_VMLINUX_H}, which does not exist")
  endif()
  add_custom_command(OUTPUT ${QV_VMLINUX_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_VMLINUX_H} ${QV_VMLINUX_OUT}
    DEPENDS ${QV_VMLINUX_H}
    COMMENT "Taking vmlinux.h from ${QV_VMLINUX_H}")
elseif(EXISTS ${QV_KERNEL_BTF})
  add_custom_command(OUTPUT ${QV_VMLINUX_OUT}
    COMMAND sh -c "\"$0\" btf dump file \"$1\" format c > \"$2\"" ${QV_BPFTOOL} ${QV_KERNEL_BTF}
            ${QV_VMLINUX_OUT}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${QV_VMLINUX_OUT}.tmp ${QV_VMLINUX_OUT}
    DEPENDS ${QV_KERNEL_BTF}
    COMMENT "Generating vmlinux.h from ${QV_KERNEL_BTF}"
    VERBATIM)
else()
  message(FATAL_ERROR
    "This kernel has no BTF (${QV_KERNEL_BTF} is missing), so the eBPF programs have no vmlinux.h. "
    "Make one on a kernel with BTF (bpftool btf dump file /sys/kernel/btf/vmlinux format c > vmlinux.h) "
    "and configure with -DQV_VMLINUX_H=/path/to/vmlinux.h")
endif()
add_custom_target(qv_vmlinux_h DEPENDS ${QV_VMLINUX_OUT})

# Where BPF sources find their headers: vmlinux.h, the repository root
# ("bpf/shared/..."), the BPF source folder ("common/..."), libbpf's headers.
# Kernels built with -fms-extensions embed structs by tag alone ("struct scalar;"
# as a member), and bpftool dumps them so: the same flag lays them out as the
# kernel does instead of dropping their members.
set(QV_BPF_CFLAGS -target bpf -g -O2 -D__TARGET_ARCH_x86 -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.
    -fms-extensions -Wno-microsoft-anon-tag
    -Wall -Wno-unused-function -Wno-address-of-packed-member)
if(QV_WERROR)
  list(APPEND QV_BPF_CFLAGS -Werror)
endif()
set(QV_BPF_INCLUDES -I${QV_BPF_INCLUDE_DIR} -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/bpf/gpl)

# qv_add_bpf_object(<name> SOURCES <.bpf.c> ... [INCLUDES <dir> ...] [DEPENDS <file or target> ...]
#                   [CHECK <cmake script>])
# Compiles every source (in the order given: that is the link order, and with
# it the order of maps and globals) and links them into
# ${CMAKE_CURRENT_BINARY_DIR}/<name>.o; target <name>_object builds it, and
# the variable <name>_OBJECT names the file.
function(qv_add_bpf_object name)
  cmake_parse_arguments(ARG "" "CHECK" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  set(objects "")
  set(includes ${QV_BPF_INCLUDES})
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs/${base}.bpf.o)
    file(RELATIVE_PATH depfile_rel ${CMAKE_BINARY_DIR} ${obj}.d)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs
      COMMAND ${QV_BPF_CLANG} ${QV_BPF_CFLAGS} ${includes} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs} ${QV_VMLINUX_OUT} ${ARG_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "Compiling eBPF ${base}.bpf.c"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  # CHECK: a script run on the linked object (-DOBJECT, -DREADELF) that
  # removes it and fails when the object breaks a rule.
  set(check "")
  if(ARG_CHECK)
    set(check COMMAND ${CMAKE_COMMAND} -DOBJECT=${out} -DREADELF=${QV_BPF_READELF} -P ${ARG_CHECK})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${QV_BPFTOOL} gen object ${out} ${objects}
    ${check}
    DEPENDS ${objects} ${ARG_CHECK}
    COMMENT "Linking eBPF object ${name}"
    VERBATIM)
  add_custom_target(${name}_object DEPENDS ${out})
  set(${name}_OBJECT ${out} PARENT_SCOPE)
endfunction()

# qv_embed_bpf_object(<library> <object file> <symbol>)
# Puts the object's bytes into the library's read-only data as
# <symbol>[] ... <symbol>_end[] (bpf/skeleton/embedded_object.h declares them).
function(qv_embed_bpf_object library object symbol)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.c)
  # Written only when its text changes: a new time stamp at every configure
  # would rebuild and relink everything that embeds the object.
  string(CONCAT text
    "/* Generated: the eBPF object ${object}, embedded. */\n"
    "__asm__(\".section .rodata,\\\"a\\\",@progbits\\n\"\n"
    "        \".balign 8\\n\"\n"
    "        \".globl ${symbol}\\n\"\n"
    "        \".type ${symbol}, @object\\n\"\n"
    "        \"${symbol}:\\n\"\n"
    "        \".incbin \\\"${object}\\\"\\n\"\n"
    "        \".globl ${symbol}_end\\n\"\n"
    "        \"${symbol}_end:\\n\"\n"
    "        \".previous\\n\");\n")
  file(CONFIGURE OUTPUT ${src} CONTENT "${text}" @ONLY)
  # An ordinary object: a link-time-optimised link would not see the
  # symbols its assembly defines.
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${object} COMPILE_OPTIONS -fno-lto)
  target_sources(${library} PRIVATE ${src})
endfunction()
