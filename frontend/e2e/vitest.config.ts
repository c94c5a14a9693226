import { defineConfig } from "vitest/config";

// End-to-end run: one file at a time in Node, driving Chromium against the real agent.
export default defineConfig({
  test: {
    root: new URL(".", import.meta.url).pathname,
    include: ["**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 120_000,
  },
});
