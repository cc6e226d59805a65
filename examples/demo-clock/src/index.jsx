// Clock: the smallest useful page module. A home page with the time and date in the
// user's language, refreshed every second, and a settings page.
import { useEffect, useState } from 'react';
import { StyleSheet, Text, View } from 'react-native-web';
import i18n from 'i18next';
import { useTranslation } from 'react-i18next';

const NS = 'demo.clock';
const texts = {
  default: { settings: 'The clock follows the language chosen in the display settings.' },
  'zh-CN': { settings: '时钟跟随显示设置中选择的语言。' },
};

const color = (token) => `var(--quarn-color-${token})`;
const base = globalThis.__QUARN__?.fontBase ?? { size: 12, lineHeight: 18 };
const styles = StyleSheet.create({
  page: { flex: 1, alignItems: 'center', justifyContent: 'center', padding: 48, gap: 8 },
  time: { color: color('fg-primary'), fontSize: base.size * 6, fontWeight: '300' },
  date: { color: color('fg-muted'), fontSize: base.size + 4 },
  text: { color: color('fg-muted'), fontSize: base.size },
});

// The host's text instance names the language; "default" is its built-in English.
const locale = () => (i18n.language && i18n.language !== 'default' ? i18n.language : undefined);

function Clock() {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <View style={styles.page} testID="clock-home">
      <Text style={styles.time}>{now.toLocaleTimeString(locale())}</Text>
      <Text style={styles.date}>{now.toLocaleDateString(locale(), { dateStyle: 'full' })}</Text>
    </View>
  );
}

function Settings() {
  const { t } = useTranslation(NS);
  return <Text style={styles.text}>{t('settings')}</Text>;
}

/** @type {import('../../../kit/types/quarn').Extension} */
export default {
  configure() {
    for (const [language, table] of Object.entries(texts)) i18n.addResourceBundle(language, NS, table, true, true);
  },
  run(ctx) {
    ctx.setHomePage(Clock);
    ctx.setSettingsPage(Settings);
  },
};
