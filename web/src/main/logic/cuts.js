// Where the live text is cut into lines: sentence ends (for per-sentence translation), over-long
// text, and the leading punctuation that belongs to the previous line. Positions count UTF-16
// units, as the page's strings do.

export const SOFT_LIMIT = 300;
export const HARD_LIMIT = 420;
export const SHORTEST_SOFT_PREFIX = 40;
export const HARD_SPACE_AFTER = 150;

const CLOSING = `["')\\]]`;
// A Latin end with an optional closing mark and its white space, or a CJK end with an optional
// closing mark.
const SENTENCE_END = new RegExp(`[.!?]${CLOSING}?\\s+|[。！？]${CLOSING}?`, 'gu');
const ABBREVIATION_END =
  /(?:^|[^\p{L}\p{N}_])(?:Mr|Mrs|Ms|Dr|Prof|Sr|Jr|St|Mt|vs|No|[A-Z])\.$/u;
const TRAILING_CLOSE_AND_SPACE = new RegExp(`${CLOSING}?\\s*$`, 'u');
const CLOSED_LINE = new RegExp(`[.!?…。！？]${CLOSING}?\\s*$`, 'u');
const LEADING_PUNCTUATION = /^[.!?,;:…。、！？]+/u;

export const isBlank = (t) => t.trim() === '';

// The text ends a sentence (optionally closed by a quote or bracket).
export const isClosedLine = (text) => CLOSED_LINE.test(text);

// The run of leading punctuation at the start of a piece and the length of the white space after
// it, or null.
export function leadingPunctuation(piece) {
  const m = LEADING_PUNCTUATION.exec(piece);
  if (!m) return null;
  const rest = piece.slice(m[0].length);
  const space = /^\s*/u.exec(rest)[0].length;
  return { run: m[0], consumed: m[0].length + space };
}

// A prefix that ends in an abbreviation's period or in two or more dots is no sentence end.
function acceptableSentencePrefix(prefix) {
  const core = prefix.replace(TRAILING_CLOSE_AND_SPACE, '');
  if (/\.\.$/.test(core)) return false;
  return !ABBREVIATION_END.test(core);
}

// First acceptable sentence end of `text`, as the length of the prefix it closes, or -1. A Latin
// end needs white space after it; a CJK end does not.
export function sentenceCutPoint(text) {
  SENTENCE_END.lastIndex = 0;
  for (let m; (m = SENTENCE_END.exec(text)); ) {
    const end = m.index + m[0].length;
    if (acceptableSentencePrefix(text.slice(0, end))) return end;
  }
  return -1;
}

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// Where an over-long text is cut, or -1.
export function lengthCutPoint(text) {
  if (text.length <= SOFT_LIMIT) return -1;
  // The last sentence end followed by exactly one white-space character (or a CJK end).
  const lastEnd = new RegExp(`[.!?]${CLOSING}?\\s|[。！？]${CLOSING}?`, 'gu');
  let last = -1;
  for (let m; (m = lastEnd.exec(text)); ) last = m.index + m[0].length;
  if (last > 0 && text.slice(0, last).trim().length > SHORTEST_SOFT_PREFIX) return last;
  if (text.length <= HARD_LIMIT) return -1;
  const p = text.lastIndexOf(' ', HARD_LIMIT);
  if (p > HARD_SPACE_AFTER) return p + 1;
  // Never between the two halves of a surrogate pair: both lines would hold a broken character.
  return isHighSurrogate(text.charCodeAt(HARD_LIMIT - 1)) ? HARD_LIMIT - 1 : HARD_LIMIT;
}

// Divides pieces [{seq, text}] at unit k of their joined text; a piece spanning k becomes two
// pieces with the same seq.
export function splitParts(parts, k) {
  const head = [];
  const tail = [];
  let offset = 0;
  for (const part of parts) {
    const start = offset;
    const end = offset + part.text.length;
    offset = end;
    if (end <= k) head.push(part);
    else if (start >= k) tail.push(part);
    else {
      head.push({ ...part, text: part.text.slice(0, k - start) });
      tail.push({ ...part, text: part.text.slice(k - start) });
    }
  }
  return { head, tail };
}
