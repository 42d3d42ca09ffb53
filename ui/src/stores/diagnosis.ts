import { defineStore } from 'pinia';
import { ref } from 'vue';
import { invoke } from '../bridge';
import type { Diagnosis } from '../bridge/contract';
import { explainError } from '../lib/errors';

/**
 * 诊断: the core checks, in order, everything a tunnel needs and says what to do about the first
 * thing that fails. Opened from Settings and from every failure notice; the report can be copied
 * and saved as the core wrote it (without tokens).
 */
export const useDiagnosisStore = defineStore('diagnosis', () => {
  const open = ref(false);
  const running = ref(false);
  const result = ref<Diagnosis | null>(null);
  /** Why the diagnosis itself could not run (the configuration cannot be read, say). */
  const failure = ref('');
  let runs = 0;

  async function run() {
    const mine = ++runs;
    running.value = true;
    failure.value = '';
    try {
      const answer = await invoke('run_diagnosis');
      if (mine === runs) result.value = answer;
    } catch (e) {
      if (mine === runs) {
        result.value = null;
        failure.value = explainError(e).original;
      }
    } finally {
      if (mine === runs) running.value = false;
    }
  }

  /** Opens the panel and checks afresh. */
  function show() {
    open.value = true;
    void run();
  }

  function close() {
    open.value = false;
  }

  return { open, running, result, failure, run, show, close };
});
