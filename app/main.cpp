#include "console/process_entry.h"

#ifdef JUVO_DESKTOP_PROGRAM
#include "desktop_app/gui_app.h"

int main(int argc, char** argv) {
  return torvik::console::run_process(argc, argv, &torvik::desktop_app::run_gui_app);
}
#else
int main(int argc, char** argv) { return torvik::console::run_process(argc, argv); }
#endif
