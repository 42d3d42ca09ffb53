// Parts nobody uses before seeing the tunnel list: the tunnel editor (its fields and the port
// picker) and the question dialog. They are a chunk of their own, fetched right after the list
// is up (or when a row or the create sheet is first opened), so the first screen does not wait.
import { shallowRef, type Component } from 'vue';

export interface LaterParts {
  fields: Component;
  picker: Component;
  confirm: Component;
}

/** The loaded parts, or null until they are. */
export const laterParts = shallowRef<LaterParts | null>(null);
let loading: Promise<void> | null = null;

export function loadLaterParts(): Promise<void> {
  loading ??= Promise.all([
    import('../components/ProxyFields.vue'),
    import('../components/ProcessPickerSheet.vue'),
    import('../components/ConfirmDialog.vue'),
  ]).then(
    ([fields, picker, confirm]) => {
      laterParts.value = { fields: fields.default, picker: picker.default, confirm: confirm.default };
    },
    (e: unknown) => {
      // A failed fetch may succeed on the next opening.
      loading = null;
      throw e;
    },
  );
  return loading;
}
