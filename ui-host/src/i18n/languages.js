// Language lists, matching and text direction.

export const BUILTIN_LANGUAGES = [
  { name: 'English (US)', code: 'en-US' },
  { name: 'English (UK)', code: 'en-GB' },
  { name: '简体中文', code: 'zh-CN' },
  { name: '繁體中文', code: 'zh-TW' },
  { name: '日本語', code: 'ja' },
  { name: '한국어', code: 'ko' },
  { name: 'Español', code: 'es' },
  { name: 'Français', code: 'fr' },
  { name: 'Deutsch', code: 'de' },
  { name: 'Português (Brasil)', code: 'pt-BR' },
  { name: 'Русский', code: 'ru' },
  { name: 'Italiano', code: 'it' },
  { name: 'Português (Portugal)', code: 'pt-PT' },
  { name: 'Nederlands', code: 'nl' },
  { name: 'Polski', code: 'pl' },
  { name: 'Türkçe', code: 'tr' },
  { name: 'العربية', code: 'ar' },
  { name: 'עברית', code: 'he' },
  { name: 'ไทย', code: 'th' },
  { name: 'Tiếng Việt', code: 'vi' },
  { name: 'Bahasa Indonesia', code: 'id' },
  { name: 'हिन्दी', code: 'hi' },
  { name: 'Українська', code: 'uk' },
  { name: 'Čeština', code: 'cs' },
  { name: 'Svenska', code: 'sv' },
  { name: 'Dansk', code: 'da' },
  { name: 'Suomi', code: 'fi' },
  { name: 'Norsk bokmål', code: 'nb' },
  { name: 'Ελληνικά', code: 'el' },
  { name: 'Română', code: 'ro' },
  { name: 'Magyar', code: 'hu' },
];

export const SYSTEM = 'system';
export const DEFAULT = 'default';
export const RESERVED_SELECTIONS = [SYSTEM, DEFAULT];

// zh-CN always has a text table, so it is matched even if a list lacks it.
const TABLE_LANGUAGE = 'zh-CN';

const RTL_BASES = new Set(['ar', 'he', 'fa', 'ur', 'ps', 'sd', 'ug', 'yi', 'dv', 'ckb']);

// The form used for comparing codes: trimmed, lower case, "-" as separator.
export function comparableCode(code) {
  return String(code ?? '').trim().toLowerCase().replace(/_/g, '-');
}

function baseOf(code) {
  return code.split('-')[0];
}

// The candidate that best serves `wanted`: an exact match first, then the
// first candidate with the same base code, else the fallback.
export function bestMatch(wanted, candidates, fallback) {
  const w = comparableCode(wanted);
  if (w === '') return fallback;
  const exact = candidates.find((c) => comparableCode(c) === w);
  if (exact !== undefined) return exact;
  const base = baseOf(w);
  const sameBase = candidates.find((c) => baseOf(comparableCode(c)) === base);
  return sameBase !== undefined ? sameBase : fallback;
}

// The language a selection stands for. "system" follows the operating system
// among the offered codes; anything else is already a code (or "default").
export function resolveSelection(selection, offeredCodes, systemLanguage) {
  if (selection !== SYSTEM) return selection;
  return bestMatch(systemLanguage, [...offeredCodes, TABLE_LANGUAGE], DEFAULT);
}

export function initialLanguage(systemLanguage) {
  return bestMatch(
    systemLanguage,
    [...BUILTIN_LANGUAGES.map((l) => l.code), TABLE_LANGUAGE],
    DEFAULT,
  );
}

export function textDirection(code) {
  return RTL_BASES.has(baseOf(comparableCode(code))) ? 'rtl' : 'ltr';
}

// The language tag `lang` carries: the built-in texts are English.
export function languageTag(code) {
  return !code || code === DEFAULT ? 'en' : code;
}

export function applyDirection(doc, code) {
  doc.documentElement.setAttribute('dir', textDirection(code));
  doc.documentElement.setAttribute('lang', languageTag(code));
}

// The operating system's preferred language as the page sees it.
export function systemLanguage(nav = globalThis.navigator) {
  if (!nav) return '';
  if (Array.isArray(nav.languages) && nav.languages.length > 0) return nav.languages[0];
  return nav.language || '';
}

// Entries of a language list that can be used: a display name and a code.
function usableEntries(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (e) => e && typeof e === 'object' && typeof e.name === 'string' && typeof e.code === 'string',
  );
}

// Built-in languages, then the configuration's, then the user's, with "_"
// written as "-" and the first entry of each code (ignoring case) kept.
export function offeredLanguages(configLanguages, userLanguages) {
  const seen = new Set();
  const out = [];
  for (const entry of [
    ...BUILTIN_LANGUAGES,
    ...usableEntries(configLanguages),
    ...usableEntries(userLanguages),
  ]) {
    const code = entry.code.replace(/_/g, '-');
    const key = code.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ name: entry.name, code });
  }
  return out;
}

// Extension and source names are maps from language code to text.
export function localizedName(names, active) {
  if (!names || typeof names !== 'object') return '';
  const pick = (key) => (typeof names[key] === 'string' ? names[key] : undefined);
  const base = String(active ?? '').split('-')[0];
  return pick(active) ?? pick(base) ?? pick(DEFAULT) ?? '';
}
