import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge/BridgeContext.jsx';
import { localizedName } from '../../i18n/languages.js';
import { spacing } from '../../theme/tokens.js';
import { Button, ErrorText, Notice, Row, SectionLabel, useShellTexts } from '../common.jsx';
import { useCommand } from './hooks.js';
import { SubmitField } from './parts.jsx';

// The market sources: each with its refresh and remove, and a field to add one.
export function SourcesTab({ language }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const { alive, error, run } = useCommand((text) => t('extensions.sources.error', { error: text }));
  const [sources, setSources] = useState([]);
  const [url, setUrl] = useState('');
  const [adding, setAdding] = useState(false);
  const [refreshing, setRefreshing] = useState(null);

  // Reading the list leaves the error of a change before it in place.
  const list = useCallback(
    () =>
      run(
        async () => {
          const answer = await bridge.listSources();
          if (alive.current) setSources(Array.isArray(answer) ? answer : []);
        },
        { keepError: true },
      ),
    [bridge, alive, run],
  );

  useEffect(() => {
    list();
  }, [list]);

  // Every change is followed by the list as the program now has it.
  const change = async (work, options) => {
    await run(work, options);
    if (alive.current) await list();
  };

  const add = () => {
    const trimmed = url.trim();
    if (trimmed === '' || adding) return;
    change(
      async () => {
        await bridge.addSource(trimmed);
        if (alive.current) setUrl('');
      },
      { busy: () => setAdding(true), idle: () => setAdding(false) },
    );
  };

  const refresh = (rid) =>
    change(() => bridge.refreshSource(rid), { busy: () => setRefreshing(rid), idle: () => setRefreshing(null) });

  return (
    <>
      <SectionLabel>{t('extensions.sources.listTitle')}</SectionLabel>
      {sources.length === 0 ? <Notice testID="sources-empty">{t('extensions.sources.empty')}</Notice> : null}
      {sources.map((s) => (
        <Row key={s.rid} testID={`source-${s.rid}`} title={localizedName(s.name, language) || s.rid} meta={s.rid}>
          <Button
            kind="primary"
            testID={`source-refresh-${s.rid}`}
            disabled={refreshing !== null}
            label={refreshing === s.rid ? t('extensions.sources.refreshing') : t('extensions.sources.refresh')}
            onPress={() => refresh(s.rid)}
          />
          <Button
            kind="danger"
            testID={`source-remove-${s.rid}`}
            label={t('extensions.sources.remove')}
            onPress={() => change(() => bridge.removeSource(s.rid))}
          />
        </Row>
      ))}
      <SectionLabel style={{ marginTop: spacing[4] }}>{t('extensions.sources.addTitle')}</SectionLabel>
      <SubmitField
        testID="source-url"
        value={url}
        onChangeText={setUrl}
        onSubmit={add}
        placeholder={t('extensions.sources.urlPlaceholder')}
        buttonTestID="source-add"
        busy={adding}
        label={t('extensions.sources.add')}
        busyLabel={t('extensions.sources.adding')}
      />
      <ErrorText>{error}</ErrorText>
    </>
  );
}
