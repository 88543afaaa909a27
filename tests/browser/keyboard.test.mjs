// Every task of the pages done with the keyboard alone: creating (with an error on the way),
// copying, deleting, unlocking, searching, sorting, paging and the settings. Controls are reached
// with Tab only, and each stop on the way must show a focus ring.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, rowTitles, rowsSortedByTitle } from "./harness.mjs";

let stack;
before(async () => {
  stack = await startStack();
  // More than a page of the history's rows (25), so there is a next page.
  for (let i = 0; i < 30; i++) await createPaste(stack.base, { content: "row " + i, title: "Row " + i });
});
after(async () => {
  if (stack) await stack.stop();
});

const withPage = (fn, options) => stack.withPage(fn, options);

// Presses Tab until the focus is on `selector`, failing if it never gets there; every element the
// focus passes must show a ring (its own outline, or its card's for the editor).
async function tabTo(page, selector, maxStops = 60) {
  for (let i = 0; i < maxStops; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate((sel) => {
      const e = document.activeElement;
      if (!e || e === document.body) return { none: true };
      const ringed = (x) => x && getComputedStyle(x).outlineStyle !== "none" && parseFloat(getComputedStyle(x).outlineWidth) > 0;
      return {
        desc: e.tagName + (e.id ? "#" + e.id : "") + (e.className ? "." + e.className : ""),
        ring: ringed(e) || ringed(e.closest(".editor-card")),
        match: e.matches(sel),
      };
    }, selector);
    if (at.none) continue;
    assert.ok(at.ring, "no focus ring on " + at.desc);
    if (at.match) return;
    // The editor keeps Tab for indenting until Escape hands it back.
    if (at.desc.startsWith("TEXTAREA#content")) await page.keyboard.press("Escape");
  }
  assert.fail("Tab never reached " + selector);
}
const focusedId = (page) => page.evaluate(() => document.activeElement.id);
// The id focused once the browser has run the page's autofocus, which it does at a rendering
// step that may come after the load event.
async function autofocusedId(page, id) {
  await page.waitForFunction((want) => document.activeElement.id === want, id).catch(() => {});
  return focusedId(page);
}

test("create: an error beside the button takes the focus; then the paste, guessed and linked", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await tabTo(page, "#content");
    await page.keyboard.type('package main\n\nimport "fmt"\n\nfunc main() {\n\tfmt.Println("hi")\n}\n');
    // In the editor Tab indents; Escape hands the next Tab back to the page.
    await page.keyboard.press("Escape");
    await tabTo(page, "#custom");
    await page.keyboard.type("/my-snippet");
    await tabTo(page, "#create");
    await page.keyboard.press("Enter");
    await page.locator("#create-err").waitFor();
    assert.equal(await focusedId(page), "create-err");
    assert.equal(await page.locator("#create-err").getAttribute("role"), "alert");
    assert.match(await page.locator("#create-err").textContent(), /^Error: custom slug must be/);
    // The language was guessed before the attempt.
    assert.equal(await page.locator("#language").inputValue(), "go");

    await page.keyboard.press("Shift+Tab");
    for (let id = await focusedId(page); id !== "custom"; id = await focusedId(page)) {
      if (id === "content") await page.keyboard.press("Escape");
      await page.keyboard.press("Shift+Tab");
    }
    await page.keyboard.press("Control+A");
    await page.keyboard.type("my-snippet");
    await Promise.all([page.waitForURL(/\?created=1$/), page.keyboard.press("Control+Enter")]);
    const id = new URL(page.url()).pathname.slice(1);
    const made = await apiRequest(stack.base, "GET", "/api/pastes/" + id);
    assert.equal(made.json.language, "go");
    assert.equal(made.json.title ?? null, null, "the guess left the blank title alone");
    assert.equal((await apiRequest(stack.base, "GET", "/api/pastes/my-snippet")).json.id, id);
    // The full link, and "copied" since the clipboard took it.
    assert.equal(await page.locator("#created-link").textContent(), stack.base + "/" + id);
    assert.equal(await page.locator("#copied-note").isVisible(), true);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), stack.base + "/my-snippet");
  });
});

