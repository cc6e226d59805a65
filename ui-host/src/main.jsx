document.title = 'Veldra';
const shell = window.__VELDRA__;
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    shell?.invoke('shell:window.show', {}).catch(() => {});
  }),
);
