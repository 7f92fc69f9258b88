// The back end's sign-in records, in the key order its writers use.

export type LoginPhase = 'starting' | 'email' | 'password' | 'code' | 'waiting' | 'success' | 'error' | 'cancelled';

export interface LoginStatus {
  sessionId: number;
  phase: LoginPhase;
  message: string;
  reason: string | null;
}

export type PrepareState = 'running' | 'ready' | 'waiting' | 'failed';

export interface PrepareStatus {
  state: PrepareState;
  done: number;
  total: number;
  attempt: number;
  retryIn: number;
  reason: string | null;
}
