#include "core/network_log.h"

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/wall_clock.h"

namespace core::network_log {
namespace {

using platform::webview::Window;

// Guards _entries only; held for the list operation alone.
std::mutex _lock;
// Arrival order, oldest at the front. record() trims before it releases _lock, so a reader never
// sees more than MAX_ENTRIES.
std::deque<json> _entries;

// Open requests are serialised by open_mutex; the remembered window has its own small lock,
// never held while the host is asked for anything, so the closed handler (GUI thread) cannot
// wait on an open request that waits on the GUI thread.
std::mutex open_mutex;
std::mutex window_mutex;
// Empty until a window has been created, and again once forget() has dropped it.
std::shared_ptr<Window> _window;

// Hands out a shared copy, so the caller can go on using the window after window_mutex is
// released, even if the closed handler clears _window meanwhile.
std::shared_ptr<Window> remembered() {
  std::lock_guard<std::mutex> lock(window_mutex);
  return _window;
}

// The pointer is only compared, never dereferenced, so a late notice from an old window leaves a
// newer one remembered. `gone` is declared before the lock and therefore destroyed after it: if
// this was the last reference, the window's destructor runs with window_mutex already released.
void forget(const Window* window) {
  std::shared_ptr<Window> gone;
  std::lock_guard<std::mutex> lock(window_mutex);
  if (_window.get() == window) gone.swap(_window);
}

}  // namespace

// The script starts once, either right away when zentu.api is present or on "zentuready", and then
// polls every 700 ms. Each successful poll rebuilds all the rows; a failed one leaves the old rows
// standing. Clear does not redraw by itself, so the table empties with the next poll. A status
// counts as good only from 200 to 299 and without an error: 204 is green, 304 is red.
const char* const WINDOW_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="dark">
<title>Zentu Desktop — Network Log</title>
<style>
  :root { color-scheme: dark; }
  body {
    margin: 0;
    background: #0d1117;
    color: #e6edf3;
    font: 12px/1.4 -apple-system, "Segoe UI", sans-serif;
  }
  header {
    display: flex;
    align-items: center;
    gap: 10px;
    padding: 10px 14px;
    border-bottom: 1px solid #30363d;
    position: sticky;
    top: 0;
    background: #0d1117;
  }
  h1 { flex: 1; font-size: 13px; font-weight: 700; margin: 0; }
  button {
    background: #21262d;
    color: #e6edf3;
    border: 1px solid #30363d;
    border-radius: 6px;
    padding: 5px 10px;
    font-size: 11px;
    cursor: pointer;
  }
  button:hover { background: #30363d; }
  table { width: 100%; border-collapse: collapse; }
  th, td {
    text-align: left;
    padding: 6px 10px;
    border-bottom: 1px solid #21262d;
    white-space: nowrap;
  }
  th {
    color: #8b949e;
    font-weight: 600;
    font-size: 10px;
    text-transform: uppercase;
    letter-spacing: 0.04em;
    position: sticky;
    top: 37px;
    background: #0d1117;
  }
  td.method { font-weight: bold; }
  td.url { white-space: normal; word-break: break-all; }
  .ok { color: #3fb950; }
  .err { color: #f85149; }
  #empty { padding: 24px; color: #8b949e; text-align: center; }
</style>
</head>
<body>
<header>
  <h1>Backend calls</h1>
  <button id="clear" type="button">Clear</button>
</header>
<table>
  <thead>
    <tr><th>Time</th><th>Method</th><th>Status</th><th>ms</th><th>URL</th></tr>
  </thead>
  <tbody id="rows"></tbody>
</table>
<div id="empty" hidden>No backend calls logged yet.</div>
<script>
(function () {
  "use strict";
  var rows = document.getElementById("rows");
  var empty = document.getElementById("empty");
  var started = false;

  function api() { return window.zentu && window.zentu.api; }

  function timeText(loggedAt) {
    var d = new Date(loggedAt * 1000);
    var ms = String(d.getMilliseconds());
    while (ms.length < 3) ms = "0" + ms;
    return d.toLocaleTimeString([], { hour12: false }) + "." + ms;
  }

  function cell(tr, text, className) {
    var td = document.createElement("td");
    td.textContent = text;  // always plain text, never markup
    if (className) td.className = className;
    tr.appendChild(td);
  }

  function row(e) {
    var tr = document.createElement("tr");
    cell(tr, timeText(e.loggedAt));
    cell(tr, e.method || "", "method");
    var failed = !!e.error;
    var hasStatus = e.status !== undefined && e.status !== null;
    var statusText = failed ? "ERR: " + e.error : (hasStatus ? String(e.status) : "");
    var good = !failed && hasStatus && e.status >= 200 && e.status <= 299;
    cell(tr, statusText, good ? "status ok" : "status err");
    cell(tr, e.durationMs !== undefined && e.durationMs !== null ? String(Math.round(e.durationMs)) : "", "ms");
    cell(tr, e.url || "", "url");
    return tr;
  }

  function render(list) {
    while (rows.firstChild) rows.removeChild(rows.firstChild);
    if (!list || list.length === 0) {
      empty.hidden = false;
      return;
    }
    empty.hidden = true;
    var fragment = document.createDocumentFragment();
    for (var i = list.length - 1; i >= 0; i--) fragment.appendChild(row(list[i]));
    rows.appendChild(fragment);
  }

  function poll() {
    // Ticks are not chained: each starts its own call; a failed one is ignored.
    try {
      api().get_network_log().then(render, function () {});
    } catch (err) {}
  }

  function start() {
    if (started || !api()) return;
    started = true;
    document.getElementById("clear").addEventListener("click", function () {
      try {
        api().clear_network_log().catch(function () {});
      } catch (err) {}
    });
    poll();
    setInterval(poll, 700);
  }

  window.addEventListener("zentuready", start);
  start();
})();
</script>
</body>
</html>
)HTML";

void record(const json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("entry must be a record");
  json stored = entry;
  stored["loggedAt"] = util::wall_clock::now_seconds();
  std::lock_guard<std::mutex> lock(_lock);
  _entries.push_back(std::move(stored));
  while (_entries.size() > MAX_ENTRIES) _entries.pop_front();
}

// Copies under the lock, so the result stays stable while other threads record. An empty log gives
// an empty array, not null.
json get_log() {
  std::lock_guard<std::mutex> lock(_lock);
  json list = json::array();
  for (const auto& entry : _entries) list.push_back(entry);
  return list;
}

void clear() {
  std::lock_guard<std::mutex> lock(_lock);
  _entries.clear();
}

void open_window(platform::bridge::Bridge& js_api, platform::webview::Host& host) {
  std::lock_guard<std::mutex> serial(open_mutex);
  // The local copy keeps the window alive through show(), which runs without window_mutex held.
  if (const auto current = remembered()) {
    try {
      current->show();
      return;
    } catch (...) {
      forget(current.get());  // a window that cannot be shown is replaced by a new one
    }
  }
  platform::webview::WindowOptions options;
  options.title = WINDOW_TITLE;
  options.html = WINDOW_HTML;
  options.bridge = &js_api;
  options.width = 760;
  options.height = 440;
  // If this throws, _window has not been set by this call and both guards unwind, so a later call
  // can try again.
  auto window = host.create_window(options);
  {
    std::lock_guard<std::mutex> lock(window_mutex);
    // Stored before the closed handler is attached, so that a handler firing at once finds the
    // window here and clears it.
    _window = window;
  }
  // The handler gets a bare address as identity; capturing the shared pointer would make the
  // window's own handler an owner of the window.
  const Window* identity = window.get();
  window->on_closed([identity] { forget(identity); });
}

}  // namespace core::network_log
