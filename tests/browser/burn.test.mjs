// The card of a paste that burns after reading: shown, not the content, on every view (the
// creator's first look and reloads included); reached and opened with the keyboard alone; clean
// for axe and html-validate before and after opening; opened once, then gone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  if (stack) await stack.stop();
});

// Presses Tab until the focus is on `selector`, each stop on the way showing a focus ring.
async function tabTo(page, selector, maxStops = 30) {
  for (let i = 0; i < maxStops; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate((sel) => {
      const e = document.activeElement;
      if (!e || e === document.body) return { none: true };
      const style = getComputedStyle(e);
      return {
        desc: e.tagName + (e.id ? "#" + e.id : ""),
        ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0,
        match: e.matches(sel),
      };
    }, selector);
    if (at.none) continue;
    assert.ok(at.ring, "no focus ring on " + at.desc);
    if (at.match) return;
  }
  assert.fail("Tab never reached " + selector);
}

for (const view of [
  { width: 1280, height: 800, colorScheme: "dark" },
  { width: 390, height: 844, colorScheme: "light" },
]) {
  test(`the card is shown on every view and opens once, by keyboard, at ${view.width}x${view.height}`, async () => {
    const p = await createPaste(stack.base, { content: "once <only>\nsecond line", title: "one reader", burn_after_read: true });
    await stack.withPage(async (page) => {
      // The creator's own first look, with the token in the fragment as the new page sends it.
      await page.goto(stack.base + "/" + p.id + "?created=1#token=" + p.deletion_token);
      await page.locator("#burn-card").waitFor();
      assert.equal(await page.locator("#burn-heading").textContent(), "This paste will be deleted once you open it");
      assert.equal(await page.locator("#token").textContent(), p.deletion_token);
      assert.equal(await page.locator("#delete-btn").isVisible(), true);
      assert.equal((await page.content()).includes("once &lt;only&gt;"), false);
      await animationsDone(page);
      assert.deepEqual(await axeViolations(page), []);

      // A reload is another view: the card again.
      await page.goto(stack.base + "/" + p.id);
      await page.locator("#burn-card").waitFor();
      assert.equal(await page.locator("#created-banner").count(), 0);
      assert.deepEqual(await axeViolations(page), []);

      await tabTo(page, "#open-btn");
      await page.keyboard.press("Enter");
      await page.locator("#burned-notice").waitFor();
      assert.equal(await page.locator("#codebody").textContent(), "once <only>\nsecond line");
      assert.equal(await page.locator("a[href^='/raw/']").count(), 0);
      await animationsDone(page);
      assert.deepEqual(await axeViolations(page), []);

      const gone = await page.goto(stack.base + "/" + p.id);
      assert.equal(gone.status(), 404);
    }, { viewport: { width: view.width, height: view.height }, colorScheme: view.colorScheme });
  });
}

test("html-validate finds no error in the card and the opened page", async () => {
  const p = await createPaste(stack.base, { content: "valid", burn_after_read: true });
  const cardPage = await apiRequest(stack.base, "GET", "/" + p.id + "?created=1");
  assert.equal(cardPage.status, 200);
  assert.deepEqual(await htmlErrors(cardPage.text), []);
  await stack.withPage(async (page) => {
    // The opened page as served: posted with the browser's own cookie and the card's token.
    await page.goto(stack.base + "/" + p.id);
    const token = await page.locator("input[name=open]").inputValue();
    const opened = await page.request.post(stack.base + "/" + p.id, { form: { open: token } });
    assert.equal(opened.status(), 200);
    const html = await opened.text();
    assert.match(html, /id="burned-notice"/);
    assert.deepEqual(await htmlErrors(html), []);
  });
});
