// What a browser made stays its own: the deletion token survives a reload of the paste page, My
// pastes lists the kept records with delete, forget, export and import, and the delete page
// deletes with a token. Each page is checked with axe and reached with the keyboard.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startStack, apiRequest, createPaste, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

let stack, dir;
before(async () => {
  stack = await startStack();
  dir = mkdtempSync(join(tmpdir(), "vorlane-mine-"));
});
after(async () => {
  if (stack) await stack.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const withPage = (fn, options) => stack.withPage(fn, options);
const status = (path) => apiRequest(stack.base, "GET", path).then((r) => r.status);
// The records this browser keeps, read from its storage on whichever page of the site is open.
const kept = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("vorlane.kept") || "[]"));
const statusLine = (page, text) =>
  page.waitForFunction((t) => document.getElementById("mine-status").textContent === t, text);

// Creates a paste on the new page as a person would and returns its id, on its page.
async function createInPage(page, content, title) {
  await page.goto(stack.base + "/new");
  await page.fill("#content", content);
  if (title) await page.fill("#title", title);
  await Promise.all([page.waitForURL(/\?created=1$/), page.click("#create")]);
  return new URL(page.url()).pathname.slice(1);
}

// Imports through the page's own button and file dialog: returns a function that picks the file
// at `path` there. Dialogs are intercepted only while a listener is there, so it listens from
// before the first press.
function fileDialogs(page) {
  let next = null;
  page.on("filechooser", (chooser) => chooser.setFiles(next));
  return (path) => {
    next = path;
    return page.click("#import-btn");
  };
}

// Presses Tab until `selector` has the focus, which must show a ring at every stop on the way.
async function tabTo(page, selector, maxStops = 40) {
  for (let i = 0; i < maxStops; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate((sel) => {
      const e = document.activeElement;
      if (!e || e === document.body) return { none: true };
      const cs = getComputedStyle(e);
      return { desc: e.tagName + "#" + e.id, ring: cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0, match: e.matches(sel) };
    }, selector);
    if (at.none) continue;
    assert.ok(at.ring, "no focus ring on " + at.desc);
    if (at.match) return;
  }
  assert.fail("Tab never reached " + selector);
}

test("the delete control outlives a reload of the page that made the paste, and deletes", async () => {
  await withPage(async (page) => {
    const id = await createInPage(page, "kept after reload", "Reloaded");
    assert.doesNotMatch(page.url(), /token/);
    const [record] = await kept(page);
    assert.equal(record.id, id);
    assert.equal(record.kind, "paste");
    assert.equal(record.title, "Reloaded");
    assert.equal(record.link, stack.base + "/" + id);
    assert.equal(record.token.length, 32);
    assert.ok(record.expires_at > record.created_at, "the default expiry of a week is kept");

    await page.reload();
    await page.locator("#delete-btn").waitFor({ state: "visible" });
    page.once("dialog", (d) => d.accept());
    await Promise.all([page.waitForURL(stack.base + "/history"), page.click("#delete-btn")]);
    assert.equal(await status("/api/pastes/" + id), 404);
    assert.deepEqual(await kept(page), []);
  });
  // A browser that holds no token shows no delete control.
  const other = await createPaste(stack.base, { content: "not made here" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + other.id + "?created=1");
    await page.locator("#created-banner").waitFor();
    assert.equal(await page.locator("#delete-btn").isVisible(), false);
  });
});

