import { describe, expect, it } from 'vitest';
import { COMMAND_NAMES, EVENT_STATUS } from './contract';
import { invoke, listen } from './index';
import { makeCore } from '../test/fakeCore';

describe('the declared contract', () => {
  it('the fake core answers exactly the commands the core declares', () => {
    const { t } = makeCore();
    expect([...t.handled()].sort()).toEqual([...COMMAND_NAMES].sort());
  });
});

// Never run: the type check (vue-tsc, part of the build) fails when one of these mismatches stops
// being an error, so a renamed command, a changed argument or payload cannot pass unseen.
export function mismatchesDoNotTypeCheck(): void {
  // @ts-expect-error an undeclared command name
  void invoke('get_confg');
  // @ts-expect-error a declared command without its required argument
  void invoke('save_client_config');
  // @ts-expect-error an argument of the wrong type
  void invoke('set_autostart_enabled', { enabled: 'true' });
  // @ts-expect-error reading the answer as another type
  void invoke('get_app_version').then((v: number) => v);
  // @ts-expect-error an undeclared event
  listen('frpc://logs', () => {});
  // @ts-expect-error a payload read as another record
  listen(EVENT_STATUS, (line: string) => line);
}
