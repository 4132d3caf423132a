// State of the listening indicator, without the DOM: a level meter of 14 bars driven by
// "stt:level" and an amber "blocked" state after a failed text insertion. The shell interface
// (see lib/shell.js) comes in as a parameter. The page only listens; it calls no command.
import { placeBottomCentre } from '../lib/placement.js';

export const BAR_COUNT = 14;
// The bottom edge of the indicator sits this many logical pixels above the monitor's bottom.
export const BOTTOM_MARGIN = 72;

// Bar i is lit when sqrt(peak) × 1.3 × 14 > i: the square root spreads quiet speech over more bars
// than a linear scale would.
export function litBars(peak) {
  const level = Math.sqrt(peak) * 1.3 * BAR_COUNT;
  return Array.from({ length: BAR_COUNT }, (_, i) => level > i);
}

export class ListeningIndicator {
  peak = $state(0);
  blocked = $state(false);
  bars = $derived(litBars(this.peak));

  #shell;

  constructor(shell) {
    this.#shell = shell;
  }

  // Runs once when the page loads; returns the clean-up for when it goes away.
  mount() {
    placeBottomCentre(this.#shell, BOTTOM_MARGIN);
    const shell = this.#shell;
    const unlisten = [
      shell.listen('stt:level', (p) => {
        if (Number.isFinite(p?.peak)) this.peak = p.peak;
      }),
      shell.listen('inject:error', () => (this.blocked = true)),
      shell.listen('session:start', () => (this.blocked = false)),
    ];
    return () => {
      for (const off of unlisten) off();
    };
  }
}
