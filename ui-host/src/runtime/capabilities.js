// Capability objects handed to extensions by id.

export const STORAGE_CAPABILITY = 'quarn.shell.storage';

// Every text-named member of a capability is a call to the native capability
// of that id, `then` included: such an object must never be awaited or
// returned from an async function (that would call a capability command
// named "then").
export function makeCapability(invoke, capId) {
  if (capId === STORAGE_CAPABILITY) {
    return {
      read: (eid, relPath) => invoke('read_extension_storage', { eid, relPath }),
      write: (eid, relPath, content) =>
        invoke('write_extension_storage', { eid, relPath, content }),
    };
  }
  return new Proxy(Object.create(null), {
    get(_target, member) {
      if (typeof member !== 'string') return undefined;
      return (args) =>
        invoke('capability_invoke', { capId, cmd: member, args: args === undefined ? {} : args });
    },
  });
}
