// The rendered views of Markdown and ANSI-coloured pastes in the browser: axe-core finds nothing on
// either view of either kind, in both themes, html-validate finds no error in them, nothing breaks
// the Content-Security-Policy, and the toggle is reached and followed with the keyboard alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

let stack;
let markdown, coloured;
before(async () => {
  stack = await startStack();
  markdown = await createPaste(stack.base, {
    content:
      "# Release notes\n\nSome *emphasis*, **strong**, `code` and a [link](https://example.org/).\n\n" +
      "<script>alert(1)</script>\n\n![logo](/static/app.css)\n\n" +
      "| name | value |\n|:--|--:|\n| a | 1 |\n| b | 2 |\n\n" +
      "- one\n- two\n  1. nested\n\n> quoted ~~old~~ text\n\n```go\nfunc main() { return }\n```\n\n---\n",
    title: "notes.md",
    language: "markdown",
  });
  coloured = await createPaste(stack.base, {
    content:
      "\x1b[1;31mERROR\x1b[0m disk full\n\x1b[32mok\x1b[0m \x1b[33mwarn\x1b[0m \x1b[34mblue\x1b[0m " +
      "\x1b[35mmagenta\x1b[0m \x1b[36mcyan\x1b[0m \x1b[4munderlined\x1b[24m \x1b[3mitalic\x1b[0m\n" +
      "\x1b]0;title\x07\x1b[92mbright green\x1b[0m done\n",
    title: "build.log",
  });
});
after(async () => {
  if (stack) await stack.stop();
});

const pages = () => [
  ["markdown rendered", "/" + markdown.id],
  ["markdown source", "/" + markdown.id + "?view=source"],
  ["colour", "/" + coloured.id],
  ["plain text", "/" + coloured.id + "?view=source"],
];

for (const colorScheme of ["dark", "light"]) {
  test(`axe finds nothing on the rendered views, ${colorScheme}`, async () => {
    const page = await stack.newPage({ viewport: { width: 1280, height: 800 }, colorScheme });
    try {
      const found = {};
      for (const [name, path] of pages()) {
        await page.goto(stack.base + path);
        await page.locator("#view-toggle").waitFor();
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

test("html-validate finds no error in the rendered views", async () => {
  const found = {};
  for (const [name, path] of pages()) {
    const r = await apiRequest(stack.base, "GET", path);
    assert.equal(r.status, 200, path);
    const errors = await htmlErrors(r.text);
    if (errors.length) found[name] = errors;
  }
  assert.deepEqual(found, {});
});

test("the toggle switches views from the keyboard", async () => {
  const page = await stack.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(stack.base + "/" + markdown.id);
    await page.locator(".md h2").waitFor();
    // Tab until the source link has focus, then follow it with Enter.
    let focused = "";
    for (let i = 0; i < 30 && focused !== "source"; i++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement && document.activeElement.textContent);
    }
    assert.equal(focused, "source");
    await Promise.all([page.waitForURL(/view=source/), page.keyboard.press("Enter")]);
    await page.locator('#view-toggle a[aria-current="page"]', { hasText: "source" }).waitFor();
    assert.equal(await page.locator(".md h2").count(), 0);
    assert.deepEqual(page.cspViolations, []);
  } finally {
    await page.context().close();
  }
});
