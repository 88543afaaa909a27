// Under a longest lifetime (VORLANE_MAX_EXPIRY) the new-paste and settings pages offer only the
// expiry choices within it and no "Never"; a bound below every choice is offered as itself.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startStack } from "./harness.mjs";

const stacks = [];
after(async () => {
  for (const s of stacks) await s.stop();
});

async function offered(stack) {
  let got;
  await stack.withPage(async (page) => {
    await page.goto(stack.base + "/new");
    const radios = page.locator('#exp-choices input[name="exp"]');
    const values = await radios.evaluateAll((els) => els.map((e) => e.value));
    const checked = await page.locator('#exp-choices input[name="exp"]:checked').evaluate((e) => e.value);
    await page.goto(stack.base + "/settings");
    const options = await page.locator("#expiry option").evaluateAll((els) => els.map((e) => e.value));
    const selected = await page.locator("#expiry").inputValue();
    got = { values, checked, options, selected };
  });
  return got;
}

test("choices beyond the longest lifetime are not offered", async () => {
  const stack = await startStack({ VORLANE_MAX_EXPIRY: "1d" });
  stacks.push(stack);
  assert.deepEqual(await offered(stack), {
    values: ["1h", "24h"],
    checked: "24h", // the page's week passes to the longest choice left
    options: ["1h", "24h"],
    selected: "24h",
  });
  // What the page then sends is within the bound.
  await stack.withPage(async (page) => {
    await page.goto(stack.base + "/new");
    await page.locator("#content").fill("kept a day");
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/api/pastes") && r.request().method() === "POST"),
      page.locator("#create").click(),
    ]);
    assert.equal(response.status(), 201);
    const body = await response.json();
    assert.equal(body.expires_at - body.created_at, 86400);
  });
});

test("a bound below every choice is offered as the only one", async () => {
  const stack = await startStack({ VORLANE_MAX_EXPIRY: "30m" });
  stacks.push(stack);
  const got = await offered(stack);
  assert.deepEqual([got.values, got.checked], [["30m"], "30m"]);
  assert.deepEqual(got.options, ["1h"]); // the new page caps the stored default in turn
});
