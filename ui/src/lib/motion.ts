// The window's few animations, on the Web Animations API: the browser runs them off the script's
// timeline, and the page needs no tweening library for them.

/** gsap's power2.out and power3.out (cubic and quartic ease-out). */
export const EASE_OUT_2 = 'cubic-bezier(0.215, 0.61, 0.355, 1)';
export const EASE_OUT_3 = 'cubic-bezier(0.165, 0.84, 0.44, 1)';

export interface FromOptions {
  y?: number;
  scale?: number;
  duration: number; // seconds
  delay?: number; // seconds
  easing?: string;
}

function canAnimate(el: Element | null | undefined): el is HTMLElement {
  return !!el && typeof (el as HTMLElement).animate === 'function';
}

// A cancelled animation rejects its `finished` promise; cancelling is how one is stopped here.
function quiet(a: Animation): Animation {
  a.finished?.catch(() => {});
  return a;
}

/** Fades an element in from transparent, `y` px off and `scale`, to where it is. */
export function fadeInFrom(el: HTMLElement | null | undefined, o: FromOptions): Animation | null {
  if (!canAnimate(el)) return null;
  const from = `translateY(${o.y ?? 0}px) scale(${o.scale ?? 1})`;
  return quiet(el.animate(
    [
      { opacity: 0, transform: from },
      { opacity: 1, transform: 'none' },
    ],
    {
      duration: o.duration * 1000,
      delay: (o.delay ?? 0) * 1000,
      easing: o.easing ?? EASE_OUT_2,
      fill: 'backwards', // transparent during the delay; nothing left behind afterwards
    },
  ));
}

/** Puts the tab indicator under a tab; slides it there from where it was when `duration` is given. */
export function placeAt(el: HTMLElement, x: number, width: number, duration?: number): Animation | null {
  const oldTransform = el.style.transform || 'translateX(0px)';
  const oldWidth = el.style.width || '0px';
  const transform = `translateX(${x}px)`;
  el.style.transform = transform;
  el.style.width = `${width}px`;
  if (!duration || !canAnimate(el)) return null;
  for (const a of el.getAnimations?.() ?? []) a.cancel();
  return quiet(el.animate(
    [
      { transform: oldTransform, width: oldWidth },
      { transform, width: `${width}px` },
    ],
    { duration: duration * 1000, easing: EASE_OUT_2 },
  ));
}
