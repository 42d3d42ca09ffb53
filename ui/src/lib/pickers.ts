// State shared by the tunnel editors and the create sheet: which form the address and port
// lists and the process picker act on, the machine's address list and its refresh guard.
import { reactive } from 'vue';
import type { LocalAddress } from './types';
import { LOOPBACK, loopbackName, opensUpward, usableAddresses } from './tunnels';

export type EditTarget = number | 'create' | null;

export const ADDRESS_REFRESH_MS = 60_000;

export interface Pickers {
  target: EditTarget;
  portOpen: boolean;
  ipOpen: boolean;
  upward: boolean;
  pickerOpen: boolean;
  addresses: LocalAddress[];
  addressNames: Record<string, string>;
  loading: boolean;
  lastLoad: number;
}

export function usePickers(load: () => Promise<LocalAddress[]>, now: () => number = Date.now) {
  const state = reactive<Pickers>({
    target: null,
    portOpen: false,
    ipOpen: false,
    upward: false,
    pickerOpen: false,
    addresses: [{ ip: LOOPBACK, name: loopbackName() }],
    addressNames: { [LOOPBACK]: loopbackName() },
    loading: false,
    lastLoad: 0,
  });
  let anchor: HTMLElement | null = null;

  function place(el: HTMLElement | null = anchor) {
    anchor = el;
    if (!el) return;
    state.upward = opensUpward(el.getBoundingClientRect(), window.innerHeight);
  }

  async function refreshAddresses(force: boolean) {
    if (state.loading) return;
    if (!force && now() - state.lastLoad < ADDRESS_REFRESH_MS && state.addresses.length > 1) return;
    state.loading = true;
    try {
      const list = await load();
      if (Array.isArray(list) && list.length > 0) {
        state.addresses = usableAddresses(list);
        for (const a of state.addresses) if (a.name) state.addressNames[a.ip] = a.name;
        state.lastLoad = now();
      }
    } catch {
      // Without the probe the user can still type an address; keep what we had.
    } finally {
      state.loading = false;
      if (state.ipOpen) place();
    }
  }

  function closeLists() {
    state.portOpen = false;
    state.ipOpen = false;
  }

  function openIpList(target: EditTarget, field: HTMLElement | null) {
    state.target = target;
    state.portOpen = false;
    state.ipOpen = true;
    void refreshAddresses(true);
    place(field);
  }

  function openPortList(target: EditTarget, field: HTMLElement | null) {
    const wasOpen = state.portOpen && state.target === target;
    state.target = target;
    state.ipOpen = false;
    state.portOpen = true;
    if (!wasOpen) place(field);
  }

  function openPicker(target: EditTarget) {
    state.target = target;
    closeLists();
    state.pickerOpen = true;
  }

  /** A press outside the open list and its field closes that list. */
  function pointerDown(target: EventTarget | null) {
    const el = target instanceof Element ? target : null;
    const inside = (kind: string) => {
      const box = el?.closest(`[data-dd="${kind}"]`);
      return !!box && box.getAttribute('data-dd-target') === String(state.target);
    };
    if (state.portOpen && !inside('port')) state.portOpen = false;
    if (state.ipOpen && !inside('ip')) state.ipOpen = false;
  }

  return { state, refreshAddresses, closeLists, openIpList, openPortList, openPicker, pointerDown, place };
}

export type PickersApi = ReturnType<typeof usePickers>;
