import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The backend embeds whatever dist/ holds and serves it from "/".
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    chunkSizeWarningLimit: 8000,
    sourcemap: false,
    target: "es2022",
  },
  worker: { format: "es" },
  server: {
    proxy: {
      "/api": { target: process.env.QD_API ?? "http://127.0.0.1:8090", ws: true },
      "/health": process.env.QD_API ?? "http://127.0.0.1:8090",
    },
  },
  test: {
    environment: "jsdom",
    // The browser suite's own runner is tested here too (e2e/*.test.mjs).
    include: ["src/**/*.test.{ts,tsx}", "e2e/**/*.test.mjs"],
    setupFiles: ["src/testSetup.ts"],
    // Limits only a hung test reaches; a busy machine runs them slower.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
