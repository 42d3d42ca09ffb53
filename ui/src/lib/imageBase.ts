// Apart from the markdown module, so the first screen, which provides the base, does not carry
// the renderer that only the message panel and the update dialog use.
import type { InjectionKey, Ref } from 'vue';

export const IMAGE_BASE_KEY: InjectionKey<Ref<string>> = Symbol('markdown-image-base');
