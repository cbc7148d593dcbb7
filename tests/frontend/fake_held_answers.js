// Answers a test holds back, for the stand-ins loaded beside fake_core.js.
// `window.__heldAnswers(fake)` gives `fake` its `calls` ({name, args}, a copy
// of each call's arguments), `hold` (command names whose answers wait),
// `waiting` (the held calls, {name, args}) and `release(i)`, and returns the
// gate each command answers through: its answer now, or once the test lets
// it go.
(() => {
  window.__heldAnswers = (fake) => {
    fake.calls ??= [];
    fake.hold ??= new Set();
    fake.waiting ??= [];
    fake.release = (i = 0) => fake.waiting.splice(i, 1)[0].answer();
    return (name, args, answer) => {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (!fake.hold.has(name)) return answer();
      return new Promise((done, no) =>
        fake.waiting.push({
          name,
          args,
          answer: () => {
            try {
              done(answer());
            } catch (e) {
              no(e);
            }
          },
        }),
      );
    };
  };
})();
