#include "platform/linux/seccomp_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__x86_64__)
#define JUVO_SECCOMP_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define JUVO_SECCOMP_ARCH AUDIT_ARCH_AARCH64
#endif

// Numbers newer than some kernel headers; the same on every architecture
// that has them.
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_openat2
#define __NR_openat2 437
#endif
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif
#ifndef __NR_setxattrat
#define __NR_setxattrat 463
#endif
#ifndef __NR_removexattrat
#define __NR_removexattrat 466
#endif
#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

namespace torvik::platform {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of an argument");

// A test of one argument's low 32 bits (the kernel reads flags, modes and
// families as 32-bit values or narrower).
struct ArgumentTest {
  enum class Kind { AnyBit, NoBit, Equals };
  unsigned index;
  Kind kind;
  std::uint32_t value;
};

ArgumentTest any_bit(unsigned index, std::uint32_t bits) { return {index, ArgumentTest::Kind::AnyBit, bits}; }
ArgumentTest no_bit(unsigned index, std::uint32_t bits) { return {index, ArgumentTest::Kind::NoBit, bits}; }
ArgumentTest equals(unsigned index, std::uint32_t value) {
  return {index, ArgumentTest::Kind::Equals, value};
}

// A system call answered with `action` when every test holds (always when
// there is none); otherwise the next rule for its number decides, and with
// none it is allowed.
struct Rule {
  long number;
  std::vector<ArgumentTest> tests;
  std::uint32_t action;
};

std::uint32_t refuse_with(int code) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(code) & SECCOMP_RET_DATA);
}

// The set-user-ID and set-group-ID bits of a mode.
constexpr std::uint32_t kSetIdBits = S_ISUID | S_ISGID;
// The open flags that create something, and so give a mode.
constexpr std::uint32_t kTmpFile = O_TMPFILE & ~O_DIRECTORY;
constexpr std::uint32_t kCreating = O_CREAT | kTmpFile;
// The open flags that ask to write (O_ACCMODE's two bits).
constexpr std::uint32_t kWriting = O_WRONLY | O_RDWR;
// And those that change an existing file's content (O_TRUNC truncates even
// with O_RDONLY).
constexpr std::uint32_t kChanging = kWriting | O_TRUNC;

// The program for `rules`: the architecture check, then for each rule its
// number compared, its tests and its action, then "allow". Rules for the
// same number are tried in their order.
std::vector<sock_filter> build(const std::vector<Rule>& rules) {
  std::vector<sock_filter> code;
#ifdef JUVO_SECCOMP_ARCH
  constexpr unsigned kArch = offsetof(struct seccomp_data, arch);
  constexpr unsigned kNumber = offsetof(struct seccomp_data, nr);
  constexpr unsigned kArguments = offsetof(struct seccomp_data, args);
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, JUVO_SECCOMP_ARCH, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber));
#if defined(__x86_64__)
  // The x32 entry shares the architecture value; its numbers carry this bit.
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
  // The number stays in the accumulator from rule to rule: a rule whose
  // number matches ends in a return, or, when one of its tests fails, loads
  // the number again for the rules after it.
  for (const Rule& rule : rules) {
    const auto tests = static_cast<unsigned char>(rule.tests.size());
    // Its tests (two instructions each), its action, and the reload of the
    // number when tests can fail.
    const auto body = static_cast<unsigned char>(2 * tests + 1 + (tests > 0 ? 1 : 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.number), 0, body));
    for (unsigned i = 0; i < tests; ++i) {
      const ArgumentTest& test = rule.tests[i];
      // Past the remaining tests and the action, onto the reload.
      const auto to_next = static_cast<unsigned char>(2 * (tests - i) - 1);
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArguments + 8 * test.index));
      if (test.kind == ArgumentTest::Kind::NoBit) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, test.value, to_next, 0));
      } else {
        const std::uint16_t jump = test.kind == ArgumentTest::Kind::AnyBit ? BPF_JSET : BPF_JEQ;
        code.push_back(BPF_JUMP(BPF_JMP | jump | BPF_K, test.value, 0, to_next));
      }
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
    if (tests > 0) code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#else
  (void)rules;  // the filter names this architecture's system call numbers: none here
#endif
  return code;
}

