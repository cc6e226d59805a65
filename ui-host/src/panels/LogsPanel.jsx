import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Pressable, Text, View } from 'react-native-web';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { color, spacing, type } from '../theme/tokens.js';
import { Button, Choice, Field, Notice, PanelFrame, SectionLabel, useShellTexts } from './common.jsx';
import { LOG_LEVEL_LETTERS, filterLog, logCategories, parseLog } from './logParser.js';

export const LEVEL_COLOR = { E: 'state-danger', W: 'state-warning', I: 'accent-primary', T: 'fg-muted', D: 'fg-muted' };

const mono = { fontFamily: 'monospace', fontSize: 12, lineHeight: 18 };

const Entry = memo(function Entry({ entry }) {
  return (
    <Text testID="log-entry" dir="ltr" style={[mono, { color: color('fg-primary'), whiteSpace: 'pre-wrap', writingDirection: 'ltr' }]}>
      <Text style={{ color: color('fg-muted') }}>{entry.time}</Text>{' '}
      <Text style={{ fontWeight: '700', color: color(LEVEL_COLOR[entry.level] ?? 'fg-muted') }}>{entry.level || '·'}</Text>{' '}
      <Text style={{ color: color('fg-item-title') }}>{entry.category}</Text>
      <Text style={{ color: color('fg-muted') }}>{' # '}</Text>
      {entry.message}
    </Text>
  );
});

function LevelBox({ letter, checked, onToggle, label }) {
  return (
    <Pressable
      role="checkbox"
      aria-checked={checked ? 'true' : 'false'}
      testID={`log-level-${letter}`}
      onPress={onToggle}
      style={{ flexDirection: 'row', alignItems: 'center', gap: spacing[2] }}
    >
      <View
        style={{
          width: 14,
          height: 14,
          borderRadius: 3,
          borderWidth: 1,
          borderColor: color(LEVEL_COLOR[letter]),
          backgroundColor: checked ? color(LEVEL_COLOR[letter]) : 'transparent',
        }}
      />
      <Text style={[type.small, { color: color(LEVEL_COLOR[letter]) }]}>{`${letter} · ${label}`}</Text>
    </Pressable>
  );
}

export function LogsPanel({ onClose }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const alive = useRef(true);
  const [text, setText] = useState('');
  const [levels, setLevels] = useState(() => new Set(LOG_LEVEL_LETTERS));
  const [category, setCategory] = useState('');
  const [message, setMessage] = useState('');

  const read = useCallback(async () => {
    let log = '';
    try {
      log = await bridge.readSessionLog();
    } catch {
      // an unreadable log shows as empty
    }
    if (alive.current) setText(typeof log === 'string' ? log : '');
  }, [bridge]);

  useEffect(() => {
    alive.current = true;
    read();
    return () => {
      alive.current = false;
    };
  }, [read]);

  const entries = useMemo(() => parseLog(text), [text]);
  const categories = useMemo(() => logCategories(entries), [entries]);
  const visible = useMemo(() => filterLog(entries, { levels, category, message }), [entries, levels, category, message]);

  const toggle = (letter) =>
    setLevels((prev) => {
      const next = new Set(prev);
      if (next.has(letter)) next.delete(letter);
      else next.add(letter);
      return next;
    });

  return (
    <PanelFrame
      testID="logs-panel"
      title={t('log.title')}
      closeLabel={t('log.close')}
      onClose={onClose}
      footer={<Button testID="log-refresh" label={t('log.refresh')} onPress={read} />}
      sidebar={
        <>
          <SectionLabel>{t('log.filter.level')}</SectionLabel>
          {LOG_LEVEL_LETTERS.map((letter) => (
            <LevelBox
              key={letter}
              letter={letter}
              label={t(`log.level.${letter}`)}
              checked={levels.has(letter)}
              onToggle={() => toggle(letter)}
            />
          ))}
          <SectionLabel style={{ marginTop: spacing[3] }}>{t('log.filter.category')}</SectionLabel>
          <Choice
            testID="log-category"
            label={t('log.filter.category')}
            value={category}
            options={[{ value: '', label: t('log.filter.categoryAll') }, ...categories.map((c) => ({ value: c, label: c }))]}
            onChange={setCategory}
          />
          <SectionLabel style={{ marginTop: spacing[3] }}>{t('log.filter.message')}</SectionLabel>
          <Field
            testID="log-message"
            value={message}
            onChangeText={setMessage}
            placeholder={t('log.filter.messagePlaceholder')}
            style={{ flex: 0 }}
          />
        </>
      }
    >
      <View testID="log-entries" style={{ gap: 0 }}>
        {visible.length === 0 ? <Notice testID="log-empty">{t('log.empty')}</Notice> : null}
        {visible.map((entry, i) => (
          <Entry key={i} entry={entry} />
        ))}
      </View>
    </PanelFrame>
  );
}
