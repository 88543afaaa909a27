// The new page on a server where only key holders create: a refused create shows the key field
// once, the key that works is kept in this browser and sent on later creates without asking,
// nothing the page prints to the console holds it, and Settings forgets it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, axeViolations } from "./harness.mjs";

let stack, key;
before(async () => {
  stack = await startStack({ VORLANE_CREATE: "key" });
  key = stack.command("key", "add", "browser").trim();
});
after(async () => {
  if (stack) await stack.stop();
});

const errorText = (page, part) =>
  page.waitForFunction((p) => {
    const e = document.getElementById("create-err");
    return !e.hidden && e.textContent.includes(p);
  }, part);
const storedKey = (page) => page.evaluate(() => localStorage.getItem("vorlane.apiKey"));

test("the new page asks for a key once, keeps the one that works, and Settings forgets it", async () => {
  await stack.withPage(async (page) => {
    const printed = [];
    page.on("console", (m) => printed.push(m.text()));

    await page.goto(stack.base + "/new");
    assert.equal(await page.isHidden("#key-card"), true);
    await page.fill("#content", "first words");
    await page.click("#create");
    await errorText(page, "this server needs an API key to create");
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "apikey");
    assert.deepEqual(await axeViolations(page), []);

    await page.fill("#apikey", "vk_not_this_one");
    await page.click("#create");
    await errorText(page, "that API key was refused");
    assert.equal(await storedKey(page), null);

    await page.fill("#apikey", key);
    await Promise.all([page.waitForURL(/\?created=1$/), page.click("#create")]);
    assert.equal(await storedKey(page), key);

    // Asked once: the next create sends the kept key without showing the field.
    await page.goto(stack.base + "/new");
    await page.fill("#content", "second words");
    await Promise.all([page.waitForURL(/\?created=1$/), page.click("#create")]);
    assert.equal(await page.locator("#key-card").count(), 0); // now on the paste's page
    // A can made from files carries the kept key as well.
    await page.goto(stack.base + "/new");
    await page.setInputFiles("#files", ["a.txt", "b.txt"].map((name) => ({ name, mimeType: "text/plain", buffer: Buffer.from(name) })));
    await Promise.all([page.waitForURL(/\/can\/[a-z0-9]+$/), page.click("#create")]);

    await page.goto(stack.base + "/settings");
    await page.waitForSelector("#forget-key", { state: "visible" });
    assert.match(await page.textContent("#key-state"), /is kept in this browser/);
    assert.deepEqual(await axeViolations(page), []);
    await page.click("#forget-key");
    await page.waitForFunction(() => document.getElementById("forget-key").hidden);
    assert.match(await page.textContent("#key-state"), /No API key/);
    assert.equal(await storedKey(page), null);

    // Forgotten: the new page asks again.
    await page.goto(stack.base + "/new");
    await page.fill("#content", "third words");
    await page.click("#create");
    await errorText(page, "needs an API key");

    assert.ok(printed.every((t) => !t.includes(key.slice(3))), "the key reached the console");
  });
});
