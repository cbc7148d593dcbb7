// A sign-in link that reached this desktop while signed out: it signs in
// only once the user says they opened it, wherever they are in the app.
import { acceptSignInLink, dismissSignInLink, useSignIn, useSignInLinkWaiting } from "./auth_session";
import { Button } from "./ui";

export function SignInLinkNotice() {
  const waiting = useSignInLinkWaiting();
  const state = useSignIn();
  if (!waiting || state.kind !== "signed-out") return null;
  return (
    <div class="update-notice" role="alertdialog" aria-label="Sign-in link" data-testid="sign-in-link-notice">
      <p>A sign-in link was opened on this machine. Sign in with it only if you just asked for it in your browser: the account it names is the one this desktop shares sessions through.</p>
      <span class="row">
        <Button kind="primary" onClick={() => void acceptSignInLink()} testid="sign-in-link-accept">
          Sign in with the link
        </Button>
        <Button kind="ghost" onClick={dismissSignInLink} testid="sign-in-link-dismiss">
          Ignore it
        </Button>
      </span>
    </div>
  );
}
