import { config } from '@vue/test-utils';
import { i18n } from '../i18n';
// happy-dom lays nothing out, so no control would count as visible to the focus trap.
import { setTrapDisplayCheck } from '../lib/focusTrap';
import { loadLaterParts } from '../lib/laterParts';

setTrapDisplayCheck('none');

// Components find the page's catalogues as they do in the app.
config.global.plugins.push(i18n);

// The app fetches its later parts right after its list is up; components under test have them
// from the start.
await loadLaterParts();
