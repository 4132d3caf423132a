import { mount } from 'svelte';
import { shell } from '../lib/shell.js';
import { createPage } from './logic/page.svelte.js';
import { PAGE_KEY } from './views/context.js';
import App from './App.svelte';
import './main.css';

mount(App, { target: document.getElementById('app'), context: new Map([[PAGE_KEY, createPage(shell)]]) });
