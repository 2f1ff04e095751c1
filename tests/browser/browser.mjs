// Shared helpers of the browser checks: launching Debian's Chromium through playwright-core,
// watching a page's requests, console and dialogs, and polling for a condition.
import { chromium } from "playwright-core";

export const chromiumPath = process.env.PELLORA_CHROMIUM || "/usr/bin/chromium";

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", "--disable-dev-shm-usage"],
  });
}

// Records everything the page sends and says. Dialogs (alerts) are accepted and kept.
export function watch(page) {
  const seen = { requests: [], consoleErrors: [], dialogs: [] };
  page.on("request", (r) => seen.requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on("console", (m) => {
    if (m.type() === "error") seen.consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => seen.consoleErrors.push("uncaught: " + e.message));
  page.on("dialog", async (d) => {
    seen.dialogs.push(d.message());
    await d.accept();
  });
  return seen;
}

// Reads a value until accept(value) holds; fails naming what was expected and the last value read.
export async function until(what, read, accept, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "; last value: " + JSON.stringify(value));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the element's text is `expected` (a string) or matches it (a RegExp).
export async function untilText(page, selector, expected, timeoutMs) {
  const accept = expected instanceof RegExp ? (v) => expected.test(v) : (v) => v === expected;
  return until(selector + " to read " + expected, () => page.locator(selector).first().textContent(), accept, timeoutMs);
}

export function step(name) {
  console.log("step: " + name);
}
