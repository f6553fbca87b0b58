// The settings panel's frame in the "settings" window; its tabs are built on top of it.
export async function initSettingsPanel(): Promise<void> {
  for (const el of [document.documentElement, document.body]) el.style.background = "transparent";
  document.body.style.margin = "0";
  document.body.style.padding = "0";
  document.body.style.overflow = "hidden";
  for (const id of ["app", "subtitle-preview"]) {
    const el = document.getElementById(id);
    if (el) el.style.display = "none";
  }
  document.getElementById("settings-panel")?.classList.add("settings-mode", "active");
}
