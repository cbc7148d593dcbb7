// Joined shared sessions for the desktop-route stand-in (fake_core.js): each
// join gets a local id of its own ("shared-1", "shared-2", …) and the host
// its invite code names in `hosts`, whose output so far is held for the
// view. `window.__fakeJoins` lets the test play the hosts' side: emit() and
// show(localId, text) send their events and output. Leaves are kept in
// `left`, a guest's writes in `writes`; leaving a local id in `failLeave` fails.
(() => {
  const hosts = {
    "AAAA-1111": { host_display_name: "Ann", can_write: false },
    "BBBB-2222": { host_display_name: "Ben", can_write: true },
    "CCCC-3333": { host_display_name: "Cy", can_write: false },
  };
  const bytes = (text) => Array.from(new TextEncoder().encode(text));
  const joins = { count: 0, held: new Map(), left: [], writes: [], failLeave: new Set() };
  window.__fakeJoins = joins;
  window.__fakeCoreExtensions = ({ emit, fail }) => {
    joins.emit = emit;
    joins.show = (localId, text) => emit(`pty:data:${localId}`, bytes(text));
    return {
      join_shared_session: ({ inviteCode }) => {
        const host = hosts[inviteCode];
        if (!host) return fail("Not found: no shared session has this invite", "not_found");
        const local_id = `shared-${++joins.count}`;
        joins.held.set(local_id, bytes(`${host.host_display_name.toLowerCase()}$ `));
        return { local_id, guest_id: `g${joins.count}`, ...host };
      },
      take_shared_terminal_output: ({ localId }) => {
        const held = joins.held.get(localId) ?? [];
        joins.held.delete(localId);
        return held;
      },
      sharing_pty_write: ({ localId, data }) => {
        joins.writes.push({ localId, text: new TextDecoder().decode(Uint8Array.from(data)) });
        return null;
      },
      leave_shared_session: ({ localId }) => {
        joins.left.push(localId);
        return joins.failLeave.has(localId) ? fail("The relay did not answer") : null;
      },
      request_shared_write: () => null,
      // The guest's copy of the session's state: nothing kept yet.
      get_shared_session_logs: () => [],
      get_shared_terminal_history: () => [],
      get_shared_git_status: () => null,
    };
  };
})();
