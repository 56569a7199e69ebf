// A page built only for the browser tests: it mounts the rule editor on the
// rule the test hands over, with the shell's page state filled in as the page
// shell would fill them.
import './host.css';
import { mount } from 'svelte';
import Host from './Host.svelte';
import { initLanguage, setLanguage } from '../../../src/lib/i18n/index.svelte';
import { page, pushToast } from '../../../src/lib/state/page.svelte';

const cfg = (window as unknown as { __host?: { theme?: string; connected?: boolean } }).__host ?? {};
if (cfg.theme === 'light') document.documentElement.classList.add('light');
page.connected = cfg.connected ?? true;
page.homeDir = '/home/ann';
// The engine comes and goes as the page shell would say.
(window as unknown as { __setConnected: (v: boolean) => void }).__setConnected = (v) => (page.connected = v);
(window as unknown as { __setLanguage: (id: string) => Promise<void> }).__setLanguage = setLanguage;
// A toast as the page shell shows one (a finished run's summary, an error).
(window as unknown as { __toast: (text: string, kind?: 'ok' | 'error') => void }).__toast = (text, kind) => pushToast(text, kind);
// A translated language's catalogue arrives before the editor shows, as in the page.
const starting = initLanguage();
const show = () => mount(Host, { target: document.getElementById('app')! });
if (starting) void starting.then(show);
else show();
