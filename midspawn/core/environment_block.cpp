#include "environment_block.h"

namespace torvik::midspawn {

std::u16string build_environment_block(const EnvironmentPairs& pairs) {
  std::u16string block;
  for (const auto& [name, value] : pairs) {
    block += name;
    block.push_back(u'=');
    block += value;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace torvik::midspawn
