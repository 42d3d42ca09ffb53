import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import { i18n, readStoredLanguage, setLanguage } from './i18n';
import { appWindow, setTransport } from './bridge';
import { selectTransport } from './bridge/select';
import { applyTheme, readStoredTheme } from './lib/theme';
import { installLinkHandler } from './lib/links';
import './style.css';

// Paint with the last chosen colours before the configuration arrives.
applyTheme(readStoredTheme());

// External links never navigate the app's own page; they go to the user's browser.
installLinkHandler(document, (url) => appWindow.openUrl(url));

// Speak the last language at once: English users see no Chinese first screen while the
// configuration is on its way (the start-up load then applies the saved choice).
const language = readStoredLanguage();
Promise.all([selectTransport(), language === 'zh-CN' ? null : setLanguage(language).catch(() => {})]).then(([transport]) => {
  setTransport(transport);
  createApp(App).use(createPinia()).use(i18n).mount('#app');
});
