// The MCP server's status as the core answers it, for the desktop-route
// stand-in (fake_core.js): the port it asked for was taken and it does not
// run. Start-up holds the page at its gate until `window.__fakeMcpServer.ready()`;
// `asked` counts the status reads, and a test sets `status` to what the next
// read answers.
(() => {
  const fake = {
    asked: 0,
    status: {
      running: false,
      port: null,
      preferred_port: 45007,
      note: 'The Quaverlin MCP server could not start because port 45007 is already in use by "x" (process 1). Agents will report the Quaverlin MCP tools as unavailable.',
    },
  };
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  fake.ready = () => open(null);
  window.__fakeMcpServer = fake;
  window.__fakeCoreExtensions = () => ({
    wait_for_startup_ready: () => gate,
    get_mcp_server_status: () => {
      fake.asked++;
      return fake.status;
    },
  });
})();
