import { defineConfig } from "vitest/config";

// The build output is embedded into the executable and served from the
// application's own origin, so every asset is addressed from the root.
export default defineConfig({
  base: "/",
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "preact",
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    // Keep every asset a file of its own: the content security policy admits
    // data: URLs only for images, fonts and media.
    assetsInlineLimit: 0,
  },
  experimental: {
    // Scripts and styles name the files they load relative to themselves: the loopback server
    // serves the page of the token holder under a root of its own, and the screens loaded later
    // must come from there too. The document keeps names from the origin's root, which the
    // server rewrites for that page.
    renderBuiltUrl(_filename, { hostType }) {
      return hostType === "html" ? undefined : { relative: true };
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A whole screen's flow in jsdom (one follows a job's progress for four seconds) takes
    // several times its usual time on a loaded machine: the default 5 s cut them off there.
    testTimeout: 20_000,
  },
});
