// The self-update settings of the test build of the program: the same code, compiled with a
// manifest key that was made for this build tree (never committed) so that whole-program tests can
// sign update manifests the program trusts.
#include "core/updater/settings.cpp"  // NOLINT(bugprone-suspicious-include)
