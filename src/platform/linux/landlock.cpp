#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/linux/landlock_calls.h"
#include "platform/process.h"

// Rights that Debian 12's kernel headers do not declare yet.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace torvik::platform {
namespace {

// The kernel's ruleset attribute. Only as much of it as the kernel's ABI
// knows is passed: the file-system rights alone, or with the scopes (the
// network rights stay 0, "not handled").
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
constexpr std::size_t kFsOnlyAttrSize = sizeof(std::uint64_t);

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

// The scope bits of `scopes`; none before the ABI that offers them.
std::uint64_t scope_bits(int abi, LandlockScopes scopes) {
  if (abi < kLandlockScopeAbi) return 0;
  std::uint64_t bits = 0;
  if (scopes.signals) bits |= LANDLOCK_SCOPE_SIGNAL;
  if (scopes.abstract_unix_sockets) bits |= LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
  return bits;
}

// A ruleset descriptor for `attr`, passing the scopes only when there are any.
Result<UniqueFd> create_ruleset(const RulesetAttr& attr) {
  const std::size_t size = attr.scoped != 0 ? sizeof attr : kFsOnlyAttrSize;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return os_step_failure(errno, "landlock_create_ruleset");
  UniqueFd ruleset(static_cast<int>(fd));
  ::fcntl(ruleset.get(), F_SETFD, FD_CLOEXEC);
  return ruleset;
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

Result<UniqueFd> build_landlock_ruleset(const std::vector<LandlockRule>& rules, LandlockScopes scopes) {
  JUVO_ASSIGN_OR_RETURN(const int abi, landlock_abi_version());
  const std::uint64_t handled = handled_rights(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  attr.scoped = scope_bits(abi, scopes);
  JUVO_ASSIGN_OR_RETURN(UniqueFd ruleset, create_ruleset(attr));

  for (const LandlockRule& rule : rules) {
    UniqueFd opened;
    int target = rule.fd;
    if (target < 0) {
      opened = UniqueFd(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
      if (!opened.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return os_step_failure(errno, "open " + rule.path.string());
      }
      target = opened.get();
    }
    struct stat st {};
    if (::fstat(target, &st) != 0) return os_step_failure(errno, "stat " + rule.path.string());
    std::uint64_t allowed = rule_rights(rule.access, handled);
    if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
    if (allowed == 0) continue;
    PathBeneathAttr beneath{allowed, target};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      return os_step_failure(errno, "landlock_add_rule " + rule.path.string());
    }
  }
  return ruleset;
}

std::uint64_t landlock_folder_rights(LandlockAccess access) {
  auto abi = landlock_abi_version();
  return abi ? rule_rights(access, handled_rights(*abi)) : 0;
}

std::uint64_t landlock_file_rights(LandlockAccess access) {
  return landlock_folder_rights(access) & kFileRights;
}

Status restrict_thread_to_scopes(LandlockScopes scopes) {
  JUVO_ASSIGN_OR_RETURN(const int abi, landlock_abi_version());
  RulesetAttr attr;
  attr.scoped = scope_bits(abi, scopes);
  if (attr.scoped == 0) return {};
  // A layer that leaves the refer right unhandled refuses every rename and
  // link between folders (the kernel's rule since that right exists). This
  // layer handles it and grants it everywhere: it restricts nothing on the
  // file system, and what the layers below allow to be renamed or linked
  // stays what is allowed.
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_REFER;
  JUVO_ASSIGN_OR_RETURN(UniqueFd ruleset, create_ruleset(attr));
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return os_step_failure(errno, "open /");
  PathBeneathAttr beneath{LANDLOCK_ACCESS_FS_REFER, root.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
    return os_step_failure(errno, "landlock_add_rule /");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return os_step_failure(errno, "prctl(PR_SET_NO_NEW_PRIVS)");
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return os_step_failure(errno, "landlock_restrict_self");
  }
  return {};
}

}  // namespace torvik::platform
