// The pages in a real browser: creating on /new (with and without password), the paste view with
// highlighting and copy, the unlock form, the history table with paging, search and sort, and
// deletion from the paste page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, apiRequest, createPaste, until } from "./harness.mjs";

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  if (stack) await stack.stop();
});

const withPage = (fn, options) => stack.withPage(fn, options);

// Waits until the line mark is shown level with line `n`'s number and reaches down to the bottom
// of line `last`'s (within a pixel: the bar is placed at whole pixels, the rows fall on fractions
// of one).
async function markOn(page, n, last = n) {
  // Where the mark and the lines are; when `onlyLevel`, nothing until they are level.
  const where = ([n, last, onlyLevel]) => {
    const m = document.getElementById("line-mark");
    const r = m.getBoundingClientRect();
    const a = document.getElementById("L" + n).getBoundingClientRect();
    const z = document.getElementById("L" + last).getBoundingClientRect();
    const level = !m.hidden && Math.abs(r.top - a.top) < 1 && Math.abs(r.bottom - z.bottom) < 1;
    return level || !onlyLevel ? { shown: !m.hidden, level, mark: [r.top, r.bottom], lines: [a.top, z.bottom] } : null;
  };
  try {
    await page.waitForFunction(where, [n, last, true]);
  } catch (e) {
    const now = await page.evaluate(where, [n, last, false]);
    assert.fail("the line mark never came level with lines " + n + "-" + last + ": " + JSON.stringify(now) + " (" + e.message + ")");
  }
}

test("new page creates a paste and opens it with the created banner", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    assert.equal(await page.locator(".topbar nav a.on").textContent(), "New");
    await page.fill("#title", "hello.go");
    await page.selectOption("#language", "go");
    await page.fill("#content", "package main\n\nfunc main() {}\n");
    assert.equal(await page.locator("#gutter").textContent(), "1\n2\n3\n4\n");

    // Stop the navigation to the new paste so the result card can be read, then go there.
    const navigation = new Promise((resolve) =>
      page.route(/\/[a-z0-9]+\?created=1$/, async (route) => {
        resolve(route.request().url());
        await route.abort("aborted");
      }),
    );
    const created = page.waitForResponse((r) => r.url().endsWith("/api/pastes"));
    await page.click("#create");
    const answer = await (await created).json();
    // The token travels in the fragment, so the request for the page does not carry it.
    const dest = await navigation;
    assert.equal(dest, stack.base + "/" + answer.id + "?created=1");
    await page.locator("#result-card").waitFor({ state: "visible" });
    const link = stack.base + "/" + answer.id;
    assert.equal(await page.locator("#result a").textContent(), link);
    assert.equal(await page.locator("#result a").getAttribute("href"), link);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    assert.equal(await page.locator(".toast").textContent(), "Copied");
    await page.unrouteAll();
    await page.goto(dest + "#token=" + encodeURIComponent(answer.deletion_token));

    await page.waitForURL(stack.base + "/" + answer.id + "?created=1");
    // Read from the fragment, then dropped from the address and so from the history.
    assert.equal(await page.evaluate(() => location.href), dest);
    assert.equal(await page.locator("h1").textContent(), "hello.go");
    const banner = page.locator(".created-banner");
    // The whole link, and "copied" because the new page's clipboard write went through.
    assert.equal(
      await banner.textContent(),
      "Paste created: " + link + " (link copied to clipboard) · deletion token: " + answer.deletion_token,
    );
    assert.equal(await banner.locator("code").textContent(), answer.deletion_token);
    assert.equal(await page.locator(".iconbtn.danger").textContent(), "delete");
    assert.equal(await page.locator(".iconbtn.danger").isVisible(), true);
    assert.match(await page.locator(".stats-summary").textContent(), /^go · 29 B · 0 views · \d+s ago$/);
  });
});

