// File transcription from the page: jobs for picked or dropped audio files, their results turned
// into text, timed words and speaker turns, recorded in the library, and exported as plain text,
// SubRip subtitles or a Word document.
import { audioExtensions } from './constants.js';
import { countWords } from './format.js';
import {
  baseName,
  buildSrt,
  docxParagraphs,
  extensionOf,
  fileName,
  isLangTag,
  plainText,
  speakerTurns,
  stripLangTags,
} from './transcript.js';

// Element 0 of a file result's JSON text, as text, words and turns.
export function parseFileResult(json) {
  const list = JSON.parse(typeof json === 'string' && json !== '' ? json : '[]');
  const result = Array.isArray(list) && list[0] && typeof list[0] === 'object' ? list[0] : {};
  const words = (Array.isArray(result.words) ? result.words : []).filter(
    (w) => w && typeof w === 'object' && !isLangTag(w.w),
  );
  const text = stripLangTags(typeof result.text === 'string' ? result.text : '');
  return { text, words, turns: speakerTurns(words) };
}

// Asks for a path, then has the shell write the file there (`command` with `args` and the path);
// a failure of either step is shown in the toast, so a file that was never written does not look
// saved. Cancelling the dialog does nothing.
export async function saveWith(page, dialog, command, args) {
  let path;
  try {
    path = await page.shell.saveDialog(dialog);
  } catch (e) {
    page.showToast(page.errorText(e));
    return;
  }
  if (!path) return;
  try {
    await page.call(command, { path, ...args });
  } catch (e) {
    page.showToast(page.errorText(e));
  }
}

export function createFiles(page) {
  const { state } = page;
  let nextJobId = 1;

  function patchJob(id, fields) {
    const i = state.jobs.findIndex((j) => j.id === id);
    if (i < 0) return;
    const jobs = state.jobs.slice();
    jobs[i] = { ...jobs[i], ...fields };
    state.jobs = jobs;
  }

  const jobById = (id) => state.jobs.find((j) => j.id === id);

  function addFiles(paths) {
    let added = 0;
    for (const path of paths ?? []) {
      if (typeof path !== 'string' || !audioExtensions.includes(extensionOf(path))) continue;
      const id = nextJobId++;
      state.jobs = [...state.jobs, { id, path, name: fileName(path), status: 'queued' }];
      added += 1;
      page
        .call('transcribe_file', { id, path, lang: state.lang === 'auto' ? null : state.lang })
        .catch((e) => patchJob(id, { status: 'error', error: page.errorText(e) }));
    }
    if (added > 0) state.view = 'files';
  }

  async function pickFiles() {
    let chosen;
    try {
      chosen = await page.shell.openDialog({
        multiple: true,
        filters: [{ name: 'Audio', extensions: [...audioExtensions] }],
      });
    } catch (e) {
      page.showToast(page.errorText(e));
      return;
    }
    if (chosen === null || chosen === undefined) return;
    addFiles(Array.isArray(chosen) ? chosen : [chosen]);
  }

  function onFileStart(payload) {
    if (typeof payload?.id === 'number') patchJob(payload.id, { status: 'working' });
  }

  function onFileResult(payload) {
    const id = payload?.id;
    if (typeof id !== 'number' || !jobById(id)) return;
    if (payload.ok !== true) {
      const error = typeof payload.error === 'string' && payload.error ? payload.error : 'failed';
      patchJob(id, { status: 'error', error });
      return;
    }
    try {
      const { text, words, turns } = parseFileResult(payload.json);
      patchJob(id, { status: 'done', text, words, turns });
      storeFileResult(id, text, words, turns);
    } catch (e) {
      patchJob(id, { status: 'error', error: page.errorText(e) });
    }
  }

  async function storeFileResult(id, text, words, turns) {
    const job = jobById(id);
    if (!job || !text) return;
    const last = words.length ? words[words.length - 1] : null;
    const durationMs = last && typeof last.end === 'number' ? Math.round(last.end * 1000) : null;
    const lines = turns
      ? turns.map((t) => ({ speaker: t.speaker, text: t.text }))
      : [{ speaker: null, text }];
    try {
      const session = await page.call('library_start_session', { kind: 'file', source: job.name });
      patchJob(id, { libId: session });
      for (const line of lines) {
        await page.call('library_add_line', { session, at: null, ...line });
      }
      await page.call('library_end_session', {
        session,
        durationMs,
        words: words.length ? words.length : countWords(text),
      });
      state.libraryStamp += 1;
    } catch {
      // Library failures are not shown; an unended session is dropped by the library later.
    }
  }

  function exportJob(job, ext) {
    const contents = ext === 'srt' ? buildSrt(job.words ?? []) : plainText(job);
    return saveWith(
      page,
      {
        defaultPath: `${baseName(job.name)}.${ext}`,
        filters: [{ name: ext.toUpperCase(), extensions: [ext] }],
      },
      'save_text_file',
      { contents },
    );
  }

  function exportJobDocx(job) {
    const title = baseName(job.name);
    return saveWith(
      page,
      { defaultPath: `${title}.docx`, filters: [{ name: 'Word document', extensions: ['docx'] }] },
      'save_docx',
      { title, paragraphs: docxParagraphs(job) },
    );
  }

  return {
    patchJob,
    jobById,
    addFiles,
    pickFiles,
    onFileStart,
    onFileResult,
    storeFileResult,
    exportJob,
    exportJobDocx,
  };
}
