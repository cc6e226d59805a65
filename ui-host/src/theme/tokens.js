// Design tokens: two colour palettes as CSS custom properties, spacing, radii
// and the typography derived from the font base.

export const PALETTES = {
  dark: {
    'surface-base': '#1d2021',
    'surface-elevated': '#24282a',
    'surface-header': '#161616',
    'surface-sidebar': '#1b1f20',
    'surface-selected': '#173a3d',
    'surface-canvas': '#121212',
    'fg-primary': '#e5e8e8',
    'fg-muted': '#808a8a',
    'fg-on-accent': '#ffffff',
    'fg-on-danger': '#ffffff',
    'fg-item-title': '#9fb7b8',
    'fg-item-meta': '#5f7173',
    'border-subtle': '#2b2f30',
    'border-strong': '#3a4042',
    'border-focus': '#34c5cd',
    'accent-primary': '#25b8c0',
    'accent-hover': '#34c5cd',
    'state-danger': '#e63946',
    'state-danger-hover': '#d12a37',
    'state-warning': '#d9a441',
    'state-control-hover': '#233a3b',
    'state-cell-hover': 'rgba(60, 160, 168, 0.22)',
  },
  light: {
    'surface-base': '#f3f6f6',
    'surface-elevated': '#ffffff',
    'surface-header': '#ffffff',
    'surface-sidebar': '#ffffff',
    'surface-selected': '#d6eff1',
    'surface-canvas': '#ebeeee',
    'fg-primary': '#16201f',
    'fg-muted': '#5f6c6b',
    'fg-on-accent': '#ffffff',
    'fg-on-danger': '#ffffff',
    'fg-item-title': '#35595b',
    'fg-item-meta': '#6c8284',
    'border-subtle': '#d2dadb',
    'border-strong': '#bcc6c6',
    'border-focus': '#009da8',
    'accent-primary': '#009da8',
    'accent-hover': '#007e87',
    'state-danger': '#e63946',
    'state-danger-hover': '#c0392b',
    'state-warning': '#b9791a',
    'state-control-hover': '#dcefef',
    'state-cell-hover': 'rgba(0, 157, 168, 0.12)',
  },
};

export const TOKENS_ELEMENT_ID = 'quarn-tokens';

// A colour token as a style value.
export function color(token) {
  return `var(--quarn-color-${token})`;
}

function paletteBlock(selector, palette, scheme) {
  const lines = Object.entries(palette).map(([k, v]) => `  --quarn-color-${k}: ${v};`);
  return `${selector} {\n${lines.join('\n')}\n  color-scheme: ${scheme};\n}`;
}

export function tokensCss() {
  return [
    paletteBlock(':root,\n[data-theme="dark"]', PALETTES.dark, 'dark'),
    paletteBlock('[data-theme="light"]', PALETTES.light, 'light'),
  ].join('\n');
}

// Adds the token style element once.
export function installTokens(doc) {
  if (doc.getElementById(TOKENS_ELEMENT_ID)) return;
  const style = doc.createElement('style');
  style.id = TOKENS_ELEMENT_ID;
  style.textContent = tokensCss();
  doc.head.appendChild(style);
}

export function applyTheme(doc, theme) {
  doc.documentElement.setAttribute('data-theme', theme === 'light' ? 'light' : 'dark');
}

export const WINDOW_BACKGROUND = { dark: '#161616', light: '#ffffff' };

export const THEME_SELECTIONS = ['system', 'light', 'dark'];

// The operating system's colour scheme; dark unless it clearly says light.
export function systemScheme(win = globalThis) {
  try {
    return win.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function resolveTheme(selection, scheme) {
  return selection === 'light' || selection === 'dark' ? selection : scheme;
}

// Theme button order: system, light, dark, then system again.
export function nextThemeSelection(selection) {
  const i = THEME_SELECTIONS.indexOf(selection);
  return THEME_SELECTIONS[(i + 1) % THEME_SELECTIONS.length];
}

export const spacing = { 1: 4, 2: 8, 3: 12, 4: 16, 5: 24 };
export const radius = { small: 4, medium: 8, full: 9999 };

export const FONT_BASE_DEFAULT = 12;
export const FONT_BASE_MIN = 9;
export const FONT_BASE_MAX = 32;

export function isValidFontBase(value) {
  return typeof value === 'number' && value >= FONT_BASE_MIN && value <= FONT_BASE_MAX;
}

// The font base the page started with: the early mirror from local storage
// when valid, else the default.
export function startFontBase(win = globalThis) {
  const early = win.__QUARN_FONT_BASE__;
  return isValidFontBase(early) ? early : FONT_BASE_DEFAULT;
}

// A requested font base as it is stored: a whole number within 9..32.
export function clampFontBase(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return null;
  return Math.min(FONT_BASE_MAX, Math.max(FONT_BASE_MIN, Math.round(n)));
}

export function typography(base) {
  return {
    small: { fontSize: base, lineHeight: base + 6, fontWeight: '400' },
    body: { fontSize: base + 1, lineHeight: base + 8, fontWeight: '400' },
    sectionLabel: {
      fontSize: base - 1,
      lineHeight: base + 4,
      fontWeight: '600',
      letterSpacing: 1,
      textTransform: 'uppercase',
    },
  };
}

// Fixed when the module loads: a changed font base applies after a restart.
export const FONT_BASE = startFontBase();
export const type = typography(FONT_BASE);
