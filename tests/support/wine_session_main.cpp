// The Wine fixture's steps as a program: "wine_session prepare" starts the
// persistent wineserver and readies the prefix, "wine_session stop" ends it.

#include <cstdio>
#include <string>

#include "support/wine_session.h"

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "prepare") return torvik::testing::wine_prepare();
  if (step == "stop") return torvik::testing::wine_stop();
  std::fprintf(stderr, "usage: wine_session prepare|stop\n");
  return 2;
}