test("new page sends the chosen options and shows errors beside the button", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    const bodies = [];
    await page.route("**/api/pastes", async (route) => {
      bodies.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 400, contentType: "application/json", body: '{"error":"nope"}' });
    });
    await page.fill("#content", "x");
    await page.selectOption("#language", "text");
    await page.click("#create");
    await page.locator("#create-err").waitFor({ state: "visible" });
    assert.equal(await page.locator("#create-err").textContent(), "Error: nope");
    assert.equal(await page.locator("#result-card").isVisible(), false);
    assert.deepEqual(bodies[0], {
      content: "x", title: null, language: "text", custom_slug: null, burn_after_read: false,
      expires_in: "168h", visibility: "public",
    });
    assert.deepEqual(Object.keys(bodies[0]), [
      "content", "title", "language", "custom_slug", "burn_after_read", "expires_in", "visibility",
    ]);

    await page.check('input[name="exp"][value=""]');
    await page.check("#burn");
    await page.check("#unlisted");
    await page.check("#haspw");
    await page.fill("#password", "typed but unchecked");
    await page.uncheck("#haspw");
    await page.fill("#custom", "my-slug");
    await page.keyboard.press("Control+Enter");
    await until(() => bodies.length >= 2, "the second create");
    assert.deepEqual(bodies[1], {
      content: "x", title: null, language: "text", custom_slug: "my-slug", burn_after_read: true,
      visibility: "unlisted",
    });
    await page.unroute("**/api/pastes");

    await page.fill("#content", "   ");
    await page.fill("#custom", "");
    await page.click("#create");
    // The old error is cleared at the click, the new one shown once the server answered.
    await page.waitForFunction(() => !["", "Error: nope"].includes(document.getElementById("create-err").textContent));
    assert.equal(await page.locator("#create-err").textContent(), "Error: content is required");
    assert.equal(await page.evaluate(() => document.activeElement.id), "create-err");
  });
});

test("password lock: the creator lands on the paste without being asked", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await page.fill("#content", "secret text");
    assert.equal(await page.locator("#pwrow").isVisible(), false);
    await page.check("#haspw");
    assert.equal(await page.locator("#pwrow").isVisible(), true);
    await page.fill("#password", "hunter2");
    await page.click("#pwreveal");
    assert.equal(await page.locator("#password").getAttribute("type"), "text");
    assert.equal(await page.locator("#pwreveal").getAttribute("title"), "Hide password");
    await page.click("#pwreveal");
    assert.equal(await page.locator("#password").getAttribute("type"), "password");
    assert.equal(await page.locator("#pwreveal").getAttribute("class"), "pwreveal off");

    const created = page.waitForResponse((r) => r.url().endsWith("/api/pastes"));
    await page.click("#create");
    const answer = await (await created).json();
    await page.waitForURL(new RegExp("/" + answer.id + "\\?created=1$"));
    await page.locator(".codebody").waitFor();
    assert.equal(await page.locator(".codebody").textContent(), "secret text");
    // The server never saw the token: the page took it from the fragment the new page set.
    assert.equal(await page.locator(".created-banner code").textContent(), answer.deletion_token);
    assert.equal(await page.evaluate(() => location.hash), "");
    // The password post is not a view; the page that follows is the first.
    assert.match(await page.locator(".stats-summary").textContent(), / · 0 views · /);
    const cookies = await page.context().cookies();
    const c = cookies.find((k) => k.name === "pw_" + answer.id);
    assert.ok(c, "unlock cookie set");
    assert.equal(c.httpOnly, true);
    assert.equal(c.sameSite, "Lax");
    assert.equal(c.path, "/");
  });
});

