import { createContext, useContext } from 'react';

const BridgeContext = createContext(null);

export function BridgeProvider({ bridge, children }) {
  return <BridgeContext.Provider value={bridge}>{children}</BridgeContext.Provider>;
}

export function useBridge() {
  const bridge = useContext(BridgeContext);
  if (!bridge) {
    throw new Error(
      '[quarn/shell-core] useBridge() called outside <BridgeProvider>. The shell entry point must wrap <App /> in <BridgeProvider bridge={...}>.',
    );
  }
  return bridge;
}
