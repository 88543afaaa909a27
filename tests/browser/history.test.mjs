// The history page over 60 public pastes: paging, search with its debounce, and sorting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, createPaste, apiRequest } from "./harness.mjs";

let stack;
const made = [];
before(async () => {
  stack = await startStack();
  for (let i = 0; i < 60; i++) {
    const body = { content: "x".repeat(i + 1) };
    if (i % 2 === 0) body.title = "Item " + i;
    if (i % 10 === 3) body.language = "python";
    made.push(await createPaste(stack.base, body));
  }
  await createPaste(stack.base, { content: "hidden", visibility: "unlisted", title: "Item secret" });
});
after(async () => {
  if (stack) await stack.stop();
});

const withPage = (fn, options) => stack.withPage(fn, options);

const pagerLabels = (page) =>
  page.locator("#pg > *").evaluateAll((els) =>
    els.map((e) => (e.disabled ? "(" + e.textContent + ")" : e.classList.contains("on") ? "[" + e.textContent + "]" : e.textContent)),
  );

test("paging through the public pastes", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/history");
    assert.equal(await page.locator(".topbar nav a.on").textContent(), "Public");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 25);
    assert.equal(await page.locator("#count").textContent(), "60 total");
    assert.equal(await page.locator("#showing").textContent(), "Showing 1–25 of 60 · page 1 of 3");
    assert.deepEqual(await pagerLabels(page), ["(‹)", "[1]", "2", "3", "›"]);
    assert.equal(await page.locator("#empty").isVisible(), false);

    // In the listing's order; a paste without title shows its id alone, one without custom slug
    // a dash (named for screen readers), one without language "text".
    const listed = (await apiRequest(stack.base, "GET", "/api/public?limit=25")).json.items;
    const hrefs = await page.locator("#rows tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-href")));
    assert.deepEqual(hrefs, listed.map((i) => "/" + i.id));
    const newest = made.find((m) => m.id === listed[0].id);
    assert.ok(newest);
    const first = page.locator("#rows tr").first();
    const sub = first.locator("td").nth(0).locator(".paste-sub");
    assert.equal(await sub.count(), listed[0].title ? 1 : 0);
    if (listed[0].title) assert.equal(await sub.textContent(), listed[0].title);
    assert.equal(await first.locator("td").nth(1).textContent(), listed[0].language ?? "text");
    const size = made.indexOf(newest) + 1;
    assert.equal(await first.locator("td").nth(2).textContent(), size + " B");
    assert.equal(await first.locator("td").nth(5).textContent(), "—no custom URL");
    assert.equal(await first.locator("td").nth(5).locator("[aria-hidden=true]").textContent(), "—");
    assert.equal(await first.locator("td").nth(6).textContent(), newest.id);

    await page.click("#pg button:has-text('3')");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 10);
    assert.equal(await page.locator("#showing").textContent(), "Showing 51–60 of 60 · page 3 of 3");
    assert.deepEqual(await pagerLabels(page), ["‹", "1", "2", "[3]", "(›)"]);

    // A click on a row (not on a link) opens the paste.
    const target = await page.locator("#rows tr").first().getAttribute("data-href");
    await Promise.all([page.waitForURL(stack.base + target), page.locator("#rows tr td").nth(2).first().click()]);
  });
});

test("search filters by title or id after a pause in typing", async () => {
  await withPage(async (page) => {
    const requests = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/public")) requests.push(r.url());
    });
    // The page's clock is the test's: however slowly the keys arrive, the pause that starts the
    // search is the one the test makes.
    await page.clock.install();
    await page.goto(stack.base + "/history");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 25);
    const before = requests.length;
    await page.type("#filter", "ITEM 5", { delay: 30 });
    await page.clock.runFor(200);
    await page.waitForFunction(() => document.getElementById("count").textContent.includes("matches"));
    const searches = requests.slice(before);
    assert.equal(searches.length, 1, "one request after the last key stroke: " + searches.join(" "));
    // Item 5x for even x, and Item 5 itself? 5 is odd (no title); the matches are 50..58 evens.
    assert.equal(await page.locator("#count").textContent(), "5 matches (of 60 total)");
    assert.equal(await page.locator("#showing").textContent(), 'Showing 5 matches for "ITEM 5"');
    assert.equal(await page.locator("#pg > *").count(), 0);

    await page.fill("#filter", "python");  // languages are not searched
    await page.clock.runFor(200);
    await page.waitForFunction(() => document.getElementById("empty").hidden === false);
    assert.equal(await page.locator("#empty").textContent(), "No pastes match your search.");

    await page.fill("#filter", made[7].id.toUpperCase());
    await page.clock.runFor(200);
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 1);
    assert.equal(await page.locator("#rows tr").getAttribute("data-href"), "/" + made[7].id);
  });
});

test("sorting by views flips direction and keeps newest first among equals", async () => {
  await withPage(async (page) => {
    await page.goto(stack.base + "/history");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 25);
    const views = page.locator("th[data-sort='view_count']");
    await views.click();
    await page.waitForFunction(() => document.getElementById("showing").textContent.startsWith("Sorted by"));
    assert.equal(await page.locator("#showing").textContent(), "Sorted by view_count (ascending) · 60 of 60");
    assert.match(await views.getAttribute("class"), /\bsorted\b.*\basc\b|\basc\b.*\bsorted\b/);
    const ids = await page.locator("#rows tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-href")));
    assert.equal(ids.length, 60);
    // One paste has a view (the row clicked above); among the equal counts the listing's
    // newest-first order stands, and the viewed one comes last.
    const listed = (await apiRequest(stack.base, "GET", "/api/public?limit=100")).json.items;
    const viewed = listed.filter((i) => i.view_count > 0).map((i) => "/" + i.id);
    const unviewed = listed.filter((i) => i.view_count === 0).map((i) => "/" + i.id);
    assert.deepEqual(ids, unviewed.concat(viewed));
    await views.click();
    await page.waitForFunction(() => document.getElementById("showing").textContent.includes("descending"));
    assert.match(await views.getAttribute("class"), /\bdesc\b/);
    const desc = await page.locator("#rows tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-href")));
    assert.deepEqual(desc, viewed.concat(unviewed));
  });
});
