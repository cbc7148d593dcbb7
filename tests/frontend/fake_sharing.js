// The sharing commands for the desktop-route stand-in (fake_core.js): a
// share that a guest "Ada" joins, and a joined session of host "Bea" whose
// terminal shows the host's output: what came before its view opened is
// held until the view takes it, later output comes as events. The host's
// terminal view sends its size and a keyframe when a guest joins.
// `window.__fakeSharing` lets the test play the host's side: allow() grants
// writing, size() and show() send the host's terminal size and output,
// end() ends the session, kick() removes this guest, lose() and
// rejoin() play the relay letting go and the guest joining again, unreadable()
// a relay that let this guest in although nothing it passes opens.
(() => {
  const sharing = { shared: false, guests: [], calls: [], writes: [], visible: [], held: [], local: "shared-0d9f4c4e-2f55-4b7e-9c77-0c3b3b8f6a11" };
  window.__fakeSharing = sharing;
  window.__fakeCoreExtensions = ({ emit, fail }) => {
    const presence = (sessionId) => emit("sharing:presence", { sessionId, guests: sharing.guests });
    const bytes = (text) => Array.from(new TextEncoder().encode(text));
    sharing.size = (cols, rows) => emit("sharing:terminal_size", { localId: sharing.local, cols, rows });
    sharing.show = (text) => emit(`pty:data:${sharing.local}`, bytes(text));
    sharing.allow = () => emit("sharing:permission_changed", { localId: sharing.local, canWrite: true });
    sharing.end = () => emit("sharing:session_ended", { localId: sharing.local });
    sharing.kick = () => emit("sharing:session_ended", { localId: sharing.local, kicked: true });
    sharing.openLink = (code, token) => emit("share:link-opened", { code, token });
    sharing.lose = () => emit("sharing:rejoining", { localId: sharing.local });
    sharing.unreadable = (message) => emit("sharing:unreadable", { localId: sharing.local, message });
    sharing.rejoin = () => {
      emit("sharing:rejoined", { localId: sharing.local });
      emit(`pty:data:${sharing.local}`, bytes("bea$ after the restart\r\nbea$ "));
    };
    const record = (name, args) => sharing.calls.push({ name, ...args });
    return {
      list_shared_guests: ({ sessionId }) => {
        if (!sharing.shared) return fail("Not found: Session is not shared", "not_found");
        return sharing.guests;
      },
      share_session: ({ sessionId, jwt }) => {
        record("share_session", { sessionId, jwt });
        sharing.shared = true;
        setTimeout(() => emit("sharing:started", { sessionId, inviteCode: "K7QM-2XPH" }), 0);
        setTimeout(() => {
          sharing.guests = [{ guest_id: "g1", display_name: "Ada", can_write: false }];
          emit("sharing:guest_joined", { sessionId, guestId: "g1", displayName: "Ada" });
          presence(sessionId);
          emit("sharing:write_requested", { sessionId, guestId: "g1" });
        }, 100);
        return { invite_code: "K7QM-2XPH", invite_token: "ab".repeat(32) };
      },
      set_guest_permission: ({ sessionId, guestId, canWrite }) => {
        record("set_guest_permission", { sessionId, guestId, canWrite });
        sharing.guests = sharing.guests.map((g) => (g.guest_id === guestId ? { ...g, can_write: canWrite } : g));
        presence(sessionId);
        return null;
      },
      kick_guest: ({ sessionId, guestId }) => {
        record("kick_guest", { sessionId, guestId });
        sharing.guests = sharing.guests.filter((g) => g.guest_id !== guestId);
        presence(sessionId);
        // A kick changes the invite: the kicked guest's copy lets nobody in.
        emit("sharing:invite_changed", { sessionId, inviteCode: "K7QM-2XPH", inviteToken: "ef".repeat(32) });
        return null;
      },
      revoke_share: ({ sessionId }) => {
        record("revoke_share", { sessionId });
        sharing.shared = false;
        setTimeout(() => emit("sharing:ended", { sessionId }), 0);
        return null;
      },
      set_sharing_visibility: ({ sessionId, visible }) => {
        sharing.visible.push({ sessionId, visible });
        return null;
      },
      join_shared_session: (args) => {
        record("join_shared_session", args);
        // The scroll-back comes with the join, before the view listens; a
        // program in it once asked where the cursor was.
        sharing.held = bytes("bea$ echo hello\r\nhello\r\n\x1b[6nbea$ ");
        return { local_id: sharing.local, host_display_name: "Bea", can_write: false, guest_id: "g7" };
      },
      take_shared_terminal_output: ({ localId }) => {
        record("take_shared_terminal_output", { localId });
        const held = sharing.held;
        sharing.held = [];
        setTimeout(() => emit(`pty:data:${sharing.local}`, bytes("live\r\nbea$ ")), 50);
        return held;
      },
      send_terminal_size: ({ sessionId, cols, rows }) => {
        record("send_terminal_size", { sessionId, cols, rows });
        return null;
      },
      send_keyframe_to_guest: ({ sessionId, guestId, keyframe }) => {
        record("send_keyframe_to_guest", { sessionId, guestId, keyframe });
        return null;
      },
      sharing_pty_write: ({ localId, data, submitted }) => {
        sharing.writes.push({ localId, text: new TextDecoder().decode(Uint8Array.from(data)), submitted });
        return null;
      },
      leave_shared_session: ({ localId }) => {
        record("leave_shared_session", { localId });
        return null;
      },
      request_shared_write: ({ localId }) => {
        record("request_shared_write", { localId });
        return null;
      },
      // The guest's copy of the session's state: nothing kept yet.
      get_shared_session_logs: () => [],
      get_shared_terminal_history: () => [],
      get_shared_git_status: () => null,
    };
  };
})();
