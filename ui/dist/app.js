// Shows that the back end's bridge answers: its methods, the device, the drives and a scan.
const $ = (id) => document.getElementById(id);

function describe(error) {
  return `${error.name}: ${error.message}`;
}

async function scan(drive) {
  $("scan").textContent = `Scanning ${drive.path}\u2026`;
  try {
    const structure = await window.zentu.api.check_tesla_structure(drive.path);
    const result = await window.zentu.api.scan_footage(drive.path);
    $("scan").textContent =
      `${drive.path}\n` +
      `dashcam folders: ${structure.ok ? "yes" : "no (" + structure.reason + ")"}\n` +
      `clips scanned: ${result.total_scanned}, eligible: ${result.eligible.length}\n` +
      `skipped: ${JSON.stringify(result.skipped)}`;
  } catch (error) {
    $("scan").textContent = describe(error);
  }
}

async function showDrives() {
  const list = $("drives");
  try {
    const drives = await window.zentu.api.get_drives();
    list.replaceChildren();
    if (drives.length === 0) list.append(Object.assign(document.createElement("li"), { textContent: "no external drive" }));
    for (const drive of drives) {
      const item = document.createElement("li");
      item.textContent = `${drive.name || drive.path} (${drive.path}): ${drive.used} of ${drive.total} used`;
      const button = Object.assign(document.createElement("button"), { type: "button", textContent: "Scan" });
      button.addEventListener("click", () => scan(drive));
      item.append(button);
      list.append(item);
    }
  } catch (error) {
    list.replaceChildren(Object.assign(document.createElement("li"), { textContent: describe(error) }));
  }
}

async function start() {
  const api = window.zentu.api;
  $("bridge").textContent = `bridge ready: ${Object.keys(api).length} methods`;
  $("bridge").className = "ready";
  api.get_device_mac().then((mac) => ($("mac").textContent = mac || "none"), (e) => ($("mac").textContent = describe(e)));
  api.get_cpu_core_count().then((n) => ($("cores").textContent = n), (e) => ($("cores").textContent = describe(e)));
  $("refresh").addEventListener("click", showDrives);
  showDrives();
}

if (window.zentu && window.zentu.api) start();
else window.addEventListener("zentuready", start, { once: true });
