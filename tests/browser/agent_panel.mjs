// Drives the panel page of a running `pellora-agent -panel-server` in headless Chromium.
//   node agent_panel.mjs BASE_URL TOKEN CONTROL_PLANE_URL LIVE_LOG
// LIVE_LOG is "1" when an attempt that prints "tick N" once a second runs on the agent.
// Exit status 0 when every check passed.
import assert from "node:assert/strict";

import { launch, step, until, untilText, watch } from "./browser.mjs";

const [baseURL, token, controlPlaneURL, liveLog] = process.argv.slice(2);
if (!baseURL || !token || !controlPlaneURL || !liveLog) {
  console.error("usage: node agent_panel.mjs BASE_URL TOKEN CONTROL_PLANE_URL LIVE_LOG");
  process.exit(2);
}
const origin = new URL(baseURL).origin;
const pageURL = baseURL + "/panel";

const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = watch(page);

  step("load with the token in the fragment");
  await page.goto(pageURL + "#panelToken=" + encodeURIComponent(token));
  await untilText(page, "#status-text", /^running\b/, 30000);
  assert.equal(page.url(), pageURL, "the token leaves the address bar");
  assert.equal(await page.textContent("#target-value"), "Local");
  assert.ok((await page.textContent("#target-detail")).includes(controlPlaneURL), "the selected target's URL");

  if (liveLog === "1") {
    step("the live log shows the attempt's lines as they are printed");
    await untilText(page, "#log-state", "live", 60000);
    const tick = async () => {
      const lines = await page.locator("#log-view .log-text").allTextContents();
      const ticks = lines.map((l) => /^tick (\d+)$/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
      return ticks.length ? Math.max(...ticks) : 0;
    };
    const first = await until("a tick line", tick, (n) => n > 0, 60000);
    // A later line arrives while the page stays open: it is streamed, not loaded once.
    await until("a later tick line", tick, (n) => n >= first + 2, 30000);
  }

  step("Stop, then Start");
  assert.equal(await page.textContent("#btn-start-stop"), "Stop Agent");
  await page.click("#btn-start-stop");
  await untilText(page, "#status-text", /^stopped\b/, 60000);
  await untilText(page, "#btn-start-stop", "Start Agent");
  await page.click("#btn-start-stop");
  await untilText(page, "#status-text", /^(starting|running)\b/, 60000);
  await untilText(page, "#status-text", /^running\b/, 60000);

  step("every request stayed on the page's origin; nothing went wrong on the console");
  for (const r of seen.requests) {
    if (r.url.startsWith("data:")) continue;
    assert.equal(new URL(r.url).origin, origin, "request left the origin: " + r.url);
  }
  assert.deepEqual(seen.consoleErrors, []);
  assert.deepEqual(seen.dialogs, []);
  await context.close();
  console.log("agent panel: all checks passed");
} finally {
  await browser.close();
}
