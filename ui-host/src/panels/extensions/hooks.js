import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../text.js';

// Keeps late answers from touching a tab that was closed.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// A tab's commands with their busy and error state. `run(work, options)` clears the
// error, marks the work busy (`options.busy()`), runs it, turns a failure into the tab's
// error text (`describe(text)`, with `options.failure(e)` as the text when given, else
// the error's own), and clears the busy mark (`options.idle()`), leaving a tab that has
// gone in the meantime untouched. `options.keepError` leaves an error shown before the
// run in place. It answers whether the work succeeded.
export function useCommand(describe) {
  const alive = useAlive();
  const [error, setError] = useState('');
  const describeRef = useRef(describe);
  describeRef.current = describe;
  const run = useCallback(
    async (work, { busy, idle, failure, keepError = false } = {}) => {
      if (!keepError) setError('');
      if (busy) busy();
      try {
        await work();
        return true;
      } catch (e) {
        if (alive.current) setError(describeRef.current(failure ? failure(e) : errorText(e)));
        return false;
      } finally {
        if (alive.current && idle) idle();
      }
    },
    [alive],
  );
  return { alive, error, setError, run };
}

// Publisher keys as the program knows them, or null where the bridge has no such command
// or the answer could not be read (nothing is then claimed about any package).
export function useTrust(bridge, alive) {
  const [trust, setTrust] = useState(null);
  const readTrust = useCallback(async () => {
    if (typeof bridge.readTrust !== 'function') return;
    let answer = null;
    try {
      answer = await bridge.readTrust();
    } catch {
      // shown as unknown
    }
    if (alive.current) setTrust(answer && typeof answer === 'object' ? answer : null);
  }, [bridge, alive]);
  useEffect(() => {
    readTrust();
  }, [readTrust]);
  return [trust, readTrust];
}

// The question an install is waiting on; `ask(request)` answers true when the user
// accepts.
export function useQuestion() {
  const [question, setQuestion] = useState(null);
  const ask = useCallback((request) => new Promise((resolve) => setQuestion({ request, resolve })), []);
  const answer = (accepted) => {
    if (!question) return;
    question.resolve(accepted);
    setQuestion(null);
  };
  return [question, ask, answer];
}
