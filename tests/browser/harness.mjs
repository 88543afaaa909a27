// Test harness: the real server binary on a loopback port with a temporary database, and the
// system's chromium driven through playwright-core. Nothing is downloaded; every request the
// browser makes to anything but the server under test is aborted.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import http from "node:http";
import { chromium } from "playwright-core";
import { HtmlValidate } from "html-validate";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..");

function findBinary() {
  const candidates = [
    process.env.VORLANE_BIN,
    join(repo, "build", "release", "vorlane"),
    join(repo, "build", "debug", "vorlane"),
    join(repo, "build", "vorlane"),
  ].filter(Boolean);
  for (const c of candidates) if (existsSync(c)) return c;
  throw new Error("server binary not found; set VORLANE_BIN (tried " + candidates.join(", ") + ")");
}

function findChromium() {
  if (process.env.VORLANE_CHROMIUM) return process.env.VORLANE_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("chromium not found on PATH; set VORLANE_CHROMIUM");
}

function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

async function waitUp(base, proc, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (proc.exitCode !== null) throw new Error("server exited with status " + proc.exitCode);
    try {
      const r = await fetch(base + "/static/app.css");
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("server did not come up within " + deadlineMs + " ms");
}

// One server and one browser for a test file; `env` adds settings of the server's.
export async function startStack(env = {}) {
  const dir = mkdtempSync(join(tmpdir(), "vorlane-browser-"));
  const port = await freePort();
  const base = "http://127.0.0.1:" + port;
  const log = [];
  const proc = spawn(findBinary(), [], {
    env: { ...process.env, ...env, VORLANE_ADDR: "127.0.0.1:" + port, VORLANE_DB: join(dir, "test.db") },
    stdio: ["ignore", "ignore", "pipe"],
  });
  proc.stderr.on("data", (d) => log.push(String(d)));
  try {
    await waitUp(base, proc, 10000);
  } catch (e) {
    proc.kill("SIGKILL");
    throw new Error(e.message + "\n" + log.join(""));
  }

  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !asRoot,
    timeout: 30000,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

  async function newPage(options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    await context.route(
      (url) => url.origin !== base,
      (route) => route.abort(),
    );
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    // What the pages' Content-Security-Policy blocked; tests expect none of their own scripts here.
    page.cspViolations = [];
    page.on("console", (m) => {
      if (m.type() === "error" && /Content Security Policy/.test(m.text())) page.cspViolations.push(m.text());
    });
    return page;
  }

  // Runs `fn` with a fresh page (options as for newPage), then checks that the page's own scripts
  // ran under its Content-Security-Policy, and closes the page's context whatever happened.
  async function withPage(fn, options) {
    const page = await newPage(options);
    try {
      await fn(page);
      if (page.cspViolations.length) {
        throw new Error("the pages' own scripts broke their policy: " + page.cspViolations.join("; "));
      }
    } finally {
      await page.context().close();
    }
  }

  async function stop() {
    await browser.close().catch(() => {});
    if (proc.exitCode === null) {
      const exited = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      const t = setTimeout(() => proc.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(t);
    }
    rmSync(dir, { recursive: true, force: true });
  }

  return { base, port, browser, newPage, withPage, stop, log };
}

// Sends one JSON request from the loopback address `from` (any of 127.0.0.0/8), so that tests can
// create more pastes than one address's creation budget allows.
export function apiRequest(base, method, path, body, from = "127.0.0.1") {
  const url = new URL(path, base);
  const data = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((res, rej) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        method,
        localAddress: from,
        headers: data ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) } : {},
        timeout: 10000,
      },
      (r) => {
        let text = "";
        r.setEncoding("utf8");
        r.on("data", (c) => (text += c));
        r.on("end", () => {
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {}
          res({ status: r.statusCode, headers: r.headers, text, json });
        });
      },
    );
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", rej);
    if (data) req.write(data);
    req.end();
  });
}

// Creates `paste` through the API from a sender address derived from `n`, five per address.
let senderCount = 0;
export async function createPaste(base, paste) {
  const n = senderCount++;
  const from = "127.0.3." + (1 + Math.floor(n / 5));
  const r = await apiRequest(base, "POST", "/api/pastes", paste, from);
  if (r.status !== 201) throw new Error("create failed: " + r.status + " " + r.text);
  return r.json;
}

// axe-core's findings on `page` as it stands (WCAG 2.x A and AA, and axe's best practices), one
// "rule (impact): target" line each; an empty list is a pass. The script is evaluated through the
// driver, which the page's Content-Security-Policy does not govern, so the policy stays as served.
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const found = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"] },
      resultTypes: ["violations"],
    }),
  );
  return found.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(" ")}`));
}

// html-validate's errors in a served document, one "rule line:column message" line each; an empty
// list is a pass. The recommended rule set (the standard's content models and attributes plus
// html-validate's accessibility and hygiene rules) and its whole-document rules (doctype, title, lang).
// Subresource integrity is asked only of other origins' files: the pages load nothing but their own.
const validator = new HtmlValidate({
  extends: ["html-validate:recommended", "html-validate:document"],
  rules: { "require-sri": ["error", { target: "crossorigin" }] },
});
export async function htmlErrors(html) {
  const report = await validator.validateString(html);
  return report.results.flatMap((r) =>
    r.messages.filter((m) => m.severity === 2).map((m) => `${m.ruleId} ${m.line}:${m.column} ${m.message}`),
  );
}

// Waits until `page` has no finite animation or transition still running (a toast sliding in, a
// chevron turning), so that what is read next is the state they end in. Endless ones (the
// search spinner) are left out: they never end.
export async function animationsDone(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  );
}

// Waits until the rendering that follows the DOM's current state has been painted: the next
// frame after the next one, by which layout shifts and other rendering records of it are out.
export function painted(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Waits until `done()` (a check in this process, such as "the route saw two requests") holds,
// polling it; fails naming `what` after `timeoutMs`.
export async function until(done, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!done()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The history table's titles (the rows' second lines), top to bottom.
export function rowTitles(page) {
  return page.locator("#rows .paste-sub").allTextContents();
}

// Waits until the history table shows `n` rows ordered by title in `direction` ("ascending" or
// "descending"), as the page compares them (case-insensitively).
export function rowsSortedByTitle(page, n, direction) {
  return page.waitForFunction(
    ([n, direction]) => {
      const t = [...document.querySelectorAll("#rows .paste-sub")].map((e) => e.textContent.toLowerCase());
      if (t.length !== n) return false;
      for (let i = 1; i < t.length; i++) if (direction === "ascending" ? t[i - 1] > t[i] : t[i - 1] < t[i]) return false;
      return true;
    },
    [n, direction],
  );
}
