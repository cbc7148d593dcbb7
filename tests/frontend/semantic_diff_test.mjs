// The semantic view of a session's changed files through the desktop route,
// with a stand-in of the shell's bridge (fake_core.js with
// fake_semantic_diff.js): each reason the core gives for showing a file line
// by line is said truthfully in words, and every line of the file is drawn,
// a blank last line too, while the empty line the syntax view finds after a
// final line feed is not.
//   node semantic_diff_test.mjs --dist <folder> --out <folder> --modules <node_modules>
import assert from "node:assert/strict";
import { runDesktopRoute } from "./desktop_harness.mjs";

await runDesktopRoute({
  profilePrefix: "quaverlin-semantic-diff-",
  scripts: ["fake_semantic_diff.js", "fake_core.js"],
  body: async ({ page, step, shots }) => {
    await page.goto("http://quaverlin.test/", { waitUntil: "load" });
    // The file's semantic view, opened from the session's changes.
    const semanticOf = async (path) => {
      const file = page.locator("ul.changes > li").filter({ has: page.locator(".change-row .path", { hasText: new RegExp(`^${path.replace(".", "\\.")}$`) }) });
      await file.locator(".change-row").click();
      await file.getByRole("radio", { name: "Semantic" }).click();
      const view = file.getByTestId("semantic-diff");
      await view.locator("tr").first().waitFor();
      return view;
    };
    // What the view says above its rows, "" when it says nothing; and each
    // row drawn as "old number|old text|new number|new text".
    const said = async (view) => ((await view.locator("p.muted").count()) ? (await view.locator("p.muted").innerText()).trim() : "");
    const rows = (view) =>
      view.locator("tr").evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent.trim()).join("|")));

    await step("the session's changes are listed", async () => {
      await page.getByTestId("session-row").filter({ hasText: "delta" }).click();
      await page.locator(".session-title", { hasText: "delta" }).waitFor();
      await page.locator(".session-panes .tabs").getByRole("tab", { name: "Changes", exact: true }).click();
      await page.locator(".change-row", { hasText: "README.md" }).waitFor();
    });

    const cases = [
      {
        what: "a word edited in a Markdown file that parsed: its syntax did not change",
        path: "README.md",
        said: "Shown line by line: the syntax of this markdown file did not change, only its words.",
        rows: ["1|Hello world|1|Hello there"],
      },
      {
        what: "a kind of file the view does not read, whose blank last line is a line of the file",
        path: "notes.txt",
        said: "Shown line by line: the semantic view does not read .txt files.",
        rows: ["1|a|1|A", "2|b|2|b", "3||3|"],
      },
      {
        what: "a file without an extension",
        path: "Makefile",
        said: "Shown line by line: the semantic view does not read files without an extension.",
        rows: ["1|all: a|1|all: b"],
      },
      {
        what: "code that does not parse, with the core's reason",
        path: "lib.rs",
        said: "Shown line by line: this rust code could not be parsed (or took too long). (a side does not parse without errors, or its tree is too large or too deep)",
        rows: ["1|fn a( {}|1|fn b( {}"],
      },
      {
        what: "the syntax view says nothing of lines and draws no line after the last line feed",
        path: "app.py",
        said: "",
        rows: ["1|x = 1|1|x = 10", "2|y = 2|2|y = 2"],
      },
    ];
    for (const c of cases) {
      await step(`${c.path}: ${c.what}`, async () => {
        const view = await semanticOf(c.path);
        assert.equal(await said(view), c.said);
        assert.doesNotMatch(await said(view), /could not read this file/);
        assert.deepEqual(await rows(view), c.rows);
        if (c.path === "README.md") await shots("20c-semantic-diff-unchanged-syntax");
      });
    }
  },
});
