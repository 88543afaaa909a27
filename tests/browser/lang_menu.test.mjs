// The paste page's language menu in the browser: axe-core and html-validate find nothing on a page
// shown as its stored language or as another, in both themes; the menu is reached, set and sent
// with the keyboard alone, without script, and the page it leads to shows the chosen language.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

let stack;
let paste;
before(async () => {
  stack = await startStack();
  paste = await createPaste(stack.base, {
    content: "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}\n",
    language: "text",
  });
});
after(async () => {
  if (stack) await stack.stop();
});

const pages = () => [
  ["stored language", "/" + paste.id],
  ["another language", "/" + paste.id + "?lang=go"],
];

for (const colorScheme of ["dark", "light"]) {
  test(`axe finds nothing on the language menu, ${colorScheme}`, async () => {
    const page = await stack.newPage({ viewport: { width: 1280, height: 800 }, colorScheme });
    try {
      const found = {};
      for (const [name, path] of pages()) {
        await page.goto(stack.base + path);
        // The menu opens from its toggle in the title bar.
        await page.click("#lang-toggle summary");
        await page.locator("#lang-select").waitFor();
        await animationsDone(page);
        const violations = await axeViolations(page);
        if (violations.length) found[name] = violations;
      }
      assert.deepEqual(found, {});
      assert.deepEqual(page.cspViolations, []);
    } finally {
      await page.context().close();
    }
  });
}

test("html-validate finds no error on the pages with the menu", async () => {
  const found = {};
  for (const [name, path] of pages()) {
    const r = await apiRequest(stack.base, "GET", path);
    assert.equal(r.status, 200, path);
    const errors = await htmlErrors(r.text);
    if (errors.length) found[name] = errors;
  }
  assert.deepEqual(found, {});
});

test("the menu is set and sent from the keyboard, without script", async () => {
  const page = await stack.newPage({ viewport: { width: 1280, height: 800 }, javaScriptEnabled: false });
  try {
    await page.goto(stack.base + "/" + paste.id);
    await page.locator("#lang-select").waitFor({ state: "attached" });
    assert.equal(await page.locator("#lang-select").inputValue(), "text");
    assert.equal(await page.locator("#codebody .tok-kw").count(), 0);
    // Tab reaches the menu's toggle, Enter opens it, and the next Tab is its select.
    const onToggle = () => page.evaluate(() => document.activeElement.parentElement.id === "lang-toggle");
    for (let i = 0; i < 30 && !(await onToggle()); i++) await page.keyboard.press("Tab");
    assert.ok(await onToggle(), "Tab never reached the language toggle");
    await page.keyboard.press("Enter");
    await page.locator("#lang-select").waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "lang-select");
    // Typing a key's letters picks its option, as in any select.
    await page.keyboard.type("go");
    assert.equal(await page.locator("#lang-select").inputValue(), "go");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "show");
    await Promise.all([page.waitForURL(/[?&]lang=go\b/), page.keyboard.press("Enter")]);
    await page.locator("#codebody .tok-kw", { hasText: "func" }).first().waitFor();
    assert.equal(await page.locator("#lang-select").inputValue(), "go");
    assert.deepEqual(page.cspViolations, []);
  } finally {
    await page.context().close();
  }
});
