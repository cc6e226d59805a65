import { getClientTransport } from '../transport.js';
import { quote } from '../text.js';

export const CMD_REQUEST_EVENT = 'quarn-cmd-request';

export class CommandConflictError extends Error {
  constructor(command) {
    super(`Command ${quote(command)} is already registered`);
    this.name = 'CommandConflictError';
    this.command = command;
  }
}

export class CommandNotRegisteredError extends Error {
  constructor(command) {
    super(`Command ${quote(command)} has no registered handler`);
    this.name = 'CommandNotRegisteredError';
    this.command = command;
  }
}

function envelopeText(envelope) {
  try {
    return JSON.stringify(envelope);
  } catch (error) {
    // A result that JSON cannot carry (a cycle, a BigInt) is a handler failure.
    return JSON.stringify({ err: String(error) });
  }
}

// The page's side of the host command hub: page handlers registered by name,
// dispatch to page or host handlers, and answers to the host's requests.
export class CommandHubClient {
  constructor(transport = getClientTransport()) {
    this.transport = transport;
    this.handlers = new Map();
    this.regIds = new Map();
    this.unlisten = transport
      ? transport.listen(CMD_REQUEST_EVENT, (request) => this.answer(request))
      : null;
  }

  register(name, handler) {
    if (this.handlers.has(name)) throw new CommandConflictError(name);
    this.handlers.set(name, handler);
    let active = true;
    if (this.transport) {
      this.transport.invoke('cmd_register_js', { name }).then(
        (regId) => {
          if (regId === 0) {
            console.warn(
              `[cmd] ${quote(name)} already has a handler in the host; keeping a page-only handler`,
            );
          } else if (!active) {
            // Unsubscribed while the registration was on its way.
            this.unregister(name, regId);
          } else {
            this.regIds.set(name, regId);
          }
        },
        (error) => console.error('[cmd] cmd_register_js failed', name, error),
      );
    }
    return {
      unsubscribe: () => {
        if (!active) return;
        active = false;
        if (this.handlers.get(name) === handler) this.handlers.delete(name);
        const regId = this.regIds.get(name);
        if (regId !== undefined) {
          this.regIds.delete(name);
          this.unregister(name, regId);
        }
      },
    };
  }

  unregister(name, regId) {
    this.transport
      .invoke('cmd_unregister', { regId })
      .catch((error) => console.error('[cmd] cmd_unregister failed', name, error));
  }

  async dispatch(name, args) {
    const local = this.handlers.get(name);
    if (local) return await local(args);
    if (!this.transport) throw new CommandNotRegisteredError(name);
    const json = args === undefined ? undefined : JSON.stringify(args);
    return this.transport.invoke('cmd_dispatch', {
      name,
      argsJson: json === undefined ? '' : json,
    });
  }

  async answer(request) {
    if (!request || typeof request !== 'object') return;
    const { requestId, name, argsJson } = request;
    const handler = this.handlers.get(name);
    let envelope;
    if (!handler) {
      envelope = { err: `no JS handler for ${quote(name)} in this shell` };
    } else {
      try {
        const args = typeof argsJson === 'string' && argsJson !== '' ? JSON.parse(argsJson) : null;
        const result = await handler(args);
        envelope = { ok: result === undefined ? null : result };
      } catch (error) {
        envelope = { err: String(error) };
      }
    }
    try {
      await this.transport.invoke('cmd_reply', { requestId, envelopeJson: envelopeText(envelope) });
    } catch (error) {
      console.error('[cmd] cmd_reply failed for request', requestId, error);
    }
  }

  dispose() {
    if (this.unlisten) this.unlisten();
    this.unlisten = null;
  }
}
