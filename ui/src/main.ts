import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import { i18n } from './i18n';
import { appWindow, setTransport } from './bridge';
import { selectTransport } from './bridge/select';
import { applyTheme, readStoredTheme } from './lib/theme';
import { installLinkHandler } from './lib/links';
import './style.css';

// Paint with the last chosen colours before the configuration arrives.
applyTheme(readStoredTheme());

// External links never navigate the app's own page; they go to the user's browser.
installLinkHandler(document, (url) => appWindow.openUrl(url));

selectTransport().then((transport) => {
  setTransport(transport);
  createApp(App).use(createPinia()).use(i18n).mount('#app');
});