std::vector<Rule> confined_start_rules() {
  const std::uint32_t eperm = refuse_with(EPERM);
  const std::uint32_t enosys = refuse_with(ENOSYS);
  const std::uint32_t supervised = SECCOMP_RET_USER_NOTIF;
  std::vector<Rule> rules = {
      // The set-user-ID bit never; the set-group-ID bit only on a folder,
      // which the supervisor, outside, checks and sets.
      // (A mode without either bit leaves a file without them.)
      {__NR_fchmod, {any_bit(1, S_ISUID)}, eperm},
      {__NR_fchmod, {any_bit(1, S_ISGID)}, supervised},
      {__NR_fchmodat, {any_bit(2, S_ISUID)}, eperm},
      {__NR_fchmodat, {any_bit(2, S_ISGID)}, supervised},
      {__NR_fchmodat2, {any_bit(2, S_ISUID)}, eperm},
      {__NR_fchmodat2, {any_bit(2, S_ISGID)}, supervised},
      {__NR_openat, {any_bit(2, kCreating), any_bit(3, kSetIdBits)}, eperm},
      // Opening to write or to truncate: the supervisor opens the file
      // itself and hands over what it checked (never a set-ID file). Not a
      // name (O_PATH), not a new file (O_CREAT with O_EXCL, O_TMPFILE).
      {__NR_openat, {any_bit(2, O_PATH | kTmpFile)}, SECCOMP_RET_ALLOW},
      {__NR_openat, {any_bit(2, kChanging), no_bit(2, O_CREAT)}, supervised},
      {__NR_openat, {any_bit(2, kChanging), no_bit(2, O_EXCL)}, supervised},
      // Truncating by name, and changing or removing an extended attribute
      // (an ACL among them), whose names a filter cannot read: done by the
      // supervisor, never on a set-ID file. The *xattrat calls, which could
      // reach the same past it, are reported missing, so that callers use
      // the older calls.
      {__NR_truncate, {}, supervised},
      {__NR_setxattr, {}, supervised},
      {__NR_lsetxattr, {}, supervised},
      {__NR_fsetxattr, {}, supervised},
      {__NR_removexattr, {}, supervised},
      {__NR_lremovexattr, {}, supervised},
      {__NR_fremovexattr, {}, supervised},
      {__NR_setxattrat, {}, enosys},
      {__NR_removexattrat, {}, enosys},
      // mkdir takes neither bit from its mode (a new folder gets the
      // set-group-ID bit from its parent): only the set-user-ID one is
      // refused, as a request for what is never given.
      {__NR_mkdirat, {any_bit(2, S_ISUID)}, eperm},
      {__NR_mknodat, {any_bit(2, kSetIdBits)}, eperm},
      {__NR_unshare, {any_bit(0, CLONE_NEWUSER)}, eperm},
      {__NR_clone, {any_bit(0, CLONE_NEWUSER)}, eperm},
      // A process sharing another's descriptor table is always one of its
      // threads.
      {__NR_clone, {any_bit(0, CLONE_FILES), no_bit(0, CLONE_THREAD)}, eperm},
      {__NR_setns, {}, eperm},
      {__NR_clone3, {}, enosys},
      {__NR_io_uring_setup, {}, enosys},
  };
  // The calls that only some architectures keep besides their *at forms.
#ifdef __NR_chmod
  rules.push_back({__NR_chmod, {any_bit(1, S_ISUID)}, eperm});
  rules.push_back({__NR_chmod, {any_bit(1, S_ISGID)}, supervised});
#endif
#ifdef __NR_open
  rules.push_back({__NR_open, {any_bit(1, kCreating), any_bit(2, kSetIdBits)}, eperm});
  rules.push_back({__NR_open, {any_bit(1, O_PATH | kTmpFile)}, SECCOMP_RET_ALLOW});
  rules.push_back({__NR_open, {any_bit(1, kChanging), no_bit(1, O_CREAT)}, supervised});
  rules.push_back({__NR_open, {any_bit(1, kChanging), no_bit(1, O_EXCL)}, supervised});
#endif
#ifdef __NR_creat
  rules.push_back({__NR_creat, {any_bit(1, kSetIdBits)}, eperm});
  rules.push_back({__NR_creat, {}, supervised});
#endif
#ifdef __NR_mkdir
  rules.push_back({__NR_mkdir, {any_bit(1, S_ISUID)}, eperm});
#endif
#ifdef __NR_mknod
  rules.push_back({__NR_mknod, {any_bit(1, kSetIdBits)}, eperm});
#endif
  return rules;
}

std::vector<Rule> started_programs_rules() {
  const std::uint32_t enosys = refuse_with(ENOSYS);
  return {
      {__NR_io_uring_setup, {}, enosys}, {__NR_keyctl, {}, enosys},
      {__NR_add_key, {}, enosys},        {__NR_request_key, {}, enosys},
      {__NR_openat2, {}, enosys},        {__NR_socket, {equals(0, AF_UNIX)}, refuse_with(EACCES)},
  };
}

}  // namespace

SeccompFilter::SeccompFilter(std::vector<sock_filter> code) : code_(std::move(code)) {
  program_.len = static_cast<unsigned short>(code_.size());
  program_.filter = code_.data();
}

int SeccompFilter::install() const {
  if (code_.empty()) return ENOSYS;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_, 0, 0) != 0) return errno;
  return 0;
}

int SeccompFilter::install_supervised() const {
  if (code_.empty()) {
    errno = ENOSYS;
    return -1;
  }
  // Where the kernel offers it, a call the supervisor has taken up is ended
  // only by a fatal signal, so that its answer is never lost to a handler.
  long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program_);
  if (listener < 0 && errno == EINVAL) {
    listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program_);
  }
  return static_cast<int>(listener);
}

const SeccompFilter& confined_start_filter() {
  static const SeccompFilter filter(build(confined_start_rules()));
  return filter;
}

int install_started_programs_filter() {
  const SeccompFilter filter(build(started_programs_rules()));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return filter.install();
}

}  // namespace torvik::platform