test("My pastes: listed, forgotten, exported and imported back; a bad file is refused", async () => {
  await withPage(async (page) => {
    const importFile = fileDialogs(page);
    await page.goto(stack.base + "/mine");
    await page.locator("#mine-empty").waitFor({ state: "visible" });
    assert.match(await page.locator("#mine-empty").textContent(), /^Nothing made in this browser yet/);
    assert.equal(await page.locator(".topbar nav a.on").textContent(), "My pastes");

    const id = await createInPage(page, "one to keep", "Keep me");
    await page.goto(stack.base + "/mine");
    const row = page.locator(`#mine-rows tr[data-id="${id}"]`);
    await row.waitFor();
    assert.equal(await row.locator("a.slug").getAttribute("href"), "/" + id);
    assert.equal(await row.locator(".paste-sub").textContent(), "Keep me");
    assert.equal(await row.locator("td").nth(1).textContent(), "paste");
    assert.match(await row.locator("td").nth(3).textContent(), /^in (6d|7d|167h)$/);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-btn")]);
    const file = join(dir, "export.json");
    await download.saveAs(file);
    await statusLine(page, "Exported 1 record.");
    const exported = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(exported.format, "vorlane-kept");
    assert.equal(exported.records[0].id, id);

    let asked = "";
    page.once("dialog", (d) => {
      asked = d.message();
      d.dismiss();
    });
    await row.locator("button", { hasText: "forget" }).click();
    assert.match(asked, /^Forget \//);
    assert.equal(await row.count(), 1, "a dismissed confirmation keeps the record");
    page.once("dialog", (d) => d.accept());
    await row.locator("button", { hasText: "forget" }).click();
    await statusLine(page, "Forgot /" + id + ".");
    await page.locator("#mine-empty").waitFor({ state: "visible" });
    assert.equal(await status("/api/pastes/" + id), 200, "forgetting leaves the paste alone");

    // Import merges by id: the exported record comes back, and one already kept is updated, not doubled.
    await importFile(file);
    await statusLine(page, "Imported 1 record: 1 new, 0 already kept.");
    await row.waitFor();
    await importFile(file);
    await statusLine(page, "Imported 1 record: 0 new, 1 already kept.");
    assert.equal(await page.locator("#mine-rows tr").count(), 1);

    const bad = [
      ["{", "Not imported: that file is not JSON."],
      [JSON.stringify([exported.records[0]]), "Not imported: that file is not an export of My pastes."],
      [JSON.stringify({ ...exported, records: [exported.records[0], { id: "../x", kind: "paste" }] }),
        "Not imported: record 2 of that file is malformed."],
    ];
    for (const [text, said] of bad) {
      const path = join(dir, "bad.json");
      writeFileSync(path, text);
      await importFile(path);
      await statusLine(page, said);
    }
    assert.equal((await kept(page)).length, 1, "a refused file changes nothing");

    // A can's record links to the can's page.
    const canFile = join(dir, "can.json");
    writeFileSync(canFile, JSON.stringify({ format: "vorlane-kept", version: 1, records: [
      { id: "abcd2345", kind: "can", link: null, title: null, created_at: null, expires_at: null, token: "t" }] }));
    await importFile(canFile);
    await statusLine(page, "Imported 1 record: 1 new, 0 already kept.");
    const can = page.locator('#mine-rows tr[data-id="abcd2345"]');
    assert.equal(await can.locator("a.slug").getAttribute("href"), "/can/abcd2345");
    assert.deepEqual(await can.locator("td").allTextContents(), ["/can/abcd2345Untitled", "can", "unknown", "never", "deleteforget"]);
  });
});

test("My pastes deletes with the kept token; a paste gone already is dropped and said so", async () => {
  const a = await createPaste(stack.base, { content: "delete from the list" });
  const b = await createPaste(stack.base, { content: "gone before" });
  const now = Math.floor(Date.now() / 1000);
  const file = join(dir, "two.json");
  writeFileSync(file, JSON.stringify({
    format: "vorlane-kept",
    version: 1,
    records: [
      { id: a.id, kind: "paste", link: "/" + a.id, title: "A", created_at: now - 60, expires_at: null, token: a.deletion_token },
      // An expired one whose link points elsewhere: it is marked, and linked to its page here.
      { id: b.id, kind: "paste", link: "https://elsewhere.example/x", title: "B", created_at: now - 7200, expires_at: now - 3600, token: b.deletion_token },
    ],
  }));
  await apiRequest(stack.base, "DELETE", "/api/pastes/" + b.id + "/redeem?token=" + b.deletion_token);
  await withPage(async (page) => {
    const importFile = fileDialogs(page);
    await page.goto(stack.base + "/mine");
    await importFile(file);
    await statusLine(page, "Imported 2 records: 2 new, 0 already kept.");
    const rowB = page.locator(`#mine-rows tr[data-id="${b.id}"]`);
    assert.equal(await rowB.getAttribute("class"), "row expired");
    assert.equal(await rowB.locator(".expired-badge").textContent(), "expired");
    assert.equal(await rowB.locator("a.slug").getAttribute("href"), "/" + b.id);

    // The keyboard reaches the first row's delete; the token goes in a header, not the address.
    const seen = [];
    page.on("request", (r) => { if (r.method() === "DELETE") seen.push({ url: r.url(), token: r.headers()["x-deletion-token"] }); });
    await tabTo(page, `#mine-rows tr[data-id="${a.id}"] button.danger`);
    page.once("dialog", (d) => d.accept());
    await page.keyboard.press("Enter");
    await statusLine(page, "Deleted /" + a.id + ".");
    assert.deepEqual(seen, [{ url: stack.base + "/api/pastes/" + a.id + "/redeem", token: a.deletion_token }]);
    assert.equal(await status("/api/pastes/" + a.id), 404);
    // The focus went to the row that took the deleted one's place.
    assert.equal(await page.evaluate(() => document.activeElement.closest("tr")?.getAttribute("data-id")), b.id);

    page.once("dialog", (d) => d.accept());
    await rowB.locator("button.danger").click();
    await statusLine(page, "/" + b.id + " was already gone; it is no longer listed.");
    await page.locator("#mine-empty").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "export-btn");
  });
});

