// Demo Home: a home page that shows each way a page module reaches the rest of the
// program, each on its own card:
//   - a native capability: the extension's own library ("demo.home") answers `system`;
//   - the bus: a ping published by the page is answered by the library on another subject;
//   - the command hub: the page calls a command the library registered, and the library,
//     from its own thread, calls a command the page registered;
//   - storage: a visit count kept in storages/demo.home/visits.json.
import { useEffect, useState } from 'react';
import { Pressable, StyleSheet, Text, View } from 'react-native-web';
import i18n from 'i18next';
import { useTranslation } from 'react-i18next';

const EID = 'demo.home';
const NS = 'demo.home';
const VISITS_FILE = 'visits.json';

const texts = {
  default: {
    title: 'Demo Home',
    intro: 'This page is a page module; beside it the extension ships a native library.',
    native: 'Native capability',
    nativeBody: '{{sysname}} {{release}} ({{machine}}), up {{uptime}}, load {{load}}, process {{pid}}',
    bus: 'Bus',
    ping: 'Ping the library',
    pong: 'Pong #{{count}} from the library after {{ms}} ms',
    hub: 'Command hub',
    askNative: 'Ask the library',
    nativeStats: 'The library counted {{pings}} ping(s) and {{answers}} answer(s) to the page.',
    askPage: 'Let the library ask the page',
    pageAnswer: 'The library asked this page and got: {{answer}}',
    otherExtension: 'example.hello answers: {{answer}}',
    storage: 'Storage',
    visits_one: 'This page was opened {{count}} time.',
    visits_other: 'This page was opened {{count}} times.',
    kept: 'kept in storages/{{eid}}/{{file}}',
    waiting: 'waiting…',
    settings: 'Demo Home keeps its visit count in storages/{{eid}}/{{file}}.',
  },
  'zh-CN': {
    title: '演示首页',
    intro: '本页面是一个页面模块；扩展同时带有一个原生库。',
    native: '原生能力',
    nativeBody: '{{sysname}} {{release}}（{{machine}}），已运行 {{uptime}}，负载 {{load}}，进程 {{pid}}',
    bus: '总线',
    ping: '向原生库发送 ping',
    pong: '{{ms}} 毫秒后收到原生库的第 {{count}} 个 pong',
    hub: '命令中心',
    askNative: '询问原生库',
    nativeStats: '原生库已收到 {{pings}} 个 ping，回答页面 {{answers}} 次。',
    askPage: '让原生库询问页面',
    pageAnswer: '原生库询问了本页面，得到：{{answer}}',
    otherExtension: 'example.hello 的回答：{{answer}}',
    storage: '存储',
    visits_other: '本页面已打开 {{count}} 次。',
    kept: '保存在 storages/{{eid}}/{{file}}',
    waiting: '等待中…',
    settings: '演示首页的访问次数保存在 storages/{{eid}}/{{file}}。',
  },
};

// The context of the hooks; the views read it after boot.
let context = null;
// Visits are counted once per page load, not once per render of the home page.
let visitsPromise = null;

const color = (token) => `var(--quarn-color-${token})`;
const fontBase = globalThis.__QUARN__?.fontBase ?? { size: 12, lineHeight: 18 };

const styles = StyleSheet.create({
  page: { padding: 24, gap: 16, maxWidth: 880 },
  title: { color: color('fg-primary'), fontSize: fontBase.size + 10, fontWeight: '600' },
  text: { color: color('fg-muted'), fontSize: fontBase.size, lineHeight: fontBase.lineHeight },
  value: { color: color('fg-primary'), fontSize: fontBase.size + 1, lineHeight: fontBase.lineHeight + 2 },
  error: { color: color('state-danger'), fontSize: fontBase.size },
  grid: { flexDirection: 'row', flexWrap: 'wrap', gap: 16 },
  card: {
    flexBasis: 380,
    flexGrow: 1,
    gap: 8,
    padding: 16,
    borderRadius: 10,
    borderWidth: 1,
    borderColor: color('border-subtle'),
    backgroundColor: color('surface-elevated'),
  },
  cardTitle: { color: color('accent-primary'), fontSize: fontBase.size + 2, fontWeight: '700' },
  row: { flexDirection: 'row', gap: 8, flexWrap: 'wrap' },
  button: {
    paddingHorizontal: 12,
    paddingVertical: 5,
    borderRadius: 4,
    borderWidth: 1,
    borderColor: color('accent-primary'),
  },
  buttonText: { color: color('accent-primary'), fontWeight: '700', fontSize: fontBase.size },
});

function uptimeText(seconds) {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return h > 0 ? `${h} h ${m} min` : `${m} min`;
}

function Button({ onPress, label, testID }) {
  return (
    <Pressable role="button" onPress={onPress} style={styles.button} testID={testID}>
      <Text style={styles.buttonText}>{label}</Text>
    </Pressable>
  );
}

function Card({ title, children, testID }) {
  return (
    <View style={styles.card} testID={testID}>
      <Text style={styles.cardTitle}>{title}</Text>
      {children}
    </View>
  );
}

// A line that shows a value once it arrived, an error in red, or "waiting".
function Outcome({ state, render, testID }) {
  const { t } = useTranslation(NS);
  if (!state) return null;
  if (state.error !== undefined)
    return (
      <Text style={styles.error} testID={testID}>
        {String(state.error)}
      </Text>
    );
  return (
    <Text style={styles.value} testID={testID}>
      {state.value === undefined ? t('waiting') : render(state.value)}
    </Text>
  );
}

function useCall() {
  const [state, setState] = useState(null);
  const run = (promise) => {
    setState({});
    promise.then(
      (value) => setState({ value }),
      (error) => setState({ error: error?.message ?? error }),
    );
  };
  return [state, run];
}

