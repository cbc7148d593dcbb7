// The terminals of a session beside its agent's (whose id is the session's).

// The session's own shell in its worktree.
export const shellTerminalId = (sessionId: string) => `${sessionId}::shell:1`;

// Whether a terminal is a session's agent (not its shell or a guest agent).
export const isAgentTerminal = (terminalId: string) => !terminalId.includes("::");
