// Small DOM helpers shared by the component tests.

export const $ = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
export const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)];
export const buttonByText = (text: string) => $$('button').find((b) => b.textContent?.trim() === text);

export function typeInto(el: HTMLInputElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event('input'));
}