test("paste view highlights, numbers lines, copies and folds the facts panel", async () => {
  const content = 'func main() {\n\treturn "s" // c\n}\n';
  const p = await createPaste(stack.base, { content, language: "go", title: "m.go" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id);
    assert.equal(await page.title(), "m.go · Vorlane");
    assert.equal(await page.locator(".topbar nav a.on").count(), 0);
    assert.deepEqual(await page.locator(".gutter a").allTextContents(), ["1", "2", "3", "4"]);
    assert.equal(await page.locator(".gutter a").nth(2).getAttribute("href"), "#L3");
    assert.equal(await page.locator(".codebody").textContent(), content);
    const colour = (sel) =>
      page.locator(sel).first().evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour(".tok-kw"), "rgb(199, 146, 234)");
    assert.equal(await colour(".tok-str"), "rgb(165, 224, 117)");
    assert.equal(await colour(".tok-com"), "rgb(136, 144, 154)");
    assert.equal(
      await page.locator(".tok-com").first().evaluate((e) => getComputedStyle(e).fontStyle),
      "italic",
    );
    // Each number stands level with its line.
    const tops = await page.evaluate(() => {
      const g = document.querySelector(".gutter").getBoundingClientRect();
      const c = document.querySelector(".codebody").getBoundingClientRect();
      const gs = getComputedStyle(document.querySelector(".gutter"));
      const cs = getComputedStyle(document.querySelector(".codebody"));
      return [g.top + parseFloat(gs.paddingTop), c.top + parseFloat(cs.paddingTop), gs.lineHeight, cs.lineHeight];
    });
    assert.equal(tops[0], tops[1]);
    assert.equal(tops[2], tops[3]);

    assert.equal(await page.locator("#stats-body").isVisible(), false);
    await page.click("#stats-toggle");
    assert.equal(await page.locator("#stats-body").isVisible(), true);
    assert.equal(await page.locator("#stats-toggle").getAttribute("aria-expanded"), "true");
    assert.match(await page.locator("#stats-pill").getAttribute("class"), /\bopen\b/);
    await page.click("#stats-toggle");
    assert.equal(await page.locator("#stats-toggle").getAttribute("aria-expanded"), "false");

    await page.click("text=copy");
    await page.locator(".toast.show").waitFor();
    assert.equal(await page.locator(".toast").textContent(), "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), content);
    assert.equal(await page.locator("text=raw").getAttribute("href"), "/raw/" + p.id);

    // A line's address marks it: the bar sits level with the number, and follows a click. The
    // page moves it on "hashchange", which comes a task after the address changed.
    assert.equal(await page.locator("#line-mark").isHidden(), true);
    await page.goto(stack.base + "/" + p.id + "#L3");
    await markOn(page, 3);
    assert.equal(await page.locator(".gutter a:target").textContent(), "3");
    await page.click("#L2");
    assert.equal(await page.evaluate(() => location.hash), "#L2");
    await markOn(page, 2);

    // A range: opened from its address, and made by a shift-click from the marked line, downwards
    // and then upwards from the range's far end; the shift-click opens no window.
    await page.goto(stack.base + "/" + p.id + "#L1-L2");
    await markOn(page, 1, 2);
    await page.click("#L2");
    await page.waitForFunction(() => location.hash === "#L2");
    await page.click("#L3", { modifiers: ["Shift"] });
    await page.waitForFunction(() => location.hash === "#L2-L3");
    await markOn(page, 2, 3);
    await page.click("#L1", { modifiers: ["Shift"] });
    await page.waitForFunction(() => location.hash === "#L1-L3");
    await markOn(page, 1, 3);
    assert.equal(page.context().pages().length, 1);
  }, { colorScheme: "dark" });
});

test("unlock form: wrong password, then right one, then the cookie opens the page", async () => {
  const p = await createPaste(stack.base, { content: "behind a lock", password: "pw" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id);
    assert.equal(await page.locator("h1").textContent(), "This paste is locked");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    assert.equal(await page.locator(".unlock-err").count(), 0);
    await page.click("#pwreveal");
    assert.equal(await page.locator("#pwreveal").getAttribute("title"), "Hide password");
    await page.fill("#password", "nope");
    await Promise.all([page.waitForNavigation(), page.click("text=Unlock")]);
    assert.equal(await page.locator(".unlock-err").textContent(), "Wrong password. Try again.");
    await page.fill("#password", "pw");
    await Promise.all([page.waitForNavigation(), page.click("text=Unlock")]);
    assert.equal(await page.locator(".codebody").textContent(), "behind a lock");
    await page.goto(stack.base + "/" + p.id);
    assert.equal(await page.locator(".codebody").textContent(), "behind a lock");
    assert.match(await page.locator(".stats-summary").textContent(), / · 0 views · /);
  });
  await withPage(async (page) => {
    // Another browser has no cookie.
    await page.goto(stack.base + "/" + p.id);
    assert.equal(await page.locator("h1").textContent(), "This paste is locked");
  });
});

test("delete button removes the paste and returns to the history", async () => {
  const p = await createPaste(stack.base, { content: "short-lived" });
  await withPage(async (page) => {
    await page.goto(stack.base + "/" + p.id + "?created=1#token=" + encodeURIComponent(p.deletion_token));
    let dismissed = false;
    page.once("dialog", (d) => {
      assert.equal(d.message(), "Hard delete this paste immediately?");
      dismissed = true;
      d.dismiss();
    });
    await page.click(".iconbtn.danger");
    assert.ok(dismissed);
    assert.equal((await apiRequest(stack.base, "GET", "/api/pastes/" + p.id)).status, 200);

    page.once("dialog", (d) => d.accept());
    await Promise.all([page.waitForURL(stack.base + "/history"), page.click(".iconbtn.danger")]);
    assert.equal((await apiRequest(stack.base, "GET", "/api/pastes/" + p.id)).status, 404);
  });
});

