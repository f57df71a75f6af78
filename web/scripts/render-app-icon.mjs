// Renders scripts/app-icon.svg to public/app-icon.png (256 × 256, transparent
// corners) with Debian's chromium. Run it after changing the drawing:
//   node scripts/render-app-icon.mjs
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const svg = fs.readFileSync(path.join(here, "app-icon.svg"), "utf8");
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "fw-icon-"));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.FENNELWICK_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  viewport: { width: 256, height: 256 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  await page.locator("svg").screenshot({ path: path.join(here, "..", "public", "app-icon.png"), omitBackground: true });
} finally {
  await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
