// Speaker colours by index; an index outside the table takes the muted colour.
const SPEAKER_COLOURS = ['#4c9be8', '#55b586', '#d9a34a', '#c47bd0'];

export const speakerColour = (i) => SPEAKER_COLOURS[i] ?? 'var(--muted)';
export const speakerStyle = (i) => `--spk: ${speakerColour(i)}`;
