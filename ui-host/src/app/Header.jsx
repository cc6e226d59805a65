import { memo } from 'react';
import { View } from 'react-native-web';
import { useTranslation } from 'react-i18next';
import { NAMESPACE } from '../i18n/texts.js';
import { color, spacing } from '../theme/tokens.js';
import { Declaration } from './Declaration.jsx';
import { IconButton } from './IconButton.jsx';
import { icons } from './icons.jsx';

export const HEADER_HEIGHT = 72;
const DRAG_ATTRIBUTE = 'data-quarn-drag-region';
const dragRegion = { quarnDragRegion: 'true' };

// A press on the background of a drag region (not on a control inside it)
// moves the window; a double press toggles maximize.
export function dragRegionPress(event, window) {
  if (event.button !== 0) return;
  const target = event.target;
  if (!target || typeof target.hasAttribute !== 'function' || !target.hasAttribute(DRAG_ATTRIBUTE)) {
    return;
  }
  event.preventDefault();
  const action = event.detail >= 2 ? window.toggleMaximize() : window.startDragging();
  action.catch(() => {});
}

function HeaderView({ themeSelection, showLogButton, maximized, home, controller, bridge, onDeclarationError }) {
  const { t } = useTranslation(NAMESPACE);
  const modeLabel = t(`header.appearance.mode.${themeSelection}`);
  return (
    <View
      dataSet={dragRegion}
      onMouseDown={(e) => dragRegionPress(e, bridge.window)}
      style={{
        height: HEADER_HEIGHT,
        flexDirection: 'row',
        alignItems: 'center',
        backgroundColor: color('surface-header'),
        paddingEnd: spacing[3],
        flexShrink: 0,
      }}
    >
      <img
        src="/logo-pc.svg"
        width={256}
        height={64}
        alt={t('app.name')}
        draggable={false}
        style={{ pointerEvents: 'none', flexShrink: 0, userSelect: 'none' }}
      />
      <View
        dataSet={dragRegion}
        style={{ flex: 1, minWidth: 0, alignSelf: 'stretch', flexDirection: 'row', alignItems: 'center', paddingHorizontal: spacing[3] }}
      >
        <Declaration value={home.menubar} variant="inline" onError={onDeclarationError} />
      </View>
      <View dataSet={dragRegion} style={{ flexDirection: 'row', alignItems: 'center', gap: spacing[1] }}>
        <Declaration value={home.toolbar} variant="inline" onError={onDeclarationError} />
        <IconButton
          testID="header-appearance"
          icon={icons[themeSelection]}
          tooltip={t('header.appearance.tooltip', { mode: modeLabel })}
          onPress={() => controller.cycleTheme().catch((e) => controller.logger.warn('save theme failed:', e))}
        />
        {showLogButton ? (
          <IconButton
            testID="header-logs"
            icon={icons.logs}
            tooltip={t('header.log.tooltip')}
            onPress={() => controller.openPanel('logs')}
          />
        ) : null}
        <IconButton
          testID="header-extensions"
          icon={icons.extensions}
          tooltip={t('header.extensions.tooltip')}
          onPress={() => controller.openPanel('extensions')}
        />
        <IconButton
          testID="header-settings"
          icon={icons.settings}
          tooltip={t('header.settings.tooltip')}
          onPress={() => controller.openPanel('settings')}
        />
      </View>
      <View style={{ flexDirection: 'row', alignItems: 'center', marginStart: spacing[3], gap: spacing[1] }}>
        <IconButton
          testID="window-minimize"
          icon={icons.minimize}
          tooltip={t('window.minimize')}
          onPress={() => bridge.minimizeWindow().catch(() => {})}
        />
        <IconButton
          testID="window-maximize"
          icon={maximized ? icons.restore : icons.maximize}
          tooltip={maximized ? t('window.restore') : t('window.maximize')}
          onPress={() => bridge.toggleMaximizeWindow().catch(() => {})}
        />
        <IconButton
          testID="window-close"
          danger
          icon={icons.close}
          tooltip={t('window.close')}
          onPress={() => bridge.closeWindow().catch(() => {})}
        />
      </View>
    </View>
  );
}

export const Header = memo(HeaderView);
