// Hands a text file to the host for saving: the desktop asks where (the user may cancel) and then
// reports how it ended; a browser saves on its own. `done` is told once it is known to be saved,
// `failed` with the host's reason.
import { hostReportsSaves, listenShell, type Unlisten } from '../bridge';

let stopWatch: Unlisten | null = null;

export function saveTextFile(text: string, fileName: string, done: () => void, failed: (error: string) => void) {
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  if (!hostReportsSaves()) {
    done();
    return;
  }
  stopWatch?.();
  stopWatch = listenShell('shell://download', (ended) => {
    stopWatch?.();
    stopWatch = null;
    if (ended.saved) done();
    else if (ended.error) failed(ended.error);
  });
}

/** "tovra-diagnosis-20270104-153000.txt" in local time. */
export function diagnosisFileName(at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const day = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}`;
  return `tovra-diagnosis-${day}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}.txt`;
}
