import { useState } from 'react';
import { useBridge } from '../bridge/BridgeContext.jsx';
import { PanelFrame, useShellTexts } from './common.jsx';
import { InstalledTab } from './extensions/InstalledTab.jsx';
import { MarketTab } from './extensions/MarketTab.jsx';
import { Unavailable } from './extensions/parts.jsx';
import { SourcesTab } from './extensions/SourcesTab.jsx';

// The extensions panel: one tab per file under ./extensions.
const TABS = ['sources', 'market', 'installed'];

export function ExtensionsPanel({ language, hotLoad, loadErrors, onClose }) {
  const t = useShellTexts();
  const bridge = useBridge();
  const [tab, setTab] = useState('sources');
  const nav = TABS.map((key) => ({ key, label: t(`extensions.tabs.${key}`) }));
  let body;
  if (tab === 'sources') {
    body = typeof bridge.listSources === 'function' ? <SourcesTab language={language} /> : <Unavailable />;
  } else if (tab === 'market') {
    body =
      typeof bridge.searchMarket === 'function' ? <MarketTab language={language} hotLoad={hotLoad} /> : <Unavailable />;
  } else {
    body = <InstalledTab language={language} loadErrors={loadErrors} />;
  }
  return (
    <PanelFrame
      testID="extensions-panel"
      title={t('extensions.title')}
      nav={nav}
      selected={tab}
      onSelect={setTab}
      closeLabel={t('extensions.close')}
      onClose={onClose}
    >
      {body}
    </PanelFrame>
  );
}
