#pragma once

// The environment block handed to process creation: UTF-16
// "NAME=value\0" entries in the order given, closed by one more zero unit.
// It replaces the child's whole environment.

#include <string>
#include <utility>
#include <vector>

namespace torvik::midspawn {

using EnvironmentPairs = std::vector<std::pair<std::u16string, std::u16string>>;

std::u16string build_environment_block(const EnvironmentPairs& pairs);

}  // namespace torvik::midspawn
