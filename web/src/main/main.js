import { mount } from 'svelte';
import { shell } from '../lib/shell.js';
import App from './App.svelte';
import './main.css';

mount(App, { target: document.getElementById('app'), props: { shell } });
