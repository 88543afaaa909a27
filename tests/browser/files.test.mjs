// The page of a file that is not text: an image's preview loads from the raw path under the
// page's policy, a card names the type and size of any other file, and both pages (and text
// shown from another encoding) are clean for axe and html-validate, in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import zlib from "node:zlib";
import { startStack, axeViolations, htmlErrors, animationsDone } from "./harness.mjs";

// A 1x1 PNG, made here so that its bytes are exactly what the test says.
function png() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (kind, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(kind, "latin1"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.from([0, 0xff, 0, 0]))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Uploads `bytes` as a terminal upload does (the body as it is) and gives the new paste's id.
function upload(base, bytes, query, from) {
  const url = new URL("/" + query, base);
  return new Promise((res, rej) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        method: "POST",
        localAddress: from,
        headers: { Accept: "application/json", "Content-Length": bytes.length },
        timeout: 10000,
      },
      (r) => {
        let text = "";
        r.on("data", (c) => (text += c));
        r.on("end", () => (r.statusCode === 201 ? res(JSON.parse(text).id) : rej(new Error(r.statusCode + " " + text))));
      },
    );
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", rej);
    req.end(bytes);
  });
}

let stack, image, archive, legacy;
before(async () => {
  stack = await startStack();
  image = await upload(stack.base, png(), "?title=dot.png", "127.0.4.1");
  archive = await upload(stack.base, zlib.gzipSync(Buffer.from("x".repeat(5000))), "?title=logs.tar.gz", "127.0.4.2");
  legacy = await upload(stack.base, Buffer.from("na\xefve \x93quoted\x94\n", "latin1"), "", "127.0.4.3");
});
after(async () => {
  if (stack) await stack.stop();
});

test("an image's page previews it from the raw path; another file's page shows a card", async () => {
  await stack.withPage(async (page) => {
    await page.goto(stack.base + "/" + image);
    // Decoded by the browser: the raw answer's policy and nosniff let an <img> show it.
    await page.waitForFunction(() => {
      const img = document.getElementById("file-preview");
      return img && img.complete && img.naturalWidth === 1;
    });
    assert.equal(await page.textContent("#file-type"), "image/png");
    assert.equal(await page.locator("#codebody").count(), 0);

    await page.goto(stack.base + "/" + archive);
    assert.equal(await page.textContent("#file-type"), "application/gzip");
    assert.equal(await page.locator("#file-preview").count(), 0);
    assert.match(await page.textContent("#file-note"), /not text/);
    assert.equal(await page.getAttribute("#download-link", "href"), "/raw/" + archive + "?download=1");
  });
});

test("file pages and decoded text are clean for axe and html-validate", async () => {
  const found = {};
  for (const colorScheme of ["dark", "light"]) {
    const page = await stack.newPage({ colorScheme });
    try {
      for (const id of [image, archive, legacy]) {
        await page.goto(stack.base + "/" + id);
        if (id === legacy) await page.locator("#charset-note").waitFor();
        await animationsDone(page);
        const v = await axeViolations(page);
        if (v.length) found[colorScheme + " " + id] = v;
      }
      assert.deepEqual(page.cspViolations, []);
    } finally {
      await page.context().close();
    }
  }
  for (const id of [image, archive, legacy]) {
    const html = await (await fetch(stack.base + "/" + id)).text();
    const errors = await htmlErrors(html);
    if (errors.length) found["html " + id] = errors;
  }
  assert.deepEqual(found, {});
});
