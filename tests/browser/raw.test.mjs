// A protected paste's raw, download and copy controls in a real browser, once its page is unlocked:
// the raw path opens with the page's cookie, and copy takes the text the page already holds.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, createPaste } from "./harness.mjs";

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  if (stack) await stack.stop();
});

test("after unlocking, the page's raw, download and copy give the paste's text", async () => {
  const content = "first line\nsecond <line> & more\n";
  const p = await createPaste(stack.base, { content, password: "pw", title: "locked" });
  await stack.withPage(async (page) => {
    // Before the unlock, the raw address refuses this browser.
    const before = await page.goto(stack.base + "/raw/" + p.id);
    assert.equal(before.status(), 401);

    await page.goto(stack.base + "/" + p.id);
    await page.fill("#password", "pw");
    await Promise.all([page.waitForNavigation(), page.click("text=Unlock")]);
    await page.locator(".codebody").waitFor();

    await page.click("text=copy");
    await page.locator(".toast.show").waitFor();
    assert.equal(await page.locator(".toast").textContent(), "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), content);

    // A download is the same address asked for as a file, from the page, with its cookie.
    const saved = await page.evaluate(async (id) => {
      const r = await fetch("/raw/" + id + "?download=1");
      return { status: r.status, disposition: r.headers.get("Content-Disposition"), text: await r.text() };
    }, p.id);
    assert.equal(saved.status, 200);
    assert.match(saved.disposition, /^attachment; filename="/);
    assert.equal(saved.text, content);

    const [raw] = await Promise.all([page.waitForNavigation(), page.click("text=raw")]);
    assert.equal(raw.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/raw/" + p.id);
    assert.equal(await raw.text(), content);
  });
});
