// Lighthouse's four scores for every kind of page, with its desktop and mobile presets, against
// the real server binary (VORLANE_BIN) on a loopback port with a temporary database; Chrome is
// CHROME_PATH, headless. Prints one table row per page and preset. The server is started here and
// stopped by its process id, whatever the outcome; the browser reaches nothing but that server.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as chromeLauncher from "chrome-launcher";
import lighthouse from "lighthouse";
import desktopConfig from "lighthouse/core/config/desktop-config.js";

const bin = process.env.VORLANE_BIN;
if (!bin) throw new Error("set VORLANE_BIN to the server binary");
const categories = ["performance", "accessibility", "best-practices", "seo"];

function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// One request from the loopback address `from`, so that the fixtures stay within each address's
// creation budget.
function request(base, method, path, { body, type, from = "127.0.0.1" } = {}) {
  const url = new URL(path, base);
  return new Promise((res, rej) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        method,
        localAddress: from,
        headers: body ? { "Content-Type": type, "Content-Length": Buffer.byteLength(body) } : {},
        timeout: 10000,
      },
      (r) => {
        let text = "";
        r.setEncoding("utf8");
        r.on("data", (c) => (text += c));
        r.on("end", () => res({ status: r.statusCode, text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", rej);
    if (body) req.write(body);
    req.end();
  });
}

async function createPaste(base, paste, n) {
  const r = await request(base, "POST", "/api/pastes", {
    body: JSON.stringify(paste),
    type: "application/json",
    from: "127.0.4." + (1 + n),
  });
  if (r.status !== 201) throw new Error("create failed: " + r.status + " " + r.text);
  return JSON.parse(r.text).id;
}

async function createCan(base) {
  const boundary = "vorlaneaudit";
  const part = (name, file, data) =>
    `--${boundary}\r\nContent-Disposition: form-data; name="${name}"` +
    (file ? `; filename="${file}"\r\nContent-Type: text/plain` : "") +
    `\r\n\r\n${data}\r\n`;
  const body =
    part("title", null, "Build logs") +
    part("f", "build.log", "ok\n") +
    part("f", "test.log", "passed\n") +
    `--${boundary}--\r\n`;
  const r = await request(base, "POST", "/api/pastes/can", {
    body,
    type: "multipart/form-data; boundary=" + boundary,
    from: "127.0.4.20",
  });
  if (r.status !== 201) throw new Error("can upload failed: " + r.status + " " + r.text);
  return JSON.parse(r.text).id;
}

async function waitUp(base, proc) {
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    if (proc.exitCode !== null) throw new Error("server exited with status " + proc.exitCode);
    try {
      if ((await fetch(base + "/static/app.css")).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("server did not come up within 10 s");
}

const code = Array.from({ length: 40 }, (_, i) => `func step${i}(x int) int { return x + ${i} }`).join("\n");
const longLine = "const table = [" + Array.from({ length: 400 }, (_, i) => i * 7).join(", ") + "];\n";

const dir = mkdtempSync(join(tmpdir(), "vorlane-audit-"));
const port = await freePort();
const base = "http://127.0.0.1:" + port;
const server = spawn(bin, [], {
  env: { ...process.env, VORLANE_ADDR: "127.0.0.1:" + port, VORLANE_DB: join(dir, "audit.db"), VORLANE_ACCESS_LOG: "off" },
  stdio: ["ignore", "ignore", "inherit"],
});
let chrome;
try {
  await waitUp(base, server);
  const pages = [
    ["new", "/new"],
    ["history", "/history"],
    ["settings", "/settings"],
    ["paste", "/" + (await createPaste(base, { title: "steps.go", content: code, language: "go" }, 0))],
    ["long-line paste", "/" + (await createPaste(base, { content: longLine, language: "javascript" }, 1))],
    ["unlock", "/" + (await createPaste(base, { content: "secret", password: "pw" }, 2))],
    ["can", "/can/" + (await createCan(base))],
    ["error (404)", "/nosuchpaste", { ignoreStatusCode: true }],
  ];
  chrome = await chromeLauncher.launch({
    chromePath: process.env.CHROME_PATH || "/usr/bin/chromium",
    chromeFlags: ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const rows = [];
  // The error page is scored like the others; its status, which Lighthouse otherwise refuses to
  // score, costs it the SEO status-code audit, as a page that is never indexed should.
  for (const [name, path, flags = {}] of pages) {
    for (const [preset, config] of [["desktop", desktopConfig], ["mobile", undefined]]) {
      const result = await lighthouse(
        base + path,
        { port: chrome.port, output: "json", logLevel: "error", onlyCategories: categories, ...flags },
        config,
      );
      const scores = categories.map((c) => Math.round((result.lhr.categories[c]?.score ?? 0) * 100));
      const failing = Object.values(result.lhr.audits)
        .filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== "informative" && a.scoreDisplayMode !== "manual")
        .map((a) => a.id);
      rows.push({ name, preset, scores, failing });
    }
  }
  const head = ["page", "preset", "perf", "a11y", "best-pr.", "seo"];
  const line = (cells) => "| " + cells.map((c, i) => String(c).padEnd(i === 0 ? 16 : 8)).join(" | ") + " |";
  console.log(line(head));
  console.log(line(head.map((h, i) => "-".repeat(i === 0 ? 16 : 8))));
  for (const r of rows) console.log(line([r.name, r.preset, ...r.scores]));
  if (process.env.VORLANE_AUDIT_DETAILS) {
    for (const r of rows) console.log(`${r.name} ${r.preset}: ${r.failing.join(", ")}`);
  }
} finally {
  if (chrome) await chrome.kill();
  if (server.exitCode === null) {
    const exited = new Promise((r) => server.once("exit", r));
    process.kill(server.pid, "SIGTERM");
    const t = setTimeout(() => process.kill(server.pid, "SIGKILL"), 3000);
    await exited;
    clearTimeout(t);
  }
  rmSync(dir, { recursive: true, force: true });
}
