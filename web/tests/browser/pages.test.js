// The three pages built, served under their security policy, in headless Chromium.
import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { backdrop, calls, dispatch, pagesInChromium, shotDir, transitionsDone } from './harness.js';

const openPage = pagesInChromium();

const shot = (tab, name) => tab.screenshot({ path: path.join(shotDir, `${name}.png`) });
const ops = async (tab, op) => (await calls(tab)).filter((c) => c.op === op).map((c) => c.args);

describe('main page', () => {
  it('mounts into "app" under the policy and asks the back end for its status', async () => {
    const { tab, problems, context } = await openPage('', { width: 600, height: 300 });
    await expect.poll(() => tab.textContent('#app h1')).toBe('Murmurline');
    await expect
      .poll(async () => (await calls(tab)).filter((c) => c.kind === 'invoke').map((c) => c.cmd))
      .toContain('get_status');
    expect(problems.filter((p) => /Content.Security.Policy/i.test(p))).toEqual([]);
    await context.close();
  });
});

describe('captions overlay', () => {
  const monitor = { x: 0, y: 0, width: 2560, height: 1600, scale: 2 };
  const geometry = { x: 0, y: 0, width: 1560, height: 340, scale: 2 };

  it('places itself, shows the hint, captions, sizes, pins and hides', async () => {
    const { tab, problems, context } = await openPage('overlay', {
      width: 780,
      height: 170,
      answers: { primary_monitor: monitor, window_geometry: geometry },
    });
    await backdrop(tab);
    await expect.poll(() => ops(tab, 'window_move')).toEqual([{ x: 500, y: 1068 }]);
    const hint = tab.locator('p.hint');
    await expect.poll(() => hint.textContent()).toBe('Subtitles appear here. Drag to move, hover for controls');
    await shot(tab, 'overlay-hint');

    await dispatch(tab, 'subtitle:update', {
      current: 'and this is the text in progress, still being spoken',
      line: 'The last finished line of the live transcript.',
      translation: null,
      translate: false,
    });
    await expect.poll(() => tab.locator('.box p').first().textContent()).toBe(
      'The last finished line of the live transcript. and this is the text in progress, still being spoken',
    );
    await shot(tab, 'overlay-caption');

    await dispatch(tab, 'subtitle:update', {
      current: '  Wie geht es dir?  ',
      line: 'How are you?',
      translation: null,
      translate: true,
    });
    expect(await tab.locator('.box p').first().getAttribute('class')).toContain('dim');
    expect(await tab.locator('.box p').nth(1).textContent()).toBe('Wie geht es dir?');
    await shot(tab, 'overlay-translation-awaited');

    // Hover: the controls fade in.
    await tab.hover('.box');
    const controls = tab.locator('.controls button');
    expect(await controls.allTextContents()).toEqual(['A−', 'A+', '📌', '✕']);
    await transitionsDone(tab, '*');
    await shot(tab, 'overlay-hover');
    await controls.nth(1).click();
    await controls.nth(1).click();
    expect(await tab.locator('.box').evaluate((e) => e.style.fontSize)).toBe('26px');
    expect(await tab.evaluate(() => localStorage.getItem('subtitle-font'))).toBe('26');
    await shot(tab, 'overlay-larger');

    // Pressing a button never drags; pressing the caption box does.
    expect(await ops(tab, 'window_start_drag')).toEqual([]);
    const box = await tab.locator('.box').boundingBox();
    await tab.mouse.move(box.x + 4, box.y + 4);
    await tab.mouse.down();
    await tab.mouse.up();
    expect(await ops(tab, 'window_start_drag')).toHaveLength(1);

    await controls.nth(2).click();
    await controls.nth(3).click();
    const commands = (await calls(tab)).filter((c) => c.kind === 'invoke');
    expect(commands).toEqual([
      { kind: 'invoke', cmd: 'set_overlay_click_through', args: { enabled: true } },
      { kind: 'invoke', cmd: 'set_overlay_visible', args: { visible: false } },
    ]);
    await dispatch(tab, 'overlay:pin', true);
    expect(await tab.locator('.controls').count()).toBe(0);

    await dispatch(tab, 'shell:moved', { x: 12, y: 34 });
    expect(await tab.evaluate(() => localStorage.getItem('subtitle-pos'))).toBe('{"x":12,"y":34}');
    expect(problems).toEqual([]);
    await context.close();
  });

  it('a stored size and position are used at the next start', async () => {
    const { tab, context } = await openPage('overlay', {
      width: 780,
      height: 170,
      answers: { primary_monitor: monitor, window_geometry: geometry },
      storage: { 'subtitle-font': '30', 'subtitle-pos': '{"x":40,"y":50}' },
    });
    await expect.poll(() => ops(tab, 'window_move')).toEqual([{ x: 40, y: 50 }]);
    await dispatch(tab, 'subtitle:update', { current: 'Bigger text', line: '', translation: null, translate: false });
    expect(await tab.locator('.box').evaluate((e) => getComputedStyle(e).fontSize)).toBe('30px');
    await context.close();
  });

  it('clears 6 to 7 s after the last text; hovering then shows an empty dark box', async () => {
    const { tab, context } = await openPage('overlay', { width: 780, height: 170, clock: true });
    await backdrop(tab);
    // An installed clock still follows real time; hold it so only runFor moves it (a busy machine
    // would otherwise let seconds pass between the update and the checks).
    await tab.clock.pauseAt(Date.now() + 2000);
    await dispatch(tab, 'subtitle:update', { current: 'Soon gone', line: '', translation: null, translate: false });
    const background = () => tab.locator('.box').evaluate((e) => getComputedStyle(e).backgroundColor);
    expect(await background()).toBe('rgba(10, 12, 12, 0.72)');
    await tab.clock.runFor(5500);
    expect(await tab.locator('.box p').count()).toBe(1);
    await tab.clock.runFor(1500);
    expect(await tab.locator('.box').count()).toBe(1);
    expect(await tab.locator('.box *').count()).toBe(0);
    expect(await background()).toBe('rgba(0, 0, 0, 0)');
    await shot(tab, 'overlay-cleared');
    await tab.hover('.box');
    expect(await background()).toBe('rgba(10, 12, 12, 0.72)');
    await transitionsDone(tab, '*');
    await shot(tab, 'overlay-cleared-hover');
    await context.close();
  });

  it('keeps long text to two lines, the newest at the bottom', async () => {
    const { tab, context } = await openPage('overlay', { width: 780, height: 170 });
    await backdrop(tab);
    const words = Array.from({ length: 60 }, (_, i) => `word${i}`).join(' ');
    await dispatch(tab, 'subtitle:update', { current: words, line: '', translation: null, translate: false });
    const area = await tab.locator('.box .text').boundingBox();
    expect(area.height).toBeLessThanOrEqual(Math.ceil(22 * 2.9) + 1);
    await shot(tab, 'overlay-long');
    await context.close();
  });
});

