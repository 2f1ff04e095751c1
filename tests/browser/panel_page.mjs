// Drives the panel page in headless Chromium against a panel API at BASE_URL (the fake of
// panel_page_browser_test.cc) and checks what a user sees and what the page sends.
//   node panel_page.mjs BASE_URL TOKEN SCREENSHOT_DIR
// The fake's "/_test/" routes (called from here, never from the page) feed the live log.
// Exit status 0 when every check passed.
import assert from "node:assert/strict";
import path from "node:path";

import { launch, step, until, untilText, watch } from "./browser.mjs";

const [baseURL, token, shotDir] = process.argv.slice(2);
if (!baseURL || !token || !shotDir) {
  console.error("usage: node panel_page.mjs BASE_URL TOKEN SCREENSHOT_DIR");
  process.exit(2);
}
const origin = new URL(baseURL).origin;
const pageURL = baseURL + "/panel";
const withToken = pageURL + "#panelToken=" + encodeURIComponent(token);
// The fake's recent run whose name holds markup; the page must show it as text.
// A local clock time as the browser's locale writes it (12:03:24 or 12:03:24 PM).
const TIME = String.raw`\d{1,2}:\d\d:\d\d(?:\s?[AP]M)?`;
const markupName = '<img src=x onerror="window.__pwned=1">deploy & <b>release</b>';

async function control(route) {
  const resp = await fetch(baseURL + "/_test/" + route, { method: "POST" });
  assert.equal(resp.status, 200, "fake control " + route);
}

const browser = await launch();
const watched = [];
async function openPage(options, url) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  watched.push(watch(page));
  await page.goto(url);
  return { context, page, seen: watched[watched.length - 1] };
}
const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

