#pragma once
#include <optional>
#include <string>
#include <vector>

// The start-up sequence: decides what kind of launch this is and drives the run.
namespace app {

// The command-line words after the program name, as given to run().
using Words = std::vector<std::string>;

// The word after the first "--apply-update", whatever it looks like.
std::optional<std::string> _pending_apply_update_path(const Words& words);
// The first word starting "signinwithapple://", unchanged.
std::optional<std::string> _pending_apple_callback_url(const Words& words);
// The percent-normalised form of the first "zentu://app-open" word that is a Tesla return.
std::optional<std::string> _pending_tesla_callback_url(const Words& words);
// The percent-normalised form of the first "zentu://app-open" word whose normalised form holds "oid=".
std::optional<std::string> _pending_reset_password_url(const Words& words);

// Shows a blocking error box on Windows; nothing elsewhere. Never throws.
void _fatal_dialog(const std::string& text);

// "start argv=[...] ..." for the given full command line (program name first).
std::string start_line(const std::vector<std::string>& argv);

// True exactly when CORVAZ_DEBUG is "1".
bool debug_from_environment();

// The whole start-up sequence; returns the exit status of an ordinary exit (the normal end and
// the self-update end the process themselves).
int run(int argc, char** argv);

}  // namespace app
