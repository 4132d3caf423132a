// Every component uses runes: no legacy reactive statements anywhere in the pages.
export default {
  compilerOptions: { runes: true },
};
