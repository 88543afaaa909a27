// Files on the new page: one opened or dropped text fills the editor, its name the title and the
// language its name says; several become a can, listed in the editor's place, recorded in My
// pastes and deletable there; files over the server's limits are refused before anything is
// sent; the keyboard reaches every control, and what happens is announced. The server runs with
// small limits so that files over them stay small.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest } from "./harness.mjs";

const kMaxText = 2000;
const kMaxItem = 4000;
let stack;
before(async () => {
  stack = await startStack({ VORLANE_MAX_TEXT: String(kMaxText), VORLANE_MAX_ITEM: String(kMaxItem) });
});
after(async () => {
  if (stack) await stack.stop();
});

const withPage = (fn, options) => stack.withPage(fn, options);
const status = (page) => page.locator("#drop-status").textContent();
const saidSo = (page, text) =>
  page.waitForFunction((t) => document.getElementById("drop-status").textContent === t, text);
const listedNames = (page) => page.locator("#file-list .file-name").allTextContents();
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(40, 0)]);

// Drops `files` ({ name, content } with a string or Buffer content) on `selector` the way a
// browser delivers a drag from the desktop: enter, over, drop, all carrying one DataTransfer.
async function dropFiles(page, selector, files) {
  const dt = await page.evaluateHandle(
    (files) => {
      const dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([Uint8Array.from(f.bytes)], f.name));
      return dt;
    },
    files.map((f) => ({ name: f.name, bytes: [...Buffer.from(f.content)] })),
  );
  await page.dispatchEvent(selector, "dragenter", { dataTransfer: dt });
  await page.dispatchEvent(selector, "dragover", { dataTransfer: dt });
  assert.equal(await page.locator("#main.dropping").count(), 1, "the page shows it takes the drop");
  await page.dispatchEvent(selector, "drop", { dataTransfer: dt });
  assert.equal(await page.locator("#main.dropping").count(), 0);
}
const pick = (page, files) =>
  page.setInputFiles("#files", files.map((f) => ({ name: f.name, mimeType: "application/octet-stream", buffer: Buffer.from(f.content) })));

// The requests the page sends to the create endpoints, as they go.
function creates(page) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && /\/api\/pastes/.test(r.url())) seen.push(new URL(r.url()).pathname);
  });
  return seen;
}

test("one file fills the editor: its text, its name as the title, the language its name says", async () => {
  const cases = [
    // name, content, how it arrives, the picker's language
    ["main.rs", "fn main() {\n    println!(\"hi\");\n}\n", "pick", "rust"],
    ["README.MD", "# Notes\n\nSome *text*.\n", "drop", "markdown"],
    ["Dockerfile", "FROM debian:12\nRUN true\n", "drop", "dockerfile"],
    ["Dockerfile.dev", "FROM debian:12\n", "pick", "dockerfile"],
    // No extension: the guesser decides, and the title stays the file's name.
    ["hello", 'package main\n\nimport "fmt"\n\nfunc main() {\n\tfmt.Println("hi")\n}\n', "pick", "go"],
    // A UTF-8 byte order mark does not reach the editor.
    ["bom.py", "\ufeffimport os\nprint(os.name)\n", "drop", "python"],
  ];
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    for (const [name, text, how, lang] of cases) {
      if (how === "pick") await pick(page, [{ name, content: text }]);
      else await dropFiles(page, "#content", [{ name, content: text }]);
      await page.waitForFunction((n) => document.getElementById("title").value === n, name);
      await page.waitForFunction((l) => document.getElementById("language").value === l, lang);
      assert.equal(await page.inputValue("#content"), text.replace(/^\ufeff/, ""), name);
      assert.match(await status(page), new RegExp("^Opened " + name.replace(".", "\\.") + " in the editor"));
      assert.equal(await page.locator("#file-card").isVisible(), false, name);
    }

    // Over text typed by hand, the file takes the editor only when the user confirms.
    await page.fill("#content", "typed by hand");
    let asked = "";
    page.once("dialog", (d) => {
      asked = d.message();
      d.dismiss();
    });
    await dropFiles(page, "#content", [{ name: "x.json", content: '{"a": 1}\n' }]);
    await saidSo(page, "Kept the editor's text; x.json was not opened");
    assert.equal(asked, "Replace the text in the editor with x.json?");
    assert.deepEqual([await page.inputValue("#content"), await page.inputValue("#title")], ["typed by hand", "bom.py"]);
    page.once("dialog", (d) => d.accept());
    await dropFiles(page, "#content", [{ name: "x.json", content: '{"a": 1}\n' }]);
    await page.waitForFunction(() => document.getElementById("content").value === '{"a": 1}\n');

    // Then it is created as any paste: titled and in its language.
    const seen = creates(page);
    await Promise.all([page.waitForURL(/\?created=1/), page.click("#create")]);
    assert.deepEqual(seen, ["/api/pastes"]);
    const id = new URL(page.url()).pathname.slice(1);
    const got = (await apiRequest(stack.base, "GET", "/api/pastes/" + id)).json;
    assert.deepEqual([got.title, got.language, got.content], ["x.json", "json", '{"a": 1}\n']);
  });
});

