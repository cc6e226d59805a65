// Extension page modules as the program hands them to the page: script text
// that reads the shared libraries from __QUARN__.

export function summary(eid, extra = {}) {
  return {
    eid,
    version: '1.0.0',
    name: { default: `Name of ${eid}` },
    description: {},
    icon: null,
    has_ui: true,
    has_native: false,
    sandbox: 'shared',
    platforms: ['linux'],
    ...extra,
  };
}

// A home extension with a stateful page, a menubar value, a command and a bus
// subscriber; its hooks leave traces in the program's log.
export const SAMPLE_HOME = `
const { React, jsxRuntime, ReactNativeWeb } = globalThis.__QUARN__;
const { View, Text, Pressable } = ReactNativeWeb;
const h = jsxRuntime.jsx;
function Home() {
  const [count, setCount] = React.useState(0);
  return jsxRuntime.jsxs(View, { testID: 'sample-home', children: [
    h(Text, { testID: 'sample-count', children: 'count ' + count }),
    h(Pressable, { testID: 'sample-inc', onPress: () => setCount(count + 1), children: h(Text, { children: '+' }) }),
  ] });
}
export default {
  configure(ctx) { ctx.logger.info('configure ran'); ctx.setProperty('sample.key', 'first'); },
  async boot(ctx) {
    ctx.commands.register('sample.echo', (args) => ({ echoed: args }));
    ctx.logger.info('boot ran, theme=' + ctx.getProperty('App.Skin.Theme'));
  },
  run(ctx) {
    ctx.setHomePage(Home);
    ctx.setMenubar({ menu: 'sample' });
    ctx.bus.subscribe('App.Skin.Changed', (p) => ctx.logger.info('skin ' + p.theme));
    ctx.logger.info('run ran');
  },
};
`;

// An extension that only logs its hooks (for many-extension runs).
export function plainBundle(eid) {
  return `export default {
  configure(ctx) { ctx.setProperty(${JSON.stringify(`${eid}.ready`)}, true); },
  boot(ctx) { ctx.logger.debug('boot'); },
  run(ctx) { ctx.setSettingsPage({ eid: ${JSON.stringify(eid)} }); },
};
`;
}
