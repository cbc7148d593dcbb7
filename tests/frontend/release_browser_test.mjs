// A project's release, in a real browser against `quaverlin --headless` and
// a git origin over smart HTTP that asks for no account: the version files on
// the branch, the next version proposed, one commit that gives them the new
// version, the branch and an annotated tag on origin. A teammate's push since
// the last fetch is released with, not over. A taken tag name is refused
// before anything is written, and so is a release without origin.
//   node release_browser_test.mjs --quaverlin <program> --out <folder> --modules <node_modules> --ws <ws module folder>
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { openProgramPage, prepare, setUpProgramTest, startProgram, tearDownProgramTest, themeShots } from "./browser_harness.mjs";
import { git, makeOrigin, startGitOrigin } from "./git_origin.mjs";

const { args, chromium, WebSocket, root, outDir, steps } = setUpProgramTest("release");
const step = steps.step;
// git over the origin's HTTP, which this process serves: it must not block.
const gitOverHttp = (cwd, ...a) => promisify(execFile)("git", a, { cwd });

const program = {};
let context;
let origin;
try {
  const originRoot = makeOrigin(root, ["team", "app.git"], {
    "package.json": '{\n  "name": "app",\n  "version": "1.2.3"\n}\n',
    "version.txt": "1.2.3\n",
    "README.md": "# App\n",
  });
  const bare = path.join(originRoot, "team", "app.git");
  git(bare, "config", "http.receivepack", "true");
  origin = await startGitOrigin(originRoot);
  const url = `http://127.0.0.1:${origin.port}/team/app.git`;
  await startProgram(args.quaverlin, root, {}, program);
  const [project] = await prepare(WebSocket, program, [["clone_repository", { clone_url: url, owner: "team", repo_name: "app" }]]);
  // The tags' author: the project repository's own identity.
  git(project.path, "config", "user.name", "Releaser");
  git(project.path, "config", "user.email", "releaser@example.com");

  const browser = await openProgramPage(chromium, root, program, steps);
  context = browser.context;
  const { page, pageErrors } = browser;
  await page.getByTestId("project-row").filter({ hasText: "app" }).click();
  const dialog = page.getByTestId("release-dialog");
  const open = async () => {
    await page.getByTestId("project-release").click();
    await dialog.getByTestId("release-files").waitFor({ timeout: 20000 });
  };
  const onOrigin = (rev) => git(bare, "rev-parse", rev).trim();

  await step("the dialog lists the branch's version files and proposes the next version and its tag", async () => {
    await open();
    const files = await dialog.getByTestId("release-file").allInnerTexts();
    assert.deepEqual(files.map((f) => f.replace(/\s+/g, " ").trim()), ["package.json 1.2.3", "version.txt 1.2.3"]);
    assert.equal(await dialog.getByTestId("release-version").inputValue(), "1.2.4");
    assert.equal(await dialog.getByTestId("release-tag").inputValue(), "v1.2.4");
    await themeShots(page, outDir, "release", "01-dialog");
    // An untouched tag follows the version typed; one the user typed stays.
    await dialog.getByTestId("release-version").fill("2.0.0");
    assert.equal(await dialog.getByTestId("release-tag").inputValue(), "v2.0.0");
    await dialog.getByTestId("release-tag").fill("release-2");
    await dialog.getByTestId("release-version").fill("2.0.1");
    assert.equal(await dialog.getByTestId("release-tag").inputValue(), "release-2");
    await dialog.getByTestId("release-tag").fill("v1.2.4");
    await dialog.getByTestId("release-version").fill("1.2.4");
  });

  await step("a release commits the new version on the branch, and the branch and its tag reach origin", async () => {
    await dialog.getByTestId("release-submit").click();
    const done = dialog.getByTestId("release-done");
    await done.getByText("The tag v1.2.4 marks main's tip").waitFor({ timeout: 30000 });
    assert.match(await done.innerText(), /package\.json, version\.txt now hold 1\.2\.4, committed on main/);
    assert.equal(git(bare, "log", "-1", "--format=%s", "main").trim(), "chore: release v1.2.4");
    assert.match(git(bare, "show", "main:package.json"), /"version": "1\.2\.4"/);
    assert.equal(git(bare, "show", "main:version.txt"), "1.2.4\n");
    assert.equal(git(bare, "cat-file", "-t", "v1.2.4").trim(), "tag", "an annotated tag");
    assert.equal(onOrigin("v1.2.4^{commit}"), onOrigin("main"));
    assert.match(git(bare, "cat-file", "-p", "v1.2.4"), /tagger Releaser <releaser@example\.com>/);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  await step("a teammate's push since is released with the new version, and a taken tag is refused before anything is written", async () => {
    const other = path.join(root, "other");
    await gitOverHttp(root, "clone", "-q", url, other);
    writeFileSync(path.join(other, "fix.txt"), "a teammate's fix\n");
    git(other, "add", "fix.txt");
    git(other, "-c", "user.name=Teammate", "-c", "user.email=mate@example.com", "commit", "-q", "-m", "Teammate's fix");
    await gitOverHttp(other, "push", "-q", "origin", "HEAD:refs/heads/main", "HEAD:refs/heads/hotfix");
    const teammate = git(other, "rev-parse", "HEAD").trim();

    await open();
    // A branch only origin has is not the project's to commit on.
    const offered = await dialog.locator('select[name="release-branch"] option').evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(offered, ["main"]);
    assert.deepEqual(
      (await dialog.getByTestId("release-file").allInnerTexts()).map((f) => f.replace(/\s+/g, " ").trim()),
      ["package.json 1.2.4", "version.txt 1.2.4"],
    );
    await dialog.getByTestId("release-tag").fill("v1.2.4");
    await dialog.getByTestId("release-blocked").getByText("The tag v1.2.4 is taken").waitFor();
    assert.ok(await dialog.getByTestId("release-submit").isDisabled());
    await dialog.getByTestId("release-tag").fill("v1.3.0");
    await dialog.getByTestId("release-version").fill("1.3.0");
    await dialog.getByTestId("release-submit").click();
    await dialog.getByTestId("release-done").getByText("The tag v1.3.0 marks main's tip").waitFor({ timeout: 30000 });
    git(bare, "merge-base", "--is-ancestor", teammate, "main");
    assert.equal(git(bare, "log", "-1", "--format=%s", "main").trim(), "chore: release v1.3.0");
    assert.equal(git(bare, "show", "main:fix.txt"), "a teammate's fix\n", "the teammate's commit stays under the release");
    assert.equal(onOrigin("v1.3.0^{commit}"), onOrigin("main"));
    assert.equal(onOrigin("v1.2.4^{commit}"), onOrigin("main~2"), "the earlier tag is where it was");
  });

  await step("a tag origin refused goes out on the retry, and the version is bumped once", async () => {
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    const hook = path.join(bare, "hooks", "pre-receive");
    writeFileSync(hook, '#!/bin/sh\nwhile read old new ref; do case "$ref" in refs/tags/*) echo "tags are closed today" >&2; exit 1;; esac; done\n');
    chmodSync(hook, 0o755);
    await open();
    await dialog.getByTestId("release-submit").click();
    await dialog.locator(".error-line").waitFor({ timeout: 30000 });
    assert.match(await dialog.getByTestId("release-done").innerText(), /now hold 1\.3\.1[\s\S]*main is on origin/);
    assert.equal(git(bare, "tag", "--list", "v1.3.1").trim(), "", "origin has no tag yet");

    unlinkSync(hook);
    await dialog.getByTestId("release-version").waitFor();
    assert.equal(await dialog.getByTestId("release-version").inputValue(), "1.3.1", "the retry keeps what was asked");
    await dialog.getByTestId("release-submit").click();
    await dialog.getByTestId("release-done").getByText("The tag v1.3.1 marks main's tip").waitFor({ timeout: 30000 });
    assert.equal(onOrigin("v1.3.1^{commit}"), onOrigin("main"));
    assert.equal(git(bare, "log", "-1", "--format=%s", "main").trim(), "chore: release v1.3.1");
    assert.equal(git(bare, "log", "-1", "--format=%s", "main~1").trim(), "chore: release v1.3.0", "one release commit for 1.3.1");
  });

  await step("without origin, nothing is released: the dialog says why", async () => {
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    const tip = onOrigin("main");
    await origin.close();
    await page.getByTestId("project-release").click();
    await dialog.getByTestId("release-blocked").getByText("Origin could not be asked for main, and a release starts from what origin has").waitFor({ timeout: 30000 });
    assert.ok(await dialog.getByTestId("release-submit").isDisabled());
    assert.equal(onOrigin("main"), tip);
  });

  await step("no script error", async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  steps.setUpFailed(e, program);
} finally {
  await tearDownProgramTest({ context, program, origin, root });
}
steps.finish();
