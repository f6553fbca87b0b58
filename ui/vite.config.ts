// Builds the pages into dist/ under the fixed asset names the native shell embeds and serves: the
// whole page (index.html) and the overlay window's own (overlay.html), which carries only the
// overlay's markup, script and styles and is cut from the whole page at build time; what both use
// goes into one shared script. The service host (for the legal pages) is the build's setting,
// handed over by the CMake page step.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { overlayPage } from "./overlay-page";

const ROOT = dirname(fileURLToPath(import.meta.url));
const INDEX_HTML = resolve(ROOT, "index.html");
const OVERLAY_HTML = resolve(ROOT, "overlay.html");

// The files the shell embeds (ui/CMakeLists.txt lists the same): a build that writes any other
// fails, so that no page asks for a file the program does not have.
const EMBEDDED = [
  "index.html",
  "overlay.html",
  "assets/index-CTXaUg5e.js",
  "assets/index-C8ioVjNf.css",
  "assets/overlay.js",
  "assets/shared.js",
  "assets/shared.css",
];

const embeddedOnly: Plugin = {
  name: "embedded-only",
  generateBundle(_options, bundle) {
    const extra = Object.keys(bundle).filter((name) => !EMBEDDED.includes(name));
    if (extra.length > 0) this.error(`files the shell does not embed: ${extra.join(", ")}`);
  },
};

// overlay.html has no file of its own: it is made from index.html whenever the page is built.
const overlayFromIndex: Plugin = {
  name: "overlay-from-index",
  enforce: "pre",
  resolveId(source) {
    return resolve(ROOT, source) === OVERLAY_HTML ? OVERLAY_HTML : null;
  },
  load(id) {
    if (id !== OVERLAY_HTML) return null;
    this.addWatchFile(INDEX_HTML);
    return overlayPage(readFileSync(INDEX_HTML, "utf8"));
  },
};

const serviceHost = process.env.TESSIVANE_API_BASE_URL || "https://api.tessivane.invalid";

export default defineConfig({
  base: "/",
  plugins: [overlayFromIndex, embeddedOnly],
  define: {
    __TESSIVANE_SERVICE_HOST__: JSON.stringify(serviceHost.replace(/\/+$/, "")),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: "index.html", overlay: "overlay.html" },
      output: {
        entryFileNames: (chunk) => (chunk.name === "overlay" ? "assets/overlay.js" : "assets/index-CTXaUg5e.js"),
        chunkFileNames: "assets/shared.js",
        assetFileNames: (asset) => {
          if (!asset.names.some((n) => n.endsWith(".css"))) return "assets/[name][extname]";
          return asset.names.includes("index.css") ? "assets/index-C8ioVjNf.css" : "assets/shared.css";
        },
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "jsdom",
    // Every test lays out the whole page; a machine busy with other builds needs more than 10 s.
    hookTimeout: 30000,
    testTimeout: 30000,
  },
});
