declare const __TOVRA_DEFAULT_API_BASE__: string;
declare const __TOVRA_DEFAULT_API_TOKEN__: string;
declare const __TOVRA_DEFAULT_SERVER_ADDR__: string;

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
declare const __TOVRA_WEBSITE_URL__: string;
