import { useCallback, useEffect, useState } from 'react';
import { Text, View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { DEFAULT, SYSTEM, localizedName, offeredLanguages } from '../i18n/languages.js';
import { userLanguageEntries } from '../app/controller.js';
import { Declaration } from '../app/Declaration.jsx';
import { LEVELS } from '../runtime/logger.js';
import { errorText } from '../text.js';
import { FONT_BASE_MAX, FONT_BASE_MIN, color, spacing, type } from '../theme/tokens.js';
import {
  Button,
  Choice,
  ErrorText,
  Field,
  Notice,
  PanelFrame,
  Row,
  SectionLabel,
  SettingRow,
  Switch,
  useShellTexts,
} from './common.jsx';
import { validateLanguage } from './logic.js';

const LEVEL_LETTER = { trace: 'T', debug: 'D', info: 'I', warn: 'W', error: 'E' };

// Runs a setting handler and turns its failure into the panel's message.
function useHandler(setError) {
  const t = useShellTexts();
  return (work) => {
    setError('');
    Promise.resolve()
      .then(work)
      .catch((e) => setError(t('extensions.market.error', { error: errorText(e) })));
  };
}

function DisplaySection({ state, controller }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const [error, setError] = useState('');
  const [languageError, setLanguageError] = useState('');
  const [configLanguages, setConfigLanguages] = useState([]);
  const [userLanguages, setUserLanguages] = useState([]);
  const [name, setName] = useState('');
  const [code, setCode] = useState('');
  const handle = useHandler(setError);

  // The section keeps its own copy of the offered languages, so that an
  // addition shows at once.
  const readLanguages = useCallback(async () => {
    let fromConfig = [];
    let fromUser = [];
    try {
      const config = await bridge.readShellConfig();
      fromConfig = Array.isArray(config.languages) ? config.languages : [];
    } catch {
      // no configured languages
    }
    try {
      fromUser = userLanguageEntries(await bridge.getSetting('languages'));
    } catch {
      // no user languages
    }
    setConfigLanguages(fromConfig);
    setUserLanguages(fromUser);
    controller.setUserLanguages(fromConfig, fromUser);
    return fromUser;
  }, [bridge, controller]);

  useEffect(() => {
    readLanguages();
  }, [readLanguages]);

  const saveUserLanguages = async (list) => {
    await bridge.setSetting('languages', list);
    await readLanguages();
  };

  const add = () => {
    const result = validateLanguage(name, code, configLanguages, userLanguages);
    if (result.error) {
      setLanguageError(t(result.error));
      return;
    }
    setLanguageError('');
    handle(async () => {
      await saveUserLanguages([...userLanguages, result.entry]);
      setName('');
      setCode('');
    });
  };

  const offered = offeredLanguages(configLanguages, userLanguages);
  const languageOptions = [
    { value: SYSTEM, label: t('settings.application.lang.system') },
    { value: DEFAULT, label: t('settings.application.lang.default') },
    ...offered.map((l) => ({ value: l.code, label: l.name })),
  ];

  return (
    <>
      <SectionLabel>{t('settings.display.appearanceSection')}</SectionLabel>
      <SettingRow
        testID="setting-font-base"
        title={t('settings.appearance.fontBase')}
        hint={`${t('settings.appearance.fontBaseHint')} ${state.fontBase}${t('settings.appearance.fontBaseUnit')}`}
      >
        <input
          type="range"
          data-testid="font-base-slider"
          aria-label={t('settings.appearance.fontBase')}
          min={FONT_BASE_MIN}
          max={FONT_BASE_MAX}
          step={1}
          value={state.fontBase}
          onChange={(e) => {
            // Read now: the controlled input returns to the old value before the handler runs.
            const size = Number(e.target.value);
            handle(() => controller.setFontBase(size));
          }}
          style={{ width: 200, accentColor: color('accent-primary') }}
        />
      </SettingRow>

      <SectionLabel style={{ marginTop: spacing[4] }}>{t('settings.display.closeBehaviorSection')}</SectionLabel>
      <SettingRow
        title={t('settings.closeAction.title')}
        hint={state.trayHost === false ? t('settings.closeAction.noTray') : undefined}
      >
        <Choice
          testID="close-action"
          label={t('settings.closeAction.title')}
          value={state.closeAction}
          options={[
            { value: 'exit', label: t('settings.closeAction.exit') },
            {
              value: 'tray',
              label: t('settings.closeAction.tray'),
              disabled: state.trayHost === false,
              title: state.trayHost === false ? t('settings.closeAction.noTray') : undefined,
            },
          ]}
          onChange={(v) => handle(() => controller.setCloseAction(v))}
        />
      </SettingRow>

      <SectionLabel style={{ marginTop: spacing[4] }}>{t('settings.display.languagesSection')}</SectionLabel>
      <SettingRow title={t('settings.application.language')}>
        <Choice
          testID="language"
          label={t('settings.application.language')}
          value={state.languageSelection}
          options={languageOptions}
          onChange={(v) => handle(() => controller.setLanguage(v))}
        />
      </SettingRow>
      <ErrorText>{error}</ErrorText>

      <SectionLabel style={{ marginTop: spacing[4] }}>{t('settings.languages.listTitle')}</SectionLabel>
      {userLanguages.length === 0 ? <Notice testID="languages-empty">{t('settings.languages.empty')}</Notice> : null}
      {userLanguages.map((l, i) => (
        <Row key={`${l.code}-${i}`} testID={`user-language-${l.code}`} title={l.name} meta={l.code}>
          <Button
            kind="danger"
            testID="user-language-remove"
            label={t('settings.languages.remove')}
            onPress={() => handle(() => saveUserLanguages(userLanguages.filter((x) => x.code !== l.code)))}
          />
        </Row>
      ))}

      <SectionLabel style={{ marginTop: spacing[4] }}>{t('settings.languages.addTitle')}</SectionLabel>
      <View style={{ flexDirection: 'row', gap: spacing[2] }}>
        <Field testID="language-name" value={name} onChangeText={setName} placeholder={t('settings.languages.namePlaceholder')} />
        <Field
          testID="language-code"
          value={code}
          onChangeText={setCode}
          onSubmit={add}
          placeholder={t('settings.languages.codePlaceholder')}
        />
        <Button kind="primary" testID="language-add" label={t('settings.languages.add')} onPress={add} />
      </View>
      <ErrorText testID="language-error">{languageError}</ErrorText>
    </>
  );
}

function AccessibilitySection({ state, controller }) {
  const t = useShellTexts();
  const [error, setError] = useState('');
  const handle = useHandler(setError);
  return (
    <>
      <SectionLabel>{t('settings.accessibility.title')}</SectionLabel>
      <SettingRow title={t('settings.accessibility.showLog')}>
        <Switch
          testID="show-log-button"
          value={state.showLogButton}
          tooltip={t('settings.accessibility.showLog')}
          onValueChange={(v) => handle(() => controller.setShowLogButton(v))}
        />
      </SettingRow>
      <SettingRow title={t('settings.accessibility.logLevel')}>
        <Choice
          testID="log-level"
          label={t('settings.accessibility.logLevel')}
          value={state.minLevel}
          options={LEVELS.map((level) => ({ value: level, label: t(`log.level.${LEVEL_LETTER[level]}`) }))}
          onChange={(v) => handle(() => controller.setLogLevel(v))}
        />
      </SettingRow>
      <ErrorText>{error}</ErrorText>
    </>
  );
}

// The "only signed packages" setting, read from and written to the program (it lives in
// the configuration file, not in the page's own settings).
function SecuritySection() {
  const t = useShellTexts();
  const bridge = useBridge();
  const [onlySigned, setOnlySigned] = useState(null);
  const [error, setError] = useState('');
  const available = typeof bridge.readTrust === 'function' && typeof bridge.setOnlySignedPackages === 'function';

  const read = useCallback(async () => {
    if (!available) return;
    try {
      const trust = await bridge.readTrust();
      setOnlySigned(trust?.only_signed_packages === true);
    } catch (e) {
      setError(t('settings.security.error', { error: errorText(e) }));
    }
  }, [bridge, available, t]);

  useEffect(() => {
    read();
  }, [read]);

  const change = async (on) => {
    setError('');
    try {
      await bridge.setOnlySignedPackages(on);
    } catch (e) {
      setError(t('settings.security.error', { error: errorText(e) }));
    }
    await read();
  };

  if (!available) return <Notice testID="security-unavailable">{t('settings.security.unavailable')}</Notice>;
  return (
    <>
      <SectionLabel>{t('settings.security.title')}</SectionLabel>
      <SettingRow testID="setting-only-signed" title={t('settings.security.onlySigned')} hint={t('settings.security.onlySignedHint')}>
        <Switch
          testID="only-signed-packages"
          value={onlySigned === true}
          disabled={onlySigned === null}
          tooltip={t('settings.security.onlySigned')}
          onValueChange={change}
        />
      </SettingRow>
      <ErrorText>{error}</ErrorText>
    </>
  );
}

export function SettingsPanel({ state, controller, onClose }) {
  const t = useShellTexts();
  const [section, setSection] = useState('display');
  const pages = state.settingsPages;
  const nav = [
    { heading: true, label: t('settings.sections.application') },
    { key: 'display', label: t('settings.sections.display') },
    { key: 'accessibility', label: t('settings.sections.accessibility') },
    { key: 'security', label: t('settings.sections.security') },
  ];
  if (pages.length > 0) {
    nav.push({ heading: true, label: t('settings.sections.extensions') });
    for (const p of pages) nav.push({ key: `ext:${p.eid}`, label: localizedName(p.name, state.language) || p.eid });
  }
  let body;
  if (section === 'display') body = <DisplaySection state={state} controller={controller} />;
  else if (section === 'accessibility') body = <AccessibilitySection state={state} controller={controller} />;
  else if (section === 'security') body = <SecuritySection />;
  else {
    const page = pages.find((p) => `ext:${p.eid}` === section);
    body = page ? (
      <View testID={`extension-settings-${page.eid}`}>
        <Declaration
          value={page.page}
          variant="settings"
          onError={(e) => controller.logger.error('extension view failed:', e)}
        />
      </View>
    ) : (
      <Text style={[type.body, { color: color('fg-muted') }]} />
    );
  }
  return (
    <PanelFrame
      testID="settings-panel"
      title={t('settings.title')}
      nav={nav}
      indent
      selected={section}
      onSelect={setSection}
      closeLabel={t('settings.close')}
      onClose={onClose}
    >
      {body}
    </PanelFrame>
  );
}
