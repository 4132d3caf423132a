// A file transcript as the page keeps and exports it: language tags removed, speaker turns, SubRip
// cues, export names.

// "<" + a letter + one to five letters or hyphens + ">", as the speech engine puts before text.
const LANG_TAG = '<[A-Za-z][A-Za-z-]{1,5}>';
const LANG_TAG_ONLY = new RegExp(`^${LANG_TAG}$`);
const LANG_TAG_AND_SPACE = new RegExp(`${LANG_TAG}\\s?`, 'gu');

export const isLangTag = (w) => typeof w === 'string' && LANG_TAG_ONLY.test(w);

export function stripLangTags(text) {
  return String(text ?? '')
    .replace(LANG_TAG_AND_SPACE, '')
    .replace(/\s+/gu, ' ')
    .trim();
}

const speakerOf = (word) => (typeof word.speaker === 'number' ? word.speaker : null);

// Consecutive words of one speaker joined into turns; undefined when no word has a speaker.
export function speakerTurns(words) {
  if (!words.some((w) => speakerOf(w) !== null)) return undefined;
  const turns = [];
  for (const word of words) {
    const speaker = speakerOf(word);
    const last = turns[turns.length - 1];
    if (last && last.speaker === speaker) last.text += ` ${word.w}`;
    else turns.push({ speaker, text: String(word.w) });
  }
  return turns;
}

export const speakerLabel = (speaker) => `Speaker ${speaker + 1}`;

// The name without its last extension (a final "." and one or more characters, none a ".").
export const baseName = (name) => name.replace(/\.[^.]+$/u, '');

// The last component of a path ("/" or "\" separated), or the whole path.
export function fileName(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

// The extension after the last ".", lower-cased (the whole path when there is no dot).
export function extensionOf(path) {
  const dot = path.lastIndexOf('.');
  return (dot >= 0 ? path.slice(dot + 1) : path).toLowerCase();
}

export function srtTime(seconds) {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const pad = (n, width) => String(n).padStart(width, '0');
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)},${pad(ms % 1000, 3)}`;
}

const MAX_GAP_S = 0.7;
const MAX_SPAN_S = 4.5;
const MAX_UNITS = 84;

export function buildSrt(words) {
  const cues = [];
  let cue = null;
  let units = 0;
  for (const word of words ?? []) {
    const speaker = speakerOf(word);
    if (cue) {
      const last = cue[cue.length - 1];
      const closes =
        word.start - last.end > MAX_GAP_S ||
        word.end - cue[0].start > MAX_SPAN_S ||
        units > MAX_UNITS ||
        speaker !== speakerOf(last);
      if (closes) cue = null;
    }
    if (!cue) {
      cue = [];
      units = 0;
      cues.push(cue);
    }
    cue.push(word);
    units += String(word.w).length + 1;
  }
  return cues
    .map((c, i) => {
      const first = c[0];
      const label = speakerOf(first) !== null ? `${speakerLabel(first.speaker)}: ` : '';
      const text = c.map((w) => w.w).join(' ');
      return `${i + 1}\n${srtTime(first.start)} --> ${srtTime(c[c.length - 1].end)}\n${label}${text}\n`;
    })
    .join('\n');
}

// The plain-text export: speaker-labelled turns, one a line, or the text.
export function plainText(job) {
  if (job.turns) {
    return job.turns
      .map((t) => (t.speaker !== null ? `${speakerLabel(t.speaker)}: ${t.text}` : t.text))
      .join('\n');
  }
  return job.text ?? '';
}

export function docxParagraphs(job) {
  if (job.turns) {
    return job.turns.map((t) => ({
      label: t.speaker !== null ? speakerLabel(t.speaker) : null,
      text: t.text,
    }));
  }
  return [{ label: null, text: job.text ?? '' }];
}
