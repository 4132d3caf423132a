// What the frame shows, as plain functions of the page: the footer's status and chips, the update
// bar and card texts. Kept out of the components so the rules read in one place.

export const MAKER_URL = 'https://murmurline.invalid';
export const MAKER_LABEL = 'murmurline.invalid';

export const NAV_ITEMS = [
  { view: 'listen', label: 'Listen', icon: 'mic' },
  { view: 'dictate', label: 'Dictate', icon: 'keyboard' },
  { view: 'files', label: 'Files', icon: 'folder' },
  { view: 'library', label: 'Library', icon: 'book' },
  { view: 'captions', label: 'Captions', icon: 'captions' },
];

const capitalize = (text) => text.replace(/(^|\s)(\S)/gu, (_, space, c) => space + c.toUpperCase());

// The footer's status: { text, error }.
export function footerStatus(page) {
  const { state } = page;
  if (page.needsSpeechModel()) return { text: capitalize('press Listen to download the speech model'), error: false };
  if (state.status === 'error') return { text: state.error ?? 'error', error: true };
  return { text: capitalize(String(state.status)), error: false };
}

export function llmChip(llmState) {
  if (llmState === 'loading') return 'AI loading…';
  if (llmState === 'working') return 'AI thinking…';
  return null;
}

const hasNotes = (u) => typeof u?.notes === 'string' && u.notes !== '';

export const showUpdateBar = (state) =>
  state.update?.updateAvailable === true && state.update.updateRequired !== true && !state.updateDismissed;

export const showUpdateCard = (state) => state.update?.updateRequired === true;

export const updateBarText = (u) => `Version ${u.latest} is available${hasNotes(u) ? `: ${u.notes}` : ''}.`;

export const updateCardText = (u) =>
  `This version of Murmurline has to be updated before it can keep running${hasNotes(u) ? ` (${u.notes})` : ''}. The download only takes a moment.`;