describe('listening indicator', () => {
  it('places itself, shows the level and the blocked state', async () => {
    const { tab, problems, context } = await openPage('indicator', {
      width: 250,
      height: 66,
      answers: {
        primary_monitor: { x: 0, y: 0, width: 1920, height: 1080, scale: 1 },
        window_geometry: { x: 0, y: 0, width: 250, height: 66, scale: 1 },
      },
    });
    await backdrop(tab);
    await expect.poll(() => ops(tab, 'window_move')).toEqual([{ x: 835, y: 942 }]);
    expect(await tab.locator('.label').textContent()).toBe('Listening');
    expect(await tab.locator('.bar').count()).toBe(14);
    expect(await tab.locator('.bar.lit').count()).toBe(0);
    await dispatch(tab, 'stt:level', { peak: 0.25 });
    await expect.poll(() => tab.locator('.bar.lit').count()).toBe(10);
    await transitionsDone(tab, '*');
    await shot(tab, 'indicator-level');
    await dispatch(tab, 'inject:error', { message: 'x' });
    expect(await tab.locator('.label').textContent()).toBe("Couldn't insert text");
    expect(await tab.locator('.bar').count()).toBe(0);
    await shot(tab, 'indicator-blocked');
    await dispatch(tab, 'session:start', {});
    expect(await tab.locator('.bar.lit').count()).toBe(10);
    expect((await calls(tab)).filter((c) => c.kind === 'invoke')).toEqual([]);
    expect(problems).toEqual([]);
    await context.close();
  });
});
