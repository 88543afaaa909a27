// The can page's items (highlighted text, an image preview, a file's card, download all) and the
// paste page's download button and QR panel: shown, reachable by keyboard, and clean under axe.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, createPaste, axeViolations, htmlErrors } from "./harness.mjs";

// A 2x2 PNG, so the preview has a size to show.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

let stack;
let canId;
before(async () => {
  stack = await startStack();
  const form = new FormData();
  form.append("title", "Release");
  form.append("json_items", JSON.stringify([{ content: "package main\n\nfunc main() {}\n", title: "main.go", language: "go" }]));
  form.append("f", new Blob([PNG], { type: "image/png" }), "dot.png");
  form.append("f", new Blob(["%PDF-1.4\n%\xff\n"], { type: "application/pdf" }), "manual.pdf");
  const r = await fetch(stack.base + "/api/pastes/can", { method: "POST", body: form });
  assert.equal(r.status, 201, await r.clone().text());
  canId = (await r.json()).id;
});
after(async () => {
  if (stack) await stack.stop();
});

test("can page: text highlighted, image previewed, file carded, archives linked, keyboard and axe clean", async () => {
  await stack.withPage(async (page) => {
    const response = await page.goto(stack.base + "/can/" + canId);
    assert.equal(response.status(), 200);
    const items = page.locator("main li.can-item");
    assert.equal(await items.count(), 3);
    // The text item, highlighted by the paste page's highlighter.
    const code = items.nth(0).locator("pre.can-code");
    assert.match(await code.textContent(), /func main\(\) \{\}/);
    assert.ok((await code.locator("span").count()) > 0, "highlighted");
    // The image, loaded from the item's address under the page's policy.
    const img = items.nth(1).locator("img.can-preview");
    await page.waitForFunction((el) => el.complete && el.naturalWidth === 2, await img.elementHandle());
    assert.equal(await img.getAttribute("alt"), "dot.png");
    // The file: a card and its download, never its bytes as text.
    assert.match(await items.nth(2).locator(".can-file").textContent(), /application\/pdf/);
    assert.equal(await items.nth(2).locator("pre").count(), 0);
    // Download all, both formats answer.
    for (const sel of ["#archive-zip", "#archive-tgz"]) {
      const href = await page.locator(sel).getAttribute("href");
      const got = await fetch(stack.base + href);
      assert.equal(got.status, 200, href);
      assert.match(got.headers.get("content-disposition"), new RegExp(`filename="${canId}\\.`));
    }
    // Every link and the code box are in the tab order: Tab reaches the last download button.
    const last = items.nth(2).locator("a.iconbtn");
    let reached = false;
    for (let i = 0; i < 40 && !reached; i++) {
      await page.keyboard.press("Tab");
      reached = await last.evaluate((el) => el === document.activeElement);
    }
    assert.ok(reached, "the last item's download is reachable by keyboard");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await htmlErrors(await response.text()), []);
  });
});

test("paste page: a download button and a QR panel that opens from the keyboard, axe clean", async () => {
  const paste = await createPaste(stack.base, { content: "print('hi')\n", language: "python" });
  await stack.withPage(async (page) => {
    await page.goto(stack.base + "/" + paste.id);
    const download = page.locator("#download-link");
    assert.equal(await download.getAttribute("href"), `/raw/${paste.id}?download=1`);
    const got = await fetch(stack.base + `/raw/${paste.id}?download=1`);
    assert.match(got.headers.get("content-disposition"), new RegExp(`attachment; filename="${paste.id}\\.py"`));

    const toggle = page.locator("#qr-toggle");
    const svg = toggle.locator("svg.qr");
    assert.equal(await toggle.getAttribute("open"), null);
    assert.equal(await svg.isVisible(), false);
    await toggle.locator("summary").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("qr-toggle").open);
    assert.ok(await svg.isVisible());
    assert.equal(await svg.getAttribute("role"), "img");
    assert.equal(await svg.getAttribute("aria-label"), `QR code of the link ${stack.base}/${paste.id}`);
    assert.equal(await toggle.locator(".qr-link").textContent(), `${stack.base}/${paste.id}`);
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("qr-toggle").open);
  });
});
