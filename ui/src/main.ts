import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import { appWindow, setTransport } from './bridge';
import { selectTransport } from './bridge/select';
import { applyTheme, readStoredTheme } from './lib/theme';
import { isExternalLink } from './lib/links';
import './style.css';

// Paint with the last chosen colours before the configuration arrives.
applyTheme(readStoredTheme());

// External links never navigate the app's own page; they go to the user's browser.
document.addEventListener(
  'click',
  (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!(a instanceof HTMLAnchorElement)) return;
    const modified = (e.ctrlKey || e.shiftKey) && !e.altKey && !e.metaKey && e.button === 0;
    if (isExternalLink(a.href) && (a.target === '_blank' || modified)) {
      e.preventDefault();
      appWindow.openUrl(a.href);
    }
  },
  true,
);

selectTransport().then((transport) => {
  setTransport(transport);
  createApp(App).use(createPinia()).mount('#app');
});
