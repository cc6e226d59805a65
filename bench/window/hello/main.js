// The second baseline of the window benchmarks: React rendering one heading, then,
// as the program's page does, asking the window to show two frames after that.
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';

createRoot(document.getElementById('root')).render(createElement('h1', null, 'hello'));
requestAnimationFrame(() =>
  requestAnimationFrame(() => window.webkit.messageHandlers.bare.postMessage({ name: 'show' })),
);
