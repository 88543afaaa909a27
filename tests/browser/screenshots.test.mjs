// Screenshots of every template page at a desktop and a phone width, in the dark and the light
// theme (the system's preference, which the pages follow), written to an artifacts
// folder for people to look at (VORLANE_ARTIFACTS, default build/browser-artifacts). While the
// pages are open, a few layout properties that a picture shows at a glance are checked as well.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startStack, createPaste, painted } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.VORLANE_ARTIFACTS || resolve(here, "..", "..", "build", "browser-artifacts");

const widths = [
  { name: "wide", width: 1280, height: 800, scheme: "dark" },
  { name: "narrow", width: 390, height: 844, scheme: "dark" },
  { name: "wide", width: 1280, height: 800, scheme: "light" },
  { name: "narrow", width: 390, height: 844, scheme: "light" },
];

const goSource = `// Command wordfreq counts the words read from standard input.
package main

import (
	"bufio"
	"fmt"
	"os"
	"sort"
	"strings"
)

const maxShown = 10 // how many words to print

type entry struct {
	word  string
	count int
}

func main() {
	counts := make(map[string]int)
	sc := bufio.NewScanner(os.Stdin)
	sc.Split(bufio.ScanWords)
	for sc.Scan() {
		w := strings.ToLower(strings.Trim(sc.Text(), ".,;:!?\\"'"))
		if w != "" {
			counts[w]++
		}
	}
	if err := sc.Err(); err != nil {
		fmt.Fprintln(os.Stderr, "read error:", err)
		os.Exit(1)
	}
	list := make([]entry, 0, len(counts))
	for w, n := range counts {
		list = append(list, entry{w, n})
	}
	/* Most frequent first; ties in alphabetical order. */
	sort.Slice(list, func(i, j int) bool {
		if list[i].count != list[j].count {
			return list[i].count > list[j].count
		}
		return list[i].word < list[j].word
	})
	for i, e := range list {
		if i >= maxShown {
			break
		}
		fmt.Printf("%4d  %s\\n", e.count, e.word)
	}
}
`;

let stack;
let pages; // one per width, kept for the whole file
let goPaste;
let lockedPaste;
before(async () => {
  mkdirSync(outDir, { recursive: true });
  stack = await startStack();
  pages = await Promise.all(
    widths.map((w) => stack.newPage({ viewport: { width: w.width, height: w.height }, colorScheme: w.scheme })),
  );
  goPaste = await createPaste(stack.base, {
    content: goSource,
    title: "wordfreq.go",
    language: "go",
    custom_slug: "wordfreq",
    expires_in: "168h",
  });
  lockedPaste = await createPaste(stack.base, { content: "secret", password: "hunter2" });
  const listed = [
    { content: "print('hello')\n", title: "hello.py", language: "python" },
    { content: "SELECT 1;\n", title: "A rather long title that should be cut off in its table cell", language: "sql" },
    { content: "plain words\n".repeat(200) },
    { content: "fn main() {}\n", title: "main.rs", language: "rust", custom_slug: "rusty-start" },
  ];
  for (const p of listed) await createPaste(stack.base, p);
});
after(async () => {
  if (stack) await stack.stop();
});

// Opens `path` at both widths at once, lets `prepare` settle each page, checks what holds on
// every page, and writes the full-page picture as NAME-WIDTH.png.
async function shoot(name, path, prepare) {
  await Promise.all(
    widths.map(async (w, i) => {
      const page = pages[i];
      await page.goto(stack.base + path);
      if (prepare) await prepare(page, w);
      const box = await page.locator(".topbar").boundingBox();
      assert.equal(box.height, w.width <= 640 ? 56 : 60, name + " top bar at " + w.width + " px");
      // Nothing may push the document wider than the viewport; wide content scrolls in its card.
      const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scrollWidth <= w.width, name + " at " + w.width + " px is " + scrollWidth + " px wide");
      await page.screenshot({
        path: join(outDir, name + "-" + w.width + "-" + w.scheme + ".png"),
        fullPage: true,
        animations: "disabled",
      });
    }),
  );
}

test("screenshots of the new-paste page", async () => {
  await shoot("new", "/new", async (page, w) => {
    await page.fill("#title", "notes.md");
    await page.fill("#content", "# Notes\n\n- first\n- second\n");
    const editor = await page.locator(".editor-card").boundingBox();
    const side = await page.locator(".pane-r").boundingBox();
    if (w.width <= 640) {
      assert.ok(side.y >= editor.y + editor.height, "side column below the editor when narrow");
      assert.ok(editor.height >= 0.45 * w.height - 1, "editor at least 45% of the viewport high");
    } else {
      assert.ok(side.x >= editor.x + editor.width, "side column beside the editor when wide");
      assert.equal(Math.round(side.width), 300);
    }
  });
});

test("screenshots of the new-paste page with a refused custom URL", async () => {
  await shoot("new-error", "/new", async (page, w) => {
    await page.fill("#content", "x");
    await page.fill("#custom", "/my-snippet");
    await page.click("#create");
    await page.locator("#create-err").waitFor();
    // Next to the button (beside it, or right above it when narrow), so where the eyes are.
    const err = await page.locator("#create-err").boundingBox();
    const btn = await page.locator("#create").boundingBox();
    const gap = Math.max(0, btn.y - (err.y + err.height), err.y - (btn.y + btn.height));
    assert.ok(gap < btn.height / 2, "error " + gap + " px from the button");
    assert.ok(err.y + err.height <= w.height, "error on the first screen");
  });
});

