// The terminals of a session beside its agent's (whose id is the session's).

// The session's own shell in its worktree.
export const shellTerminalId = (sessionId: string) => `${sessionId}::shell:1`;
