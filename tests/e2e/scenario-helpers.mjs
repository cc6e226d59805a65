// Helpers for the whole-product scenario: program runs that start and end like a user's
// and what each run logged. The page's controls, the market and the slow launch come from
// ui-helpers.mjs.
import { waitFor } from "./harness.mjs";
import { SLOW, click } from "./ui-helpers.mjs";

// This run's log, as the program hands it to the page.
export function runLog(session) {
  return session.value("read_session_log");
}

// Waits until the page of this run has started its extensions (configured, booted, run).
export function waitReady(session) {
  return waitFor("the page to start its extensions", async () => / # shell ready$/m.test(await runLog(session)),
    SLOW, 250);
}

// Ends a run as a user does, with the page's own close button; with the close action
// "exit" the program ends by itself. Resolves with its exit code.
export async function closeWithButton(session) {
  // The page goes away with the window, so the click itself may not answer.
  await click(session, "window-close").catch(() => {});
  const code = await session.waitForExit(SLOW);
  await session.close();
  return code;
}
