import { mount } from 'svelte';
import '../base.css';
import { shell } from '../lib/shell.js';
import CaptionOverlayView from './CaptionOverlay.svelte';
import { CaptionOverlay } from './overlay.svelte.js';

const overlay = new CaptionOverlay(shell, window.localStorage);
mount(CaptionOverlayView, { target: document.getElementById('overlay'), props: { overlay } });