test("pasting asks for the language once and fills a blank title", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    const asked = [];
    let answer = "python";
    await page.route("**/api/guess-language", async (route) => {
      asked.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ language: answer }) });
    });
    const paste = (text) =>
      page.evaluate((t) => {
        const c = document.getElementById("content");
        c.value = t;
        c.dispatchEvent(new Event("input"));
        c.dispatchEvent(new ClipboardEvent("paste"));
      }, text);

    // An empty or blank editor asks nothing: the first question the server sees is the one for
    // the code pasted after them. A paste is looked at in a task of its own; the one queued
    // after it runs once it has.
    await page.click("#reguess");
    await paste("   \n  ");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

    await paste("def f():\n  pass\n");
    await page.waitForFunction(() => document.getElementById("language").value === "python");
    assert.deepEqual(asked[0], { content: "def f():\n  pass\n" });
    assert.equal(await page.inputValue("#title"), "Python.py");
    assert.equal(await page.locator("#gutter").textContent(), "1\n2\n3\n");

    answer = "go";
    await paste("package main\n");
    await page.waitForFunction(() => document.getElementById("language").value === "go");
    assert.equal(await page.inputValue("#title"), "Python.py");  // a title is kept

    answer = "csharp";
    await page.fill("#title", "");
    await page.click("#reguess");
    await page.waitForFunction(() => document.getElementById("language").value === "csharp");
    assert.equal(await page.inputValue("#title"), "");  // no default title for csharp

    answer = "c++";  // a key no option carries: nothing chosen
    await page.click("#reguess");
    await page.waitForFunction(() => document.getElementById("language").selectedIndex === -1);
    assert.equal(asked.length, 4);
  });
});

test("stylesheet: the dark and light themes, chosen or from the system, and the narrow layout", async () => {
  const dark = ["rgb(36, 27, 48)", "rgb(242, 237, 248)", "rgb(196, 168, 240)"];
  const light = ["rgb(246, 245, 250)", "rgb(42, 42, 54)", "rgb(93, 91, 118)"];
  const cases = [
    { scheme: "dark", attr: null, want: dark },
    { scheme: "light", attr: null, want: light },
    { scheme: "light", attr: ["data-theme", "dark"], want: dark },
    { scheme: "dark", attr: ["data-theme", "light"], want: light },
    { scheme: "dark", attr: ["data-preset", "smooth"], want: light },
  ];
  for (const c of cases) {
    await withPage(
      async (page) => {
        await page.goto(stack.base + "/new");
        if (c.attr) await page.evaluate((a) => document.documentElement.setAttribute(a[0], a[1]), c.attr);
        const style = (sel, prop) => page.locator(sel).first().evaluate((e, p) => getComputedStyle(e)[p], prop);
        const got = [await style("body", "backgroundColor"), await style("body", "color"), await style(".btn", "backgroundColor")];
        assert.deepEqual(got, c.want, JSON.stringify(c));
        assert.equal(await style(".topbar", "height"), "60px");
      },
      { colorScheme: c.scheme },
    );
  }
  await withPage(
    async (page) => {
      await page.goto(stack.base + "/new");
      const box = (sel) => page.locator(sel).first().boundingBox();
      assert.equal((await box(".topbar")).height, 56);
      const editor = await box(".editor-card");
      const side = await box(".pane-r");
      assert.ok(side.y >= editor.y + editor.height, "side column below the editor");
      assert.ok(editor.height >= 0.45 * 800 - 1);
      assert.equal(await page.locator(".logo em").isVisible(), false);
    },
    { viewport: { width: 600, height: 800 } },
  );
});

test("every page carries its policy and a script it does not name does not run", async () => {
  const p = await createPaste(stack.base, { content: "x", password: "pw" });
  for (const path of ["/new", "/history", "/settings", "/" + p.id, "/nosuch"]) {
    const r = await apiRequest(stack.base, "GET", path);
    const csp = r.headers["content-security-policy"] || "";
    assert.match(csp, /frame-ancestors 'none'/, path);
    assert.match(csp, /object-src 'none'/, path);
    assert.match(csp, /base-uri 'none'/, path);
    assert.equal(r.headers["x-content-type-options"], "nosniff", path);
    assert.equal(r.headers["referrer-policy"], "no-referrer", path);
  }
  await withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await assert.rejects(page.addScriptTag({ content: "window.injected = 1;" }));
    assert.equal(await page.evaluate(() => window.injected), undefined);
    page.cspViolations.length = 0;  // that refusal was the point
  });
});
