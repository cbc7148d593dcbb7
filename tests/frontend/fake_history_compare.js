// History's Compare for the desktop-route stand-in (fake_core.js): one
// branch, "main", against HEAD, with the core's answers for three files: a
// text file's hunks, a binary file's change as the core gives it, git's one
// notice, and a text file too large to diff for the window, whose semantic
// diff the core answers with its sizes.
(() => {
  const MiB = 1024 * 1024;
  window.__fakeCoreExtensions = ({ fail }) => ({
    git_list_refs: () => [{ name: "main", ref_type: "branch", oid: "1".repeat(40), is_head: false }],
    git_diff_between_refs: ({ filePath }) => {
      if (filePath === "notes.txt") return "@@ -1 +1,2 @@\n first line\n+a new line\n";
      if (filePath === "logo.png") return "Binary files a/logo.png and b/logo.png differ\n";
      if (filePath === "dump.sql") return "@@ -1 +1 @@\n-row 0\n+row zero\n";
      return fail(`File '${filePath}' is neither in 'main' nor in 'HEAD'`, "not_found");
    },
    git_semantic_diff_between_refs: ({ filePath }) => {
      if (filePath === "dump.sql") return { isTooLarge: true, filePath, oldSize: 17 * MiB, newSize: 17 * MiB + 3, sizeLimit: 16 * MiB };
      return fail(`File '${filePath}' is neither in 'main' nor in 'HEAD'`, "not_found");
    },
  });
})();
