// Small DOM helpers shared by the component tests.

export const $ = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
export const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)];
export const buttonByText = (text: string) => $$('button').find((b) => b.textContent?.trim() === text);

export function typeInto(el: HTMLInputElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event('input'));
}

// happy-dom lays nothing out. Gives the log area (or the scrolling element `isArea` picks) a view
// `view` px high and keeps its scroll height and position consistent with the rows' room, as a
// browser would. Returns the undo.
export function fakeLogLayout(view = 360, isArea = (el: HTMLElement) => el.dataset.testid === 'log-area') {
  const restore: (() => void)[] = [];
  const stub = (name: string, get: (el: HTMLElement) => number | undefined, set?: (el: HTMLElement, v: number) => void) => {
    let proto: object | null = HTMLElement.prototype;
    while (proto && !Object.getOwnPropertyDescriptor(proto, name)) proto = Object.getPrototypeOf(proto);
    const own = proto ? Object.getOwnPropertyDescriptor(proto, name)! : { get: () => 0, configurable: true };
    Object.defineProperty(HTMLElement.prototype, name, {
      configurable: true,
      get(this: HTMLElement) {
        return get(this) ?? own.get?.call(this);
      },
      set(this: HTMLElement, v: number) {
        if (set && get(this) !== undefined) set(this, v);
        else own.set?.call(this, v);
      },
    });
    restore.push(() =>
      proto === HTMLElement.prototype
        ? Object.defineProperty(HTMLElement.prototype, name, own)
        : delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name],
    );
  };
  const content = (el: HTMLElement) => parseFloat((el.firstElementChild as HTMLElement | null)?.style.height || '0');
  const tops = new WeakMap<HTMLElement, number>();
  const maxTop = (el: HTMLElement) => Math.max(0, content(el) - view);
  stub('clientHeight', (el) => (isArea(el) ? view : undefined));
  stub('clientWidth', (el) => (isArea(el) ? 600 : undefined));
  stub('scrollHeight', (el) => (isArea(el) ? Math.max(view, content(el)) : undefined));
  stub(
    'scrollTop',
    (el) => (isArea(el) ? Math.min(tops.get(el) ?? 0, maxTop(el)) : undefined),
    (el, v) => tops.set(el, Math.max(0, Math.min(v, maxTop(el)))),
  );
  const scrollTo = Element.prototype.scrollTo;
  Element.prototype.scrollTo = function (this: Element, to?: ScrollToOptions | number, y?: number) {
    if (!(this instanceof HTMLElement) || !isArea(this)) return scrollTo.call(this, to as number, y as number);
    if (typeof to === 'object' && typeof to.top === 'number') this.scrollTop = to.top;
    setTimeout(() => this.dispatchEvent(new Event('scroll')));
  };
  restore.push(() => (Element.prototype.scrollTo = scrollTo));
  return () => restore.reverse().forEach((f) => f());
}
