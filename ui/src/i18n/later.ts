// The Chinese words of the parts fetched after the first screen. Each of those parts imports
// this module, so its words are in before it draws; English comes whole when chosen.
import { i18n } from '.';
import later from './zh-CN-later';

i18n.global.mergeLocaleMessage('zh-CN', later);
