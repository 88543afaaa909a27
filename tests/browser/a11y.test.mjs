// Accessibility and markup of every page: axe-core finds nothing on any page or state, at a
// desktop and a phone size, in the dark and the light theme; html-validate finds no error in any
// served document.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

let stack;
let paste, longLines, locked;
before(async () => {
  stack = await startStack();
  paste = await createPaste(stack.base, {
    content: '// comment\npackage main\n\nfunc main() {\n\tprintln("hi", 42)\n}\n',
    title: "main.go",
    language: "go",
  });
  // Lines far wider than any screen: the code card scrolls sideways.
  longLines = await createPaste(stack.base, {
    content: ("x := " + "0123456789".repeat(40) + "\n").repeat(5),
    language: "go",
    visibility: "unlisted",
  });
  locked = await createPaste(stack.base, { content: "secret", password: "pw" });
  for (let i = 0; i < 3; i++) await createPaste(stack.base, { content: "item " + i, title: "Item " + i });
});
after(async () => {
  if (stack) await stack.stop();
});

const rows = (page, n) => page.waitForFunction((n) => document.querySelectorAll("#rows tr").length === n, n);
const someRows = (page) => page.waitForFunction(() => document.querySelectorAll("#rows tr").length > 0);

// Each state: where it is and how to bring it about once the page is open.
const states = [
  { name: "new", path: () => "/new" },
  {
    name: "new with an error",
    path: () => "/new",
    prepare: async (page) => {
      await page.fill("#custom", "/bad slug");
      await page.fill("#content", "x");
      await page.click("#create");
      await page.locator("#create-err").waitFor();
    },
  },
  {
    name: "new with the password field open and a result",
    path: () => "/new",
    prepare: async (page) => {
      await page.check("#haspw");
      await page.fill("#password", "pw");
      await page.evaluate(() => {
        document.getElementById("result-card").hidden = false;
      });
    },
  },
  {
    name: "new with files listed for a can",
    path: () => "/new",
    prepare: async (page) => {
      await page.setInputFiles("#files", [
        { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("a\n") },
        { name: "a-rather-long-name-for-one-file-of-the-can.tar.gz", mimeType: "application/gzip", buffer: Buffer.alloc(3000) },
      ]);
      await page.locator("#file-card").waitFor();
    },
  },
  { name: "paste", path: () => "/" + paste.id },
  {
    name: "paste just created, facts open, line marked",
    path: () => "/" + paste.id + "?created=1#token=t&copied=1",
    prepare: async (page) => {
      await page.click("#stats-toggle");
      await page.evaluate(() => (location.hash = "#L3"));
      await page.locator("#line-mark").waitFor();
    },
  },
  { name: "long lines", path: () => "/" + longLines.id },
  {
    name: "long lines wrapped",
    path: () => "/" + longLines.id,
    prepare: (page) => page.click("#wrap-btn"),
  },
  { name: "unlock", path: () => "/" + locked.id },
  {
    name: "wrong password",
    path: () => "/" + locked.id,
    prepare: async (page) => {
      await page.fill("#password", "nope");
      await Promise.all([page.waitForNavigation(), page.click("text=Unlock")]);
    },
  },
  {
    name: "history searched and sorted",
    path: () => "/history",
    prepare: async (page) => {
      await someRows(page);
      await page.fill("#filter", "item");
      await rows(page, 3);
      await page.click("th[data-sort='title'] button");
      await page.waitForFunction(() => document.getElementById("showing").textContent.startsWith("Sorted by title"));
    },
  },
  { name: "settings", path: () => "/settings" },
];

const views = [
  { width: 1280, height: 800, colorScheme: "dark" },
  { width: 1280, height: 800, colorScheme: "light" },
  { width: 390, height: 844, colorScheme: "dark" },
  { width: 390, height: 844, colorScheme: "light" },
];

for (const v of views) {
  test(`axe finds nothing at ${v.width}x${v.height}, ${v.colorScheme}`, async () => {
    const page = await stack.newPage({ viewport: { width: v.width, height: v.height }, colorScheme: v.colorScheme });
    try {
      const found = {};
      for (const s of states) {
        await page.goto(stack.base + s.path());
        if (s.prepare) await s.prepare(page);
        // Transitions (the toast, focus rings) end before colours are read.
        await animationsDone(page);
        const violations = await axeViolations(page);
        if (violations.length) found[s.name] = violations;
      }
      assert.deepEqual(found, {});
      assert.deepEqual(page.cspViolations, []);
    } finally {
      await page.context().close();
    }
  });
}

test("html-validate finds no error in any served page", async () => {
  const wrong = await new Promise((resolve, reject) => {
    // The page answered to a refused password, as a browser's form post gets it.
    fetch(stack.base + "/" + locked.id, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "password=nope",
    }).then((r) => r.text().then(resolve), reject);
  });
  const docs = { "wrong password": wrong };
  for (const path of ["/new", "/history", "/settings", "/" + paste.id, "/" + paste.id + "?created=1",
    "/" + longLines.id, "/" + locked.id]) {
    const r = await apiRequest(stack.base, "GET", path);
    assert.equal(r.status, 200, path);
    docs[path] = r.text;
  }
  assert.match(wrong, /Wrong password/);
  const found = {};
  for (const [name, html] of Object.entries(docs)) {
    const errors = await htmlErrors(html);
    if (errors.length) found[name] = errors;
  }
  assert.deepEqual(found, {});
});
