// One paste per highlighted language: each page must show its code with highlighted tokens of the
// classes that language is expected to use, and one screenshot per family of languages (C-like,
// scripting, markup, data and configuration, diff and Markdown) is written to the artifacts folder
// (VORLANE_ARTIFACTS, default build/browser-artifacts) for people to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startStack, createPaste } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.VORLANE_ARTIFACTS || resolve(here, "..", "..", "build", "browser-artifacts");

// language, content, classes that must appear on its page
const families = {
  "c-like": [
    ["c", '#include <stdio.h>\n/* entry */\nint main(void) {\n  printf("%d\\n", sizeof(int));\n  return 0;\n}\n', ["kw", "str", "num", "com"]],
    ["c++", '#include <vector>\nauto s = R"(raw)"; // c\nstd::vector<int> v{1, 2};\n', ["kw", "str", "num", "com"]],
    ["csharp", 'var path = @"C:\\tmp"; // c\npublic class A { int n = 1; }\n', ["kw", "str", "num", "com"]],
    ["java", 'public class A {\n  /** doc */ String s = """\n    text\n    """;\n  int n = 42;\n}\n', ["kw", "str", "num", "com"]],
    ["rust", "fn f<'a>(x: &'a str) -> usize { /* c */ x.len() + 1 }\nlet r = r#\"q\"#;\n", ["kw", "str", "num", "com"]],
    ["typescript", "interface U { id: number }\nconst u: U = { id: 1 }; // c\nconst s = `id ${u.id}`;\n", ["kw", "str", "num", "com"]],
  ],
  scripting: [
    ["php", '<?php\n$name = "x"; // c\necho <<<EOT\nHi $name\nEOT;\n', ["tag", "kw", "str", "com"]],
    ["ruby", "# c\ndef greet(name)\n  puts \"hi #{name}\" if name\nend\n", ["kw", "str", "com"]],
    ["perl", "use strict;\nmy $n = 3; # c\nprint \"n=$n\\n\";\n", ["kw", "str", "num", "com"]],
    ["lua", "-- c\nlocal function f(n) return n * 2 end\nprint(\"x\", f(21))\n", ["kw", "str", "num", "com"]],
    ["mysql", "SELECT id, name FROM users WHERE id = 42; -- c\n", ["kw", "num", "com"]],
  ],
  markup: [
    ["html", '<!DOCTYPE html>\n<!-- c -->\n<a href="/x" class=big>Link &amp; text</a>\n', ["tag", "attr", "str", "com"]],
    ["xml", '<?xml version="1.0"?>\n<r a="1"><![CDATA[ x ]]></r>\n', ["tag", "attr", "str"]],
    ["css", "/* c */\n.page a:hover {\n  color: #c792ea !important;\n  margin: 0 8px;\n}\n", ["key", "num", "kw", "com"]],
  ],
  data: [
    ["yaml", "# c\nname: build\njobs:\n  test:\n    retries: 3\n    run: |\n      make test\n", ["key", "num", "str", "com"]],
    ["toml", '# c\n[package]\nname = "demo"\nedition = 2021\n', ["sect", "key", "str", "num", "com"]],
    ["ini", "; c\n[Unit]\nDescription=Demo\nRestart = always\n", ["sect", "key", "com"]],
    ["dockerfile", "# c\nFROM debian:12 AS base\nRUN apt-get update\nEXPOSE 8080\n", ["kw", "num", "com"]],
  ],
  "diff-markdown": [
    ["diff", "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-old line\n+new line\n same\n", ["head", "hunk", "add", "del"]],
    ["markdown", "# Title\n\nSome *em*, **strong** and `code`.\n\n- item\n", ["head", "em", "strong", "code", "kw"]],
  ],
};

let stack;
let page;
before(async () => {
  mkdirSync(outDir, { recursive: true });
  stack = await startStack();
  page = await stack.newPage({ viewport: { width: 1280, height: 900 } });
});
after(async () => {
  if (stack) await stack.stop();
});

for (const [family, samples] of Object.entries(families)) {
  test("highlighted pages of the " + family + " languages", async () => {
    for (const [language, content, classes] of samples) {
      const paste = await createPaste(stack.base, { content, language, title: "sample." + language });
      // The highlighted source: a Markdown paste's page shows it rendered unless asked for this.
      await page.goto(stack.base + "/" + paste.id + "?view=source");
      const found = await page.locator("#codebody span[class^='tok-']").evaluateAll((els) => [
        ...new Set(els.map((e) => e.className.slice(4))),
      ]);
      for (const cls of classes) assert.ok(found.includes(cls), language + " shows no tok-" + cls + ": " + found);
      // The code body's text is the paste's text, whatever the markup around it.
      const text = await page.locator("#codebody").textContent();
      assert.equal(text.replace(/\n$/, ""), content.replace(/\n$/, ""), language);
      // Every token class the highlighter writes has a colour of its own, distinct from the text's.
      const colours = await page.locator("#codebody span[class^='tok-']").evaluateAll((els) =>
        els.map((e) => [e.className, getComputedStyle(e).color, getComputedStyle(e.parentElement).color]),
      );
      for (const [cls, c, parent] of colours) assert.notEqual(c, parent, language + " " + cls + " is not coloured");
      await page.screenshot({ path: join(outDir, "lang-" + family + "-" + language + ".png"), fullPage: false });
    }
  });
}
