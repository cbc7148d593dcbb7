// Pasted images for the desktop-route stand-in (fake_core.js): the core's
// answer to "pty_paste_image", the path of the file it wrote, with each
// call kept (its terminal, type and bytes) in `pastedImages`.
(() => {
  window.__fakeCoreExtensions = ({ state }) => {
    state.pastedImages = [];
    return {
      pty_paste_image: ({ sessionId, mimeType, data }) => {
        state.pastedImages.push({ sessionId, mimeType, data });
        return `/data/pasted-images/${sessionId}/quaverlin-paste-${state.pastedImages.length}.png`;
      },
    };
  };
})();
