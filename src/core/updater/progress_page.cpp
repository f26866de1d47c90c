/*
 * Holds the progress window's page as one string with its style and script inline, so it loads no
 * other resource. It opens with an empty bar and the word "starting"; each setProgress(p) call
 * then sets the bar's width and the text from the same number, so 42 fills 42% and shows "42%".
 */
#include "core/updater/internal.h"

namespace core::updater {

const char* const PROGRESS_HTML = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
  html, body {
    margin: 0;
    height: 100%;
    background: #1a1a1a;
    color: #eee;
    font: 14px -apple-system, "Segoe UI", system-ui, sans-serif;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    gap: 14px;
  }
  #bar { width: 280px; height: 6px; background: #333; border-radius: 3px; overflow: hidden; }
  #fill { height: 100%; width: 0; background: #4ade80; transition: width 0.2s; }
  #pct { opacity: 0.6; }
</style>
</head>
<body>
<div>Updating Zentu Desktop…</div>
<div id="bar"><div id="fill"></div></div>
<div id="pct">starting</div>
<script>
  function setProgress(p) {
    document.getElementById('fill').style.width = p + '%';
    document.getElementById('pct').textContent = p + '%';
  }
</script>
</body>
</html>
)HTML";

}  // namespace core::updater
