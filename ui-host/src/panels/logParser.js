// Reads the program's log for the logs panel; a module of its own so that it is
// loaded with that panel, not before the first paint.

// Log lines as the program writes them:
// "YYYY-MM-DD HH:MM:SS.mmm | L | category # message". A message of several lines goes on
// in continuation lines that begin with a tab; they belong to the entry above, so no
// message can pass one of its lines off as an entry of its own. Logs written before
// continuation lines existed still read: their other lines become Info entries.
const LOG_LINE = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) \| ([TDIWE]) \| (\S+) # (.*)$/;

export const LOG_LEVEL_LETTERS = ['T', 'D', 'I', 'W', 'E'];

export function parseLog(text) {
  const entries = [];
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line === '') continue;
    if (line.startsWith('\t')) {
      const above = entries[entries.length - 1];
      if (above) above.message += '\n' + line.slice(1);
      else entries.push({ time: '', level: 'I', category: '', message: line.slice(1) });
      continue;
    }
    const m = LOG_LINE.exec(line);
    if (m) entries.push({ time: m[1], level: m[2], category: m[3], message: m[4] });
    else entries.push({ time: '', level: 'I', category: '', message: line });
  }
  return entries;
}

export function logCategories(entries) {
  return [...new Set(entries.map((e) => e.category).filter((c) => c !== ''))].sort();
}

// filter: {levels: Set of letters, category: '' for all, message: text}
export function filterLog(entries, { levels, category, message }) {
  const needle = String(message ?? '').trim().toLowerCase();
  return entries.filter(
    (e) =>
      levels.has(e.level) &&
      (!category || e.category === category) &&
      (needle === '' || e.message.toLowerCase().includes(needle)),
  );
}
