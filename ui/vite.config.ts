// Builds the page into dist/ under the fixed asset names the native shell embeds and serves. The
// service host (for the legal pages) is the build's setting, handed over by the CMake page step.
import { defineConfig } from "vitest/config";

const serviceHost = process.env.TESSIVANE_API_BASE_URL || "https://api.tessivane.invalid";

export default defineConfig({
  base: "/",
  define: {
    __TESSIVANE_SERVICE_HOST__: JSON.stringify(serviceHost.replace(/\/+$/, "")),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-CTXaUg5e.js",
        chunkFileNames: "assets/index-CTXaUg5e-[name].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-C8ioVjNf.css" : "assets/[name][extname]",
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
