#include "utils/code_fence.h"

#include <gtest/gtest.h>

namespace torvik::text {
namespace {

TEST(StripJsonCodeFence, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```\nplain\n```  ", "plain"},
      {"no fence", "no fence"},
      {"```json```", ""},
      {"text ```", "text"},
      {"```jsonx```", "x"},
      {"  \n", ""},
      // Only the lower-case word is removed with the fence.
      {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
      // An unclosed fence loses only its opening.
      {"```json\n{\"found\": false}", "{\"found\": false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_json_code_fence(c.in), c.out);
  }
}

}  // namespace
}  // namespace torvik::text