test("editor: Tab indents as the settings say, Shift+Tab outdents, Escape then Tab leaves, and no key but Ctrl+Enter creates", async () => {
  const value = (page) => page.locator("#content").inputValue();
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await tabTo(page, "#content");
    assert.equal(await page.locator("#content").getAttribute("aria-describedby"), "editor-keys");
    await page.keyboard.type("if x:");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.type("y");
    assert.equal(await value(page), "if x:\n\t\ty");
    assert.equal(await focusedId(page), "content");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await value(page), "if x:\n\ty");
    assert.equal(await focusedId(page), "content");

    await page.keyboard.press("Escape");
    await page.locator("#editor-mode", { hasText: "Tab now leaves the editor" }).waitFor({ state: "attached" });
    await page.keyboard.press("Tab");
    assert.notEqual(await focusedId(page), "content");
    assert.equal(await value(page), "if x:\n\ty");
    // Back in the editor, Tab indents again.
    await page.focus("#content");
    await page.keyboard.press("End");
    await page.keyboard.press("Tab");
    assert.equal(await value(page), "if x:\n\ty\t");
    // Shift+Tab leaves backwards after Escape too: the Shift pressed first keeps the mode.
    await page.focus("#content");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedId(page), "pick-files");
    assert.equal(await value(page), "if x:\n\ty\t");
    // Plain keys in the editor and a stray Space elsewhere make nothing.
    await page.focus("#content");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#result-card").isHidden(), true);
  });

  // Four spaces when the settings ask for them, and Shift+Tab takes them off again.
  await withPage(async (page) => {
    await page.goto(stack.base + "/settings");
    await page.selectOption("#indent", "4");
    await page.locator(".toast", { hasText: "Saved" }).waitFor();
    await page.goto(stack.base + "/new");
    await page.focus("#content");
    await page.keyboard.press("Tab");
    await page.keyboard.type("z");
    assert.equal(await value(page), "    z");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await value(page), "z");
  });
});

test("the banner does not claim a copy that did not happen", async () => {
  const p = await createPaste(stack.base, { content: "x" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id + "?created=1#token=" + encodeURIComponent(p.deletion_token));
    assert.equal(await page.locator("#created-link").textContent(), stack.base + "/" + p.id);
    assert.equal(await page.locator("#copied-note").isVisible(), false);
  });
});

test("copy and delete from the paste page", async () => {
  const content = "copy me\nwith the keyboard\n";
  const p = await createPaste(stack.base, { content });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id + "?created=1#token=" + encodeURIComponent(p.deletion_token));
    await tabTo(page, "#copy-btn");
    await page.keyboard.press("Enter");
    await page.locator(".toast.show").waitFor();
    assert.equal(await page.locator("#toast").textContent(), "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), content);
    assert.equal(await focusedId(page), "copy-btn");

    // The code itself is a stop, so that it can be scrolled with the arrows.
    await tabTo(page, "#code");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    while ((await focusedId(page)) !== "delete-btn") await page.keyboard.press("Tab");
    page.once("dialog", (d) => d.accept());
    await Promise.all([page.waitForURL(stack.base + "/history"), page.keyboard.press("Enter")]);
    assert.equal((await apiRequest(stack.base, "GET", "/api/pastes/" + p.id)).status, 404);
  });
});

test("unlock: a wrong password is marked on its field, the right one opens", async () => {
  const p = await createPaste(stack.base, { content: "behind a lock", password: "pw" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id);
    assert.equal(await autofocusedId(page, "password"), "password");
    await page.keyboard.type("nope");
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    assert.equal(await autofocusedId(page, "password"), "password");
    assert.equal(await page.locator("#password").getAttribute("aria-invalid"), "true");
    const described = await page.locator("#password").getAttribute("aria-describedby");
    assert.equal(await page.locator("#" + described).textContent(), "Wrong password. Try again.");
    await page.keyboard.type("pw");
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    assert.equal(await page.locator(".codebody").textContent(), "behind a lock");
  });
});

