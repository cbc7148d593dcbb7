// An issue tracker that keeps files, for the desktop-route stand-in
// (fake_core.js): issue 7 holds one attachment. `window.__fakeIssuePicks`
// keeps each call ({name, args}); `chosen` is what the open-file dialog
// answers (a path, or null when cancelled). A file attached from its path
// comes back under its name; one named "locked.bin" is refused in the
// tracker's words.
(() => {
  const fake = { calls: [], hold: new Set(), waiting: [], chosen: null };
  window.__fakeIssuePicks = fake;
  const gate = window.__heldAnswers(fake);
  window.__fakeCoreExtensions = ({ fail }) => {
    let stored = 0;
    const listed = { id: "7", title: "Broken footer", url: "https://tracker.example/7", state: "open", is_closed: false, labels: [], assignees: [], updated_at: new Date().toISOString() };
    const old = { id: "500", filename: "old-screenshot.png", url: "https://tracker.example/files/500", content_type: "image/png", size: 2048, created_at: null, thumbnail_url: null };
    return {
      get_issue_tracker_capabilities: () => ({ can_create: false, can_edit: false, can_close_reopen: false, can_comment: false, can_attach: true }),
      get_issue_status_groups: () => ({ groups: [], selected_group: null, has_selected_group_preference: false }),
      list_issues: () => ({ issues: [listed], next_cursor: null, supported_states: [{ id: "open", label: "Open" }], supported_sorts: ["updated_desc"] }),
      get_issue_detail: () => ({ ...listed, description: "The footer overlaps.", author: "Ann", comments: [], attachments: [old] }),
      "plugin:dialog|open": (args) => gate("plugin:dialog|open", args, () => fake.chosen),
      upload_issue_attachment: (args) => gate("upload_issue_attachment", { ...args, data: undefined }, () => fail("not expected here")),
      upload_issue_attachment_from_path: (args) =>
        gate("upload_issue_attachment_from_path", args, () => {
          const filename = args.filePath.split("/").pop();
          if (filename === "locked.bin") return fail("Jira API error (403 Forbidden): You do not have permission to attach files.", "forge");
          return { id: String(600 + ++stored), filename, url: `https://tracker.example/files/${filename}`, content_type: "video/mp4", size: 30 * 1024 * 1024, created_at: null, thumbnail_url: null };
        }),
    };
  };
})();
