import { NAMESPACE, en } from './texts.js';

export const BRAND = 'Veldra';

// The tables of languages other than the built-in English, each a chunk of its own,
// fetched when one of them is first needed.
const TABLES = {
  'zh-CN': () => import('./zh-CN.js').then((m) => m.zhCN),
};

// For a requested code: its base code (when different), then the built-in
// default texts, then US English.
export function fallbackChain(code) {
  const chain = [];
  const base = String(code ?? '').split('-')[0];
  if (base && base !== code) chain.push(base);
  chain.push('default', 'en-US');
  return chain;
}

// Initialises the shared text instance with the English texts, ready when this
// returns. The active language's own table, when it has one, comes from loadLanguage.
export function initTexts(i18n, reactBinding, language) {
  if (reactBinding) i18n.use(reactBinding.initReactI18next);
  i18n.init({
    lng: language,
    fallbackLng: fallbackChain,
    load: 'currentOnly',
    ns: [NAMESPACE],
    defaultNS: NAMESPACE,
    resources: {
      default: { [NAMESPACE]: en },
    },
    interpolation: { escapeValue: false, defaultVariables: { brand: BRAND } },
    returnNull: false,
    initAsync: false,
    showSupportNotice: false,
    react: { useSuspense: false },
  });
  return i18n;
}

// Adds the tables that `code` reads (itself or a language of its fallback chain) and
// that are not loaded yet. Answers null when there is none to load, so that a caller
// with everything at hand goes on without waiting; else a promise that settles once
// they are added (and rejects when one could not be loaded).
export function loadLanguage(i18n, code) {
  const missing = [code, ...fallbackChain(code)].filter(
    (c) => Object.hasOwn(TABLES, c) && !i18n.hasResourceBundle(c, NAMESPACE),
  );
  if (missing.length === 0) return null;
  return Promise.all(
    missing.map((c) => TABLES[c]().then((table) => i18n.addResourceBundle(c, NAMESPACE, table))),
  ).then(() => undefined);
}