test("screenshots of the new-paste page with files listed for a can", async () => {
  await shoot("new-files", "/new", async (page, w) => {
    await page.setInputFiles("#files", [
      { name: "wordfreq.go", mimeType: "text/plain", buffer: Buffer.from(goSource) },
      { name: "screenshot-of-the-whole-desktop-2027-01-04.png", mimeType: "image/png", buffer: Buffer.alloc(180000) },
      { name: "notes.md", mimeType: "text/plain", buffer: Buffer.from("# Notes\n") },
    ]);
    await page.locator("#file-card").waitFor();
    // The list stands where the editor stood, as large; each row's remove button stays on it.
    const list = await page.locator("#file-card").boundingBox();
    const head = await page.locator(".editor-head").boundingBox();
    assert.ok(list.y > head.y + head.height && list.width === head.width, "the list below the head, as wide");
    if (w.width > 640) assert.ok(list.height >= 0.45 * w.height, "the list takes the editor's height");
    const rows = await page.locator("#file-list li").evaluateAll((els) =>
      els.map((li) => [li.getBoundingClientRect().right, li.querySelector("button").getBoundingClientRect().right]));
    for (const [row, button] of rows) assert.ok(button <= row + 0.5, "remove button inside its row");
  });
});

// The title bar's buttons stay together on one line, whatever the width. (The delete button is
// in the markup of every paste page, hidden unless the address brought a deletion token.)
async function buttonsOnOneLine(page) {
  // The buttons inside the QR and language panels are not the bar's.
  const tops = await page.locator(".paste-actions .iconbtn").evaluateAll((els) =>
    els.filter((e) => !e.hidden && !e.closest(".qr-panel")).map((e) => Math.round(e.getBoundingClientRect().top)),
  );
  assert.ok(tops.length >= 2 && tops.every((t) => t === tops[0]), "button tops " + tops.join(", "));
}

async function buttonsInsideTheBar(page) {
  const bar = await page.locator(".paste-title-bar").boundingBox();
  const rights = await page.locator(".paste-actions .iconbtn").evaluateAll((els) =>
    els.filter((e) => !e.hidden && !e.closest(".qr-panel")).map((e) => e.getBoundingClientRect().right),
  );
  assert.ok(rights.length >= 2 && rights.every((r) => r <= bar.x + bar.width), "button right edges " + rights.join(", "));
}

// How many whole lines of code the first screen shows.
const linesOnScreen = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".gutter a")].filter((a) => a.getBoundingClientRect().bottom <= innerHeight).length);

test("screenshots of a paste page, plain and just created with the facts open", async () => {
  await shoot("paste", "/" + goPaste.id, async (page) => {
    await buttonsOnOneLine(page);
    const lines = await linesOnScreen(page);
    assert.ok(lines >= 35, lines + " lines of code on the first screen");
  });
  await shoot(
    "paste-created",
    "/" + goPaste.id + "?created=1#token=" + encodeURIComponent(goPaste.deletion_token),
    async (page, w) => {
      // With delete beside them the buttons fill a wide bar's line; on a phone they may wrap,
      // but none is cut off.
      if (w.width > 640) await buttonsOnOneLine(page);
      else await buttonsInsideTheBar(page);
      await page.click("#stats-toggle");
      await page.locator("#stats-body").waitFor({ state: "visible" });
    },
  );
  await shoot("paste-wrapped-line", "/" + goPaste.id + "#L24", async (page) => {
    await page.click("#wrap-btn");
    await page.locator("#line-mark").waitFor();
  });
});

test("screenshots of the unlock page, plain and after a wrong password", async () => {
  await shoot("unlock", "/" + lockedPaste.id, async (page, w) => {
    const card = await page.locator(".unlock-card").boundingBox();
    if (w.width > 640) assert.equal(Math.round(card.width), 400);
  });
  await shoot("unlock-wrong", "/" + lockedPaste.id, async (page) => {
    await page.fill("#password", "wrong");
    await page.click("button[type=submit]");
    await page.locator(".unlock-err").waitFor();
  });
});

test("screenshots of the history page", async () => {
  await shoot("history", "/history", async (page) => {
    // The listed pastes and the Go one; the locked paste is never listed.
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 5);
    // The room for the rows is held from the first paint: nothing moved when they arrived. The
    // frames that show the rows are painted first, so their shifts (if any) are on record.
    await painted(page);
    const shifted = await page.evaluate(() => {
      const seen = new PerformanceObserver(() => {});
      seen.observe({ type: "layout-shift", buffered: true });
      const sum = seen.takeRecords().reduce((s, e) => s + e.value, 0);
      seen.disconnect();
      return sum;
    });
    assert.ok(shifted < 0.01, "layout shift " + shifted);
  });
});

test("screenshots of the settings page", async () => {
  await shoot("settings", "/settings");
});
