// History's Compare for the desktop-route stand-in (fake_core.js): one
// branch, "main", against HEAD, with the core's answers for two files: a
// text file's hunks, and a binary file's change as the core gives it, git's
// one notice.
(() => {
  window.__fakeCoreExtensions = ({ fail }) => ({
    git_list_refs: () => [{ name: "main", ref_type: "branch", oid: "1".repeat(40), is_head: false }],
    git_diff_between_refs: ({ filePath }) => {
      if (filePath === "notes.txt") return "@@ -1 +1,2 @@\n first line\n+a new line\n";
      if (filePath === "logo.png") return "Binary files a/logo.png and b/logo.png differ\n";
      return fail(`File '${filePath}' is neither in 'main' nor in 'HEAD'`, "not_found");
    },
  });
})();
