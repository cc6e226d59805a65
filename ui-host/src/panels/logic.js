// The rules of the management panels, apart from their views.

import { BUILTIN_LANGUAGES, RESERVED_SELECTIONS } from '../i18n/languages.js';

export const PAGE_SIZE = 10;

export function pageCount(total) {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

export function pageOf(results, page) {
  return results.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);
}

export function installedKey(eid, version) {
  return JSON.stringify([eid, version]);
}

export function installedSet(summaries) {
  return new Set((summaries ?? []).map((s) => installedKey(s.eid, s.version)));
}

export function sameHit(a, b) {
  return !!a && !!b && a.eid === b.eid && a.version === b.version && a.target === b.target;
}

// The configuration used when it cannot be read.
// What "Reset configuration" writes: no extensions, no home, no sources.
export const EMPTY_CONFIG = Object.freeze({
  version: 1,
  extensions: [],
  home: null,
  log_level: 'info',
  languages: [],
  sources: [],
});
export const FALLBACK_CONFIG = Object.freeze({ version: 1, extensions: [], home: null, log_level: 'info' });

function enabledList(config) {
  return Array.isArray(config.extensions) ? config.extensions : [];
}

export function isEnabled(config, eid) {
  return enabledList(config).includes(eid);
}

// The switch: an enabled extension leaves the list (and stops being the home);
// a disabled one is appended.
export function toggleEnabled(config, eid) {
  const list = enabledList(config);
  if (list.includes(eid)) {
    return {
      ...config,
      extensions: list.filter((e) => e !== eid),
      home: config.home === eid ? null : config.home ?? null,
    };
  }
  return { ...config, extensions: [...list, eid] };
}

export function setHome(config, eid) {
  const list = enabledList(config);
  return { ...config, extensions: list.includes(eid) ? list : [...list, eid], home: eid };
}

// The configuration after an uninstall, or null when it does not name the
// extension at all (then nothing is written).
export function withoutExtension(config, eid) {
  const list = enabledList(config);
  if (!list.includes(eid) && config.home !== eid) return null;
  return {
    ...config,
    extensions: list.filter((e) => e !== eid),
    home: config.home === eid ? null : config.home ?? null,
  };
}

// Which notice an install answer leads to; hot load runs only when the
// install was not deferred.
export function installNotice(answer, hotLoadResult) {
  if (answer.deferred === true) return 'extensions.market.deferredHint';
  switch (hotLoadResult?.reason) {
    case 'activated':
      return 'extensions.market.activated';
    case 'native':
      return 'extensions.market.restartHint';
    case 'reloaded':
      return 'extensions.market.reloadHint';
    default:
      return 'extensions.market.restartGeneric';
  }
}

// Validates a new additional language. Answers {error: text key} or {entry}.
export function validateLanguage(name, code, configLanguages, userLanguages) {
  const trimmedName = String(name ?? '').trim();
  const normalized = String(code ?? '').trim().replace(/_/g, '-');
  if (trimmedName === '' || normalized === '') return { error: 'settings.languages.errEmpty' };
  if (RESERVED_SELECTIONS.includes(normalized)) return { error: 'settings.languages.errReserved' };
  const lower = normalized.toLowerCase();
  const taken = [...BUILTIN_LANGUAGES, ...(configLanguages ?? []), ...(userLanguages ?? [])]
    .filter((l) => l && typeof l.code === 'string')
    .some((l) => l.code.replace(/_/g, '-').toLowerCase() === lower);
  if (taken) return { error: 'settings.languages.errDup' };
  return { entry: { name: trimmedName, code: normalized } };
}

// Bytes as people read them: "512 B", "1.5 KiB", "12.0 MiB".
export function formatBytes(n) {
  const value = Number.isFinite(n) && n > 0 ? n : 0;
  if (value < 1024) return `${value} B`;
  if (value < 1024 * 1024) return `${(value / 1024).toFixed(1)} KiB`;
  if (value < 1024 * 1024 * 1024) return `${(value / (1024 * 1024)).toFixed(1)} MiB`;
  return `${(value / (1024 * 1024 * 1024)).toFixed(1)} GiB`;
}

// The share of a download done, 0 to 1, or null when the length is not known.
export function progressShare(progress) {
  if (!progress || !Number.isFinite(progress.received)) return null;
  const { received, total } = progress;
  if (!Number.isFinite(total) || total <= 0) return null;
  return Math.min(1, Math.max(0, received / total));
}

// The dialog for an install answer that waits for the user (`answer.confirm` set: a new
// publisher key for an extension installed without one, or an older package), or null.
// `confirmation` is what the install is asked again with once the user accepts: the new
// key is named by the fingerprint the user was shown, so a package signed by any other
// key asks again.
export function confirmationRequest(answer) {
  const c = answer && typeof answer.confirm === 'object' ? answer.confirm : null;
  if (!c) return null;
  const params = {
    eid: String(answer.eid ?? ''),
    version: String(answer.version ?? ''),
    seq: c.seq,
    installed: c.installed_seq,
  };
  const fp = typeof c.publisher === 'string' ? c.publisher : '';
  if (c.kind === 'new_key' && fp !== '') {
    return {
      kind: 'new_key',
      title: 'extensions.trust.newKeyTitle',
      message: 'extensions.trust.newKeyMessage',
      accept: 'extensions.trust.newKeyAccept',
      detail: fp,
      params,
      confirmation: { trust_new_key: fp },
    };
  }
  if (c.kind === 'downgrade') {
    return {
      kind: 'downgrade',
      title: 'extensions.trust.downgradeTitle',
      message: 'extensions.trust.downgradeMessage',
      accept: 'extensions.trust.downgradeAccept',
      detail: fp,
      params,
      confirmation: { allow_downgrade: true },
    };
  }
  return null;
}

// The text key and values of a package's or an installed extension's publisher:
// "Signed <fp>" or "Unsigned".
export function publisherText(fingerprint) {
  return typeof fingerprint === 'string' && fingerprint !== ''
    ? ['extensions.trust.signed', { fp: fingerprint }]
    : ['extensions.trust.unsigned', {}];
}
