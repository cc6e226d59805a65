import { NAMESPACE, en, zhCN } from './texts.js';

export const BRAND = 'Veldra';

// For a requested code: its base code (when different), then the built-in
// default texts, then US English.
export function fallbackChain(code) {
  const chain = [];
  const base = String(code ?? '').split('-')[0];
  if (base && base !== code) chain.push(base);
  chain.push('default', 'en-US');
  return chain;
}

// Initialises the shared text instance. Resources are built in, so the
// instance is ready when this returns.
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
      'zh-CN': { [NAMESPACE]: zhCN },
    },
    interpolation: { escapeValue: false, defaultVariables: { brand: BRAND } },
    returnNull: false,
    initAsync: false,
    showSupportNotice: false,
    react: { useSuspense: false },
  });
  return i18n;
}
