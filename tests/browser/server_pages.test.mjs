// The pages the server makes beside the templated ones the front end owns: the error page a
// browser gets for a missing, expired or refused paste or can, the can page, and the page of a
// paste too large to show whole. Each is checked for accessibility at both widths and validated.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, createPaste, axeViolations, htmlErrors } from "./harness.mjs";

const widths = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

let stack;
let canId;
before(async () => {
  stack = await startStack();
  const form = new FormData();
  form.append("title", "Build logs");
  form.append("f", new Blob(["first\n"], { type: "text/plain" }), "a.txt");
  form.append("f", new Blob(["second\n"], { type: "text/plain" }), "b.txt");
  const r = await fetch(stack.base + "/api/pastes/can", { method: "POST", body: form });
  assert.equal(r.status, 201, await r.clone().text());
  canId = (await r.json()).id;
});
after(async () => {
  if (stack) await stack.stop();
});

const withPage = (viewport, fn) => stack.withPage(fn, { viewport });

test("error and can pages: status, title, a way back, no axe findings, valid markup", async () => {
  const expired = await createPaste(stack.base, { content: "x", expires_in: "-1s" });
  const cases = [
    { path: "/nosuchpaste", status: 404, title: "Not Found · Vorlane", h1: "Nothing here" },
    { path: "/" + expired.id, status: 404, title: "Not Found · Vorlane", h1: "This paste has expired" },
    { path: "/can/nosuchcan", status: 404, title: "Not Found · Vorlane", h1: "Nothing here" },
    { path: () => "/can/" + canId, status: 200, title: "Build logs · Vorlane", h1: "Build logs" },
  ];
  for (const c of cases) {
    const path = typeof c.path === "function" ? c.path() : c.path;
    for (const viewport of widths) {
      await withPage(viewport, async (page) => {
        const response = await page.goto(stack.base + path);
        assert.equal(response.status(), c.status, path);
        assert.equal(await page.title(), c.title, path);
        assert.equal(await page.locator("main").count(), 1, path);
        assert.deepEqual(await page.locator("h1").allTextContents(), [c.h1], path);
        if (c.status !== 200) {
          assert.equal(await page.locator('main a[href="/new"]').count(), 1, path);
          assert.equal(await page.locator('main a[href="/history"]').count(), 1, path);
        }
        assert.equal(await page.locator('meta[name="robots"][content="noindex"]').count(), 1, path);
        assert.deepEqual(await axeViolations(page), [], `${path} at ${viewport.width}`);
        if (viewport.width === 1280) assert.deepEqual(await htmlErrors(await response.text()), [], path);
      });
    }
  }
  // The can page lists its items, each linked to its bytes.
  await withPage(widths[0], async (page) => {
    await page.goto(stack.base + "/can/" + canId);
    assert.deepEqual(await page.locator("main li a.can-item-name").allTextContents(), ["a.txt", "b.txt"]);
    const href = await page.locator("main li a.can-item-name").first().getAttribute("href");
    assert.equal(await (await fetch(stack.base + href)).text(), "first\n");
  });
});

test("a 4 MB paste opens small, showing its first part with a notice and links to the whole", async () => {
  // 100,000 lines of code, 40 bytes each: under the 5 MiB limit, four times the page's bound.
  let content = "";
  for (let i = 0; i < 100000; i++) content += `let v${i} = f(${i % 97}, "x"); //`.padEnd(39, "-") + "\n";
  const paste = await createPaste(stack.base, { content, language: "javascript" });
  // The first view makes and keeps the page's parts; the figures are of a view after it.
  await fetch(stack.base + "/" + paste.id);
  await withPage(widths[0], async (page) => {
    const started = Date.now();
    const response = await page.goto(stack.base + "/" + paste.id, { waitUntil: "load" });
    const openMs = Date.now() - started;
    const bytes = (await response.body()).length;
    const nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
    console.log(`4 MB paste page: ${bytes} bytes, ${nodes} elements, opened in ${openMs} ms`);
    // What keeps it quick is that the page holds only the first part: its bytes and elements are
    // bounded, whatever the machine's speed (the time is printed above, not checked).
    assert.ok(bytes < 1.5e6, `page of ${bytes} bytes`);
    assert.ok(nodes < 8 * 5000, `page of ${nodes} elements for 5,000 lines`);
    const notice = await page.locator("#cut-notice").textContent();
    assert.match(notice, /first 5,000 of 100,001 lines/);
    const raw = await page.locator('#cut-notice a[href="/raw/' + paste.id + '"]').count();
    assert.equal(raw, 1);
    const download = await fetch(stack.base + "/raw/" + paste.id + "?download=1");
    assert.match(download.headers.get("content-disposition"), /^attachment; filename="/);
    assert.equal((await download.text()).length, content.length);
  });
});