test("history: search, sort, page, and the focus survives the refresh", async () => {
  await withPage(async (page) => {
    await page.clock.install();
    await page.goto(stack.base + "/history");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 25);

    // Paging keeps the focus on the pager: on "next" while there is one, else on the page shown.
    await tabTo(page, "#pg button[data-key='next']", 200);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length < 25);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-key")), "2");
    assert.match(await page.locator("#showing").textContent(), /page 2 of 2$/);

    // A focused row link is focused again after the rows are rebuilt by the refresh.
    await page.keyboard.press("Shift+Tab");
    while (!(await page.evaluate(() => document.activeElement.matches("#rows a.slug")))) {
      await page.keyboard.press("Shift+Tab");
    }
    const href = await page.evaluate(() => {
      document.activeElement.dataset.old = "1";
      return document.activeElement.getAttribute("href");
    });
    const refreshed = page.waitForResponse((r) => r.url().includes("/api/public"));
    await page.clock.runFor(30000);
    await refreshed;
    await page.waitForFunction(() => !document.querySelector("#rows a[data-old]"));
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("href")), href);

    await page.goto(stack.base + "/history");
    await tabTo(page, "#filter");
    await page.keyboard.type("Row 1");
    await page.clock.runFor(300);
    await page.waitForFunction(() => document.getElementById("count").textContent.includes("matches"));
    assert.match(await page.locator("#count").textContent(), /^11 matches \(of \d+ total\)$/);

    // The header's state changes at the key press; the rows follow once the listing is read, so
    // each step waits for the order itself.
    await tabTo(page, "th[data-sort='title'] button");
    const th = page.locator("th[data-sort='title']");
    await page.keyboard.press("Enter");
    await rowsSortedByTitle(page, 11, "ascending");
    assert.equal(await th.getAttribute("aria-sort"), "ascending");
    await page.keyboard.press("Enter");
    await rowsSortedByTitle(page, 11, "descending");
    assert.equal(await th.getAttribute("aria-sort"), "descending");
    assert.equal(await page.locator("th[aria-sort]").count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.parentNode.getAttribute("data-sort")), "title");
    const titles = await rowTitles(page);
    assert.deepEqual(titles, [...titles].sort().reverse());
    assert.equal(await th.locator("button").textContent(), "Paste");
  });
});

test("settings: chosen with the keyboard, kept, and applied on the other pages", async () => {
  await withPage(
    async (page) => {
      await page.goto(stack.base + "/settings");
      // Tab enters the theme group on its checked button; the arrows move the choice.
      await tabTo(page, "input[name='theme']:checked");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
      assert.equal(await page.locator("#toast").textContent(), "Saved");
      // Saving the theme leaves the visibility to the server until one is chosen here.
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("vorlane.settings")).visibility), "");
      await tabTo(page, "#code-size");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");  // to 14 px
      await tabTo(page, "#wrap");
      await page.keyboard.press("Space");
      await tabTo(page, "#expiry");
      await page.keyboard.press("ArrowDown");  // from one week to one month
      await tabTo(page, "#visibility");
      // From the server's choice, past public, to unlisted.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("vorlane.settings"))), {
        theme: "light", codeSize: 14, wrap: true, expiry: "720h", visibility: "unlisted", indent: "",
      });

      await page.reload();
      assert.equal(await page.locator("input[name='theme'][value='light']").isChecked(), true);
      assert.equal(await page.locator("#code-size").inputValue(), "14");
      assert.equal(await page.locator("#wrap").isChecked(), true);

      await page.goto(stack.base + "/new");
      assert.equal(await page.locator("input[name='exp'][value='720h']").isChecked(), true);
      assert.equal(await page.locator("#unlisted").isChecked(), true);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, "rgb(246, 245, 250)");

      const p = await createPaste(stack.base, { content: "a long line ".repeat(50) + "\nshort\n" });
      await page.goto(stack.base + "/" + p.id);
      assert.equal(await page.locator("#wrap-btn").getAttribute("aria-pressed"), "true");
      assert.equal(await page.locator(".codebody").evaluate((e) => getComputedStyle(e).fontSize), "14px");
      // Wrapped, the first line takes several rows and its number is as tall as they are.
      const [first, second] = await page.locator(".gutter a").evaluateAll((as) => as.slice(0, 2).map((a) => a.offsetHeight));
      assert.ok(first > 2 * second, `line heights ${first} and ${second}`);
      // And the second number stands level with the second line: the glyph boxes of both (the
      // same font) start at the same height.
      const [numberTop, lineTop] = await page.evaluate(() => {
        const code = document.getElementById("codebody");
        const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
        let at = code.textContent.indexOf("\n") + 1;
        let n = walker.nextNode();
        while (at >= n.nodeValue.length) {
          at -= n.nodeValue.length;
          n = walker.nextNode();
        }
        const glyphTop = (node, offset) => {
          const r = document.createRange();
          r.setStart(node, offset);
          r.setEnd(node, offset + 1);
          return r.getClientRects()[0].top;
        };
        return [glyphTop(document.getElementById("L2").firstChild, 0), glyphTop(n, at)];
      });
      assert.ok(Math.abs(numberTop - lineTop) < 0.5, `number at ${numberTop}, line at ${lineTop}`);
      await tabTo(page, "#wrap-btn");
      await page.keyboard.press("Enter");
      assert.equal(await page.locator("#wrap-btn").getAttribute("aria-pressed"), "false");
      const unwrapped = await page.locator(".gutter a").first().evaluate((a) => a.offsetHeight);
      assert.equal(unwrapped, second);
    },
    { colorScheme: "dark" },
  );
});
