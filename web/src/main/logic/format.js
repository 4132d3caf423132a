// Numbers, times and sizes as the views show them, in the user's locale; and word counts.

const WHITE_SPACE_RUN = /\s+/u;

// Pieces left when the text is cut at every run of white space, empty pieces dropped.
export function countWords(text) {
  if (typeof text !== 'string') return 0;
  return text.split(WHITE_SPACE_RUN).filter((w) => w !== '').length;
}

// The formatters are built on first use: `Intl` reads the locale and time zone then.
let clock = null;
let dateTime = null;

export function formatClock(ms) {
  clock ??= new Intl.DateTimeFormat(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
  return clock.format(new Date(ms));
}

export function formatDateTime(ms) {
  dateTime ??= new Intl.DateTimeFormat(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
  return dateTime.format(new Date(ms));
}

// Tests switch locale or time zone between cases.
export function resetFormatters() {
  clock = null;
  dateTime = null;
}

export function formatDuration(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 1000) return '';
  const s = Math.round(ms / 1000);
  const m = Math.floor(s / 60);
  if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

// Decimal units.
export function formatBytes(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} B`;
}
