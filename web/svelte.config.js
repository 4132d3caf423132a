// Every component uses runes: no legacy reactive statements anywhere in the pages.
export default {
  compilerOptions: { runes: true },
  // The pages build without a compiler warning, so any new one fails the build (and the tests,
  // which compile the same sources) where it is seen, instead of scrolling past in a log.
  onwarn(warning) {
    const where = warning.filename ? `${warning.filename}:${warning.start?.line ?? '?'}: ` : '';
    throw new Error(`${where}${warning.message} (${warning.code}): compiler warnings fail the build`);
  },
};
