// The page's logic reaches every view through the component context: main.js builds it once and
// it is never replaced, so the views take it from there rather than each from a prop.
import { getContext, setContext } from 'svelte';

export const PAGE_KEY = Symbol('murmurline page');

export const usePage = () => getContext(PAGE_KEY);

// The Library view's own state, built once per showing of the view, for its parts.
const LIBRARY_KEY = Symbol('murmurline library view');
export const provideLibrary = (lib) => setContext(LIBRARY_KEY, lib);
export const useLibrary = () => getContext(LIBRARY_KEY);
