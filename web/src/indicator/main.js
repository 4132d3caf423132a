import { mount } from 'svelte';
import '../base.css';
import { shell } from '../lib/shell.js';
import ListeningIndicatorView from './ListeningIndicator.svelte';
import { ListeningIndicator } from './indicator.svelte.js';

const indicator = new ListeningIndicator(shell);
mount(ListeningIndicatorView, { target: document.getElementById('indicator'), props: { indicator } });