test("the delete page refuses a wrong token and deletes with the right one, without script too", async () => {
  for (const javaScriptEnabled of [true, false]) {
    const p = await createPaste(stack.base, { content: "delete me by form" });
    await withPage(async (page) => {
      if (javaScriptEnabled) {
        // Made in this browser: the deletion also drops the kept record.
        await page.goto(stack.base + "/" + p.id + "?created=1#token=" + p.deletion_token);
        await page.locator("#delete-btn").waitFor({ state: "visible" });
      }
      await page.goto(stack.base + "/delete");
      await page.fill("#del-id", stack.base + "/" + p.id);
      await page.fill("#del-token", "x".repeat(32));
      let [answer] = await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
      assert.equal(answer.status(), 403);
      assert.equal(await page.locator("#delete-msg").textContent(),
        `That deletion token does not match the paste /${p.id}. Nothing was deleted.`);
      assert.equal(await page.locator("#del-token").inputValue(), "", "the token is never written back");
      assert.equal(await page.locator("#del-id").inputValue(), stack.base + "/" + p.id);
      assert.equal(await status("/api/pastes/" + p.id), 200);
      if (javaScriptEnabled) assert.equal(await page.evaluate(() => document.activeElement.id), "delete-msg");

      await page.fill("#del-token", p.deletion_token);
      [answer] = await Promise.all([page.waitForNavigation(), page.press("#del-token", "Enter")]);
      assert.equal(answer.status(), 200);
      assert.equal(await page.locator("#delete-msg").textContent(), `Deleted the paste /${p.id}.`);
      assert.equal(await status("/api/pastes/" + p.id), 404);
      if (javaScriptEnabled) assert.deepEqual(await kept(page), []);
    }, { javaScriptEnabled });
  }
});

test("axe finds nothing on My pastes and the delete page, and their markup is valid", async () => {
  const p = await createPaste(stack.base, { content: "for the checks", title: "Checked" });
  const states = [
    { name: "mine, empty", path: "/mine" },
    {
      name: "mine, listed",
      path: "/" + p.id + "?created=1#token=" + p.deletion_token,
      prepare: async (page) => {
        await page.locator("#delete-btn").waitFor({ state: "visible" });
        await page.evaluate(() => window.vorlaneKept.keep({ id: "gone23", kind: "paste", created_at: 1, expires_at: 2, token: "t" }));
        await page.goto(stack.base + "/mine");
        await page.locator("#mine-rows tr.expired").waitFor();
        await page.evaluate(() => { document.getElementById("mine-status").textContent = "Exported 1 record."; });
      },
    },
    { name: "delete", path: "/delete" },
    {
      name: "delete refused",
      path: "/delete",
      prepare: async (page) => {
        await page.fill("#del-id", "nosuch");
        await page.fill("#del-token", "t");
        await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
      },
    },
  ];
  for (const view of [
    { viewport: { width: 1280, height: 800 }, colorScheme: "dark" },
    { viewport: { width: 1280, height: 800 }, colorScheme: "light" },
    { viewport: { width: 390, height: 844 }, colorScheme: "light" },
  ]) {
    await withPage(async (page) => {
      const found = {};
      for (const s of states) {
        await page.goto(stack.base + s.path);
        if (s.prepare) await s.prepare(page);
        await animationsDone(page);
        const v = await axeViolations(page);
        if (v.length) found[s.name] = v;
      }
      assert.deepEqual(found, {}, view.viewport.width + " " + view.colorScheme);
    }, view);
  }
  const refused = await new Promise((resolve, reject) => {
    fetch(stack.base + "/delete", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "id=nosuch&token=t",
    }).then((r) => r.text().then(resolve), reject);
  });
  const docs = { "delete refused": refused };
  for (const path of ["/mine", "/delete"]) docs[path] = (await apiRequest(stack.base, "GET", path)).text;
  const errors = {};
  for (const [name, html] of Object.entries(docs)) {
    const e = await htmlErrors(html);
    if (e.length) errors[name] = e;
  }
  assert.deepEqual(errors, {});
});

test("My pastes and the delete page with the keyboard alone", async () => {
  await withPage(async (page) => {
    // Listening from the start: the browser's file dialogs are intercepted only once a listener
    // is there, which a key press can otherwise beat.
    const chosen = new Promise((resolve) => page.once("filechooser", resolve));
    await page.goto(stack.base + "/mine");
    await tabTo(page, "a[href='/mine']");
    await tabTo(page, "#export-btn");
    await tabTo(page, "#import-btn");
    await page.keyboard.press("Enter");
    assert.ok(await chosen);
    await page.goto(stack.base + "/delete");
    await tabTo(page, "#del-id");
    await tabTo(page, "#del-token");
    await tabTo(page, "button[type=submit]");
  });
});
