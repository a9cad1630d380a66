// fake_chat_server: the scripted chat service as a program, for end-to-end
// runs of juvo.
//
//   fake_chat_server --script script.json [--port N] [--prefix /v1] [--strict]
//
// Prints "listening on <base url>" on standard output once it accepts
// connections, then serves until it is killed. The script format is that of
// parse_fake_script (fake_chat_server.h).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_chat_server.h"

int main(int argc, char** argv) {
  std::string script_path;
  std::string prefix = "/v1";
  int port = 0;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--script") {
      script_path = argv[++i];
    } else if (i + 1 < argc && arg == "--port") {
      port = std::stoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--prefix") {
      prefix = argv[++i];
    } else if (arg == "--strict") {
      strict = true;
    } else {
      std::cerr << "usage: fake_chat_server --script FILE [--port N] [--prefix /v1] [--strict]\n";
      return 2;
    }
  }
  if (script_path.empty()) {
    std::cerr << "fake_chat_server: --script is required\n";
    return 2;
  }
  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "fake_chat_server: cannot read " << script_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = torvik::testing::parse_fake_script(text.str());
  if (!script) {
    std::cerr << "fake_chat_server: " << script.error().to_string() << "\n";
    return 1;
  }
  if (strict) script->strict = true;
  try {
    torvik::testing::FakeChatServer server(std::move(*script), port, prefix);
    std::cout << "listening on " << server.base_url() << std::endl;
    server.wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_chat_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
