#pragma once
// The seams of the kernel-module back end taken from the environment, for
// the test form of sarnel-sensor (sarnel-sensor-seams, built beside the tests
// and never installed; the released program has none of this):
//   SARNEL_TEST_KMOD_PROC   the folder that stands for "/proc"
//   SARNEL_TEST_KMOD_PEER   an AF_UNIX SOCK_SEQPACKET socket path that stands
//                           for the kernel's generic netlink: each port
//                           connects to it
//   SARNEL_TEST_KMOD_MODULES the folder that stands for "/lib/modules"
//   SARNEL_TEST_KMOD_CALLS  a file that gets one line per module call
//                           ("init <bytes> <parameters>", "delete <name>");
//                           every call succeeds
//   SARNEL_TEST_KMOD_LIBNL  the netlink libraries' names in the order they
//                           are opened, "core:genl:fallback"
// An unset variable leaves that seam as built.

inline constexpr char KMOD_SEAM_PROC_VARIABLE[] = "SARNEL_TEST_KMOD_PROC";
inline constexpr char KMOD_SEAM_PEER_VARIABLE[] = "SARNEL_TEST_KMOD_PEER";
inline constexpr char KMOD_SEAM_MODULES_VARIABLE[] = "SARNEL_TEST_KMOD_MODULES";
inline constexpr char KMOD_SEAM_CALLS_VARIABLE[] = "SARNEL_TEST_KMOD_CALLS";
inline constexpr char KMOD_SEAM_LIBNL_VARIABLE[] = "SARNEL_TEST_KMOD_LIBNL";

void InstallKernelSeamsFromEnvironment();
