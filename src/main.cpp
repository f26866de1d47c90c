#include "app/startup.h"
#include "core/updater/updater.h"

int main(int argc, char** argv) {
  // The swap script starts the installed program in its hand-over mode, which replaces the
  // installation and starts the new program; it is no start of the application.
  if (const auto status = core::updater::handover_command(argc, argv)) return *status;
  return app::run(argc, argv);
}
