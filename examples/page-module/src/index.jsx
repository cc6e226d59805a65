// A sample Quarn page module: a home page holding one note that is kept in
// the extension's own storage, a settings page, a command that native code or
// other pages can call, and texts in English and Chinese.
import { useEffect, useState } from 'react';
import { Pressable, StyleSheet, Text, TextInput, View } from 'react-native-web';
import i18n from 'i18next';
import { useTranslation } from 'react-i18next';

const EID = 'sample.notes';
const NS = 'sample.notes';
const NOTE_FILE = 'note.txt';

const texts = {
  default: {
    title: 'Notes',
    theme: 'The host shows the {{theme}} theme.',
    save: 'Save',
    saved: 'Saved.',
    settings: 'Notes are kept in storages/{{eid}}/{{file}}.',
    where: 'This note is the file {{path}}.',
    more: 'More…',
    clear: 'Clear the note',
  },
  'zh-CN': {
    title: '笔记',
    theme: '宿主当前为{{theme}}主题。',
    save: '保存',
    saved: '已保存。',
    settings: '笔记保存在 storages/{{eid}}/{{file}}。',
    where: '此笔记即文件 {{path}}。',
    more: '更多…',
    clear: '清空笔记',
  },
};

// The context handed to the hooks; views read it once the module has booted.
let context = null;

// The program's own operations (docs/page-transport.md): paths and menus here.
const shell = globalThis.__VELDRA__;
let moreMenu = null;

const color = (token) => `var(--quarn-color-${token})`;
const fontBase = globalThis.__QUARN__?.fontBase ?? { size: 12, lineHeight: 18 };

const styles = StyleSheet.create({
  page: { padding: 24, gap: 12, maxWidth: 720 },
  title: { color: color('fg-primary'), fontSize: fontBase.size + 6, fontWeight: '600' },
  text: { color: color('fg-muted'), fontSize: fontBase.size, lineHeight: fontBase.lineHeight },
  input: {
    minHeight: 160,
    padding: 12,
    borderWidth: 1,
    borderColor: color('border-subtle'),
    borderRadius: 8,
    backgroundColor: color('surface-elevated'),
    color: color('fg-primary'),
    fontSize: fontBase.size + 1,
  },
  button: {
    alignSelf: 'flex-start',
    paddingHorizontal: 16,
    paddingVertical: 6,
    borderRadius: 4,
    borderWidth: 1,
    borderColor: color('accent-primary'),
  },
  buttonText: { color: color('accent-primary'), fontWeight: '700' },
});

function Home() {
  const { t } = useTranslation(NS);
  const [note, setNote] = useState('');
  const [status, setStatus] = useState('');
  const [theme, setTheme] = useState(() => context.getProperty('App.Skin.Theme'));
  const [where, setWhere] = useState('');

  useEffect(() => {
    const storage = context.getCapability('quarn.shell.storage');
    storage.read(EID, NOTE_FILE).then(
      (text) => setNote(text ?? ''),
      (error) => setStatus(String(error)),
    );
    const sub = context.bus.subscribe('App.Skin.Changed', (payload) => setTheme(payload.theme));
    // Where the note lives, from the well-known directory of the program's storages.
    shell
      ?.invoke('shell:path.resolve_directory', { directory: 'appConfig' })
      .then((dir) => shell.invoke('shell:path.join', { paths: [dir, EID, NOTE_FILE] }))
      .then(setWhere, () => {});
    // The choice made in the menu of the More button comes back as an event.
    let unlisten = () => {};
    shell
      ?.listen('shell://menu-activated', (e) => {
        if (e.payload?.id === `${EID}.clear`) setNote('');
      })
      .then((fn) => (unlisten = fn));
    return () => {
      sub.unsubscribe();
      unlisten();
    };
  }, []);

  // One menu for the life of the page, popped up at the pointer on each press.
  const more = async () => {
    moreMenu ??= (await shell.invoke('shell:menu.new', { items: [{ id: `${EID}.clear`, text: t('clear') }] })).rid;
    await shell.invoke('shell:menu.popup', { rid: moreMenu });
  };

  const save = () => {
    const storage = context.getCapability('quarn.shell.storage');
    storage.write(EID, NOTE_FILE, note).then(
      () => setStatus(t('saved')),
      (error) => setStatus(String(error)),
    );
  };

  return (
    <View style={styles.page} testID="notes-home">
      <Text style={styles.title}>{t('title')}</Text>
      <Text style={styles.text} testID="notes-theme">
        {t('theme', { theme })}
      </Text>
      <TextInput multiline value={note} onChangeText={setNote} style={styles.input} testID="notes-input" />
      <Pressable role="button" onPress={save} style={styles.button} testID="notes-save">
        <Text style={styles.buttonText}>{t('save')}</Text>
      </Pressable>
      {shell ? (
        <Pressable role="button" onPress={more} style={styles.button} testID="notes-more">
          <Text style={styles.buttonText}>{t('more')}</Text>
        </Pressable>
      ) : null}
      <Text style={styles.text} testID="notes-status">
        {status}
      </Text>
      {where ? <Text style={styles.text}>{t('where', { path: where })}</Text> : null}
    </View>
  );
}

function Settings() {
  const { t } = useTranslation(NS);
  return <Text style={styles.text}>{t('settings', { eid: EID, file: NOTE_FILE })}</Text>;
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
    // Native code and other pages can read the note: cmd_dispatch "sample.notes.read".
    ctx.commands.register('sample.notes.read', () =>
      ctx.getCapability('quarn.shell.storage').read(EID, NOTE_FILE),
    );
  },
  run(ctx) {
    ctx.setHomePage(Home);
    ctx.setSettingsPage(Settings);
    ctx.logger.info('notes ready');
  },
};
