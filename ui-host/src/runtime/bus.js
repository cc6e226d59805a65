import { getClientTransport } from '../transport.js';

export const BUS_EVENT = 'quarn-bus-event';

// The page's side of the host bus. Publishing goes to the program, which sends
// every message back to all pages as "quarn-bus-event"; page subscribers are
// served from that echo, so they see page and native messages alike.
export class BusClient {
  constructor(transport = getClientTransport()) {
    this.transport = transport;
    this.subjects = new Map();
    this.unlisten = transport ? transport.listen(BUS_EVENT, (event) => this.receive(event)) : null;
  }

  publish(subject, payload) {
    if (!this.transport) {
      this.deliver(subject, payload);
      return Promise.resolve();
    }
    const json = payload === undefined ? undefined : JSON.stringify(payload);
    return this.transport
      .invoke('bus_publish', { subject, payloadJson: json === undefined ? '' : json })
      .then(
        () => undefined,
        (error) => console.error('[bus] publish IPC failed', subject, error),
      );
  }

  // A subject's handlers are an array that is replaced, never changed: a delivery
  // walks the handlers as they were when the message came, without copying them.
  subscribe(subject, handler) {
    // Each subscription is its own entry, so the same function may be
    // subscribed twice and unsubscribed once.
    const entry = { handler };
    this.subjects.set(subject, (this.subjects.get(subject) || []).concat([entry]));
    return {
      unsubscribe: () => {
        const list = this.subjects.get(subject);
        if (!list || !list.includes(entry)) return;
        const rest = list.filter((e) => e !== entry);
        if (rest.length === 0) this.subjects.delete(subject);
        else this.subjects.set(subject, rest);
      },
    };
  }

  receive(event) {
    if (!event || typeof event.subject !== 'string') return;
    const { subject } = event;
    const text = typeof event.payload_json === 'string' ? event.payload_json : '';
    let payload;
    if (text !== '') {
      try {
        payload = JSON.parse(text);
      } catch (error) {
        console.error('[bus] payload parse failed', subject, error);
        return;
      }
    }
    this.deliver(subject, payload);
  }

  deliver(subject, payload) {
    const handlers = this.subjects.get(subject);
    if (!handlers) return;
    for (let i = 0; i < handlers.length; ++i) {
      const { handler } = handlers[i];
      try {
        const result = handler(payload);
        if (result && typeof result.then === 'function') {
          result.then(undefined, (error) => console.error('[bus]', subject, error));
        }
      } catch (error) {
        console.error('[bus]', subject, error);
      }
    }
  }

  dispose() {
    if (this.unlisten) this.unlisten();
    this.unlisten = null;
  }
}

let pageBus = null;

// The page's one bus client, made on first use.
export function pageBusClient() {
  if (!pageBus) pageBus = new BusClient();
  return pageBus;
}
