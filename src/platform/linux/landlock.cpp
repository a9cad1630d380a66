#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/process.h"

// Rights and calls that Debian 12's kernel headers do not declare yet.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif

namespace torvik::platform {
namespace {

// The first member of the kernel's ruleset attribute; later members
// (network, scopes) are left out, which the kernel reads as "not handled".
struct RulesetAttr {
  std::uint64_t handled_access_fs;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right of ABI version `abi`.
std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0..12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::uint64_t rule_rights(LandlockAccess access, std::uint64_t handled) {
  constexpr std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  switch (access) {
    case LandlockAccess::Read:
      return read & handled;
    case LandlockAccess::ReadExecute:
      return (read | LANDLOCK_ACCESS_FS_EXECUTE) & handled;
    case LandlockAccess::ReadWrite:
      return handled;
  }
  return 0;
}

// "<step>: <system text>", keeping the error number.
std::unexpected<Error> os_step_failure(int code, const std::string& step) {
  return fail(Error::from_errno(code, step + ": " + OsError::from_code(code).message));
}

}  // namespace

Result<int> landlock_abi_version() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    int code = errno;
    return failf(ErrorCode::Unavailable, "Landlock is not available on this kernel: {}",
                 OsError::from_code(code).message);
  }
  return static_cast<int>(abi);
}

Result<UniqueFd> build_landlock_ruleset(const std::vector<LandlockRule>& rules) {
  JUVO_ASSIGN_OR_RETURN(const int abi, landlock_abi_version());
  const std::uint64_t handled = handled_rights(abi);
  RulesetAttr attr{handled};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return os_step_failure(errno, "landlock_create_ruleset");
  UniqueFd ruleset(static_cast<int>(fd));
  ::fcntl(ruleset.get(), F_SETFD, FD_CLOEXEC);

  for (const LandlockRule& rule : rules) {
    UniqueFd target(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
    if (!target.is_open()) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return os_step_failure(errno, "open " + rule.path.string());
    }
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return os_step_failure(errno, "stat " + rule.path.string());
    std::uint64_t allowed = rule_rights(rule.access, handled);
    if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
    if (allowed == 0) continue;
    PathBeneathAttr beneath{allowed, target.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      return os_step_failure(errno, "landlock_add_rule " + rule.path.string());
    }
  }
  return ruleset;
}

}  // namespace torvik::platform