function NativeCard() {
  const { t } = useTranslation(NS);
  const [system, load] = useCall();
  useEffect(() => {
    // Keep the capability object in a variable: it must never be awaited.
    const cap = context.getCapability(EID);
    load(cap.system());
  }, []);
  return (
    <Card title={t('native')} testID="demo-native">
      <Outcome
        state={system}
        testID="demo-native-system"
        render={(s) =>
          t('nativeBody', { ...s, uptime: uptimeText(s.uptime_s), load: s.load1.toFixed(2) })
        }
      />
    </Card>
  );
}

function BusCard() {
  const { t } = useTranslation(NS);
  const [pong, setPong] = useState(null);
  const ping = () => {
    setPong({});
    context.bus.publish('demo.home.ping', { sentAt: performance.now() });
  };
  useEffect(() => {
    const sub = context.bus.subscribe('demo.home.pong', ({ count, payload }) =>
      setPong({ value: { count, ms: Math.round(performance.now() - payload.sentAt) } }),
    );
    ping(); // once on load; the button pings again
    return () => sub.unsubscribe();
  }, []);
  return (
    <Card title={t('bus')} testID="demo-bus">
      <View style={styles.row}>
        <Button onPress={ping} label={t('ping')} testID="demo-bus-ping" />
      </View>
      <Outcome state={pong} testID="demo-bus-pong" render={(p) => t('pong', p)} />
    </Card>
  );
}

function HubCard() {
  const { t } = useTranslation(NS);
  const [stats, askNative] = useCall();
  const [hello, askHello] = useCall();
  const [pageAnswer, setPageAnswer] = useState(null);
  const askPage = () => {
    setPageAnswer({});
    context.getCapability(EID).ask_page({ question: 'describe' }).catch((error) => setPageAnswer({ error }));
  };
  const askLibrary = () => askNative(context.commands.dispatch('demo.home.native.stats', {}));
  const askHelloExtension = () => askHello(context.commands.dispatch('example.hello.version', {}));
  useEffect(() => {
    // The library publishes the envelope the page's own command answered it with.
    const sub = context.bus.subscribe('demo.home.answer', (envelope) =>
      setPageAnswer('ok' in envelope ? { value: envelope.ok } : { error: envelope.err }),
    );
    // Each way within this extension once on load; the buttons ask again. The other
    // extension is asked only on request: it may not be installed.
    askLibrary();
    askPage();
    return () => sub.unsubscribe();
  }, []);
  return (
    <Card title={t('hub')} testID="demo-hub">
      <View style={styles.row}>
        <Button onPress={askLibrary} label={t('askNative')} testID="demo-hub-native" />
        <Button onPress={askPage} label={t('askPage')} testID="demo-hub-page" />
        <Button onPress={askHelloExtension} label="example.hello.version" testID="demo-hub-hello" />
      </View>
      <Outcome state={stats} testID="demo-hub-native-answer" render={(s) => t('nativeStats', s)} />
      <Outcome
        state={pageAnswer}
        testID="demo-hub-page-answer"
        render={(a) => t('pageAnswer', { answer: JSON.stringify(a) })}
      />
      <Outcome
        state={hello}
        testID="demo-hub-hello-answer"
        render={(a) => t('otherExtension', { answer: JSON.stringify(a) })}
      />
    </Card>
  );
}

// Reads the count, adds this visit and writes it back; a missing file is zero visits.
async function countVisit() {
  const storage = context.getCapability('quarn.shell.storage');
  const text = await storage.read(EID, VISITS_FILE);
  const visits = (text ? Number(JSON.parse(text).visits) || 0 : 0) + 1;
  await storage.write(EID, VISITS_FILE, JSON.stringify({ visits }));
  return visits;
}

function StorageCard() {
  const { t } = useTranslation(NS);
  const [visits, setVisits] = useState(null);
  useEffect(() => {
    visitsPromise ??= countVisit();
    visitsPromise.then(
      (count) => setVisits({ value: count }),
      (error) => setVisits({ error: error?.message ?? error }),
    );
  }, []);
  return (
    <Card title={t('storage')} testID="demo-storage">
      <Outcome state={visits} testID="demo-storage-visits" render={(count) => t('visits', { count })} />
      <Text style={styles.text}>{t('kept', { eid: EID, file: VISITS_FILE })}</Text>
    </Card>
  );
}

function Home() {
  const { t } = useTranslation(NS);
  return (
    <View style={styles.page} testID="demo-home">
      <Text style={styles.title}>{t('title')}</Text>
      <Text style={styles.text}>{t('intro')}</Text>
      <View style={styles.grid}>
        <NativeCard />
        <BusCard />
        <HubCard />
        <StorageCard />
      </View>
    </View>
  );
}

function Settings() {
  const { t } = useTranslation(NS);
  return <Text style={styles.text}>{t('settings', { eid: EID, file: VISITS_FILE })}</Text>;
}

/** @type {import('../../../kit/types/quarn').Extension} */
export default {
  configure(ctx) {
    context = ctx;
    for (const [language, table] of Object.entries(texts)) {
      i18n.addResourceBundle(language, NS, table, true, true);
    }
  },
  boot(ctx) {
    // Called by the native library from its own thread (ask_page); the answer goes back
    // to it as an envelope, which it publishes on "demo.home.answer".
    ctx.commands.register('demo.home.describe', (args) => ({
      asked: args?.question ?? null,
      theme: ctx.getProperty('App.Skin.Theme'),
      // The page's language tag ("en" while the built-in texts are shown).
      language: document.documentElement.lang || i18n.language,
    }));
  },
  run(ctx) {
    ctx.setHomePage(Home);
    ctx.setSettingsPage(Settings);
    ctx.logger.info('demo home ready');
  },
};