try {
  step("load with the token in the fragment");
  const { page, seen } = await openPage({ viewport: { width: 1280, height: 900 } }, withToken);
  await untilText(page, "#status-text", "running · local connected");
  assert.equal(page.url(), pageURL, "the token leaves the address bar");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("pelloraPanelSessionToken")), token);
  assert.equal(await page.title(), "Pellora Agent Panel");
  assert.equal(await page.textContent("#status-detail"), "(retry 1/3)");
  assert.match(await attr(page, "#status-dot", "class"), /\bgood\b/);
  assert.equal(await page.textContent("#target-value"), "Local");
  assert.equal(await page.textContent("#target-detail"), "this machine / http://127.0.0.1:8080");
  assert.match(await attr(page, "#target-local", "class"), /\bactive\b/);
  assert.equal(await page.textContent("#connection-value"), "Connected");
  assert.equal(await page.textContent("#connection-detail"), "healthy");
  assert.equal(await page.textContent("#runner-value"), "3f6c2a1e-9b7d-4c55-8e21-0a9d4b7c6e12");
  assert.match(await page.textContent("#runner-detail"), new RegExp("^connected as 3f6c2a1e / registered " + TIME + "$"));
  assert.equal(await page.textContent("#budget-value"), "1/3");
  assert.equal(await page.textContent("#budget-detail"), "automatic restarts");
  assert.equal(await page.textContent("#host-cpu-value"), "23.4%");
  assert.equal(await page.textContent("#agent-rss-value"), "42.0MiB / 16.0GiB");
  assert.match(await page.textContent("#refresh-line"), new RegExp("^Updated " + TIME + " / goroutines 17$"));
  assert.equal(await page.textContent("#workers-value"), "1 / 2 slots");
  assert.equal(await page.textContent("#btn-start-stop"), "Stop Agent");
  assert.equal(await page.textContent("#btn-cloud-login"), "Reconnect Cloud Login");
  assert.equal(await page.locator("#auth-banner").isHidden(), true);

  step("sparklines");
  // Host CPU: 0, 50 and 100 over the full width and height of the 280 x 30 box.
  assert.equal(await attr(page, "#spark-host-cpu", "points"), "1.00,28.00 140.00,15.00 279.00,2.00");
  const stroke = await page.$eval("#spark-host-cpu", (e) => {
    const c = getComputedStyle(e);
    return [c.stroke, c.strokeWidth, c.fill, c.strokeLinecap, c.strokeLinejoin].join(" ");
  });
  assert.equal(stroke, "rgb(37, 99, 235) 2px none round round");
  // Agent CPU has one sample: a single point at x = 1.
  assert.match(await attr(page, "#spark-agent-cpu", "points"), /^1\.00,\d+\.\d\d( 1\.00,\d+\.\d\d)?$/);
  // Agent RSS is scaled against the host's total memory, so 42 MiB of 16 GiB hugs the bottom.
  assert.match(await attr(page, "#spark-agent-rss", "points"), /^1\.00,27\.9\d /);

  step("active tasks and recent workflows");
  assert.equal(await page.textContent("#task-list li .line1"), "build-image docker.io/library/busybox:latest");
  assert.equal(await page.textContent("#task-list li .line2"), "1m 15s elapsed");
  assert.equal(await page.textContent("#run-list li strong"), markupName);
  assert.equal(await page.locator("#run-list img, #run-list b").count(), 0, "markup in a name is not interpreted");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await page.locator("#run-list li .line2").first().textContent(), new RegExp("^run-7 / " + TIME + "$"));
  assert.equal(await page.textContent("#runs-error"), "--");

  step("live log shows lines as they are sent");
  await untilText(page, "#log-state", "live");
  await untilText(page, "#log-view .log-line:last-child .log-text", "starting build");
  await control("log?text=" + encodeURIComponent("step 2: <compile> & link"));
  await untilText(page, "#log-view .log-line:last-child .log-text", "step 2: <compile> & link");
  await control("log?stream=stderr&text=" + encodeURIComponent("warning: cache miss"));
  await untilText(page, "#log-view .log-line:last-child .log-text", "warning: cache miss");
  assert.match(await attr(page, "#log-view .log-line:last-child", "class"), /\bstderr\b/);
  assert.deepEqual(await page.locator("#log-view .log-text").allTextContents(), [
    "starting build",
    "step 2: <compile> & link",
    "warning: cache miss",
  ]);
  assert.match(await page.textContent("#log-source"), /^build-image \/ att-1$/);

  step("a cut log stream resumes after the last line shown, none lost, none twice");
  const logStreams = () => seen.requests.filter((r) => new URL(r.url).pathname === "/api/logs/att-1/stream");
  const streamsBefore = logStreams().length;
  // The open stream ends now, and every later one after two lines, halfway through the third.
  await control("log-cut?lines=2");
  const backlog = ["backlog 1", "backlog 2", "backlog 3", "backlog 4", "backlog 5"];
  for (const text of backlog) await control("log?text=" + encodeURIComponent(text));
  await untilText(page, "#log-view .log-line:last-child .log-text", "backlog 5", 20000);
  await control("log-cut?lines=0");
  await control("log?text=" + encodeURIComponent("after the resume"));
  await untilText(page, "#log-view .log-line:last-child .log-text", "after the resume");
  assert.deepEqual(await page.locator("#log-view .log-text").allTextContents(), [
    "starting build",
    "step 2: <compile> & link",
    "warning: cache miss",
    ...backlog,
    "after the resume",
  ]);
  assert.equal(await page.textContent("#log-state"), "live");
  const resumedFrom = logStreams().slice(streamsBefore).map((r) => r.headers["last-event-id"]);
  assert.ok(resumedFrom.length >= 2, "reconnects: " + JSON.stringify(resumedFrom));
  resumedFrom.forEach((id, i) => {
    assert.match(String(id), /^\d+$/, "reconnect " + i + " names the last line shown");
    if (i > 0) assert.ok(Number(id) > Number(resumedFrom[i - 1]), "each reconnect goes on: " + JSON.stringify(resumedFrom));
  });

  step("stop, then start");
  await page.click("#btn-start-stop");
  await untilText(page, "#status-text", /^stopped · /);
  await untilText(page, "#btn-start-stop", "Start Agent");
  assert.match(await attr(page, "#status-dot", "class"), /\bbad\b/);
  await page.click("#btn-start-stop");
  await untilText(page, "#status-text", "running · local connected");
  await untilText(page, "#btn-start-stop", "Stop Agent");

  step("concurrency slider");
  await page.locator("#concurrency").fill("5");
  await untilText(page, "#workers-value", "1 / 5 slots");
  assert.equal(await page.inputValue("#concurrency"), "5");
  assert.equal(await page.textContent("#concurrency-value"), "5");

  step("a poll does not move the slider while it is dragged");
  const box = await page.locator("#concurrency").boundingBox();
  await page.mouse.move(box.x + box.width * 0.86, box.y + box.height / 2);
  await page.mouse.down();
  const dragged = await page.inputValue("#concurrency");
  assert.notEqual(dragged, "5", "pressing the track moves the slider");
  const polls = () => seen.requests.filter((r) => r.url.endsWith("/api/state")).length;
  const before = polls();
  await until("the next poll", async () => polls(), (n) => n > before, 8000);
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue("#concurrency"), dragged, "the poll left the dragged slider alone");
  assert.equal(await page.textContent("#workers-value"), "1 / 5 slots");
  await page.mouse.up();
  await untilText(page, "#workers-value", "1 / " + dragged + " slots");
  console.log("dragged concurrency: " + dragged);

  step("cloud target that needs a sign-in");
  await page.click("#target-cloud");
  await untilText(page, "#status-text", "stopped · cloud login required");
  assert.equal(await page.locator("#auth-banner").isVisible(), true);
  assert.equal(await page.textContent("#auth-message"), "Authentication required: status=401 unauthorized");
  assert.equal(await page.textContent("#connection-value"), "Login required");
  assert.equal(await page.textContent("#btn-cloud-login"), "Sign In to Cloud");
  assert.match(await attr(page, "#target-cloud", "class"), /\bactive\b/);
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: path.join(shotDir, "panel-desktop-" + colorScheme + "-signin.png"), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.click("#auth-login");
  await page.click("#target-local");
  await untilText(page, "#status-text", "running · local connected");
  assert.equal(await page.locator("#auth-banner").isHidden(), true);

  step("a failed action is shown in an alert");
  await page.click("#btn-open-logs");
  await until("the alert", () => seen.dialogs.slice(), (d) => d.length === 1);
  assert.deepEqual(seen.dialogs, ["open logs action unavailable"]);
  // The page's own console line, and Chromium's note on the 500 answer: both expected here.
  const expected = (e) => e.includes("open logs action unavailable") || e.includes("status of 500");
  assert.equal(seen.consoleErrors.filter((e) => e.includes("open logs action unavailable")).length, 1);
  const others = seen.consoleErrors.filter((e) => !expected(e));
  seen.consoleErrors.length = 0;
  seen.consoleErrors.push(...others);

  step("the end of the attempt's log");
  await control("log-done");
  await untilText(page, "#log-state", "finished");

  step("reload works from session storage");
  await page.reload();
  await untilText(page, "#status-text", "running · local connected");
  assert.equal(page.url(), pageURL);

  step("screenshots");
  for (const colorScheme of ["light", "dark"]) {
    for (const [name, viewport] of [["desktop", { width: 1280, height: 900 }], ["phone", { width: 360, height: 780 }]]) {
      const shot = await openPage({ viewport, colorScheme, deviceScaleFactor: 1 }, withToken);
      await untilText(shot.page, "#status-text", "running · local connected");
      await untilText(shot.page, "#log-state", "finished");
      const overflow = await shot.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, name + " " + colorScheme + ": the page scrolls sideways by " + overflow + " px");
      await shot.page.screenshot({ path: path.join(shotDir, "panel-" + name + "-" + colorScheme + ".png"), fullPage: true });
      await shot.context.close();
    }
  }

  step("the 3 s refresh shows what changed on the agent's side");
  await control("runs-error");
  await untilText(page, "#runs-error", "fetch recent runs: status 500", 8000);
  assert.equal(await page.locator("#run-list li").count(), 0, "no runs and an error: no placeholder row");

  step("no token: locked, and nothing is requested");
  const locked = await openPage({ viewport: { width: 1280, height: 900 } }, pageURL);
  await untilText(locked.page, "#status-text", "locked");
  assert.equal(await locked.page.textContent("#status-detail"), "(missing panel session token)");
  assert.match(await attr(locked.page, "#status-dot", "class"), /\bbad\b/);
  assert.deepEqual(locked.seen.consoleErrors, ["panel session token missing"]);
  await locked.page.click("#btn-restart");
  await until("the alert", () => locked.seen.dialogs.slice(), (d) => d.length === 1);
  assert.deepEqual(locked.seen.dialogs, ["panel session token missing"]);
  assert.deepEqual(
    locked.seen.requests.map((r) => r.url),
    [pageURL],
    "a page without a token asks for nothing but itself",
  );
  locked.seen.consoleErrors.length = 0;
  await locked.context.close();

  step("every request stayed on the page's origin and carried the token");
  for (const s of watched) {
    for (const r of s.requests) {
      assert.equal(new URL(r.url).origin, origin, "request to " + r.url);
      if (new URL(r.url).pathname.startsWith("/api/")) {
        assert.equal(r.headers["x-pellora-panel-token"], token, r.method + " " + r.url + " carries the token");
      }
    }
  }
  const methods = seen.requests.map((r) => r.method + " " + new URL(r.url).pathname);
  assert.ok(methods.includes("PATCH /api/config"));
  assert.ok(methods.includes("GET /api/logs/att-1/stream"));

  step("no console errors");
  for (const s of watched) assert.deepEqual(s.consoleErrors, []);
  console.log("panel page: all checks passed");
} catch (err) {
  console.error(err && err.stack ? err.stack : String(err));
  process.exitCode = 1;
} finally {
  await browser.close();
}
