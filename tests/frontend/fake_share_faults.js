// Faults of the sharing commands for the desktop-route stand-in, over
// fake_sharing.js: while `window.__fakeShareFaults.writeFailure` holds a
// message, a guest's sharing_pty_write fails with it (as when the relay
// stalls) and is counted in `failedWrites`.
(() => {
  const faults = { writeFailure: null, failedWrites: 0 };
  window.__fakeShareFaults = faults;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const extended = before?.(context) ?? {};
    return {
      ...extended,
      sharing_pty_write: (args) => {
        if (!faults.writeFailure) return extended.sharing_pty_write(args);
        faults.failedWrites++;
        return context.fail(faults.writeFailure, "internal");
      },
    };
  };
})();
