// Keeps the keyboard inside an open dialog or sheet: Tab cycles through its controls only (the
// switches behind it cannot be reached, so Space cannot toggle a tunnel through the backdrop),
// and when it closes the focus goes back to what opened it. Stacked overlays (the process picker
// over the create sheet) pause the one below while they are open.
import { onBeforeUnmount, watch, type Ref } from 'vue';
import { createFocusTrap, type FocusTrap } from 'focus-trap';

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

  function release() {
    trap?.deactivate({ returnFocus: true });
    trap = null;
  }

  watch(
    [container, active],
    ([el, on]) => {
      if (!on || !el) {
        release();
        return;
      }
      if (trap) return;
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