test("two files make a can: listed with sizes, removable, recorded in My pastes and deleted there", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await page.fill("#title", "Two files");
    await page.check("#unlisted");
    await page.check("input[name=exp][value='24h']");
    await dropFiles(page, "body", [
      { name: "a.txt", content: "alpha\n" },
      { name: "pic.png", content: png },
    ]);
    await saidSo(page, "Listed 2 files; Create makes a can of 2");
    assert.equal(await page.locator(".editor-card").isVisible(), false, "the list takes the editor's place");
    assert.deepEqual(await listedNames(page), ["a.txt", "pic.png"]);
    assert.deepEqual(await page.locator("#file-list .file-size").allTextContents(), ["6 B", "48 B"]);
    assert.equal(await page.locator("#file-sum").textContent(), "2 files, 54 B");
    // What a can does not take rests meanwhile.
    for (const id of ["#language", "#reguess", "#burn", "#custom"]) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
    }

    // More files join the list; a removed one leaves it, and its neighbour takes the focus.
    await pick(page, [{ name: "extra.c", content: "int x;\n" }]);
    await saidSo(page, "Listed 1 file; Create makes a can of 3");
    await page.click("button[aria-label='Remove a.txt']");
    await saidSo(page, "Removed a.txt; 2 left");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove pic.png");
    await pick(page, [{ name: "a.txt", content: "alpha\n" }]);
    await page.click("button[aria-label='Remove extra.c']");
    assert.deepEqual(await listedNames(page), ["pic.png", "a.txt"]);

    const seen = creates(page);
    await Promise.all([page.waitForURL(/\/can\/[^/?#]+$/), page.keyboard.press("Control+Enter")]);
    assert.deepEqual(seen, ["/api/pastes/can"]);
    const id = new URL(page.url()).pathname.split("/")[2];
    const can = (await apiRequest(stack.base, "GET", "/api/cans/" + id)).json;
    assert.equal(can.title, "Two files");
    assert.equal(can.visibility, "unlisted");
    const items = Object.fromEntries(can.items.map((i) => [i.title, [i.content_type, i.size]]));
    assert.deepEqual(items, { "pic.png": ["image/png", png.length], "a.txt": ["text/plain", 6] });

    const [record] = await page.evaluate(() => JSON.parse(localStorage.getItem("vorlane.kept") || "[]"));
    assert.equal(record.id, id);
    assert.equal(record.kind, "can");
    assert.equal(record.title, "Two files");
    assert.equal(record.token.length, 32);
    assert.equal(record.expires_at - record.created_at, 86400);

    await page.goto(stack.base + "/mine");
    const row = page.locator(`#mine-rows tr[data-id="${id}"]`);
    await row.waitFor();
    assert.equal(await row.locator("a.slug").getAttribute("href"), "/can/" + id);
    assert.equal(await row.locator("td").nth(1).textContent(), "can");
    page.once("dialog", (d) => d.accept());
    await row.locator("button.danger").click();
    await page.waitForFunction(() => /^Deleted /.test(document.getElementById("mine-status").textContent));
    assert.equal((await apiRequest(stack.base, "GET", "/api/cans/" + id)).status, 404);
  });
});

test("a can made with a password opens for its creator without asking again", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await pick(page, [{ name: "a.txt", content: "first\n" }, { name: "b.txt", content: "second\n" }]);
    await page.locator("#file-card").waitFor();
    await page.check("#haspw");
    await page.fill("#password", "can-pw");
    await Promise.all([page.waitForURL(/\/can\/[a-z0-9]+$/), page.click("#create")]);
    // The items are shown: the page took the password the new page gave it.
    await page.locator(".can-item", { hasText: "second" }).waitFor();
    const id = new URL(page.url()).pathname.split("/").pop();
    // Without the password, another client is still refused.
    assert.equal((await apiRequest(stack.base, "GET", "/can/" + id)).status, 401);
  });
});

