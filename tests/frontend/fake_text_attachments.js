// The upload commands for the desktop-route stand-in (fake_core.js), with a
// proposal of a pull request's texts, its opening, and two issues of a
// tracker with its form, comments, closing and reopening. `window.__fakeAttachments` keeps each
// call ({name, args}); the names in `hold` are answered once the test calls
// `release(i)` for the i-th held call; `chosen` is what the open-file dialog
// answers (a list of paths, or null when cancelled). An upload answers the
// link the core makes: an image's as an image, any other as a link; a path
// whose extension the core does not know is refused in its words.
(() => {
  const fake = { calls: [], hold: new Set(), waiting: [], chosen: null };
  window.__fakeAttachments = fake;
  const gate = window.__heldAnswers(fake);
  const types = { png: "image/png", jpg: "image/jpeg", gif: "image/gif", log: "text/plain", txt: "text/plain", pdf: "application/pdf" };
  window.__fakeCoreExtensions = ({ fail }) => {
    let stored = 0;
    const uploaded = (fileName, contentType) => {
      const url = `https://files.example/${++stored}/${encodeURIComponent(fileName)}`;
      return { markdown: contentType.startsWith("image/") ? `![${fileName}](${url})` : `[${fileName}](${url})`, url, file_name: fileName };
    };
    const listed = (id, title) => ({ id, title, url: `https://tracker.example/${id}`, state: "open", is_closed: false, labels: [], assignees: [], updated_at: new Date().toISOString() });
    const issues = [listed("7", "Broken footer"), listed("9", "Slow search")];
    return {
      generate_pr_autofill: () => ({ title: "Add the login page", description: "## Changes\n\n- Add the login page" }),
      create_pull_request: ({ request }) => {
        fake.calls.push({ name: "create_pull_request", args: request });
        return { number: 9, url: "https://github.example/team/demo/pull/9", title: request.title, state: "open", draft: false, head_branch: "quaverlin/quiet-river", base_branch: "main", warnings: [] };
      },
      upload_attachment: (args) =>
        gate("upload_attachment", args, () =>
          args.contentType === "application/octet-stream" ? fail(`Unsupported file type: ${args.fileName.split(".").pop()}`) : uploaded(args.fileName, args.contentType),
        ),
      upload_attachment_from_path: (args) =>
        gate("upload_attachment_from_path", args, () => {
          const fileName = args.filePath.split("/").pop();
          const type = types[fileName.split(".").pop().toLowerCase()];
          return type ? uploaded(fileName, type) : fail(`Unsupported file type: ${fileName.split(".").pop()}`);
        }),
      "plugin:dialog|open": (args) => gate("plugin:dialog|open", args, () => fake.chosen),
      get_issue_tracker_capabilities: () => ({ can_create: true, can_edit: false, can_close_reopen: true, can_comment: true, can_attach: true }),
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: () => ({ issues, next_cursor: null, supported_states: [{ id: "open", label: "Open" }], supported_sorts: ["updated_desc"] }),
      get_issue_detail: ({ issueId }) => ({ ...(issues.find((i) => i.id === issueId) ?? listed(issueId, "Footer overlaps")), description: "The footer overlaps.", author: "Ann", comments: [], attachments: [] }),
      update_issue: (args) =>
        gate("update_issue", args, () => {
          const closed = args.issueState === "closed";
          const i = issues.find((x) => x.id === args.issueId);
          return { type: "updated", detail: { ...i, state: args.issueState, is_closed: closed, description: "", author: "Ann", comments: [], attachments: [] } };
        }),
      get_issue_form_schema: () => ({ fields: [] }),
      create_issue: (args) => {
        fake.calls.push({ name: "create_issue", args });
        return { id: "8" };
      },
      add_issue_comment: (args) => gate("add_issue_comment", args, () => ({ id: "c1", author: "me", body: args.body, created_at: new Date().toISOString() })),
    };
  };
})();
