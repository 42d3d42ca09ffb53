// Keeps the keyboard inside an open dialog or sheet: Tab cycles through its controls only (the
// switches behind it cannot be reached, so Space cannot toggle a tunnel through the backdrop),
// and when it closes the focus goes back to what opened it. Stacked overlays (the process picker
// over the create sheet) pause the one below while they are open.
import { onBeforeUnmount, watch, type Ref } from 'vue';
import type { FocusTrap } from 'focus-trap';

// The trap's library is not needed for the first screen (no overlay is open there): it is a chunk
// of its own, fetched when the first overlay opens or when the page asks for it once it is up.
let library: Promise<typeof import('focus-trap')> | null = null;
export function loadFocusTrap() {
  return (library ??= import('focus-trap'));
}

type DisplayCheck = 'full' | 'none';
let displayCheck: DisplayCheck = 'full';

/** How a control is judged visible; a DOM without layout (unit tests) has to take them all. */
export function setTrapDisplayCheck(check: DisplayCheck) {
  displayCheck = check;
}

export interface TrapOptions {
  /** The control to focus first (e.g. 取消 of a destructive question); else the first one. */
  initialFocus?: () => HTMLElement | null | undefined;
}

export function useFocusTrap(container: Ref<HTMLElement | null>, active: () => boolean, options: TrapOptions = {}) {
  let trap: FocusTrap | null = null;
  // Counts the openings, so a library that arrives after the overlay closed again traps nothing.
  let opening = 0;

  function release() {
    opening++;
    trap?.deactivate({ returnFocus: true });
    trap = null;
  }

  watch(
    [container, active],
    async ([el, on]) => {
      if (!on || !el) {
        release();
        return;
      }
      if (trap) return;
      const mine = ++opening;
      const { createFocusTrap } = await loadFocusTrap();
      if (mine !== opening || trap) return;
      trap = createFocusTrap(el, {
        // Escape and clicks outside are the overlay's own business (it may be busy and stay).
        escapeDeactivates: false,
        clickOutsideDeactivates: false,
        allowOutsideClick: true,
        returnFocusOnDeactivate: true,
        initialFocus: () => options.initialFocus?.() ?? undefined,
        fallbackFocus: el,
        tabbableOptions: { displayCheck },
      });
      trap.activate();
    },
    { flush: 'post', immediate: true },
  );

  onBeforeUnmount(release);
}
