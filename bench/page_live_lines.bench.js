// The main page's live-line logic on a scripted 60-minute stream (short pieces, ends of
// utterance, speaker labels), in Node: time per piece, p50 and p95, with 50 and with 5,000
// finished lines already in the transcript. Run from web/:
//   MM_BENCH=1 npx vitest run
import { it } from 'vitest';
import { flushSync } from 'svelte';
import { createPage } from '../web/src/main/logic/page.svelte.js';

function fakeShell() {
  const listeners = new Map();
  return {
    invoke: () => Promise.resolve(1),
    listen: (name, fn) => {
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    emitTo: () => Promise.resolve(null),
    clipboardWrite: () => Promise.resolve(null),
    onDragOver: () => () => {},
    onFileDrop: () => () => {},
    send: (name, payload) => listeners.get(name)?.(payload),
  };
}

const WORDS = 'the quick brown fox jumps over a lazy dog while we talk about plans for next week'.split(' ');

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

function run(prefilled) {
  const shell = fakeShell();
  const page = createPage(shell);
  const release = page.registerEvents();
  page.state.subtitles = true; // the captions feed runs too
  shell.send('stt:status', { state: 'listening', message: null });
  for (let i = 0; i < prefilled; i++) shell.send('stt:text', { text: `line ${i} words here`, eou: true, seq: i });
  flushSync();
  // 60 minutes at one piece per 160 ms: 22,500 pieces; an end of utterance every 12 pieces.
  const times = [];
  let seq = prefilled;
  for (let i = 0; i < 22_500; i++) {
    const t0 = performance.now();
    shell.send('stt:text', { text: ` ${WORDS[i % WORDS.length]}`, eou: i % 12 === 11, seq });
    if (i % 5 === 0) shell.send('stt:speaker', { seq: seq - 3, speaker: (i / 60) % 2 | 0 });
    flushSync();
    times.push(performance.now() - t0);
    seq += 1;
  }
  release.forEach((r) => r());
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 0.5), p95: percentile(times, 0.95) };
}

it('live lines: time per piece with 50 and 5,000 lines present', () => {
  run(50); // warm-up
  const small = run(50);
  const large = run(5000);
  const ms = (v) => v.toFixed(4);
  console.log(`50 lines:    p50 ${ms(small.p50)} ms, p95 ${ms(small.p95)} ms`);
  console.log(`5,000 lines: p50 ${ms(large.p50)} ms, p95 ${ms(large.p95)} ms`);
  console.log(`p95 ratio 5,000/50: ${(large.p95 / small.p95).toFixed(2)} (goal <= 1.5, p95 < 1 ms)`);
}, 600_000);
