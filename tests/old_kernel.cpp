// Runs a program as on an older Linux: the system calls that came after the
// chosen release answer ENOSYS, as there, through a seccomp filter that the
// program inherits. As PICSTAMP_TEST_WRAPPER, with the release in
// PICSTAMP_KERNEL_CALLS (3.10, 4.4 or 5.10):
//
//   old_kernel PROGRAM ARGUMENT...
//
// PROGRAM keeps its own path as argv[0], as under the other wrappers. Only
// the calls of x86-64's table are filtered: under an emulator the filter
// would meet the emulator's calls instead of the program's.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// A call by name and the release (major * 100 + minor) that brought it.
struct Call {
  const char* name;
  int since;
};

// The calls before number 424 that came after Linux 3.10 (the oldest
// release tested), from the kernel's own history of its system call table.
constexpr Call laterCalls[] = {
    {"sched_setattr", 314},   {"sched_getattr", 314}, {"renameat2", 315},
    {"seccomp", 317},         {"getrandom", 317},     {"memfd_create", 317},
    {"kexec_file_load", 317}, {"bpf", 318},           {"execveat", 319},
    {"userfaultfd", 403},     {"membarrier", 403},    {"mlock2", 404},
    {"copy_file_range", 405}, {"preadv2", 406},       {"pwritev2", 406},
    {"pkey_mprotect", 409},   {"pkey_alloc", 409},    {"pkey_free", 409},
    {"statx", 411},           {"io_pgetevents", 418}, {"rseq", 418},
};

// From number 424 on, every architecture numbers its calls alike; each
// release since 5.1 added calls at the end. The first number after each
// release's calls.
struct NumberedFrom {
  int release;
  int firstLater;
};
constexpr NumberedFrom numbered[] = {
    {310, 424}, {404, 424}, {510, 441},  // epoll_pwait2 (5.11) is 441
};
// Far past the last call of today's kernels (file_setattr, 469).
constexpr int lastNumber = 600;

int releaseOf(std::string_view text) {
  if (text == "3.10") return 310;
  if (text == "4.4") return 404;
  if (text == "5.10") return 510;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* chosen = std::getenv("PICSTAMP_KERNEL_CALLS");
  const int release = chosen != nullptr ? releaseOf(chosen) : 0;
  if (argc < 2 || release == 0) {
    (void)std::fprintf(stderr,
                       "usage: PICSTAMP_KERNEL_CALLS=3.10|4.4|5.10 old_kernel "
                       "PROGRAM ARGUMENT...\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return 126;
  bool ok = true;
  for (const Call& call : laterCalls) {
    const int number = seccomp_syscall_resolve_name(call.name);
    if (call.since > release && number != __NR_SCMP_ERROR) {
      ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), number, 0) == 0 &&
           ok;
    }
  }
  for (const NumberedFrom& from : numbered) {
    if (from.release != release) continue;
    for (int number = from.firstLater; number <= lastNumber; ++number) {
      ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), number, 0) == 0 &&
           ok;
    }
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  if (!ok) {
    std::perror("old_kernel: the seccomp filter");
    return 126;
  }
  std::vector<char*> words(argv + 1, argv + argc);
  words.push_back(nullptr);
  execvp(argv[1], words.data());
  std::perror("old_kernel: exec");
  return 127;
}
