#pragma once

// The `juvo sandbox ...` subcommand: lists, shows and changes the policies
// of sandbox_policies.toml and prints English lines through the display
// renderer, one display_print_line call per line.

#include <optional>
#include <string>
#include <variant>

#include "sandbox/profiles.h"
#include "utils/result.h"

namespace torvik::sandbox {

struct SandboxList {};
struct SandboxShow {
  std::string name;
};
struct SandboxCreate {
  std::string name;
  bool network = false;
};
struct SandboxDelete {
  std::string name;
};
struct SandboxSetDefault {
  std::string name;
};
struct SandboxAddPath {
  std::string policy;
  std::string path;
  std::string access = "rw";
  bool inherit = true;
};
struct SandboxRemovePath {
  std::string policy;
  std::string path;
};
struct SandboxApplyAcl {
  std::optional<std::string> name;  // nullopt: every policy
};

// One action of the subcommand with its values.
using SandboxCommands = std::variant<SandboxList, SandboxShow, SandboxCreate, SandboxDelete,
                                     SandboxSetDefault, SandboxAddPath, SandboxRemovePath, SandboxApplyAcl>;

// Runs one action on sandbox_policies_path(). The first error of an
// operation ends the command and is returned unchanged; lines printed before
// it stay printed.
Status run_sandbox_command(const SandboxCommands& action,
                           SandboxProfiles& profiles = system_sandbox_profiles());

}  // namespace torvik::sandbox
