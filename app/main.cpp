#include "console/process_entry.h"

int main(int argc, char** argv) { return torvik::console::run_process(argc, argv); }
