import { describe, expect, it } from 'vitest';
import {
  isClosedLine,
  leadingPunctuation,
  lengthCutPoint,
  sentenceCutPoint,
  splitParts,
} from '../../src/main/logic/cuts.js';

const words = (n, word = 'word') => Array.from({ length: n }, () => word).join(' ');

describe('sentence cut point', () => {
  it.each([
    ['Hello there. How', 13],
    ['Hello there.', -1], // a Latin end needs white space after it
    ['你好。再见', 3], // a CJK end does not
    ['He said "stop." Then', 16],
    ['Dr. Smith came. Then', 16], // never after an abbreviation
    ['Ask Mr. Jones. Then', 15],
    ['See J. Doe here. Then', 17], // a single capital letter
    ['Wait... what? Then', 14], // three dots are no end; the question mark after them is
    ['No. 5 is here. Then', 15],
    ['Nothing here', -1],
  ])('%j → %d', (text, k) => expect(sentenceCutPoint(text)).toBe(k));
});

describe('length cut point', () => {
  const short = 'This short one ends here now. '; // a sentence end at unit 30
  const spaced = short + words(80); // 429 units, spaces every 5 units
  it.each([
    ['up to 300 units: none', 'a'.repeat(300), -1],
    ['a sentence end after unit 40: after its one space', `${'a '.repeat(100)}end. ${'b'.repeat(145)}`, 205],
    ['only a short sentence prefix, up to 420 units: none', short + 'x'.repeat(380), -1],
    ['past 420: after the last space at or before 420', spaced, spaced.lastIndexOf(' ', 420) + 1],
    ['past 420: no space beyond 150: at 420', 'a '.repeat(50) + 'b'.repeat(400), 420],
  ])('%s', (_name, text, k) => expect(lengthCutPoint(text)).toBe(k));

  it('never cuts between the halves of a surrogate pair', () => {
    const text = 'a '.repeat(50) + 'b'.repeat(319) + '😀' + 'c'.repeat(40);
    expect(text.charCodeAt(419)).toBe(0xd83d);
    expect(lengthCutPoint(text)).toBe(419);
  });
});

describe('pieces split at a cut', () => {
  it('keeps the seq of a piece cut in two', () => {
    const parts = [
      { seq: 0, text: 'ab' },
      { seq: 1, text: 'cde' },
      { seq: 2, text: 'f' },
    ];
    expect(splitParts(parts, 3)).toEqual({
      head: [
        { seq: 0, text: 'ab' },
        { seq: 1, text: 'c' },
      ],
      tail: [
        { seq: 1, text: 'de' },
        { seq: 2, text: 'f' },
      ],
    });
    expect(splitParts(parts, 2).head).toEqual([{ seq: 0, text: 'ab' }]);
  });
});

describe('closed lines and leading punctuation', () => {
  it.each([
    ['Done.', true],
    ['Done." ', true],
    ['Done?)', true],
    ['終わり。', true],
    ['Wait…', true],
    ['not yet', false],
    ['Done.."', true],
  ])('%j closed: %s', (t, closed) => expect(isClosedLine(t)).toBe(closed));

  it.each([
    [', and then', { run: ',', consumed: 2 }],
    ['?! next', { run: '?!', consumed: 3 }],
    ['、次', { run: '、', consumed: 1 }],
    ['plain', null],
  ])('%j', (piece, lead) => expect(leadingPunctuation(piece)).toEqual(lead));
});
