// The records exchanged with the core come from ../bridge/contract, which is written from the
// core's declaration. What is defined here is the front-end's own reading of them.
import type { ClientConfig as WireClientConfig, EngineStatus, TunnelStatus } from '../bridge/contract';

export type { WireClientConfig };

export type {
  Allocation,
  Announcement,
  EngineStatus,
  ListeningPort,
  ListeningPortGroup,
  LocalAddress,
  OtaProgress,
  ProxyRule,
  Release,
  TunnelStatus,
  TunnelSummary,
  UpdateInfo,
} from '../bridge/contract';

export type ThemeMode = 'system' | 'light' | 'dark';
export type EngineState = EngineStatus['status'];
export type TunnelState = TunnelStatus['state'];

/**
 * The working copy: the core stores any theme text, the front-end keeps a known mode; a setting
 * older files lack has its value here.
 */
export interface ClientConfig extends Omit<WireClientConfig, 'theme' | 'desktopAlerts'> {
  theme: ThemeMode;
  desktopAlerts: boolean;
}