test("sizes and kinds: over the limits refused before sending, a file the editor cannot hold a can of one", async () => {
  await withPage(async (page) => {
    const seen = creates(page);
    await page.goto(stack.base + "/new");
    await page.fill("#content", "kept as it was");

    // Over the item limit, alone or among others: refused with its name and the limit.
    await pick(page, [{ name: "big.bin", content: Buffer.alloc(kMaxItem + 1, 0x41) }]);
    await page.locator("#create-err").waitFor();
    assert.equal(await page.locator("#create-err").textContent(), "Error: big.bin is 4,001 bytes; files may be at most 4,000 bytes");
    assert.equal(await page.locator("#create-err").getAttribute("role"), "alert");
    assert.equal(await page.inputValue("#content"), "kept as it was");
    assert.equal(await page.locator("#file-card").isVisible(), false);

    await dropFiles(page, "#content", [
      { name: "ok.txt", content: "fine\n" },
      { name: "huge.log", content: Buffer.alloc(kMaxItem + 500, 0x41) },
    ]);
    await saidSo(page, "Listed 1 file; Create makes a can of 1");
    assert.deepEqual(await listedNames(page), ["ok.txt"]);
    assert.equal(await page.locator("#create-err").textContent(), "Error: huge.log is 4,500 bytes; files may be at most 4,000 bytes");
    await page.click("button[aria-label='Remove ok.txt']");
    await saidSo(page, "Removed ok.txt; the editor is back");
    assert.equal(await page.inputValue("#content"), "kept as it was", "the editor's text waited");
    assert.equal(await page.evaluate(() => document.activeElement.id), "pick-files");

    // Files the editor cannot hold, within the item limit, each become a can of one file.
    const alone = [
      [{ name: "long.txt", content: "x".repeat(kMaxText + 1) }, "long.txt is larger than a paste may be"],
      [{ name: "pic.png", content: png }, "pic.png is not UTF-8 text"],
      [{ name: "latin1.txt", content: Buffer.from("caf\xe9\n", "latin1") }, "latin1.txt is not UTF-8 text"],
    ];
    for (const [file, why] of alone) {
      await pick(page, [file]);
      await saidSo(page, why + ": it is listed and becomes a can of one file");
      assert.deepEqual(await listedNames(page), [file.name]);
      await page.click(`button[aria-label='Remove ${file.name}']`);
    }
    assert.deepEqual(seen, [], "nothing was sent");

    // A refused can is said beside the button, and the list stays for another try.
    await page.check("input[name=exp][value='']");
    await page.evaluate(() => document.querySelector("input[name=exp]:checked").value = "soon");
    await pick(page, [{ name: "pic.png", content: png }]);
    await page.locator("#file-card").waitFor();
    await page.click("#create");
    await page.waitForFunction(() => document.getElementById("create-err").textContent === "Error: invalid expires_in");
    assert.deepEqual(await listedNames(page), ["pic.png"]);
  });
});

test("keyboard: the picker is reached and opened with the keys, and so is each remove button", async () => {
  await withPage(async (page) => {
    // Dialogs are intercepted only while a listener is there, so it listens from before the press.
    const chosen = new Promise((resolve) => page.once("filechooser", resolve));
    await page.goto(stack.base + "/new");
    await page.focus("#title");
    const order = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ["language", "reguess", "pick-files"]);
    assert.equal(await page.getAttribute("#pick-files", "aria-label"), "Open files");
    await page.keyboard.press("Enter");
    const chooser = await chosen;
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([
      { name: "one.txt", mimeType: "text/plain", buffer: Buffer.from("1\n") },
      { name: "two.txt", mimeType: "text/plain", buffer: Buffer.from("2\n") },
    ]);
    await saidSo(page, "Listed 2 files; Create makes a can of 2");
    assert.equal(await page.locator("#drop-status").getAttribute("role"), "status");

    // From the picker, Tab goes on to the list's buttons, now that the editor has made way.
    await page.focus("#pick-files");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove one.txt");
    await page.keyboard.press("Enter");
    await saidSo(page, "Removed one.txt; 1 left");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove two.txt");
    await page.keyboard.press("Space");
    await saidSo(page, "Removed two.txt; the editor is back");
    assert.equal(await page.locator(".editor-card").isVisible(), true);
    assert.equal(await page.locator("#language").isDisabled(), false);
  });
});
