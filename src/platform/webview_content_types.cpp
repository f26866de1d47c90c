// The process-wide extension-to-content-type table of the page server.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/webview_host.h"
#include "util/file_read.h"

namespace platform::webview {
namespace {

std::string lower(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
  // values, which it does not accept.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct Table {
  std::mutex mutex;
  // While false, the next get() rebuilds types from the defaults, replacing whatever the map
  // holds.
  bool loaded = false;
  std::filesystem::path platform_types = "/etc/mime.types";
  ContentTypes types;

  // Call with the mutex held.
  ContentTypes& get() {
    if (!loaded) {
      types = default_content_types();
      // Without a text to lay over, the defaults stand alone, and loaded is still set, so the file
      // is not tried again until a reload.
      if (const auto text = util::read_whole_file(platform_types)) lay_over_mime_types(types, *text);
      loaded = true;
    }
    return types;
  }
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

ContentTypes default_content_types() {
  return {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},  {".mp4", "video/mp4"},
      {".webm", "video/webm"},       {".mp3", "audio/mpeg"},         {".wav", "audio/x-wav"},
      {".xml", "text/xml"},          {".pdf", "application/pdf"},
  };
}

// A later mapping replaces an earlier one: over the defaults, the line "text/x-demo JS foo # note"
// changes ".js" and adds ".foo", both as "text/x-demo". A type with no extensions after it changes
// nothing.
void lay_over_mime_types(ContentTypes& types, const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Cut before the split into words, or the words of a trailing comment would become extensions.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    std::string ext;
    while (words >> ext) {
      std::string key(1, '.');
      key.append(lower(ext));
      types[key] = type;
    }
  }
}

void set_content_type(const std::string& extension, const std::string& content_type) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Going through get() loads the table first; an entry put straight into types would be lost when
  // the first load assigns the defaults.
  t.get()[lower(extension)] = content_type;
}

std::optional<std::string> content_type_for(const std::string& extension) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto& types = t.get();
  const auto it = types.find(lower(extension));
  if (it == types.end()) return std::nullopt;
  // Returned as a copy, because the entry may change once the lock is released.
  return it->second;
}

void reload_content_types(const std::filesystem::path& platform_types) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // No file is read here; the next get() does that. Entries made by set_content_type are dropped
  // as well.
  t.loaded = false;
  t.platform_types = platform_types;
  t.types.clear();
}

}  // namespace platform::webview
